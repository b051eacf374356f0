#include "tools/pkgtool/package_checks.h"

#include <algorithm>

#include "extract/region_rules.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/module_decision.h"

namespace pkgtool {

namespace {

namespace guids = pkgwriter::guids;

// Prefixes the outer place and a colon, so a nested entry reads as a path from the outside in. A
// GUID without a known name is shown as its text.
std::string EntryWhere(const std::string& outer, size_t index, const EntryInfo& entry) {
  const std::string_view name = GuidName(entry.guid);
  return (outer.empty() ? "" : outer + ": ") + "entry " + std::to_string(index) + " (" +
         (name.empty() ? entry.guid.ToString() : std::string(name)) + ")";
}

void Add(std::vector<Finding>& findings, bool error, const std::string& where,
         const std::string& what) {
  findings.push_back({error, where, what});
}

// A limit the module enforces; reason where it is one of the region rules.
void Refused(std::vector<Finding>& findings, const std::string& where, const std::string& what,
             RefusalReason reason = RefusalReason::kNone) {
  findings.push_back({true, where, what, true, reason});
}

// What pkgtool says of a region entry the module refuses for reason.
std::string RegionRuleText(RefusalReason reason, const Bytes& metadata, u32 data_size,
                           const RegionRecordInfo& record, u32 total) {
  switch (reason) {
    case RefusalReason::kRegionRecordTooLarge:
      return "its region record is " + std::to_string(metadata.size()) + " bytes, more than the " +
             std::to_string(kRegionRecordSize) + " the module reads";
    case RefusalReason::kRegionTotalWraps:
      return "the region lengths add up past 4 GiB";
    case RefusalReason::kRegionDataTooLarge:
      return "its data is " + std::to_string(data_size) + " bytes, more than the " +
             std::to_string(kMaxRegionData) +
             " bytes the module moves one region through (\"split\": true in the region makes "
             "entries that fit)";
    // An empty part reads as the end of its stream.
    case RefusalReason::kRegionRecordUnreadable:
      return "its region record is empty";
    case RefusalReason::kRegionDataUnreadable:
      return "its data is empty";
    case RefusalReason::kRegionLongerThanData:
      return "its region length " + std::to_string(record.length) + " is more than its data";
    case RefusalReason::kRegionBeyondImage:
      return "the region ends at " + std::to_string((uint64_t)record.destination + record.length) +
             ", beyond the region total of " + std::to_string(total) + " bytes";
    default:
      return RefusalReasonName(reason);
  }
}

void CheckContainer(const PackageView& view, const std::string& outer, InflateBudget& budget,
                    std::vector<Finding>& findings);

// The region image's entries under the module's rules (extract/region_rules.h),
// in the module's order: the first pass over every record, then each entry
// with the first reason the module gives it. The gaps and overlaps of the
// layout are pkgtool's own warnings.
void CheckRegions(const ContainerInfo& regions, const std::string& where,
                  std::vector<Finding>& findings) {
  struct Span {
    uint64_t start, end;
    size_t index;
  };
  std::vector<Span> spans;
  auto refused = [&](size_t j, RefusalReason reason, const RegionRecordInfo& record, u32 total) {
    const EntryInfo& entry = regions.entries[j];
    Refused(findings, where + ": region entry " + std::to_string(j),
            RegionRuleText(reason, entry.bytes[kMetadata], entry.parts[kData].size, record, total),
            reason);
  };
  // The first pass: the records the module reads, their lengths added up.
  u32 total = 0;
  bool wraps = false;
  std::vector<bool> record_fits(regions.entries.size());
  for (size_t j = 0; j < regions.entries.size(); ++j) {
    const Bytes& metadata = regions.entries[j].bytes[kMetadata];
    const RefusalReason too_large = CheckRegionRecordSize((u32)metadata.size());
    if (too_large != RefusalReason::kNone) {
      refused(j, too_large, {}, total);
      continue;
    }
    record_fits[j] = true;
    const RegionRecordInfo record = PaddedRegionRecord(metadata);
    if (!wraps && AddRegionLength(record.length, &total) != RefusalReason::kNone) {
      wraps = true;
      refused(j, RefusalReason::kRegionTotalWraps, record, total);
    }
    spans.push_back({record.destination, (uint64_t)record.destination + record.length, j});
  }
  // The second pass. A record too large was described by the first pass;
  // past a total that wraps, that finding says enough.
  for (size_t j = 0; j < regions.entries.size(); ++j) {
    if (!record_fits[j]) continue;
    const EntryInfo& entry = regions.entries[j];
    const RegionRecordInfo record = PaddedRegionRecord(entry.bytes[kMetadata]);
    const RefusalReason reason =
        CheckRegionEntry((u32)entry.bytes[kMetadata].size(), entry.parts[kData].size,
                         record.destination, record.length, total);
    if (reason == RefusalReason::kNone || (wraps && reason == RefusalReason::kRegionBeyondImage))
      continue;
    refused(j, reason, record, total);
  }
  if (regions.entries.empty()) {
    Refused(findings, where, "the region image holds no regions",
            RefusalReason::kRegionContainerInvalid);
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.start < b.start; });
  uint64_t covered = 0;
  for (const Span& span : spans) {
    const std::string at = where + ": region entry " + std::to_string(span.index);
    // A gap is a warning: the module leaves those bytes as the output
    // held them, and every overlap leaves one (the total counts the
    // overlapping bytes twice).
    if (span.start > covered) {
      Add(findings, false, at,
          "bytes " + std::to_string(covered) + " to " + std::to_string(span.start) +
              " of the image are in no region (a gap: they keep what the output held)");
    } else if (span.start < covered && span.end > span.start) {
      Add(findings, false, at,
          "the region overlaps an earlier one from " + std::to_string(span.start) +
              " (the later entry's bytes win)");
    }
    covered = std::max(covered, span.end);
  }
  if (!spans.empty() && covered < total) {
    Add(findings, false, where,
        "bytes " + std::to_string(covered) + " to " + std::to_string(total) +
            " of the image are in no region (a gap: they keep what the output held)");
  }
}

void CheckEntry(const PackageView& view, size_t index, const std::string& outer,
                InflateBudget& budget, std::vector<Finding>& findings) {
  const ContainerInfo& info = view.container;
  const EntryInfo& entry = info.entries[index];
  const std::string where = EntryWhere(outer, index, entry);
  static const Guid kZero{};
  if (info.format_version == 2) {
    const bool signed_data = entry.parts[kDataSignature].size > 0;
    if (signed_data && entry.signing_key == kZero) {
      Add(findings, true, where,
          "it is signed, but its signing_key_guid is all zero: no key directory verifies it");
    }
    if (!signed_data && !(entry.signing_key == kZero)) {
      Add(findings, true, where,
          "it names signing_key_guid " + entry.signing_key.ToString() + " but has no signature");
    }
  }
  const Bytes& data = entry.bytes[kData];
  if (entry.guid == guids::kSupportedModels) {
    const ListReading models = ReadModelList(data);
    for (const auto& note : models.notes) Add(findings, false, where, note);
    // With no system package to switch to, a list that names no system is
    // refused under every platform.
    if (models.ids.empty() && FindEntry(info, guids::kSystemPackage, 0) == nullptr) {
      Refused(findings, where, "the model list names no system: no platform extracts the package");
    }
  } else if (entry.guid == guids::kSystemPackage) {
    if (entry.bytes[kMetadata].empty()) Refused(findings, where, "its system list is empty");
    for (const auto& note : ReadSystemList(entry.bytes[kMetadata]).notes)
      Add(findings, false, where, note);
    auto nested = OpenNested(view, index, budget);
    if (!(*nested)) {
      Add(findings, true, where, "its nested package does not open: " + ErrorText(nested->error()));
    } else if ((*nested)->framing.kind != FramingKind::kUpdateFile) {
      Add(findings, true, where, "its data holds no update file (no marker block pair)");
    } else {
      CheckContainer(**nested, where, budget, findings);
    }
  } else if (entry.guid == guids::kRegionImage) {
    // The module reads a region image's data as a bare container.
    if (auto regions = ReadContainer(data)) {
      CheckRegions(*regions, where, findings);
    } else {
      Refused(findings, where, "its data is no readable container: " + ErrorText(regions.error()),
              RefusalReason::kRegionContainerInvalid);
    }
  } else if (entry.guid == guids::kOptions) {
    const OptionsDecision decided = DecideOptions(&data);
    for (const auto& finding : decided.findings) Add(findings, false, where, finding);
  } else if (entry.guid == guids::kVersionMap || entry.guid == guids::kAlternateVersionMap) {
    if (const auto map = ReadVersionMap(data); !map) {
      Add(findings, true, where,
          ErrorText(map.error()) + ": the module records no version from this map");
    }
  }
}

void CheckContainer(const PackageView& view, const std::string& outer, InflateBudget& budget,
                    std::vector<Finding>& findings) {
  const ContainerInfo& info = view.container;
  for (size_t i = 0; i < info.entries.size(); ++i) CheckEntry(view, i, outer, budget, findings);
  // The whole image the module takes, when there is no region image: an
  // empty one reads as the end of its stream.
  size_t index = 0;
  if (NewestEntry(info, guids::kRegionImage, &index) == nullptr) {
    const EntryInfo* whole = NewestEntry(info, guids::kWholeImage, &index);
    if (whole != nullptr && whole->parts[kData].size == 0) {
      Refused(findings, EntryWhere(outer, index, *whole), "the image is empty");
    }
  }
}

}  // namespace

std::string FindingText(const Finding& finding) {
  return finding.what + (finding.module_refuses ? " (the module refuses it)" : "");
}

std::vector<Finding> CheckPackage(const PackageView& package, InflateBudget& budget) {
  std::vector<Finding> findings;
  CheckContainer(package, "", budget, findings);
  return findings;
}

}  // namespace pkgtool
