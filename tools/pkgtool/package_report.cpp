/*
 * Turns a package file into a JSON report (InfoReport) and that report into readable text
 * (InfoText). InfoReport strips the framing, then ContainerReport, EntryReport and NestedReport
 * call one another down through the nested packages, sharing one Reading that holds the remaining
 * budgets and the overall pass flag. The limit checks, the trust verdict and the content digest
 * follow, and the flag is stored last, when nothing more can change it. InfoText works from the
 * JSON alone, so a key added, renamed or made optional on the building side has to be matched in
 * the text functions.
 */
#include "tools/pkgtool/package_report.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/module_decision.h"
#include "tools/pkgtool/package_checks.h"
#include "tools/pkgtool/package_levels.h"
#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/report_output.h"

namespace pkgtool {

namespace {

// Counts nested levels below the outermost container, which has depth 0. NestedReport passes depth
// + 1 down, so containers at depths 1 to 8 are read and a package inside one at depth 8 is
// reported as an error. This bounds the recursion.
constexpr int kMaxNesting = 8;

// What one report carries along: the platform, whether a check failed, and
// how many more bytes inflation may produce (all packages of the report
// together).
struct Reading {
  // A reference into the caller's InfoOptions, so a Reading must not outlive them.
  const std::optional<Platform>& platform;
  size_t inflate_left = kMaxInflatedSize;
  // Entries shown in full, all containers of the report together: the
  // report's memory stays bounded however many entries a package holds.
  size_t entries_left = kMaxReportedEntries;
  // Goes from true to false and never back: each check either ands its result in or sets false.
  // InfoReport copies it into the report as "ok".
  bool ok = true;
};

// Starts from an explicit array so that a list without identifiers appears as [] and not as null.
Json IdList(const std::vector<uint16_t>& ids) {
  Json list = Json::array();
  for (uint16_t id : ids) list.push_back(IdText(id));
  return list;
}

// The package inside an update file: finds the framing, describes it in
// *framing and inflates the payload. Nothing when the data holds no framing.
std::optional<Bytes> UnpackUpdateFile(const Bytes& data, Json* framing, Reading& reading) {
  // The payload starts straight after the header marker block, hence the offset plus the block
  // size passed to Inflate below.
  const auto found = FindFraming(data);
  if (!found) return std::nullopt;
  bool ended_early = false;
  // The limit is what earlier packages of this report have left over. A stream that would exceed
  // it throws before the subtraction below, so a refused package uses up none of the budget.
  Bytes package = Inflate(&data[found->header_offset + pkgwriter::kMarkerBlockSize], found->payload_length,
                          reading.inflate_left, &ended_early);
  // Cannot wrap below zero, because Inflate returns at most inflate_left bytes.
  reading.inflate_left -= package.size();
  *framing = {{"kind", "update_file"},
              {"header_offset", found->header_offset},
              {"payload_length", found->payload_length},
              {"footer_offset", found->footer_offset},
              {"suffix_length", found->suffix_length},
              {"package_size", package.size()}};
  // The key is present only when the stream ended early; FramingText tests for its presence, not
  // its value.
  if (ended_early) (*framing)["zlib_ends_early"] = true;
  return package;
}

// Declared ahead because the calls form a loop: ContainerReport calls EntryReport, which calls
// NestedReport, which calls ContainerReport again.
Json ContainerReport(const Bytes& package, bool trust, int depth, Reading& reading);

// A nested package: an update file (system package) or a bare container
// (region image). One that cannot be read is a failed check.
Json NestedReport(const Bytes& data, bool trust, int depth, Reading& reading) {
  // Errors at this level become an "error" text in the result, so one bad nested package does not
  // stop the report on its siblings. The depth passed in is that of the container holding the
  // data, not of the package about to be read.
  Json nested;
  if (depth >= kMaxNesting) {
    nested["error"] = "packages nest too deeply";
    reading.ok = false;
    return nested;
  }
  // Deeper NestedReport calls catch their own errors, so a runtime_error arriving here concerns
  // this package: its framing, its zlib stream or its container structure.
  try {
    if (IsContainer(data)) {
      nested["framing"] = {{"kind", "container"}};
      nested["container"] = ContainerReport(data, trust, depth + 1, reading);
      return nested;
    }
    Json framing;
    const auto package = UnpackUpdateFile(data, &framing, reading);
    if (!package) {
      nested["error"] = "holds no header and footer marker block pair";
      reading.ok = false;
      return nested;
    }
    // Stored before the container is read, so a container that then throws leaves both "framing"
    // and "error" in the result. EntryText looks for "error" first for that reason.
    nested["framing"] = framing;
    nested["container"] = ContainerReport(*package, trust, depth + 1, reading);
  } catch (const std::runtime_error& e) {
    nested["error"] = e.what();
    reading.ok = false;
  }
  return nested;
}

// Describes the signature results of one entry for display. It leaves reading.ok alone: the
// verdict that counts comes from DecideTrust, through TrustJson.
Json TrustReport(const EntryInfo& entry, const Platform& platform) {
  Json trust;
  const bool options = entry.guid == pkgwriter::guids::kOptions;
  // An entry without data has nothing to sign, and the options entry is exempt whatever its size.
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
  // Entries that need no signature stop here, without "key_directory" or "key_sets". EntryText
  // relies on this and reads those keys only when needs_signature is true.
  if (!needs) return trust;
  const Bytes& data = entry.bytes[kData];
  const Bytes& signature = entry.bytes[kDataSignature];
  // In a key directory a record's GUID is matched with the entry's signing key; in the key sets
  // further down it is matched with the entry's own GUID. Both kinds of record go through
  // VerifyWithKey.
  if (platform.key_directory) {
    Json directory;
    directory["signing_key_guid"] = entry.signing_key.ToString();
    const auto& keys = *platform.key_directory;
    // The first key with the GUID is used, even if a later slot repeats it. A slot equal to the
    // number of keys means that none matched.
    size_t slot = 0;
    while (slot < keys.size() && !(keys[slot].guid == entry.signing_key)) ++slot;
    // "slot" is left out here, and its absence makes EntryText print the wording without a slot
    // number.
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
    // Holds a result for each record that names the entry, across all sets, so one entry can have
    // several. An empty array means that no record names it.
    Json records = Json::array();
    for (size_t s = 0; s < platform.key_sets->size(); ++s) {
      const auto& set = (*platform.key_sets)[s];
      for (size_t r = 0; r < set.size(); ++r) {
        if (!(set[r].guid == entry.guid)) continue;
        const KeyVerdict verdict = VerifyWithKey(set[r], data, signature);
        records.push_back({{"set", s}, {"record", r}, {"result", VerdictText(verdict)},
                           {"verified", verdict == KeyVerdict::kVerified}});
      }
    }
    trust["key_sets"] = records;
  }
  return trust;
}

// The key-sets rule over a whole container, as the module applies it: every
// entry but the options entry is named by some record of some set (and one
// such entry exists); a set accepts when every record of it that names a
// present entry with data verifies against the first entry of that GUID, and
// at least one did; the package is accepted when the accepting sets together
// verified every entry that has data. A key directory, when the platform
// has one, decides instead.
Json KeySetsReport(const ContainerInfo& info, const Platform& platform) {
  // The caller must have checked that key_sets has a value; it is dereferenced here without a
  // test.
  const auto& sets = *platform.key_sets;
  const size_t count = info.entries.size();
  // Gives the index of the first entry with the GUID, or count when there is none. With
  // duplicates, later entries are never the one verified: if entries 0 and 1 share a GUID and both
  // have data, marked[1] stays false and the container is not accepted.
  auto first_of = [&](const Guid& guid) {
    size_t i = 0;
    while (i < count && !(info.entries[i].guid == guid)) ++i;
    return i;
  };
  bool covered = true;
  size_t examined = 0;
  // needs stays false for the options entry, which the loop skips, so that entry cannot hold back
  // acceptance in the final test.
  std::vector<bool> needs(count), marked(count);
  for (size_t i = 0; i < count; ++i) {
    const EntryInfo& entry = info.entries[i];
    if (entry.guid == pkgwriter::guids::kOptions) continue;
    ++examined;
    needs[i] = entry.parts[kData].size > 0;
    bool named = false;
    for (const auto& set : sets) {
      for (const auto& record : set) named = named || record.guid == entry.guid;
    }
    covered = covered && named;
  }
  // Without this a container with no entries, or with just an options entry, would count as fully
  // named.
  covered = covered && examined > 0;
  Json set_reports = Json::array();
  bool any_accepts = false;
  for (size_t s = 0; s < sets.size(); ++s) {
    // Results wait here until the whole set has passed. If a set verifies entry 0 and then fails
    // on entry 1, entry 0 gets no mark from that set.
    std::vector<bool> pending(count);
    size_t verified = 0;
    bool failed = false;
    for (const auto& record : sets[s]) {
      const size_t i = first_of(record.guid);
      // A record for an absent or empty entry neither passes nor fails. A set made up of such
      // records ends with verified at 0 and so does not accept.
      if (i == count || info.entries[i].parts[kData].size == 0) continue;
      const EntryInfo& entry = info.entries[i];
      if (VerifyWithKey(record, entry.bytes[kData], entry.bytes[kDataSignature]) != KeyVerdict::kVerified) {
        failed = true;
        break;
      }
      ++verified;
      pending[i] = true;
    }
    const bool accepts = !failed && verified > 0;
    if (accepts) {
      any_accepts = true;
      // Marks add up across accepting sets. If set 0 verifies entry 0 and set 1 verifies entry 1,
      // both entries are marked and together the sets can accept what neither covers alone.
      for (size_t i = 0; i < count; ++i) marked[i] = marked[i] || pending[i];
    }
    set_reports.push_back({{"set", s}, {"accepts", accepts}});
  }
  bool all_marked = true;
  for (size_t i = 0; i < count; ++i) all_marked = all_marked && (!needs[i] || marked[i]);
  Json report;
  report["sets"] = set_reports;
  report["every_entry_named"] = covered;
  report["accepted"] = covered && any_accepts && all_marked;
  // False when a key directory exists; the result is still reported for information, and
  // ContainerText adds that the directory decides.
  report["decides"] = !platform.key_directory.has_value();
  return report;
}

// Writes the common fields first, then keys that depend on the entry's GUID. Absent keys carry
// meaning, because EntryText chooses what to print by testing which are there. The depth is that
// of the container the entry sits in.
Json EntryReport(size_t index, const EntryInfo& entry, uint32_t format_version, bool trust, int depth,
                 Reading& reading) {
  Json report;
  report["index"] = index;
  report["offset"] = entry.offset;
  report["guid"] = entry.guid.ToString();
  const std::string_view name = GuidName(entry.guid);
  if (!name.empty()) report["name"] = std::string(name);
  report["version"] = ToHex(entry.version.data(), entry.version.size());
  // Version 1 containers have no signing key, and the all-zero GUID in EntryInfo would look like a
  // real value.
  if (format_version == 2) report["signing_key_guid"] = entry.signing_key.ToString();
  Json parts;
  for (size_t i = 0; i < kPartNames.size(); ++i) {
    const PartInfo& part = entry.parts[i];
    parts[kPartNames[i]] = {{"offset", part.offset}, {"size", part.size}, {"stored_crc", Hex32(part.stored_crc)},
                            {"crc", Hex32(part.crc)}, {"crc_ok", part.crc_ok()}};
    // One wrong part CRC fails the whole report, at any nesting level.
    reading.ok = reading.ok && part.crc_ok();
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
    // A system package inherits the trust flag, so its entries get signature results when the
    // outer ones do.
    report["nested"] = NestedReport(data, trust, depth, reading);
  } else if (entry.guid == g::kRegionImage) {
    // Passing false turns off signature results for everything below the region image, since the
    // flag is handed down and never turned back on. It also tells EntryReport, further down, that
    // these entries carry region records.
    report["nested"] = NestedReport(data, false, depth, reading);
  } else if (entry.guid == g::kOptions) {
    if (const auto options = ReadOptions(data)) {
      // ReadOptions supplies the raw words and DecideOptions what they mean. A refusal is shown as
      // text under "boot_mode_18" and does not change reading.ok at this point.
      const OptionsDecision decided = DecideOptions(&data);
      report["options"] = {{"count", options->count},
                           {"words", options->words},
                           {"flags", decided.flags},
                           {"boot_mode_18", decided.refusal.empty() ? "extracts" : "refused: " + decided.refusal},
                           {"findings", decided.findings}};
    } else {
      report["options"] = {{"error", "shorter than its 2-byte word count"}};
      reading.ok = false;
    }
  } else if (entry.guid == g::kVersionMap || entry.guid == g::kAlternateVersionMap) {
    // ReadVersionMap throws for the whole map, so a map with one bad record yields
    // "version_map_error" and none of its records.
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
      reading.ok = false;
    }
  }
  // Depth above 0 with trust off occurs only below a region image: the outermost container is read
  // with trust on, and system packages keep the flag they are given.
  if (depth > 0 && !trust) {
    // Region entries: where each region goes.
    // As the module reads it: at most 25 bytes, zero after the record.
    if (metadata.size() <= kRegionRecordSize) {
      Bytes record = metadata;
      // Zero padding lets the two reads below stay in bounds for short metadata. With 12 bytes,
      // the destination comes from bytes 8 to 11 and the length, at bytes 12 to 15, reads as 0.
      record.resize(kRegionRecordSize, 0);
      report["region"] = {{"destination", ReadU32(&record[8])}, {"length", ReadU32(&record[12])}};
    } else {
      report["region"] = {{"error", "region record of " + std::to_string(metadata.size()) + " bytes, more than the " +
                                        std::to_string(kRegionRecordSize) + " the module reads"}};
    }
  }
  if (reading.platform && trust) report["trust"] = TrustReport(entry, *reading.platform);
  return report;
}

// Throws when the container structure cannot be read: NestedReport turns that into an error in the
// report, InfoReport into a ToolError. CRC and footer mismatches do not throw; they clear
// reading.ok and the report goes on.
Json ContainerReport(const Bytes& package, bool trust, int depth, Reading& reading) {
  const ContainerInfo info = ReadContainer(package);
  Json report;
  report["format_version"] = info.format_version;
  report["entry_header_size"] = info.header_size;
  report["payload_size"] = info.payload_size;
  report["size"] = package.size();
  Json footer;
  footer["offset"] = info.footer_offset;
  footer["present"] = info.footer_present;
  // The remaining footer keys exist only when a footer does, so a reader must look at "present"
  // first.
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
  // footer_ok is false for a missing footer too, so that fails the report just as a mismatch does.
  reading.ok = reading.ok && info.footer_ok();
  Json entries = Json::array();
  size_t not_shown = 0;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    // The budget is shared with nested containers. With 3 left and two entries, the first of which
    // nests five, the first entry takes one, two nested ones are shown, and three nested entries
    // and the second outer one are not. Each container counts its own hidden entries. For a hidden
    // entry the part CRCs are compared, but a package inside it is not opened.
    if (reading.entries_left == 0) {
      // Still checked, only not described.
      for (const PartInfo& part : info.entries[i].parts) reading.ok = reading.ok && part.crc_ok();
      ++not_shown;
      continue;
    }
    // Taken before EntryReport runs, so that the entries nested in this one draw on what is left
    // after it.
    --reading.entries_left;
    entries.push_back(EntryReport(i, info.entries[i], info.format_version, trust, depth, reading));
  }
  report["entries"] = entries;
  if (not_shown > 0) report["entries_not_shown"] = not_shown;
  if (trust && reading.platform && reading.platform->key_sets) {
    report["key_sets"] = KeySetsReport(info, *reading.platform);
  }
  return report;
}

// The trust verdict on the container the module checks: the package, or
// the system package that a platform's system_id selects.
Json TrustJson(const ContainerInfo& outer, const Platform& platform) {
  // Points at the outer container until a system package has been read in full. nested is declared
  // outside the loop so that the pointer stays valid for DecideTrust.
  const ContainerInfo* checked = &outer;
  std::optional<ContainerInfo> nested;
  std::string which = "the package";
  if (platform.system_id) {
    // The first system package whose list holds the identifier ends the search, whether or not its
    // content can be read. If it cannot, the verdict is on the outer container, and "package" in
    // the result says which one was judged.
    for (size_t i = 0; i < outer.entries.size() && !nested; ++i) {
      const EntryInfo& entry = outer.entries[i];
      if (!(entry.guid == pkgwriter::guids::kSystemPackage)) continue;
      const ListReading systems = ReadSystemList(entry.bytes[kMetadata]);
      if (std::find(systems.ids.begin(), systems.ids.end(), *platform.system_id) == systems.ids.end()) continue;
      const Bytes& data = entry.bytes[kData];
      if (const auto framing = FindFraming(data)) {
        try {
          // Inflates again under a limit of its own, so the verdict does not depend on how much of
          // the report's budget the nested packages used.
          nested = ReadContainer(Inflate(&data[framing->header_offset + pkgwriter::kMarkerBlockSize],
                                         framing->payload_length, kMaxInflatedSize));
          checked = &*nested;
          which = "the system package of entry " + std::to_string(i);
        } catch (const std::runtime_error&) {
        }
      }
      break;
    }
  }
  const TrustVerdict verdict = DecideTrust(*checked, platform);
  Json trust;
  trust["accepted"] = verdict.accepted;
  trust["known"] = verdict.known;
  trust["policy"] = verdict.policy;
  trust["package"] = which;
  trust["reasons"] = verdict.reasons;
  return trust;
}

}  // namespace

// Failures of the outermost package throw a ToolError, since there is nothing to report without
// it. Failures further in are recorded in the report and clear "ok".
Json InfoReport(const std::filesystem::path& file, const InfoOptions& options) {
  Progress("reading " + file.string());
  const Bytes bytes = ReadFile(file);
  Json report;
  report["file"] = file.string();
  Reading reading{options.platform};
  try {
    Bytes package;
    // A flat package is read as such only on request; the other two forms are recognised from the
    // bytes, the bare container first.
    if (options.flat) {
      Progress("joining the flat package's records");
      FlatChain chain = ReadFlatChain(bytes);
      report["framing"] = {{"kind", "flat"}, {"records", chain.records}, {"package_size", chain.package.size()}};
      package = std::move(chain.package);
    } else if (IsContainer(bytes)) {
      report["framing"] = {{"kind", "container"}};
      package = bytes;
    } else {
      Json framing;
      Progress("inflating the package");
      auto unpacked = UnpackUpdateFile(bytes, &framing, reading);
      if (!unpacked) throw ToolError(file, "no header and footer marker block pair at a multiple of 1024 bytes (a flat package needs --flat)");
      report["framing"] = framing;
      package = std::move(*unpacked);
    }
    Progress("reading the container and its nested packages");
    report["container"] = ContainerReport(package, true, 0, reading);
    // ContainerReport keeps its parsed container to itself and returns JSON, so the package is
    // parsed again for the checks below, which need the entries' bytes.
    const ContainerInfo outer = ReadContainer(package);
    Progress("checking the package against the module's limits");
    Json findings = Json::array();
    // Severity and refusal are separate: a finding marked "error" that the module does not refuse
    // is listed but does not fail the report.
    for (const Finding& finding : CheckPackage(outer)) {
      findings.push_back({{"severity", finding.error ? "error" : "warning"}, {"where", finding.where},
                          {"what", finding.what}, {"module_refuses", finding.module_refuses}});
      // What the module refuses fails the check, as a wrong CRC does.
      if (finding.module_refuses) reading.ok = false;
    }
    report["findings"] = findings;
    if (options.platform) {
      Progress("deciding trust: the system package the platform selects, then its signatures");
      report["trust"] = TrustJson(outer, *options.platform);
    }
    // Without a platform there is no "trust" key and signatures have no effect on "ok". With one,
    // a verdict of not accepted fails the report even when "known" is false.
    if (report.contains("trust") && !report["trust"]["accepted"].get<bool>()) reading.ok = false;
    Progress("hashing the content");
    // A fresh budget, so that the digest does not depend on how much inflation the report has
    // already used.
    size_t digest_inflate_left = kMaxInflatedSize;
    report["content_sha256"] = ContentDigest(package, &digest_inflate_left);
  } catch (const ToolError&) {
    // A ToolError made above already carries the file, so it passes unchanged; other runtime
    // errors get the file added below.
    throw;
  } catch (const std::runtime_error& e) {
    throw ToolError(file, e.what());
  }
  // Has to come after all the checks, because it copies the flag's value at this moment.
  report["ok"] = reading.ok;
  return report;
}

namespace {

std::string Indent(int depth) { return std::string(2 * (size_t)depth, ' '); }

// Keeps bytes from the package from disturbing the terminal or breaking lines: those outside 0x20
// to 0x7E become \xNN, so a NUL prints as \x00. A backslash in the text is not escaped, so the
// output is meant for reading, not for converting back.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, a byte such as 0xE9 would be negative, pass as below 0x20 and print as
    // FFFFFFE9, too long for the buffer.
    const unsigned char u = (unsigned char)c;
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      // Room for the backslash, the x, two hex digits and the ending NUL.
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
        << (framing.contains("zlib_ends_early") ? " (the zlib stream ends early: the module takes what it inflates)" : "")
        << "\n";
  } else if (kind == "flat") {
    out << "flat package: " << framing["records"] << " records, package " << framing["package_size"] << " bytes\n";
  } else {
    out << "bare container\n";
  }
}

// Declared ahead because EntryText prints nested containers, which print their own entries in
// turn.
void ContainerText(std::ostream& out, const Json& container, int depth);

// Optional keys are tested with contains before they are read, because operator[] on a const Json
// requires the key to exist. Strings are taken out with get or converted, since streaming a Json
// string directly would print it with quotes.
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
  if (entry.contains("model_notes")) {
    for (const auto& note : entry["model_notes"]) out << pad << "  model list: " << Printable(note) << "\n";
  }
  if (entry.contains("systems")) {
    out << pad << "  systems:";
    for (const auto& id : entry["systems"]) out << " " << id.get<std::string>();
    out << "\n";
  }
  if (entry.contains("system_notes")) {
    for (const auto& note : entry["system_notes"]) out << pad << "  system list: " << Printable(note) << "\n";
  }
  if (entry.contains("options")) {
    const Json& options = entry["options"];
    // An options entry too short for its count holds nothing but "error", so the words and flags
    // are read only in the other branch.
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
          << (entry_name.empty() ? "" : " (" + entry_name + ")") << " \"" << Printable(record["name"]) << "\"\n";
    }
  }
  if (entry.contains("version_map_error")) {
    out << pad << "  version map unreadable: " << entry["version_map_error"].get<std::string>() << "\n";
  }
  if (entry.contains("region") && entry["region"].contains("error")) {
    out << pad << "  region: " << entry["region"]["error"].get<std::string>() << "\n";
  } else if (entry.contains("region")) {
    out << pad << "  region: " << entry["region"]["length"] << " bytes to offset "
        << entry["region"]["destination"] << "\n";
  }
  if (entry.contains("trust")) {
    const Json& trust = entry["trust"];
    // For these entries the trust object has at most the "named_by_key_sets" result besides this
    // flag. An entry without data can still make the key sets refuse the package if no record
    // names it.
    if (!trust["needs_signature"].get<bool>()) {
      out << pad << "  signature: not needed\n";
      if (trust.contains("named_by_key_sets") && !trust["named_by_key_sets"].get<bool>()) {
        out << pad << "  key sets: no record names this entry\n";
      }
    } else {
      if (trust.contains("key_directory")) {
        const Json& d = trust["key_directory"];
        out << pad << "  key directory: ";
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
      // TrustReport writes one key for each kind of key store the platform has, so with both
      // absent there was nothing to verify against.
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
      // Two levels deeper than the entry: one for the "nested package:" line and one for what
      // stands under it.
      FramingText(out, nested["framing"], depth + 2);
      ContainerText(out, nested["container"], depth + 2);
    }
  }
}

void ContainerText(std::ostream& out, const Json& container, int depth) {
  const std::string pad = Indent(depth);
  // The entry count adds the hidden entries back, so it is the container's real total. Their key
  // is missing when none were hidden, hence the default of 0.
  out << pad << "container version " << container["format_version"] << " (" << container["entry_header_size"]
      << "-byte entry headers), payload " << container["payload_size"] << " bytes, "
      << container["entries"].size() + container.value("entries_not_shown", (size_t)0) << " entries\n";
  const Json& footer = container["footer"];
  out << pad << "footer at " << footer["offset"] << ": ";
  if (!footer["present"].get<bool>()) {
    out << "MISSING\n";
  } else {
    out << (footer["magic_ok"].get<bool>() ? "magic ok" : "magic WRONG") << ", payload size "
        << (footer["payload_size_ok"].get<bool>() ? "ok" : "WRONG") << ", payload CRC "
        << footer["stored_payload_crc"].get<std::string>()
        << (footer["payload_crc_ok"].get<bool>() ? " ok" : " WRONG (computed " + footer["payload_crc"].get<std::string>() + ")");
    if (!footer["in_place"].get<bool>()) {
      // The payload starts at offset 16, so a payload of 1000 bytes puts the footer at 1016.
      out << ", WRONG place: the entries end past the payload's end at "
          << 16 + container["payload_size"].get<uint64_t>();
    }
    if (container["trailing_bytes"].get<size_t>() > 0) out << ", " << container["trailing_bytes"] << " bytes after it";
    out << "\n";
  }
  for (const auto& entry : container["entries"]) EntryText(out, entry, depth);
  if (container.contains("entries_not_shown")) {
    out << pad << container["entries_not_shown"] << " more entries, checked but not shown (at most "
        << kMaxReportedEntries << " per report)\n";
  }
  if (container.contains("key_sets")) {
    const Json& verdict = container["key_sets"];
    out << pad << "key sets:";
    for (const auto& set : verdict["sets"]) {
      out << " set " << set["set"] << (set["accepts"].get<bool>() ? " accepts," : " does not accept,");
    }
    if (!verdict["every_entry_named"].get<bool>()) out << " an entry is named by no record,";
    out << (verdict["accepted"].get<bool>() ? " the key sets accept the package" : " the key sets refuse the package");
    if (!verdict["decides"].get<bool>()) out << " (the key directory decides instead)";
    out << "\n";
  }
}

}  // namespace

// Expects a complete report from InfoReport. The trust verdict comes first and the overall result
// last, with package details, digest and findings between them.
std::string InfoText(const Json& report) {
  std::ostringstream out;
  out << report["file"].get<std::string>() << "\n";
  if (report.contains("trust")) {
    const Json& trust = report["trust"];
    out << "trust: " << (trust["accepted"].get<bool>() ? "accepted" : "REFUSED") << " by "
        << trust["policy"].get<std::string>() << " (" << trust["package"].get<std::string>() << ")";
    if (!trust["known"].get<bool>()) out << ", not certain: pkgtool cannot check every signature";
    out << "\n";
    for (const auto& reason : trust["reasons"]) out << "  " << reason.get<std::string>() << "\n";
  }
  FramingText(out, report["framing"], 0);
  ContainerText(out, report["container"], 0);
  out << "content SHA-256 " << report["content_sha256"].get<std::string>() << " (signatures left out)\n";
  for (const auto& finding : report["findings"]) {
    out << finding["severity"].get<std::string>() << ": " << finding["where"].get<std::string>() << ": "
        << Printable(finding["what"].get<std::string>())
        << (finding["module_refuses"].get<bool>() ? " (the module refuses it)" : "") << "\n";
  }
  // The closing line follows "ok" alone. When the checks pass without a trust verdict it says that
  // signatures were not checked, so that a pass is not taken for more than it covers.
  if (!report["ok"].get<bool>()) {
    out << "CHECKS FAIL\n";
  } else if (report.contains("trust")) {
    out << "all checks pass\n";
  } else {
    out << "all checks pass (signatures not checked: no --platform)\n";
  }
  return out.str();
}

}  // namespace pkgtool
