// Entries are matched by GUID (the n-th entry of a GUID in one package with
// the n-th of the same GUID in the other); for each pair the version, the
// signing key, each part's size and SHA-256 and what the texts inside say
// (model and system lists, options, version map, region record) are
// compared, and nested packages are compared the same way.
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <utility>
#include <sstream>

#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/package_view.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/tool_error.h"
#include "tools/pkgtool/typed_report.h"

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

// One compared value: its JSON and the short text the report shows for it,
// both made here from the same numbers. Two values are the same when their
// JSON is.
struct Value {
  OJson json;
  std::string text;
  bool operator==(const Value& other) const { return json == other.json; }
};

Value Plain(OJson json) {
  std::string text = DumpJson(json);
  return {std::move(json), std::move(text)};
}

std::string ShortDigest(const std::string& sha256) { return sha256.substr(0, 16) + "..."; }

Value PartValue(size_t size, const std::string& sha256, bool crc_ok) {
  OJson json = {{"size", size}, {"sha256", sha256}};
  // A part whose CRC is wrong is no longer the part its header describes.
  if (!crc_ok) json["crc_ok"] = false;
  return {json, std::to_string(size) + " bytes, SHA-256 " + ShortDigest(sha256) +
                    (crc_ok ? "" : " (CRC WRONG)")};
}

Value ContentValue(const std::string& sha256) {
  return {{{"content_sha256", sha256}}, "content SHA-256 " + ShortDigest(sha256)};
}

OJson Ids(const std::vector<uint16_t>& ids) {
  OJson list = OJson::array();
  for (uint16_t id : ids) list.push_back(IdText(id));
  return list;
}

// Builds the key by which Compare pairs entries, so it must be unique within one package. The
// first entry of a GUID gets no suffix and later ones count from 1: three options entries become
// options, options#1 and options#2, the zero-based numbering that dump takes after its own #.
std::string EntryLabel(const Guid& guid, size_t occurrence) {
  const std::string_view name = GuidName(guid);
  std::string label = name.empty() ? guid.ToString() : std::string(name);
  if (occurrence > 0) label += "#" + std::to_string(occurrence);
  return label;
}

// The compared fields of one entry, in the report's order.
struct Fields {
  std::vector<std::pair<std::string, Value>> items;

  void Set(const std::string& name, Value value) {
    for (auto& item : items) {
      if (item.first == name) {
        item.second = std::move(value);
        return;
      }
    }
    items.emplace_back(name, std::move(value));
  }
  const Value* Find(const std::string& name) const {
    for (const auto& item : items) {
      if (item.first == name) return &item.second;
    }
    return nullptr;
  }
  // The whole entry, for one that is added or removed.
  Value All() const {
    OJson json;
    for (const auto& [name, value] : items) json[name] = value.json;
    return {json, ""};
  }
};

// What is compared of one entry.
Fields EntryFields(const PackageView& view, size_t index, bool content, InflateBudget& budget) {
  namespace g = pkgwriter::guids;
  const EntryInfo& entry = view.container.entries[index];
  Fields fields;
  fields.Set("version", Plain(ToHex(entry.version.data(), entry.version.size())));
  if (view.container.format_version == 2)
    fields.Set("signing_key_guid", Plain(entry.signing_key.ToString()));
  for (size_t i = 0; i < kPartNames.size(); ++i) {
    if (content && (i == kDataSignature || i == kMetadataSignature)) continue;
    const Bytes& part = entry.bytes[i];
    fields.Set(kPartNames[i], PartValue(part.size(), Sha256Hex(part.data(), part.size()),
                                        entry.parts[i].crc_ok()));
  }
  if (content) {
    // A nested package that does not open: its bytes stand.
    if (auto nested = OpenNested(view, index, budget); nested && nested->ok()) {
      fields.Set("data", ContentValue(ContentDigest(**nested, budget)));
    }
  }
  const Bytes& data = entry.bytes[kData];
  const Bytes& metadata = entry.bytes[kMetadata];
  if (entry.guid == g::kSupportedModels) fields.Set("models", Plain(Ids(ModelListIds(data))));
  if (entry.guid == g::kSystemPackage) fields.Set("systems", Plain(Ids(SystemListIds(metadata))));
  if (entry.guid == g::kOptions) {
    if (const auto options = ReadOptions(data)) fields.Set("options", Plain(options->words));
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
      fields.Set("version_map", Plain(records));
    }
  }
  if (const auto region = ReadRegionRecord(metadata); region && !HoldsNestedPackage(entry.guid)) {
    fields.Set("region",
               Plain(OJson{{"destination", region->destination}, {"length", region->length}}));
  }
  return fields;
}

// The framing of a package as one line of text: what kind, and for an
// update file the prefix's and suffix's sizes and digests.
Value FramingValue(const FramingView& framing) {
  switch (framing.kind) {
    case FramingKind::kUpdateFile: {
      auto side = [](size_t size, const std::string& sha256) {
        return Value{{{"size", size}, {"sha256", sha256}},
                     std::to_string(size) + " bytes, SHA-256 " + ShortDigest(sha256)};
      };
      const Value prefix = side(framing.update.header_offset, framing.prefix_sha256);
      const Value suffix = side(framing.update.suffix_length, framing.suffix_sha256);
      return {{{"kind", "update_file"}, {"prefix", prefix.json}, {"suffix", suffix.json}},
              "update file, prefix " + prefix.text + ", suffix " + suffix.text};
    }
    case FramingKind::kFlat:
      return {{{"kind", "flat"}, {"records", framing.flat_records}}, "flat package"};
    case FramingKind::kContainer:
      break;
  }
  return {{{"kind", "container"}}, "bare container"};
}

enum class ChangeKind { kChanged, kAdded, kRemoved, kUnreadable };
constexpr const char* kChangeNames[] = {"changed", "added", "removed", "unreadable"};

// One difference: where, what kind, which field, and the value on each side.
struct Change {
  std::string path;
  ChangeKind change = ChangeKind::kChanged;
  std::string field;  // changed, unreadable
  std::optional<Value> a, b;

  OJson ToJson() const {
    OJson json;
    json["path"] = path;
    json["change"] = kChangeNames[(size_t)change];
    if (!field.empty()) json["field"] = field;
    if (a) json["a"] = a->json;
    if (b) json["b"] = b->json;
    return json;
  }
  std::string ToText() const {
    std::string text = std::string(kChangeNames[(size_t)change]) + " " + path;
    auto shown = [](const std::optional<Value>& value) { return value ? value->text : "(none)"; };
    if (change == ChangeKind::kChanged) text += ": " + field + " " + shown(a) + " -> " + shown(b);
    if (change == ChangeKind::kUnreadable) text += ": " + field + ": " + shown(a);
    return text + "\n";
  }
};

// What diff found.
struct DiffReport {
  std::string a, b;
  std::vector<Change> changes;

  bool equal() const { return changes.empty(); }
  OJson ToJson() const {
    OJson json;
    json["a"] = a;
    json["b"] = b;
    json["equal"] = equal();
    json["changes"] = OJson::array();
    for (const Change& change : changes) json["changes"].push_back(change.ToJson());
    return json;
  }
  std::string ToText() const {
    if (equal()) return a + " and " + b + " hold the same\n";
    std::string text;
    for (const Change& change : changes) text += change.ToText();
    return text;
  }
};

struct Differ {
  bool content = false;
  // Each side reads within its own budget, as info reads one input.
  InflateBudget budget_a, budget_b;
  std::vector<Change> changes;

  void Add(const std::string& path, ChangeKind change, const std::string& field,
           std::optional<Value> a, std::optional<Value> b) {
    changes.push_back({path, change, field, std::move(a), std::move(b)});
  }

  std::optional<PackageView> Nested(const PackageView& view, size_t index, InflateBudget& budget,
                                    const std::string& path, const char* side) {
    auto nested = OpenNested(view, index, budget);
    if (!nested) return std::nullopt;
    if (!nested->ok()) {
      const std::string error = ErrorText(nested->error());
      Add(path, ChangeKind::kUnreadable, std::string("nested package in ") + side,
          Value{error, error}, std::nullopt);
      return std::nullopt;
    }
    return std::move(**nested);
  }

  void CompareFraming(const PackageView& a, const PackageView& b) {
    Value fa = FramingValue(a.framing), fb = FramingValue(b.framing);
    if (!(fa == fb)) Add("(package)", ChangeKind::kChanged, "framing", fa, fb);
  }

  void Compare(const PackageView& a, const PackageView& b, const std::string& prefix) {
    const ContainerInfo &ia = a.container, &ib = b.container;
    const std::string level = prefix.empty() ? "(package)" : prefix;
    if (ia.format_version != ib.format_version) {
      Add(level, ChangeKind::kChanged, "format_version", Plain(ia.format_version),
          Plain(ib.format_version));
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
        Add(path, ChangeKind::kRemoved, "",
            EntryFields(a, a_entry->second, content, budget_a).All(), std::nullopt);
        continue;
      }
      if (a_entry == in_a.end()) {
        Add(path, ChangeKind::kAdded, "", std::nullopt,
            EntryFields(b, b_entry->second, content, budget_b).All());
        continue;
      }
      const Fields fa = EntryFields(a, a_entry->second, content, budget_a);
      const Fields fb = EntryFields(b, b_entry->second, content, budget_b);
      for (const auto& [name, value] : fa.items) {
        const Value* other = fb.Find(name);
        if (other == nullptr) {
          Add(path, ChangeKind::kChanged, name, value, std::nullopt);
        } else if (!(value == *other)) {
          Add(path, ChangeKind::kChanged, name, value, *other);
        }
      }
      for (const auto& [name, value] : fb.items) {
        if (fa.Find(name) == nullptr) Add(path, ChangeKind::kChanged, name, std::nullopt, value);
      }
      const Value *da = fa.Find("data"), *db = fb.Find("data");
      if (!(da && db && *da == *db)) {
        const auto na = Nested(a, a_entry->second, budget_a, path, "A");
        const auto nb = Nested(b, b_entry->second, budget_b, path, "B");
        if (na && nb) Compare(*na, *nb, path);
      }
    }
  }
};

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
  const DiffReport report{args.a, args.b, std::move(differ.changes)};
  SendReport(sink, report, args.json, 2);
  return report.equal() ? 0 : 1;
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
