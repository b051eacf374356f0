/*
 * Turns one package file into a report structure and renders that structure as JSON or as text.
 * ReadInfoReport opens the file, walks the container and, through the entries, the packages nested
 * in them, then adds the limit findings, an optional run of the module and a content digest. The
 * walk passes one Reading along by reference, so the inflate budget, the allowance of entries
 * shown and the failed checks are common to all depths. A failed check is recorded and the walk
 * goes on. ToJson and ToText read only the finished report, so a new fact must be stored there
 * before either can show it.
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
  // Keeps a reference, not a copy, so the optional passed in must outlive this object. Passing a
  // bare Platform would convert it to a temporary optional and leave the reference dangling.
  // ReadInfoReport passes a member of its own options argument, which lives long enough.
  explicit Reading(const std::optional<Platform>& platform) : platform(platform) {}
  const std::optional<Platform>& platform;
  InflateBudget inflate;
  // Entries shown in full, all containers of the report together: the
  // report's memory stays bounded however many entries a package holds.
  size_t entries_left = kMaxReportedEntries;
  // Each failed check, as the report's error line says it: a failing
  // verdict always names what fails.
  std::vector<std::string> failures;
  // Stores the text of the first kMaxListed failures but counts each one, so a badly damaged
  // package cannot fill memory with messages. With a limit of 5, seven failures leave five texts
  // and a count of 7.
  void Fail(const std::string& what) {
    if (failures.size() < kMaxListed) failures.push_back(what);
    ++failure_count;
  }
  // At least failures.size() at any time, because Fail is where both grow. The subtraction that
  // yields failures_not_shown relies on this, as both are unsigned.
  size_t failure_count = 0;
};

std::vector<std::string> IdList(const std::vector<uint16_t>& ids) {
  std::vector<std::string> list;
  for (uint16_t id : ids) list.push_back(IdText(id));
  return list;
}

// Fills only the fields that belong to the framing kind and leaves the rest at their defaults.
// FramingJson and FramingText choose their output by comparing the kind text set here, so a
// changed or added name must be changed in all three places.
FramingReport ReportFraming(const FramingView& framing) {
  FramingReport report;
  switch (framing.kind) {
    case FramingKind::kUpdateFile:
      report.kind = "update_file";
      report.header_offset = framing.update.header_offset;
      report.payload_length = framing.update.payload_length;
      report.footer_offset = framing.update.footer_offset;
      report.suffix_length = framing.update.suffix_length;
      report.package_size = framing.package_size;
      report.zlib_ends_early = framing.zlib_ends_early;
      break;
    case FramingKind::kFlat:
      report.kind = "flat";
      report.records = framing.flat_records;
      report.package_size = framing.package_size;
      break;
    case FramingKind::kContainer:
      report.kind = "container";
      break;
  }
  return report;
}

// Declared ahead because the walk is mutually recursive: a container reports its entries, an entry
// may report a nested package, and that package is again a container.
ContainerReport ReportContainer(const PackageView& view, bool trust, Reading& reading);

// A nested package: an update file (system package) or a bare container
// (region image). One that cannot be read is a failed check.
NestedReport ReportNested(const PackageView& outer, size_t index, bool trust, Reading& reading) {
  // The result holds either an error or a framing with a container, not both. The renderers
  // dereference the container whenever the error is unset, so each path through here must set one
  // of the two.
  NestedReport nested;
  // Draws on the same inflate budget as the outer package, so many nested packages in one file
  // share one allowance instead of getting a fresh one each.
  auto opened = OpenNested(outer, index, reading.inflate);
  if (!opened->ok()) {
    nested.error = ErrorText(opened->error());
    reading.Fail("entry " + std::to_string(index) + ": nested package: " + *nested.error);
    return nested;
  }
  nested.framing = ReportFraming((*opened)->framing);
  // opened points to a result that holds the view, hence the double dereference. The view must
  // stay alive until ReportContainer returns, because the walk reads entry bytes through it.
  nested.container = std::make_shared<ContainerReport>(ReportContainer(**opened, trust, reading));
  return nested;
}

// Describes how the platform's keys judge one entry. It gets no Reading and so cannot fail the
// report by itself: a bad signature is shown here, while the verdict under a platform comes from
// running the module in ReadInfoReport.
TrustReport ReportTrust(const EntryInfo& entry, const Platform& platform) {
  TrustReport trust;
  const bool options = entry.guid == pkgwriter::guids::kOptions;
  trust.needs_signature = entry.parts[kData].size > 0 && !options;
  // The answer stays unset, rather than false, when the platform has no key sets or the entry is
  // the options entry. The renderers can then tell "not asked" from "no record names it".
  if (platform.key_sets && !options) {
    // Every entry but the options entry must be named by some record, even
    // one with no data to sign.
    bool named = false;
    for (const auto& set : *platform.key_sets) {
      for (const auto& record : set) named = named || record.guid == entry.guid;
    }
    trust.named_by_key_sets = named;
  }
  // With nothing to verify, both key checks stay unset, but the key set answer above is already
  // stored. Moving this return up would lose it for entries without data.
  if (!trust.needs_signature) return trust;
  const Bytes& data = entry.bytes[kData];
  const Bytes& signature = entry.bytes[kDataSignature];
  if (platform.key_directory) {
    KeyDirectoryCheck directory;
    directory.signing_key_guid = entry.signing_key.ToString();
    const auto& keys = *platform.key_directory;
    // The first key whose GUID equals the entry's signing key is used. A slot equal to keys.size()
    // means none matched, and keys[slot] must not be read then.
    size_t slot = 0;
    while (slot < keys.size() && !(keys[slot].guid == entry.signing_key)) ++slot;
    if (slot == keys.size()) {
      directory.result = "no key with this GUID";
    } else {
      // Set only when a key was found. TrustText uses its presence to choose between naming the
      // slot and naming just the signing key.
      directory.slot = slot;
      directory.result = SignatureText(keys[slot], data, signature);
      directory.verified = VerifyWithKey(keys[slot], data, signature) == KeyVerdict::kVerified;
    }
    trust.key_directory = directory;
  }
  // Key sets are searched by the entry's own GUID, not by its signing key, and the search does not
  // stop at the first match. An entry named in sets 0 and 2 gets two results, each with its set
  // and record index. An empty list is stored too and means that no record names the entry.
  if (platform.key_sets) {
    std::vector<KeySetCheck> records;
    for (size_t s = 0; s < platform.key_sets->size(); ++s) {
      const auto& set = (*platform.key_sets)[s];
      for (size_t r = 0; r < set.size(); ++r) {
        if (!(set[r].guid == entry.guid)) continue;
        records.push_back({s, r, SignatureText(set[r], data, signature),
                           VerifyWithKey(set[r], data, signature) == KeyVerdict::kVerified});
      }
    }
    trust.key_sets = records;
  }
  return trust;
}

// Where in the report's packages: "" for the input's container, "entry 3"
// of it, "nested package at depth 1: entry 0".
std::string Where(const PackageView& view, std::optional<size_t> index = std::nullopt) {
  // Without an index the text is either empty or ends in ": ", so a caller can append its message
  // directly. With an index it ends in the entry number, and the caller adds its own separator.
  std::string where =
      view.depth == 0 ? "" : "nested package at depth " + std::to_string(view.depth) + ": ";
  if (index) where += "entry " + std::to_string(*index);
  return where;
}

// Describes one entry: first the fields each entry has, then what its GUID says its data or
// metadata holds. trust is true along the chain whose entries are checked against the platform's
// keys, and false inside a region image, where entries are described as region records instead.
EntryReport ReportEntry(const PackageView& view, size_t index, bool trust, Reading& reading) {
  const EntryInfo& entry = view.container.entries[index];
  EntryReport report;
  report.index = index;
  report.offset = entry.offset;
  report.guid = entry.guid.ToString();
  const std::string_view name = GuidName(entry.guid);
  if (!name.empty()) report.name = std::string(name);
  report.version = ToHex(entry.version.data(), entry.version.size());
  // Left out for other format versions, so the zero GUID that a version 1 entry holds is not
  // reported as if it were a key.
  if (view.container.format_version == 2) report.signing_key_guid = entry.signing_key.ToString();
  // The index ties four things together: PartIndex, kPartNames, the parsed parts and the reported
  // parts. Their order must stay the same. A wrong CRC is recorded and the part is still decoded
  // below.
  for (size_t i = 0; i < kPartNames.size(); ++i) {
    const PartInfo& part = entry.parts[i];
    report.parts[i] = {part.offset, part.size, part.stored_crc, part.crc};
    if (!part.crc_ok())
      reading.Fail(Where(view, index) + ": the " + kPartNames[i] + " part's CRC is wrong");
  }

  const Bytes& data = entry.bytes[kData];
  const Bytes& metadata = entry.bytes[kMetadata];
  namespace g = pkgwriter::guids;
  if (entry.guid == g::kSupportedModels) {
    const ListReading models = ReadModelList(data);
    report.models = IdList(models.ids);
    // Kept byte for byte, including bytes that are not printable, so that odd lists can be
    // examined. ToText escapes them when it prints the text.
    report.model_text = std::string(data.begin(), data.end());
    report.model_notes = models.notes;
  } else if (entry.guid == g::kSystemPackage) {
    // The system list is in the entry's metadata, while its data is the nested package. The model
    // list above is read from the data part.
    const ListReading systems = ReadSystemList(metadata);
    report.systems = IdList(systems.ids);
    report.system_notes = systems.notes;
    report.nested = ReportNested(view, index, trust, reading);
  } else if (entry.guid == g::kRegionImage) {
    // Passing false here is what marks everything inside the region image: its entries get no
    // trust report and have their metadata read as region records.
    report.nested = ReportNested(view, index, false, reading);
  } else if (entry.guid == g::kOptions) {
    OptionsReport options;
    if (const auto words = ReadOptions(data)) {
      const OptionsDecision decided = DecideOptions(&data);
      options.count = words->count;
      options.words = words->words;
      options.flags = decided.flags;
      // An empty refusal means that extraction goes ahead in boot mode 18. Otherwise the reason
      // follows "refused: ", so this one text carries both the answer and its cause.
      options.boot_mode_18 = decided.refusal.empty() ? "extracts" : "refused: " + decided.refusal;
      options.findings = decided.findings;
    } else {
      // The module reads no words from it and extracts (a warning finding).
      options.error = "shorter than its 2-byte word count";
    }
    report.options = options;
  } else if (entry.guid == g::kVersionMap || entry.guid == g::kAlternateVersionMap) {
    // map is declared in the condition and stays in scope in the else branch, where it is known to
    // hold records. On an error the entry keeps the message and the report fails, but the other
    // entries are still read.
    if (const auto map = ReadVersionMap(data); !map) {
      report.version_map_error = ErrorText(map.error());
      reading.Fail(Where(view, index) + ": the version map is unreadable");
    } else {
      std::vector<VersionRecordReport> records;
      for (const auto& record : *map) {
        // entry_name is an empty string for an unknown GUID, unlike the entry's own name, which is
        // left unset. The text output tests for the empty string before adding parentheses.
        records.push_back({record.guid.ToString(), std::string(GuidName(record.guid)),
                           record.version, record.type, record.name, record.header_version});
      }
      report.version_map = records;
    }
  }
  // ReadInfoReport starts the walk with trust set and only a region image clears it, so this
  // condition selects the entries inside region images.
  if (view.depth > 0 && !trust) {
    // Region entries: where each region goes, as the module reads the
    // record: at most kRegionRecordSize bytes, zero after the record.
    RegionReport region;
    // A short record is accepted because the missing bytes count as zero: empty metadata gives
    // destination 0 and length 0. A record over the limit gets an error text instead of numbers.
    if (metadata.size() <= kRegionRecordSize) {
      const RegionRecordInfo record = PaddedRegionRecord(metadata);
      region.destination = record.destination;
      region.length = record.length;
    } else {
      region.error = "region record of " + std::to_string(metadata.size()) +
                     " bytes, more than the " + std::to_string(kRegionRecordSize) +
                     " the module reads";
    }
    report.region = region;
  }
  // Needs both a platform and a container on the checked chain. Without a platform the field stays
  // unset, and neither output mentions keys for the entry.
  if (reading.platform && trust) report.trust = ReportTrust(entry, *reading.platform);
  return report;
}

// Reports one container at any depth. A footer that does not match is recorded as a failure, and
// the entries are still walked, since they were located without the footer's help.
ContainerReport ReportContainer(const PackageView& view, bool trust, Reading& reading) {
  const ContainerInfo& info = view.container;
  ContainerReport report;
  report.format_version = info.format_version;
  report.entry_header_size = info.header_size;
  report.payload_size = info.payload_size;
  report.size = view.bytes.size();
  // The values are matched to FooterReport by position. Neighbours such as the stored and the
  // computed CRC have the same type, so swapping them would still compile and give a wrong report.
  report.footer = {info.footer_offset,
                   info.footer_present,
                   info.footer_magic_ok,
                   info.footer_payload_size,
                   info.footer_payload_size == info.payload_size,
                   info.stored_payload_crc,
                   info.payload_crc,
                   info.footer_in_place()};
  report.trailing_bytes = info.trailing;
  if (!info.footer_ok()) reading.Fail(Where(view) + "the container's footer does not match");
  for (size_t i = 0; i < info.entries.size(); ++i) {
    // Once the allowance reaches zero it stays there, so the entries shown are the container's
    // first ones. Shown plus not shown is the container's total, which ContainerText prints.
    if (reading.entries_left == 0) {
      // Still checked, only not described.
      for (const PartInfo& part : info.entries[i].parts) {
        if (!part.crc_ok()) reading.Fail(Where(view, i) + ": a part's CRC is wrong");
      }
      ++report.entries_not_shown;
      continue;
    }
    // Taken before the call because entries nested in this one draw on the same allowance. If 1 is
    // left and this entry holds a package of two entries, this entry is shown and the nested two
    // are only counted. Decrementing after the call could take the unsigned count below zero,
    // where it would wrap to a huge value.
    --reading.entries_left;
    report.entries.push_back(ReportEntry(view, i, trust, reading));
  }
  return report;
}

// The module's answer under the platform: the module itself run on the
// input, as extract runs it.
ModuleReport ReportModule(const Bytes& input, bool flat, const Platform& platform) {
  // The same size goes to the run and to DescribeRefusal, so the cause explains the run that was
  // made and not one with another output buffer.
  const uint64_t output_size = OutputSizeOf(platform, std::nullopt);
  const ModuleRun run = RunExtraction(input, flat, platform, output_size);
  ModuleReport module;
  module.status = StatusName(run.status);
  module.output_length = run.output_length;
  if (run.refusal) module.cause = DescribeRefusal(*run.refusal, input, flat, platform, output_size);
  return module;
}

}  // namespace

// Runs the steps in a fixed order: open, walk, check limits, run the module, digest. The failure
// totals are copied at the end, after the last step that can add one.
InfoReport ReadInfoReport(const std::filesystem::path& file, const InfoOptions& options) {
  Progress("reading " + file.string());
  const Bytes bytes = ReadFile(file);
  InfoReport report;
  report.file = file.string();
  Reading reading(options.platform);
  Progress("opening the package");
  const PackageView view =
      OpenPackage(bytes, options.flat ? InputForm::kFlat : InputForm::kUpdateFile, reading.inflate)
          .Take(file);
  // The callback runs before the report is filled. The view is local to this function, so the
  // callback must not keep references or pointers into it after the report is returned.
  if (options.with_view) options.with_view(view);
  report.framing = ReportFraming(view.framing);
  Progress("reading the container and its nested packages");
  report.container = ReportContainer(view, true, reading);
  Progress("checking the package against the module's limits");
  // A separate budget, because the walk has already spent part of its own. Sharing it would make
  // the limit checks depend on how much the walk had inflated.
  InflateBudget check_budget;
  for (const Finding& finding : CheckPackage(view, check_budget)) {
    report.findings.push_back(
        {finding.error ? "error" : "warning", finding.where, finding.what, finding.module_refuses});
    // What the module refuses fails the check, as a wrong CRC does.
    if (finding.module_refuses) reading.Fail(finding.where + ": " + FindingText(finding));
  }
  // The module gets the raw input bytes and not the parsed view, so its answer does not rest on
  // this tool's own reading. Without a platform, module stays unset and ToText says that
  // signatures were not checked.
  if (options.platform) {
    Progress("running the module under the platform");
    report.module = ReportModule(bytes, options.flat, *options.platform);
    if (report.module->status != "EFI_SUCCESS")
      reading.Fail("the module refuses the package under this platform: " + report.module->status);
  }
  Progress("hashing the content");
  InflateBudget digest_budget;
  report.content_sha256 = ContentDigest(view, digest_budget);
  report.failures = reading.failures;
  // The number of failures whose text was dropped: with seven failures and five kept texts this is
  // 2. ok below uses the full count.
  report.failures_not_shown = reading.failure_count - reading.failures.size();
  report.ok = reading.failure_count == 0;
  return report;
}

// ------------------------------------------------------------ JSON

namespace {

// Writes just the keys that have a meaning for the kind; a bare container has "kind" alone.
// zlib_ends_early appears only when true, so a reader must take its absence as false.
OrderedJson FramingJson(const FramingReport& framing) {
  OrderedJson json;
  json["kind"] = framing.kind;
  if (framing.kind == "update_file") {
    json["header_offset"] = framing.header_offset;
    json["payload_length"] = framing.payload_length;
    json["footer_offset"] = framing.footer_offset;
    json["suffix_length"] = framing.suffix_length;
    json["package_size"] = framing.package_size;
    if (framing.zlib_ends_early) json["zlib_ends_early"] = true;
  } else if (framing.kind == "flat") {
    json["records"] = framing.records;
    json["package_size"] = framing.package_size;
  }
  return json;
}

// Needed ahead of EntryJson, which calls it for nested packages, while ContainerJson calls
// EntryJson for each entry.
OrderedJson ContainerJson(const ContainerReport& container);

// Optional facts become keys only when they were set. A missing "models" key means the entry is
// not a model list, while an empty array means a list in which no identifier was found.
OrderedJson EntryJson(const EntryReport& entry) {
  OrderedJson json;
  json["index"] = entry.index;
  json["offset"] = entry.offset;
  json["guid"] = entry.guid;
  if (entry.name) json["name"] = *entry.name;
  json["version"] = entry.version;
  if (entry.signing_key_guid) json["signing_key_guid"] = *entry.signing_key_guid;
  OrderedJson parts;
  for (size_t i = 0; i < kPartNames.size(); ++i) {
    const PartReport& part = entry.parts[i];
    // Offsets and sizes are numbers, but CRCs go through Hex32 so that they can be compared with
    // the text report. crc_ok is worked out again from the two values instead of being stored.
    parts[kPartNames[i]] = {{"offset", part.offset},
                            {"size", part.size},
                            {"stored_crc", Hex32(part.stored_crc)},
                            {"crc", Hex32(part.crc)},
                            {"crc_ok", part.stored_crc == part.crc}};
  }
  json["parts"] = parts;
  if (entry.models) {
    json["models"] = *entry.models;
    json["model_text"] = entry.model_text;
    if (!entry.model_notes.empty()) json["model_notes"] = entry.model_notes;
  }
  if (entry.systems) {
    json["systems"] = *entry.systems;
    if (!entry.system_notes.empty()) json["system_notes"] = entry.system_notes;
  }
  if (entry.nested) {
    OrderedJson nested;
    // Mirrors ReportNested: with an error there is no container to dereference.
    if (entry.nested->error) {
      nested["error"] = *entry.nested->error;
    } else {
      nested["framing"] = FramingJson(entry.nested->framing);
      nested["container"] = ContainerJson(*entry.nested->container);
    }
    json["nested"] = nested;
  }
  if (entry.options) {
    const OptionsReport& options = *entry.options;
    if (options.error) {
      json["options"] = {{"error", *options.error}};
    } else {
      json["options"] = {{"count", options.count},
                         {"words", options.words},
                         {"flags", options.flags},
                         {"boot_mode_18", options.boot_mode_18},
                         {"findings", options.findings}};
    }
  }
  if (entry.version_map) {
    OrderedJson records = OrderedJson::array();
    for (const auto& record : *entry.version_map) {
      records.push_back({{"guid", record.guid},
                         {"entry_name", record.entry_name},
                         {"version", record.version},
                         {"type", record.type},
                         {"name", record.name},
                         {"header_version", record.header_version}});
    }
    json["version_map"] = records;
  }
  if (entry.version_map_error) json["version_map_error"] = *entry.version_map_error;
  if (entry.region) {
    if (entry.region->error) {
      json["region"] = {{"error", *entry.region->error}};
    } else {
      json["region"] = {{"destination", entry.region->destination},
                        {"length", entry.region->length}};
    }
  }
  if (entry.trust) {
    const TrustReport& trust = *entry.trust;
    OrderedJson t;
    t["needs_signature"] = trust.needs_signature;
    if (trust.named_by_key_sets) t["named_by_key_sets"] = *trust.named_by_key_sets;
    if (trust.key_directory) {
      const KeyDirectoryCheck& d = *trust.key_directory;
      OrderedJson directory;
      directory["signing_key_guid"] = d.signing_key_guid;
      if (d.slot) directory["slot"] = *d.slot;
      directory["result"] = d.result;
      directory["verified"] = d.verified;
      t["key_directory"] = directory;
    }
    if (trust.key_sets) {
      // Starts as an array so that an entry no record names gives an empty array. That differs
      // from a missing key_sets key, which means there were no sets to search or nothing to
      // verify.
      OrderedJson records = OrderedJson::array();
      for (const auto& r : *trust.key_sets) {
        records.push_back(
            {{"set", r.set}, {"record", r.record}, {"result", r.result}, {"verified", r.verified}});
      }
      t["key_sets"] = records;
    }
    json["trust"] = t;
  }
  return json;
}

OrderedJson ContainerJson(const ContainerReport& container) {
  OrderedJson json;
  json["format_version"] = container.format_version;
  json["entry_header_size"] = container.entry_header_size;
  json["payload_size"] = container.payload_size;
  json["size"] = container.size;
  const FooterReport& f = container.footer;
  OrderedJson footer;
  footer["offset"] = f.offset;
  footer["present"] = f.present;
  // Without a footer the remaining fields say nothing about the file, so only the offset where it
  // was expected and "present" are written.
  if (f.present) {
    footer["magic_ok"] = f.magic_ok;
    footer["payload_size"] = f.payload_size;
    footer["payload_size_ok"] = f.payload_size_ok;
    footer["stored_payload_crc"] = Hex32(f.stored_payload_crc);
    footer["payload_crc"] = Hex32(f.payload_crc);
    footer["payload_crc_ok"] = f.stored_payload_crc == f.payload_crc;
    footer["in_place"] = f.in_place;
  }
  json["footer"] = footer;
  json["trailing_bytes"] = container.trailing_bytes;
  OrderedJson entries = OrderedJson::array();
  for (const auto& entry : container.entries) entries.push_back(EntryJson(entry));
  json["entries"] = entries;
  if (container.entries_not_shown > 0) json["entries_not_shown"] = container.entries_not_shown;
  return json;
}

}  // namespace

// Keys are added in the order they should be read, with the module's answer near the top. "module"
// is missing when no platform was given, and "failures_not_shown" when every failure text is
// listed.
OrderedJson InfoReport::ToJson() const {
  OrderedJson json;
  json["file"] = file;
  if (module) {
    OrderedJson m;
    m["status"] = module->status;
    m["output_length"] = module->output_length;
    if (module->cause) m["cause"] = CauseJson(*module->cause);
    json["module"] = m;
  }
  json["framing"] = FramingJson(framing);
  json["container"] = ContainerJson(container);
  OrderedJson list = OrderedJson::array();
  for (const auto& finding : findings) {
    list.push_back({{"severity", finding.severity},
                    {"where", finding.where},
                    {"what", finding.what},
                    {"module_refuses", finding.module_refuses}});
  }
  json["findings"] = list;
  json["content_sha256"] = content_sha256;
  json["failures"] = failures;
  if (failures_not_shown > 0) json["failures_not_shown"] = failures_not_shown;
  json["ok"] = ok;
  return json;
}

// ------------------------------------------------------------ text

namespace {

// Two spaces for each level. depth must not be negative, as the cast would turn it into an
// enormous length. The callers start at 0 and only add to it.
std::string Indent(int depth) { return std::string(2 * (size_t)depth, ' '); }

// Keeps the bytes 0x20 to 0x7E and writes the others as a hex escape, so text taken from a package
// cannot break a report line or send control codes to a terminal. A newline comes out as \x0A. A
// backslash is kept as it is, so the result cannot be turned back into the bytes without doubt.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    // char may be signed. Without the cast, byte 0xE9 could be a negative number and print as more
    // than two hex digits.
    const unsigned char u = (unsigned char)c;
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      // Room for a backslash, an x, two hex digits and the ending NUL.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    }
  }
  return out;
}

void FramingText(std::ostream& out, const FramingReport& framing, int depth) {
  out << Indent(depth);
  if (framing.kind == "update_file") {
    out << "update file: header block at " << framing.header_offset << ", payload "
        << framing.payload_length << " bytes, footer block at " << framing.footer_offset
        << ", suffix " << framing.suffix_length << " bytes; package " << framing.package_size
        << " bytes after inflation"
        << (framing.zlib_ends_early
                ? " (the zlib stream ends early: the module takes what it inflates)"
                : "")
        << "\n";
  } else if (framing.kind == "flat") {
    out << "flat package: " << framing.records << " records, package " << framing.package_size
        << " bytes\n";
  } else {
    out << "bare container\n";
  }
}

void ContainerText(std::ostream& out, const ContainerReport& container, int depth);

// An entry that needs no signature gets one line, plus a second if key sets exist and none of them
// names it, since that rule holds even for entries without data.
void TrustText(std::ostream& out, const TrustReport& trust, const std::string& pad) {
  if (!trust.needs_signature) {
    out << pad << "  signature: not needed\n";
    if (trust.named_by_key_sets && !*trust.named_by_key_sets)
      out << pad << "  key sets: no record names this entry\n";
    return;
  }
  if (trust.key_directory) {
    const KeyDirectoryCheck& d = *trust.key_directory;
    out << pad << "  key directory: ";
    if (d.slot)
      out << "key " << d.signing_key_guid << " (slot " << *d.slot << "): ";
    else
      out << "signing key " << d.signing_key_guid << ": ";
    out << d.result << "\n";
  }
  if (trust.key_sets) {
    // An empty list still gets a line; otherwise an entry that no record names would look as if
    // the sets had not been searched.
    if (trust.key_sets->empty()) out << pad << "  key sets: no record names this entry\n";
    for (const auto& r : *trust.key_sets)
      out << pad << "  key set " << r.set << " record " << r.record << ": " << r.result << "\n";
  }
  if (!trust.key_directory && !trust.key_sets)
    out << pad << "  signature: the platform has no keys\n";
}

// The nested package is printed last, so the entry's own lines stay together above it. It goes two
// levels deeper: an entry at depth 0 has its details at 2 spaces and its nested container at 4.
void EntryText(std::ostream& out, const EntryReport& entry, int depth) {
  const std::string pad = Indent(depth);
  out << pad << "entry " << entry.index << " at " << entry.offset << ": " << entry.guid;
  if (entry.name) out << " (" << *entry.name << ")";
  out << ", version " << entry.version << "\n";
  if (entry.signing_key_guid) out << pad << "  signing key " << *entry.signing_key_guid << "\n";
  for (size_t i = 0; i < kPartNames.size(); ++i) {
    const PartReport& part = entry.parts[i];
    // The computed CRC is printed only when it differs from the stored one, which keeps good parts
    // short and gives both values for bad ones.
    out << pad << "  " << kPartNames[i] << ": " << part.size << " bytes, CRC "
        << Hex32(part.stored_crc)
        << (part.stored_crc == part.crc ? " ok" : " WRONG (computed " + Hex32(part.crc) + ")")
        << "\n";
  }
  if (entry.models) {
    out << pad << "  models:";
    for (const auto& id : *entry.models) out << " " << id;
    out << "  (text \"" << Printable(entry.model_text) << "\")\n";
  }
  for (const auto& note : entry.model_notes)
    out << pad << "  model list: " << Printable(note) << "\n";
  if (entry.systems) {
    out << pad << "  systems:";
    for (const auto& id : *entry.systems) out << " " << id;
    out << "\n";
  }
  for (const auto& note : entry.system_notes)
    out << pad << "  system list: " << Printable(note) << "\n";
  if (entry.options) {
    const OptionsReport& options = *entry.options;
    if (options.error) {
      out << pad << "  options: " << *options.error << "\n";
    } else {
      out << pad << "  options: count " << options.count << ", words";
      for (const auto& word : options.words) out << " \"" << Printable(word) << "\"";
      out << "\n" << pad << "  options decoded:";
      for (const auto& flag : options.flags) out << " " << flag;
      if (options.flags.empty()) out << " no flags";
      out << "; boot mode 18: " << Printable(options.boot_mode_18) << "\n";
    }
  }
  if (entry.version_map) {
    for (const auto& record : *entry.version_map) {
      out << pad << "  version " << record.version[0] << "." << record.version[1] << "."
          << record.version[2] << "." << record.version[3] << " type \"" << Printable(record.type)
          << "\" for " << record.guid
          << (record.entry_name.empty() ? "" : " (" + record.entry_name + ")") << " \""
          << Printable(record.name) << "\"\n";
    }
  }
  if (entry.version_map_error)
    out << pad << "  version map unreadable: " << *entry.version_map_error << "\n";
  if (entry.region) {
    if (entry.region->error) {
      out << pad << "  region: " << *entry.region->error << "\n";
    } else {
      out << pad << "  region: " << entry.region->length << " bytes to offset "
          << entry.region->destination << "\n";
    }
  }
  if (entry.trust) TrustText(out, *entry.trust, pad);
  if (entry.nested) {
    if (entry.nested->error) {
      out << pad << "  nested package: " << *entry.nested->error << "\n";
    } else {
      out << pad << "  nested package:\n";
      FramingText(out, entry.nested->framing, depth + 2);
      ContainerText(out, *entry.nested->container, depth + 2);
    }
  }
}

void ContainerText(std::ostream& out, const ContainerReport& container, int depth) {
  const std::string pad = Indent(depth);
  // The entry total includes those not shown, so it states the container's real number of entries
  // even when the list below is cut.
  out << pad << "container version " << container.format_version << " ("
      << container.entry_header_size << "-byte entry headers), payload " << container.payload_size
      << " bytes, " << container.entries.size() + container.entries_not_shown << " entries\n";
  const FooterReport& footer = container.footer;
  out << pad << "footer at " << footer.offset << ": ";
  if (!footer.present) {
    out << "MISSING\n";
  } else {
    out << (footer.magic_ok ? "magic ok" : "magic WRONG") << ", payload size "
        << (footer.payload_size_ok ? "ok" : "WRONG") << ", payload CRC "
        << Hex32(footer.stored_payload_crc)
        << (footer.stored_payload_crc == footer.payload_crc
                ? " ok"
                : " WRONG (computed " + Hex32(footer.payload_crc) + ")");
    // The payload ends at 16 plus its size, the same sum that footer_in_place() tests: a size of
    // 100 puts the footer at 116. The sum is made in 64 bits so that a size near the 32-bit limit
    // does not wrap.
    if (!footer.in_place) {
      out << ", WRONG place: the entries end past the payload's end at "
          << 16 + (uint64_t)container.payload_size;
    }
    if (container.trailing_bytes > 0) out << ", " << container.trailing_bytes << " bytes after it";
    out << "\n";
  }
  for (const auto& entry : container.entries) EntryText(out, entry, depth);
  if (container.entries_not_shown > 0) {
    out << pad << container.entries_not_shown << " more entries, checked but not shown (at most "
        << kMaxReportedEntries << " per report)\n";
  }
}

}  // namespace

// Prints the whole report top down and ends with a single verdict line. That line depends on ok
// alone, not on the findings above it, which may include warnings in a passing report.
std::string InfoReport::ToText() const {
  std::ostringstream out;
  out << file << "\n";
  if (module) {
    out << "module: " << module->status << ", output " << module->output_length << " bytes\n";
    if (module->cause) out << "cause: " << Printable(CauseText(*module->cause)) << "\n";
  }
  FramingText(out, framing, 0);
  ContainerText(out, container, 0);
  out << "content SHA-256 " << content_sha256 << " (signatures left out)\n";
  for (const auto& finding : findings) {
    out << finding.severity << ": " << finding.where << ": " << Printable(finding.what)
        << (finding.module_refuses ? " (the module refuses it)" : "") << "\n";
  }
  for (const auto& failure : failures) out << "FAIL: " << Printable(failure) << "\n";
  if (failures_not_shown > 0) out << "FAIL: and " << failures_not_shown << " more\n";
  // A failure outranks the other cases. The last branch is a pass without a platform, and it says
  // so in order that a pass is not taken as proof of the signatures.
  if (!ok) {
    out << "CHECKS FAIL\n";
  } else if (module) {
    out << "all checks pass\n";
  } else {
    out << "all checks pass (signatures not checked: no --platform)\n";
  }
  return out.str();
}

}  // namespace pkgtool
