/*
 * Builds a JSON report on a package and renders that report as text. InfoReport unwraps the file's
 * framing, then ContainerReport, EntryReport and NestedReport call one another to descend into
 * packages held inside entries. Passed down with them are depth, which bounds the descent, trust,
 * which selects signature reports, and ok, one shared flag that a failed check clears and nothing
 * sets again. InfoText reads only the finished report, through functions that mirror the same
 * recursion, so a key renamed on one side must be renamed on the other.
 */
#include "tools/pkgtool/info.h"

#include <cstdio>
#include <sstream>

#include "tools/pkgtool/package_reader.h"

namespace pkgtool {

namespace {

// Bounds the recursion for deeply nested input. The outermost container has depth 0, and a nested
// one is opened only from a depth below 8, so containers at depths 0 to 8 are reported.
constexpr int kMaxNesting = 8;
// Indexed like EntryInfo::parts, and used both as JSON keys and as labels in the text, so order
// and spelling matter to both.
const char* const kPartNames[4] = {"data", "data_signature", "metadata", "metadata_signature"};

std::string Hex32(uint32_t value) { return StatusCode(value); }

std::string IdText(uint16_t id) {
  char text[5];
  // 0x1A becomes 001A: four digits, no prefix.
  std::snprintf(text, sizeof text, "%04X", id);
  return text;
}

Json IdList(const std::vector<uint16_t>& ids) {
  // Starts as an array, so that no identifiers gives an empty list.
  Json list = Json::array();
  for (uint16_t id : ids) list.push_back(IdText(id));
  return list;
}

// Declared early because NestedReport and ContainerReport reach each other through EntryReport.
Json ContainerReport(const Bytes& package, const std::optional<Platform>& platform, bool trust, int depth, bool& ok);

// A nested package: an update file (system package) or a bare container (region image).
Json NestedReport(const Bytes& data, const std::optional<Platform>& platform, bool trust, int depth, bool& ok) {
  // A std::runtime_error from the inner package becomes an error key in this object, so one
  // unreadable inner package does not stop the report on the entries after it.
  Json nested;
  if (depth >= kMaxNesting) {
    nested["error"] = "packages nest too deeply";
    return nested;
  }
  try {
    // A bare container is tried first; only other data is searched for marker blocks and inflated.
    if (IsContainer(data)) {
      nested["framing"] = {{"kind", "container"}};
      nested["container"] = ContainerReport(data, platform, trust, depth + 1, ok);
      return nested;
    }
    const auto framing = FindFraming(data);
    if (!framing) {
      nested["error"] = "holds no header and footer marker block pair";
      return nested;
    }
    // The compressed payload begins 16 bytes past header_offset: with the header at 1024, at byte
    // 1040.
    const Bytes package = Inflate(&data[framing->header_offset + 16], framing->payload_length);
    nested["framing"] = {{"kind", "update_file"},
                         {"header_offset", framing->header_offset},
                         {"payload_length", framing->payload_length},
                         {"footer_offset", framing->footer_offset},
                         {"suffix_length", framing->suffix_length},
                         {"package_size", package.size()}};
    nested["container"] = ContainerReport(package, platform, trust, depth + 1, ok);
  } catch (const std::runtime_error& e) {
    // Framing recorded before the failure stays in the report beside the error.
    nested["error"] = e.what();
  }
  return nested;
}

// Looks for keys in two independent ways: in the key directory by the GUID of the signing key, in
// the key sets by the GUID of the entry itself. The verdicts are only reported; they do not change
// ok.
Json TrustReport(const EntryInfo& entry, const Platform& platform) {
  Json trust;
  // Empty data and the options entry are exempt, and their report stops at needs_signature =
  // false.
  const bool needs = entry.parts[kData].size > 0 && !(entry.guid == pkgwriter::guids::kOptions);
  trust["needs_signature"] = needs;
  if (!needs) return trust;
  const Bytes& data = entry.bytes[kData];
  const Bytes& signature = entry.bytes[kDataSignature];
  if (platform.key_directory) {
    Json directory;
    directory["signing_key_guid"] = entry.signing_key.ToString();
    const auto& keys = *platform.key_directory;
    // A linear search; slot equal to keys.size() means that no key matched, and then no slot key
    // is written.
    size_t slot = 0;
    while (slot < keys.size() && !(keys[slot].guid == entry.signing_key)) ++slot;
    if (slot == keys.size()) {
      directory["result"] = "no key with this GUID";
      directory["verified"] = false;
    } else {
      const KeyVerdict verdict = VerifyWithKey(keys[slot], data, signature);
      directory["slot"] = slot;
      directory["result"] = VerdictText(verdict);
      directory["verified"] = verdict == KeyVerdict::kVerified;
    }
    trust["key_directory"] = directory;
  }
  if (platform.key_sets) {
    Json records = Json::array();
    for (size_t s = 0; s < platform.key_sets->size(); ++s) {
      const auto& set = (*platform.key_sets)[s];
      for (size_t r = 0; r < set.size(); ++r) {
        // The loops go on after a match, since several records may name the same entry, and each
        // gets its own verdict.
        if (!(set[r].guid == entry.guid)) continue;
        const KeyVerdict verdict = VerifyWithKey(set[r], data, signature);
        records.push_back({{"set", s}, {"record", r}, {"result", VerdictText(verdict)},
                           {"verified", verdict == KeyVerdict::kVerified}});
      }
    }
    // Written even when empty: an empty list says that key sets exist but none names this entry, a
    // missing key that the platform has no key sets.
    trust["key_sets"] = records;
  }
  return trust;
}

// Writes what every entry has, then adds keys that depend on its GUID, the format version and
// trust. Readers of the report must therefore test for the optional keys.
Json EntryReport(size_t index, const EntryInfo& entry, uint32_t format_version,
                 const std::optional<Platform>& platform, bool trust, int depth, bool& ok) {
  Json report;
  report["index"] = index;
  report["offset"] = entry.offset;
  report["guid"] = entry.guid.ToString();
  const std::string_view name = GuidName(entry.guid);
  if (!name.empty()) report["name"] = std::string(name);
  report["version"] = ToHex(entry.version.data(), entry.version.size());
  if (format_version == 2) report["signing_key_guid"] = entry.signing_key.ToString();
  Json parts;
  for (int i = 0; i < 4; ++i) {
    const PartInfo& part = entry.parts[i];
    parts[kPartNames[i]] = {{"offset", part.offset}, {"size", part.size}, {"stored_crc", Hex32(part.stored_crc)},
                            {"crc", Hex32(part.crc)}, {"crc_ok", part.crc_ok()}};
    // One bad CRC in any part, at any depth, fails the whole report, but the remaining parts are
    // still listed.
    ok = ok && part.crc_ok();
  }
  report["parts"] = parts;

  const Bytes& data = entry.bytes[kData];
  const Bytes& metadata = entry.bytes[kMetadata];
  namespace g = pkgwriter::guids;
  if (entry.guid == g::kSupportedModels) {
    report["models"] = IdList(ModelListIds(data));
    report["model_text"] = std::string(data.begin(), data.end());
  } else if (entry.guid == g::kSystemPackage) {
    // The system list comes from the metadata, while the data is the nested package.
    report["systems"] = IdList(SystemListIds(metadata));
    report["nested"] = NestedReport(data, platform, trust, depth, ok);
  } else if (entry.guid == g::kRegionImage) {
    // Passing false turns signature reports off for this package and everything nested below it.
    report["nested"] = NestedReport(data, platform, false, depth, ok);
  } else if (entry.guid == g::kOptions) {
    if (const auto options = ReadOptions(data)) {
      report["options"] = {{"count", options->count}, {"words", options->words}};
    } else {
      report["options"] = {{"error", "shorter than its 2-byte word count"}};
    }
  } else if (entry.guid == g::kVersionMap || entry.guid == g::kAlternateVersionMap) {
    // An unreadable map costs only this key; the rest of the entry is still reported.
    try {
      Json records = Json::array();
      for (const auto& record : ReadVersionMap(data)) {
        const std::string_view record_name = GuidName(record.guid);
        records.push_back({{"guid", record.guid.ToString()},
                           {"entry_name", std::string(record_name)},
                           {"version", record.version},
                           {"type", record.type},
                           {"name", record.name},
                           {"header_version", record.header_version}});
      }
      report["version_map"] = records;
    } catch (const std::runtime_error& e) {
      report["version_map_error"] = e.what();
    }
  }
  // trust is true for the outermost container and turns false only at a region image, so this
  // holds just for entries somewhere inside one.
  if (depth > 0 && !trust) {
    // Region entries: where each region goes.
    if (const auto region = ReadRegionRecord(metadata)) {
      report["region"] = {{"destination", region->destination}, {"length", region->length}};
    }
  }
  if (platform && trust) report["trust"] = TrustReport(entry, *platform);
  return report;
}

Json ContainerReport(const Bytes& package, const std::optional<Platform>& platform, bool trust, int depth, bool& ok) {
  // A std::runtime_error from here becomes an error key in NestedReport, but a ToolError, and so
  // no report at all, in InfoReport.
  const ContainerInfo info = ReadContainer(package);
  Json report;
  report["format_version"] = info.format_version;
  report["entry_header_size"] = info.header_size;
  report["payload_size"] = info.payload_size;
  report["size"] = package.size();
  Json footer;
  footer["offset"] = info.footer_offset;
  footer["present"] = info.footer_present;
  // Without a footer these fields are left out, so present must be tested before they are read.
  if (info.footer_present) {
    footer["magic_ok"] = info.footer_magic_ok;
    footer["payload_size"] = info.footer_payload_size;
    footer["payload_size_ok"] = info.footer_payload_size == info.payload_size;
    footer["stored_payload_crc"] = Hex32(info.stored_payload_crc);
    footer["payload_crc"] = Hex32(info.payload_crc);
    footer["payload_crc_ok"] = info.stored_payload_crc == info.payload_crc;
  }
  report["footer"] = footer;
  report["trailing_bytes"] = info.trailing;
  ok = ok && info.footer_ok();
  Json entries = Json::array();
  for (size_t i = 0; i < info.entries.size(); ++i) {
    entries.push_back(EntryReport(i, info.entries[i], info.format_version, platform, trust, depth, ok));
  }
  report["entries"] = entries;
  return report;
}

}  // namespace

// Three framings are told apart here: flat only when the caller asks for it, a bare container by
// its content, and otherwise an update file found by its marker blocks. All three end in package,
// which is then reported the same way.
Json InfoReport(const std::filesystem::path& file, const InfoOptions& options) {
  const Bytes bytes = ReadFile(file);
  Json report;
  report["file"] = file.string();
  bool ok = true;
  Bytes package;
  try {
    if (options.flat) {
      FlatChain chain = ReadFlatChain(bytes);
      report["framing"] = {{"kind", "flat"}, {"records", chain.records}, {"package_size", chain.package.size()}};
      package = std::move(chain.package);
    } else if (IsContainer(bytes)) {
      report["framing"] = {{"kind", "container"}};
      package = bytes;
    } else {
      const auto framing = FindFraming(bytes);
      if (!framing) throw ToolError(file, "no header and footer marker block pair at a multiple of 1024 bytes (a flat package needs --flat)");
      package = Inflate(&bytes[framing->header_offset + 16], framing->payload_length);
      report["framing"] = {{"kind", "update_file"},
                           {"header_offset", framing->header_offset},
                           {"payload_length", framing->payload_length},
                           {"footer_offset", framing->footer_offset},
                           {"suffix_length", framing->suffix_length},
                           {"package_size", package.size()}};
    }
    report["container"] = ContainerReport(package, options.platform, true, 0, ok);
  } catch (const ToolError&) {
    // Passed on as it is, since an error such as the one thrown above already carries the file;
    // the next handler adds the file to other runtime errors.
    throw;
  } catch (const std::runtime_error& e) {
    throw ToolError(file, e.what());
  }
  report["ok"] = ok;
  return report;
}

namespace {

std::string Indent(int depth) { return std::string(2 * (size_t)depth, ' '); }

// Keeps text from the package on one line of plain ASCII: bytes outside 0x20 to 0x7E become
// escapes, so a newline shows as \x0A.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, the byte 0xFF would be -1 and format as FFFFFFFF; the cast keeps it at
    // 255.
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

// The kind strings must match those written by InfoReport and NestedReport; any other kind is
// printed as a bare container.
void FramingText(std::ostream& out, const Json& framing, int depth) {
  const std::string kind = framing["kind"];
  out << Indent(depth);
  if (kind == "update_file") {
    out << "update file: header block at " << framing["header_offset"] << ", payload "
        << framing["payload_length"] << " bytes, footer block at " << framing["footer_offset"]
        << ", suffix " << framing["suffix_length"] << " bytes; package " << framing["package_size"]
        << " bytes after inflation\n";
  } else if (kind == "flat") {
    out << "flat package: " << framing["records"] << " records, package " << framing["package_size"] << " bytes\n";
  } else {
    out << "bare container\n";
  }
}

// Needed by EntryText, which calls it for a nested package.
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
        << (part["crc_ok"].get<bool>() ? " ok" : " WRONG (computed " + part["crc"].get<std::string>() + ")")
        << "\n";
  }
  if (entry.contains("models")) {
    out << pad << "  models:";
    for (const auto& id : entry["models"]) out << " " << id.get<std::string>();
    out << "  (text \"" << Printable(entry["model_text"]) << "\")\n";
  }
  if (entry.contains("systems")) {
    out << pad << "  systems:";
    for (const auto& id : entry["systems"]) out << " " << id.get<std::string>();
    out << "\n";
  }
  if (entry.contains("options")) {
    const Json& options = entry["options"];
    if (options.contains("error")) {
      out << pad << "  options: " << options["error"].get<std::string>() << "\n";
    } else {
      out << pad << "  options: count " << options["count"] << ", words";
      for (const auto& word : options["words"]) out << " \"" << Printable(word) << "\"";
      out << "\n";
    }
  }
  if (entry.contains("version_map")) {
    for (const auto& record : entry["version_map"]) {
      // Empty when the GUID has no well-known name, and then the parentheses are left out.
      const std::string entry_name = record["entry_name"];
      out << pad << "  version " << record["version"][0] << "." << record["version"][1] << "."
          << record["version"][2] << "." << record["version"][3] << " type \""
          << Printable(record["type"]) << "\" for " << record["guid"].get<std::string>()
          << (entry_name.empty() ? "" : " (" + entry_name + ")") << " \"" << Printable(record["name"]) << "\"\n";
    }
  }
  if (entry.contains("version_map_error")) {
    out << pad << "  version map unreadable: " << entry["version_map_error"].get<std::string>() << "\n";
  }
  if (entry.contains("region")) {
    out << pad << "  region: " << entry["region"]["length"] << " bytes to offset "
        << entry["region"]["destination"] << "\n";
  }
  if (entry.contains("trust")) {
    const Json& trust = entry["trust"];
    if (!trust["needs_signature"].get<bool>()) {
      out << pad << "  signature: not needed\n";
    } else {
      if (trust.contains("key_directory")) {
        const Json& d = trust["key_directory"];
        out << pad << "  key directory: ";
        // slot exists only when the directory holds the signing key.
        if (d.contains("slot")) out << "key " << d["signing_key_guid"].get<std::string>() << " (slot " << d["slot"] << "): ";
        else out << "signing key " << d["signing_key_guid"].get<std::string>() << ": ";
        out << d["result"].get<std::string>() << "\n";
      }
      if (trust.contains("key_sets")) {
        if (trust["key_sets"].empty()) out << pad << "  key sets: no record names this entry\n";
        for (const auto& r : trust["key_sets"]) {
          out << pad << "  key set " << r["set"] << " record " << r["record"] << ": "
              << r["result"].get<std::string>() << "\n";
        }
      }
      // With a platform but neither kind of key, TrustReport leaves just needs_signature.
      if (!trust.contains("key_directory") && !trust.contains("key_sets")) {
        out << pad << "  signature: the platform has no keys\n";
      }
    }
  }
  if (entry.contains("nested")) {
    const Json& nested = entry["nested"];
    // The error is tested first because framing and container may be absent beside it.
    if (nested.contains("error")) {
      out << pad << "  nested package: " << nested["error"].get<std::string>() << "\n";
    } else {
      out << pad << "  nested package:\n";
      // Two levels deeper means four more spaces, since the nested package heading itself stands
      // two spaces in.
      FramingText(out, nested["framing"], depth + 2);
      ContainerText(out, nested["container"], depth + 2);
    }
  }
}

void ContainerText(std::ostream& out, const Json& container, int depth) {
  const std::string pad = Indent(depth);
  out << pad << "container version " << container["format_version"] << " (" << container["entry_header_size"]
      << "-byte entry headers), payload " << container["payload_size"] << " bytes, "
      << container["entries"].size() << " entries\n";
  const Json& footer = container["footer"];
  out << pad << "footer at " << footer["offset"] << ": ";
  if (!footer["present"].get<bool>()) {
    out << "MISSING\n";
  } else {
    out << (footer["magic_ok"].get<bool>() ? "magic ok" : "magic WRONG") << ", payload size "
        << (footer["payload_size_ok"].get<bool>() ? "ok" : "WRONG") << ", payload CRC "
        << footer["stored_payload_crc"].get<std::string>()
        << (footer["payload_crc_ok"].get<bool>() ? " ok" : " WRONG (computed " + footer["payload_crc"].get<std::string>() + ")");
    if (container["trailing_bytes"].get<size_t>() > 0) out << ", " << container["trailing_bytes"] << " bytes after it";
    out << "\n";
  }
  // Entries stand at the container's own depth; EntryText sets their details two spaces further
  // in.
  for (const auto& entry : container["entries"]) EntryText(out, entry, depth);
}

}  // namespace

// Expects a report from InfoReport, since file, framing, container and ok are read without a test.
std::string InfoText(const Json& report) {
  std::ostringstream out;
  out << report["file"].get<std::string>() << "\n";
  FramingText(out, report["framing"], 0);
  ContainerText(out, report["container"], 0);
  out << (report["ok"].get<bool>() ? "all checks pass\n" : "CHECKS FAIL\n");
  return out.str();
}

}  // namespace pkgtool
