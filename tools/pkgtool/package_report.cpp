#include "tools/pkgtool/package_report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/module_decision.h"
#include "tools/pkgtool/package_checks.h"
#include "tools/pkgtool/module_host.h"
#include "tools/pkgtool/package_view.h"
#include "tools/pkgtool/status_names.h"
#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/report_output.h"

namespace pkgtool {

namespace {

// What one report carries along: the platform, the checks that failed, and
// the input's inflate budget (all packages of the report together).
struct Reading {
  explicit Reading(const std::optional<Platform>& platform) : platform(platform) {}
  const std::optional<Platform>& platform;
  InflateBudget inflate;
  // Entries shown in full, all containers of the report together: the
  // report's memory stays bounded however many entries a package holds.
  size_t entries_left = kMaxReportedEntries;
  // Each failed check, as the report's error line says it: a failing
  // verdict always names what fails.
  std::vector<std::string> failures;
  void Fail(const std::string& what) {
    if (failures.size() < kMaxListed) failures.push_back(what);
    ++failure_count;
  }
  size_t failure_count = 0;
};

Json IdList(const std::vector<uint16_t>& ids) {
  Json list = Json::array();
  for (uint16_t id : ids) list.push_back(IdText(id));
  return list;
}

Json FramingJson(const FramingView& framing) {
  switch (framing.kind) {
    case FramingKind::kUpdateFile: {
      Json json = {{"kind", "update_file"},
                   {"header_offset", framing.update.header_offset},
                   {"payload_length", framing.update.payload_length},
                   {"footer_offset", framing.update.footer_offset},
                   {"suffix_length", framing.update.suffix_length},
                   {"package_size", framing.package_size}};
      if (framing.zlib_ends_early) json["zlib_ends_early"] = true;
      return json;
    }
    case FramingKind::kFlat:
      return {{"kind", "flat"},
              {"records", framing.flat_records},
              {"package_size", framing.package_size}};
    case FramingKind::kContainer:
      break;
  }
  return {{"kind", "container"}};
}

Json ContainerReport(const PackageView& view, bool trust, Reading& reading);

// A nested package: an update file (system package) or a bare container
// (region image). One that cannot be read is a failed check.
Json NestedReport(const PackageView& outer, size_t index, bool trust, Reading& reading) {
  Json nested;
  auto opened = OpenNested(outer, index, reading.inflate);
  if (!opened->ok()) {
    nested["error"] = ErrorText(opened->error());
    reading.Fail("entry " + std::to_string(index) +
                 ": nested package: " + ErrorText(opened->error()));
    return nested;
  }
  nested["framing"] = FramingJson((*opened)->framing);
  nested["container"] = ContainerReport(**opened, trust, reading);
  return nested;
}

Json TrustReport(const EntryInfo& entry, const Platform& platform) {
  Json trust;
  const bool options = entry.guid == pkgwriter::guids::kOptions;
  const bool needs = entry.parts[kData].size > 0 && !options;
  trust["needs_signature"] = needs;
  if (platform.key_sets && !options) {
    // Every entry but the options entry must be named by some record, even
    // one with no data to sign.
    bool named = false;
    for (const auto& set : *platform.key_sets) {
      for (const auto& record : set) named = named || record.guid == entry.guid;
    }
    trust["named_by_key_sets"] = named;
  }
  if (!needs) return trust;
  const Bytes& data = entry.bytes[kData];
  const Bytes& signature = entry.bytes[kDataSignature];
  if (platform.key_directory) {
    Json directory;
    directory["signing_key_guid"] = entry.signing_key.ToString();
    const auto& keys = *platform.key_directory;
    size_t slot = 0;
    while (slot < keys.size() && !(keys[slot].guid == entry.signing_key)) ++slot;
    if (slot == keys.size()) {
      directory["result"] = "no key with this GUID";
      directory["verified"] = false;
    } else {
      const KeyVerdict verdict = VerifyWithKey(keys[slot], data, signature);
      directory["slot"] = slot;
      directory["result"] = SignatureText(keys[slot], data, signature);
      directory["verified"] = verdict == KeyVerdict::kVerified;
    }
    trust["key_directory"] = directory;
  }
  if (platform.key_sets) {
    Json records = Json::array();
    for (size_t s = 0; s < platform.key_sets->size(); ++s) {
      const auto& set = (*platform.key_sets)[s];
      for (size_t r = 0; r < set.size(); ++r) {
        if (!(set[r].guid == entry.guid)) continue;
        const KeyVerdict verdict = VerifyWithKey(set[r], data, signature);
        records.push_back({{"set", s},
                           {"record", r},
                           {"result", SignatureText(set[r], data, signature)},
                           {"verified", verdict == KeyVerdict::kVerified}});
      }
    }
    trust["key_sets"] = records;
  }
  return trust;
}

// Where in the report's packages: "" for the input's container, "entry 3"
// of it, "nested package at depth 1: entry 0".
std::string Where(const PackageView& view, std::optional<size_t> index = std::nullopt) {
  std::string where =
      view.depth == 0 ? "" : "nested package at depth " + std::to_string(view.depth) + ": ";
  if (index) where += "entry " + std::to_string(*index);
  return where;
}

Json EntryReport(const PackageView& view, size_t index, bool trust, Reading& reading) {
  const EntryInfo& entry = view.container.entries[index];
  const uint32_t format_version = view.container.format_version;
  const int depth = view.depth;
  Json report;
  report["index"] = index;
  report["offset"] = entry.offset;
  report["guid"] = entry.guid.ToString();
  const std::string_view name = GuidName(entry.guid);
  if (!name.empty()) report["name"] = std::string(name);
  report["version"] = ToHex(entry.version.data(), entry.version.size());
  if (format_version == 2) report["signing_key_guid"] = entry.signing_key.ToString();
  Json parts;
  for (size_t i = 0; i < kPartNames.size(); ++i) {
    const PartInfo& part = entry.parts[i];
    parts[kPartNames[i]] = {{"offset", part.offset},
                            {"size", part.size},
                            {"stored_crc", Hex32(part.stored_crc)},
                            {"crc", Hex32(part.crc)},
                            {"crc_ok", part.crc_ok()}};
    if (!part.crc_ok())
      reading.Fail(Where(view, index) + ": the " + kPartNames[i] + " part's CRC is wrong");
  }
  report["parts"] = parts;

  const Bytes& data = entry.bytes[kData];
  const Bytes& metadata = entry.bytes[kMetadata];
  namespace g = pkgwriter::guids;
  if (entry.guid == g::kSupportedModels) {
    const ListReading models = ReadModelList(data);
    report["models"] = IdList(models.ids);
    report["model_text"] = std::string(data.begin(), data.end());
    if (!models.notes.empty()) report["model_notes"] = models.notes;
  } else if (entry.guid == g::kSystemPackage) {
    const ListReading systems = ReadSystemList(metadata);
    report["systems"] = IdList(systems.ids);
    if (!systems.notes.empty()) report["system_notes"] = systems.notes;
    report["nested"] = NestedReport(view, index, trust, reading);
  } else if (entry.guid == g::kRegionImage) {
    report["nested"] = NestedReport(view, index, false, reading);
  } else if (entry.guid == g::kOptions) {
    if (const auto options = ReadOptions(data)) {
      const OptionsDecision decided = DecideOptions(&data);
      report["options"] = {
          {"count", options->count},
          {"words", options->words},
          {"flags", decided.flags},
          {"boot_mode_18", decided.refusal.empty() ? "extracts" : "refused: " + decided.refusal},
          {"findings", decided.findings}};
    } else {
      // The module reads no words from it and extracts (a warning finding).
      report["options"] = {{"error", "shorter than its 2-byte word count"}};
    }
  } else if (entry.guid == g::kVersionMap || entry.guid == g::kAlternateVersionMap) {
    if (const auto map = ReadVersionMap(data); !map) {
      report["version_map_error"] = ErrorText(map.error());
      reading.Fail(Where(view, index) + ": the version map is unreadable");
    } else {
      Json records = Json::array();
      for (const auto& record : *map) {
        const std::string_view record_name = GuidName(record.guid);
        records.push_back({{"guid", record.guid.ToString()},
                           {"entry_name", std::string(record_name)},
                           {"version", record.version},
                           {"type", record.type},
                           {"name", record.name},
                           {"header_version", record.header_version}});
      }
      report["version_map"] = records;
    }
  }
  if (depth > 0 && !trust) {
    // Region entries: where each region goes.
    // As the module reads it: at most kRegionRecordSize bytes, zero after
    // the record.
    if (metadata.size() <= kRegionRecordSize) {
      Bytes record = metadata;
      record.resize(kRegionRecordSize, 0);
      report["region"] = {{"destination", ReadU32(&record[kRegionRecordDestination])},
                          {"length", ReadU32(&record[kRegionRecordLength])}};
    } else {
      report["region"] = {{"error", "region record of " + std::to_string(metadata.size()) +
                                        " bytes, more than the " +
                                        std::to_string(kRegionRecordSize) + " the module reads"}};
    }
  }
  if (reading.platform && trust) report["trust"] = TrustReport(entry, *reading.platform);
  return report;
}

Json ContainerReport(const PackageView& view, bool trust, Reading& reading) {
  const ContainerInfo& info = view.container;
  const Bytes& package = view.bytes;
  Json report;
  report["format_version"] = info.format_version;
  report["entry_header_size"] = info.header_size;
  report["payload_size"] = info.payload_size;
  report["size"] = package.size();
  Json footer;
  footer["offset"] = info.footer_offset;
  footer["present"] = info.footer_present;
  if (info.footer_present) {
    footer["magic_ok"] = info.footer_magic_ok;
    footer["payload_size"] = info.footer_payload_size;
    footer["payload_size_ok"] = info.footer_payload_size == info.payload_size;
    footer["stored_payload_crc"] = Hex32(info.stored_payload_crc);
    footer["payload_crc"] = Hex32(info.payload_crc);
    footer["payload_crc_ok"] = info.stored_payload_crc == info.payload_crc;
    footer["in_place"] = info.footer_in_place();
  }
  report["footer"] = footer;
  report["trailing_bytes"] = info.trailing;
  if (!info.footer_ok()) reading.Fail(Where(view) + "the container's footer does not match");
  Json entries = Json::array();
  size_t not_shown = 0;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    if (reading.entries_left == 0) {
      // Still checked, only not described.
      for (const PartInfo& part : info.entries[i].parts) {
        if (!part.crc_ok()) reading.Fail(Where(view, i) + ": a part's CRC is wrong");
      }
      ++not_shown;
      continue;
    }
    --reading.entries_left;
    entries.push_back(EntryReport(view, i, trust, reading));
  }
  report["entries"] = entries;
  if (not_shown > 0) report["entries_not_shown"] = not_shown;
  return report;
}

// The module's answer under the platform: the module itself run on the
// input, as extract runs it.
Json ModuleJson(const Bytes& input, bool flat, const Platform& platform) {
  const uint64_t output_size = OutputSizeOf(platform, std::nullopt);
  const ModuleRun run = RunExtraction(input, flat, platform, output_size);
  Json module;
  module["status"] = StatusName(run.status);
  module["output_length"] = run.output_length;
  if (run.refusal)
    module["cause"] =
        Json(CauseJson(DescribeRefusal(*run.refusal, input, flat, platform, output_size)));
  return module;
}

}  // namespace

Json InfoReport(const std::filesystem::path& file, const InfoOptions& options) {
  Progress("reading " + file.string());
  const Bytes bytes = ReadFile(file);
  Json report;
  report["file"] = file.string();
  Reading reading(options.platform);
  Progress("opening the package");
  const PackageView view =
      OpenPackage(bytes, options.flat ? InputForm::kFlat : InputForm::kUpdateFile, reading.inflate)
          .Take(file);
  report["framing"] = FramingJson(view.framing);
  Progress("reading the container and its nested packages");
  report["container"] = ContainerReport(view, true, reading);
  Progress("checking the package against the module's limits");
  InflateBudget check_budget;
  Json findings = Json::array();
  for (const Finding& finding : CheckPackage(view, check_budget)) {
    findings.push_back({{"severity", finding.error ? "error" : "warning"},
                        {"where", finding.where},
                        {"what", finding.what},
                        {"module_refuses", finding.module_refuses}});
    // What the module refuses fails the check, as a wrong CRC does.
    if (finding.module_refuses) reading.Fail(finding.where + ": " + FindingText(finding));
  }
  report["findings"] = findings;
  if (options.platform) {
    Progress("running the module under the platform");
    report["module"] = ModuleJson(bytes, options.flat, *options.platform);
    if (report["module"]["status"] != "EFI_SUCCESS") {
      reading.Fail("the module refuses the package under this platform: " +
                   report["module"]["status"].get<std::string>());
    }
  }
  Progress("hashing the content");
  InflateBudget digest_budget;
  report["content_sha256"] = ContentDigest(view, digest_budget);
  report["failures"] = reading.failures;
  if (reading.failure_count > reading.failures.size())
    report["failures_not_shown"] = reading.failure_count - reading.failures.size();
  report["ok"] = reading.failure_count == 0;
  return report;
}

namespace {

std::string Indent(int depth) { return std::string(2 * (size_t)depth, ' '); }

std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    const unsigned char u = (unsigned char)c;
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    }
  }
  return out;
}

void FramingText(std::ostream& out, const Json& framing, int depth) {
  const std::string kind = framing["kind"];
  out << Indent(depth);
  if (kind == "update_file") {
    out << "update file: header block at " << framing["header_offset"] << ", payload "
        << framing["payload_length"] << " bytes, footer block at " << framing["footer_offset"]
        << ", suffix " << framing["suffix_length"] << " bytes; package " << framing["package_size"]
        << " bytes after inflation"
        << (framing.contains("zlib_ends_early")
                ? " (the zlib stream ends early: the module takes what it inflates)"
                : "")
        << "\n";
  } else if (kind == "flat") {
    out << "flat package: " << framing["records"] << " records, package " << framing["package_size"]
        << " bytes\n";
  } else {
    out << "bare container\n";
  }
}

void ContainerText(std::ostream& out, const Json& container, int depth);

void EntryText(std::ostream& out, const Json& entry, int depth) {
  const std::string pad = Indent(depth);
  out << pad << "entry " << entry["index"] << " at " << entry["offset"] << ": "
      << entry["guid"].get<std::string>();
  if (entry.contains("name")) out << " (" << entry["name"].get<std::string>() << ")";
  out << ", version " << entry["version"].get<std::string>() << "\n";
  if (entry.contains("signing_key_guid")) {
    out << pad << "  signing key " << entry["signing_key_guid"].get<std::string>() << "\n";
  }
  for (const char* name : kPartNames) {
    const Json& part = entry["parts"][name];
    out << pad << "  " << name << ": " << part["size"] << " bytes, CRC "
        << part["stored_crc"].get<std::string>()
        << (part["crc_ok"].get<bool>() ? " ok"
                                       : " WRONG (computed " + part["crc"].get<std::string>() + ")")
        << "\n";
  }
  if (entry.contains("models")) {
    out << pad << "  models:";
    for (const auto& id : entry["models"]) out << " " << id.get<std::string>();
    out << "  (text \"" << Printable(entry["model_text"]) << "\")\n";
  }
  if (entry.contains("model_notes")) {
    for (const auto& note : entry["model_notes"])
      out << pad << "  model list: " << Printable(note) << "\n";
  }
  if (entry.contains("systems")) {
    out << pad << "  systems:";
    for (const auto& id : entry["systems"]) out << " " << id.get<std::string>();
    out << "\n";
  }
  if (entry.contains("system_notes")) {
    for (const auto& note : entry["system_notes"])
      out << pad << "  system list: " << Printable(note) << "\n";
  }
  if (entry.contains("options")) {
    const Json& options = entry["options"];
    if (options.contains("error")) {
      out << pad << "  options: " << options["error"].get<std::string>() << "\n";
    } else {
      out << pad << "  options: count " << options["count"] << ", words";
      for (const auto& word : options["words"]) out << " \"" << Printable(word) << "\"";
      out << "\n" << pad << "  options decoded:";
      for (const auto& flag : options["flags"]) out << " " << flag.get<std::string>();
      if (options["flags"].empty()) out << " no flags";
      out << "; boot mode 18: " << Printable(options["boot_mode_18"]) << "\n";
    }
  }
  if (entry.contains("version_map")) {
    for (const auto& record : entry["version_map"]) {
      const std::string entry_name = record["entry_name"];
      out << pad << "  version " << record["version"][0] << "." << record["version"][1] << "."
          << record["version"][2] << "." << record["version"][3] << " type \""
          << Printable(record["type"]) << "\" for " << record["guid"].get<std::string>()
          << (entry_name.empty() ? "" : " (" + entry_name + ")") << " \""
          << Printable(record["name"]) << "\"\n";
    }
  }
  if (entry.contains("version_map_error")) {
    out << pad << "  version map unreadable: " << entry["version_map_error"].get<std::string>()
        << "\n";
  }
  if (entry.contains("region") && entry["region"].contains("error")) {
    out << pad << "  region: " << entry["region"]["error"].get<std::string>() << "\n";
  } else if (entry.contains("region")) {
    out << pad << "  region: " << entry["region"]["length"] << " bytes to offset "
        << entry["region"]["destination"] << "\n";
  }
  if (entry.contains("trust")) {
    const Json& trust = entry["trust"];
    if (!trust["needs_signature"].get<bool>()) {
      out << pad << "  signature: not needed\n";
      if (trust.contains("named_by_key_sets") && !trust["named_by_key_sets"].get<bool>()) {
        out << pad << "  key sets: no record names this entry\n";
      }
    } else {
      if (trust.contains("key_directory")) {
        const Json& d = trust["key_directory"];
        out << pad << "  key directory: ";
        if (d.contains("slot"))
          out << "key " << d["signing_key_guid"].get<std::string>() << " (slot " << d["slot"]
              << "): ";
        else
          out << "signing key " << d["signing_key_guid"].get<std::string>() << ": ";
        out << d["result"].get<std::string>() << "\n";
      }
      if (trust.contains("key_sets")) {
        if (trust["key_sets"].empty()) out << pad << "  key sets: no record names this entry\n";
        for (const auto& r : trust["key_sets"]) {
          out << pad << "  key set " << r["set"] << " record " << r["record"] << ": "
              << r["result"].get<std::string>() << "\n";
        }
      }
      if (!trust.contains("key_directory") && !trust.contains("key_sets")) {
        out << pad << "  signature: the platform has no keys\n";
      }
    }
  }
  if (entry.contains("nested")) {
    const Json& nested = entry["nested"];
    if (nested.contains("error")) {
      out << pad << "  nested package: " << nested["error"].get<std::string>() << "\n";
    } else {
      out << pad << "  nested package:\n";
      FramingText(out, nested["framing"], depth + 2);
      ContainerText(out, nested["container"], depth + 2);
    }
  }
}

void ContainerText(std::ostream& out, const Json& container, int depth) {
  const std::string pad = Indent(depth);
  out << pad << "container version " << container["format_version"] << " ("
      << container["entry_header_size"] << "-byte entry headers), payload "
      << container["payload_size"] << " bytes, "
      << container["entries"].size() + container.value("entries_not_shown", (size_t)0)
      << " entries\n";
  const Json& footer = container["footer"];
  out << pad << "footer at " << footer["offset"] << ": ";
  if (!footer["present"].get<bool>()) {
    out << "MISSING\n";
  } else {
    out << (footer["magic_ok"].get<bool>() ? "magic ok" : "magic WRONG") << ", payload size "
        << (footer["payload_size_ok"].get<bool>() ? "ok" : "WRONG") << ", payload CRC "
        << footer["stored_payload_crc"].get<std::string>()
        << (footer["payload_crc_ok"].get<bool>()
                ? " ok"
                : " WRONG (computed " + footer["payload_crc"].get<std::string>() + ")");
    if (!footer["in_place"].get<bool>()) {
      out << ", WRONG place: the entries end past the payload's end at "
          << 16 + container["payload_size"].get<uint64_t>();
    }
    if (container["trailing_bytes"].get<size_t>() > 0)
      out << ", " << container["trailing_bytes"] << " bytes after it";
    out << "\n";
  }
  for (const auto& entry : container["entries"]) EntryText(out, entry, depth);
  if (container.contains("entries_not_shown")) {
    out << pad << container["entries_not_shown"] << " more entries, checked but not shown (at most "
        << kMaxReportedEntries << " per report)\n";
  }
}

}  // namespace

std::string InfoText(const Json& report) {
  std::ostringstream out;
  out << report["file"].get<std::string>() << "\n";
  if (report.contains("module")) {
    const Json& module = report["module"];
    out << "module: " << module["status"].get<std::string>() << ", output "
        << module["output_length"] << " bytes\n";
    if (module.contains("cause")) {
      const Json& cause = module["cause"];
      out << "cause: " << cause["step"].get<std::string>() << ": "
          << cause["reason"].get<std::string>();
      if (cause.contains("entry")) out << " (entry " << cause["entry"] << ")";
      if (cause.contains("detail")) out << ": " << Printable(cause["detail"].get<std::string>());
      out << "\n";
    }
  }
  FramingText(out, report["framing"], 0);
  ContainerText(out, report["container"], 0);
  out << "content SHA-256 " << report["content_sha256"].get<std::string>()
      << " (signatures left out)\n";
  for (const auto& finding : report["findings"]) {
    out << finding["severity"].get<std::string>() << ": " << finding["where"].get<std::string>()
        << ": " << Printable(finding["what"].get<std::string>())
        << (finding["module_refuses"].get<bool>() ? " (the module refuses it)" : "") << "\n";
  }
  for (const auto& failure : report["failures"])
    out << "FAIL: " << Printable(failure.get<std::string>()) << "\n";
  if (report.contains("failures_not_shown"))
    out << "FAIL: and " << report["failures_not_shown"] << " more\n";
  if (!report["ok"].get<bool>()) {
    out << "CHECKS FAIL\n";
  } else if (report.contains("module")) {
    out << "all checks pass\n";
  } else {
    out << "all checks pass (signatures not checked: no --platform)\n";
  }
  return out.str();
}

}  // namespace pkgtool
