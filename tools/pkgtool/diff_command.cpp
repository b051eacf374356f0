// Entries are matched by GUID (the n-th entry of a GUID in one package with
// the n-th of the same GUID in the other); for each pair the version, the
// signing key, each part's size and SHA-256 and what the texts inside say
// (model and system lists, options, version map, region record) are
// compared, and nested packages are compared the same way.
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/package_view.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

namespace {

struct DiffArgs {
  std::string a, b;
  bool flat = false;  // both files are flat packages (else each is told by its bytes)
  bool json = false;
  // Compare content only: signature parts are left out and nested packages
  // are compared by their content digest, as info's content digest does.
  bool content = false;
};

using OJson = nlohmann::ordered_json;

OJson Ids(const std::vector<uint16_t>& ids) {
  OJson list = OJson::array();
  for (uint16_t id : ids) list.push_back(IdText(id));
  return list;
}

std::string EntryLabel(const Guid& guid, size_t occurrence) {
  const std::string_view name = GuidName(guid);
  std::string label = name.empty() ? guid.ToString() : std::string(name);
  if (occurrence > 0) label += "#" + std::to_string(occurrence);
  return label;
}

// What is compared of one entry, each member a field of the report.
OJson EntryFields(const PackageView& view, size_t index, bool content, InflateBudget& budget) {
  namespace g = pkgwriter::guids;
  const EntryInfo& entry = view.container.entries[index];
  OJson fields;
  fields["version"] = ToHex(entry.version.data(), entry.version.size());
  if (view.container.format_version == 2) fields["signing_key_guid"] = entry.signing_key.ToString();
  for (size_t i = 0; i < kPartNames.size(); ++i) {
    if (content && (i == kDataSignature || i == kMetadataSignature)) continue;
    const Bytes& part = entry.bytes[i];
    fields[kPartNames[i]] = {{"size", part.size()},
                             {"sha256", Sha256Hex(part.data(), part.size())}};
    // A part whose CRC is wrong is no longer the part its header describes.
    if (!entry.parts[i].crc_ok()) fields[kPartNames[i]]["crc_ok"] = false;
  }
  if (content) {
    // A nested package that does not open: its bytes stand.
    if (auto nested = OpenNested(view, index, budget); nested && nested->ok()) {
      fields["data"] = {{"content_sha256", ContentDigest(**nested, budget)}};
    }
  }
  const Bytes& data = entry.bytes[kData];
  const Bytes& metadata = entry.bytes[kMetadata];
  if (entry.guid == g::kSupportedModels) fields["models"] = Ids(ModelListIds(data));
  if (entry.guid == g::kSystemPackage) fields["systems"] = Ids(SystemListIds(metadata));
  if (entry.guid == g::kOptions) {
    if (const auto options = ReadOptions(data)) fields["options"] = options->words;
  }
  if (entry.guid == g::kVersionMap || entry.guid == g::kAlternateVersionMap) {
    // Unreadable: the data's digest tells the difference.
    if (const auto map = ReadVersionMap(data)) {
      OJson records = OJson::array();
      for (const auto& r : *map) {
        records.push_back({{"guid", r.guid.ToString()},
                           {"version", r.version},
                           {"type", r.type},
                           {"name", r.name}});
      }
      fields["version_map"] = records;
    }
  }
  if (const auto region = ReadRegionRecord(metadata); region && !HoldsNestedPackage(entry.guid)) {
    fields["region"] = {{"destination", region->destination}, {"length", region->length}};
  }
  return fields;
}

// The framing of a package as one line of text: what kind, and for an
// update file the prefix's and suffix's sizes and digests.
OJson FramingFields(const FramingView& framing) {
  switch (framing.kind) {
    case FramingKind::kUpdateFile:
      return {
          {"kind", "update_file"},
          {"prefix", {{"size", framing.update.header_offset}, {"sha256", framing.prefix_sha256}}},
          {"suffix", {{"size", framing.update.suffix_length}, {"sha256", framing.suffix_sha256}}}};
    case FramingKind::kFlat:
      return {{"kind", "flat"}, {"records", framing.flat_records}};
    case FramingKind::kContainer:
      break;
  }
  return {{"kind", "container"}};
}

struct Differ {
  bool content = false;
  // Each side reads within its own budget, as info reads one input.
  InflateBudget budget_a, budget_b;
  OJson changes = OJson::array();

  void Add(const std::string& path, const std::string& change, const std::string& field,
           const OJson& a, const OJson& b) {
    OJson c;
    c["path"] = path;
    c["change"] = change;
    if (!field.empty()) c["field"] = field;
    if (!a.is_null()) c["a"] = a;
    if (!b.is_null()) c["b"] = b;
    changes.push_back(c);
  }

  std::optional<PackageView> Nested(const PackageView& view, size_t index, InflateBudget& budget,
                                    const std::string& path, const char* side) {
    auto nested = OpenNested(view, index, budget);
    if (!nested) return std::nullopt;
    if (!nested->ok()) {
      Add(path, "unreadable", std::string("nested package in ") + side,
          OJson(ErrorText(nested->error())), OJson());
      return std::nullopt;
    }
    return std::move(**nested);
  }

  void CompareFraming(const PackageView& a, const PackageView& b) {
    const OJson fa = FramingFields(a.framing), fb = FramingFields(b.framing);
    if (fa != fb) Add("(package)", "changed", "framing", fa, fb);
  }

  void Compare(const PackageView& a, const PackageView& b, const std::string& prefix) {
    const ContainerInfo &ia = a.container, &ib = b.container;
    const std::string level = prefix.empty() ? "(package)" : prefix;
    if (ia.format_version != ib.format_version) {
      Add(level, "changed", "format_version", ia.format_version, ib.format_version);
    }
    // Labels in the order of A, then those only in B.
    std::vector<std::string> labels;
    std::map<std::string, size_t> in_a, in_b;
    std::map<Guid, size_t, bool (*)(const Guid&, const Guid&)> seen(
        [](const Guid& x, const Guid& y) { return x.bytes < y.bytes; });
    for (size_t i = 0; i < ia.entries.size(); ++i) {
      const std::string label = EntryLabel(ia.entries[i].guid, seen[ia.entries[i].guid]++);
      in_a[label] = i;
      labels.push_back(label);
    }
    seen.clear();
    for (size_t i = 0; i < ib.entries.size(); ++i) {
      const std::string label = EntryLabel(ib.entries[i].guid, seen[ib.entries[i].guid]++);
      in_b[label] = i;
      if (!in_a.count(label)) labels.push_back(label);
    }
    for (const auto& label : labels) {
      const std::string path = prefix.empty() ? label : prefix + " > " + label;
      const auto a_entry = in_a.find(label), b_entry = in_b.find(label);
      if (b_entry == in_b.end()) {
        Add(path, "removed", "", EntryFields(a, a_entry->second, content, budget_a), OJson());
        continue;
      }
      if (a_entry == in_a.end()) {
        Add(path, "added", "", OJson(), EntryFields(b, b_entry->second, content, budget_b));
        continue;
      }
      const OJson fa = EntryFields(a, a_entry->second, content, budget_a);
      const OJson fb = EntryFields(b, b_entry->second, content, budget_b);
      for (const auto& item : fa.items()) {
        const OJson other = fb.contains(item.key()) ? fb[item.key()] : OJson();
        if (item.value() != other) Add(path, "changed", item.key(), item.value(), other);
      }
      for (const auto& item : fb.items()) {
        if (!fa.contains(item.key())) Add(path, "changed", item.key(), OJson(), item.value());
      }
      if (fa["data"] != fb["data"]) {
        const auto na = Nested(a, a_entry->second, budget_a, path, "A");
        const auto nb = Nested(b, b_entry->second, budget_b, path, "B");
        if (na && nb) Compare(*na, *nb, path);
      }
    }
  }
};

std::string Short(const OJson& value) {
  if (value.is_null()) return "(none)";
  if (value.is_object() && value.contains("content_sha256")) {
    return "content SHA-256 " + value["content_sha256"].get<std::string>().substr(0, 16) + "...";
  }
  if (value.is_object() && value.contains("sha256")) {
    return std::to_string(value["size"].get<size_t>()) + " bytes, SHA-256 " +
           value["sha256"].get<std::string>().substr(0, 16) + "..." +
           (value.contains("crc_ok") ? " (CRC WRONG)" : "");
  }
  if (value.is_object() && value.contains("kind")) {
    const std::string kind = value["kind"];
    if (kind != "update_file") return kind == "flat" ? "flat package" : "bare container";
    return "update file, prefix " + Short(value["prefix"]) + ", suffix " + Short(value["suffix"]);
  }
  return DumpJson(value);
}

int RunDiff(const DiffArgs& args, Sink& sink) {
  Differ differ;
  differ.content = args.content;
  const InputForm form = args.flat ? InputForm::kFlat : InputForm::kAny;
  Progress("reading " + args.a);
  const PackageView a = OpenPackageFile(args.a, form, differ.budget_a);
  Progress("reading " + args.b);
  const PackageView b = OpenPackageFile(args.b, form, differ.budget_b);
  Progress("comparing the containers entry by entry");
  differ.CompareFraming(a, b);
  differ.Compare(a, b, "");
  const bool equal = differ.changes.empty();
  std::ostringstream text;
  if (args.json) {
    OJson report;
    report["a"] = args.a;
    report["b"] = args.b;
    report["equal"] = equal;
    report["changes"] = differ.changes;
    text << DumpJson(report, 2) << "\n";
  } else if (equal) {
    text << args.a << " and " << args.b << " hold the same\n";
  } else {
    for (const auto& c : differ.changes) {
      const std::string change = c["change"];
      text << change << " " << c["path"].get<std::string>();
      if (change == "changed") {
        text << ": " << c["field"].get<std::string>() << " " << Short(c.value("a", OJson()))
             << " -> " << Short(c.value("b", OJson()));
      } else if (change == "unreadable") {
        text << ": " << c["field"].get<std::string>() << ": " << c["a"].get<std::string>();
      }
      text << "\n";
    }
  }
  sink.Report(text.str());
  return equal ? 0 : 1;
}
}  // namespace

Command AddDiffCommand(CLI::App& program) {
  auto diff = std::make_shared<DiffArgs>();
  CLI::App* diff_command = program.add_subcommand("diff", "What changed between two packages");
  diff_command->add_option("A", diff->a, "first package")->required();
  diff_command->add_option("B", diff->b, "second package")->required();
  diff_command->add_flag("--flat", diff->flat, "both are flat packages");
  diff_command->add_flag("--json", diff->json, "one JSON object");
  diff_command->add_flag("--content", diff->content,
                         "leave signatures out; nested packages by content digest");
  return {diff_command, [diff](Sink& sink) {
            sink.SetJson(diff->json);
            return RunDiff(*diff, sink);
          }};
}

}  // namespace pkgtool
