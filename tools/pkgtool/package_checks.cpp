#include "tools/pkgtool/package_checks.h"

#include <algorithm>

#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/module_decision.h"

namespace pkgtool {

namespace {

namespace guids = pkgwriter::guids;

std::string EntryWhere(const std::string& outer, size_t index, const EntryInfo& entry) {
  const std::string_view name = GuidName(entry.guid);
  return (outer.empty() ? "" : outer + ": ") + "entry " + std::to_string(index) + " (" +
         (name.empty() ? entry.guid.ToString() : std::string(name)) + ")";
}

void Add(std::vector<Finding>& findings, bool error, const std::string& where,
         const std::string& what) {
  findings.push_back({error, where, what});
}

// A region image limit the module enforces.
void Refused(std::vector<Finding>& findings, const std::string& where, const std::string& what) {
  findings.push_back({true, where, what, true});
}

void CheckContainer(const PackageView& view, const std::string& outer, InflateBudget& budget,
                    std::vector<Finding>& findings);

void CheckRegions(const ContainerInfo& regions, const std::string& where,
                  std::vector<Finding>& findings) {
  struct Span {
    uint64_t start, end;
    size_t index;
  };
  std::vector<Span> spans;
  uint64_t total = 0;
  for (size_t j = 0; j < regions.entries.size(); ++j) {
    const EntryInfo& entry = regions.entries[j];
    const std::string at = where + ": region entry " + std::to_string(j);
    const Bytes& metadata = entry.bytes[kMetadata];
    if (entry.parts[kData].size > kMaxRegionData) {
      Refused(findings, at,
              "its data is " + std::to_string(entry.parts[kData].size) + " bytes, more than the " +
                  std::to_string(kMaxRegionData) +
                  " bytes the module moves one region through (\"split\": true in the region makes "
                  "entries that fit)");
    }
    // The module reads an empty part as the end of the stream and refuses
    // the region image.
    if (metadata.empty()) Refused(findings, at, "its region record is empty");
    if (entry.parts[kData].size == 0) Refused(findings, at, "its data is empty");
    if (metadata.size() > kRegionRecordSize) {
      Refused(findings, at,
              "its region record is " + std::to_string(metadata.size()) + " bytes, more than the " +
                  std::to_string(kRegionRecordSize) + " the module reads");
      continue;
    }
    Bytes record = metadata;
    record.resize(kRegionRecordSize, 0);
    const uint64_t destination = ReadU32(&record[kRegionRecordDestination]),
                   length = ReadU32(&record[kRegionRecordLength]);
    if (length > entry.parts[kData].size) {
      Refused(findings, at,
              "its region length " + std::to_string(length) + " is more than its data");
    }
    total += length;
    spans.push_back({destination, destination + length, j});
  }
  if (regions.entries.empty()) Refused(findings, where, "the region image holds no regions");
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.start < b.start; });
  uint64_t covered = 0;
  for (const Span& span : spans) {
    const std::string at = where + ": region entry " + std::to_string(span.index);
    if (span.end > total) {
      Refused(findings, at,
              "the region ends at " + std::to_string(span.end) + ", beyond the region total of " +
                  std::to_string(total) + " bytes");
    }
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
      Refused(findings, where, "its data is no readable container: " + ErrorText(regions.error()));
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
