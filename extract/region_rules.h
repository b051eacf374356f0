// The rules a region image's entries must keep, each answering the reason
// the module reports (RefusalStep::kRegions) or RefusalReason::kNone.
// BuildRegionImage (extract/extract_image.cpp) applies them between its
// reads; a tool that describes a region image calls the same functions:
//
//   u32 total = 0;
//   for (const Region& r : regions)  // the first pass
//     if (AddRegionLength(r.length, &total) != RefusalReason::kNone) ...;  // wraps
//   for (const Region& r : regions)  // the second pass
//     RefusalReason reason =
//         CheckRegionEntry(r.record_size, r.data_size, r.destination, r.length, total);
//
// The record's fields are at kRegionRecordDestination and
// kRegionRecordLength (extract/module_limits.h); a record shorter than that
// reads as zero past its end.
#pragma once

#include "extract/module_limits.h"
#include "extract/refusal.h"
#include "support/types.h"

// A record is read into a buffer of kRegionRecordSize bytes: a longer one is
// refused (both passes check it).
constexpr RefusalReason CheckRegionRecordSize(u32 record_size) {
  return record_size > kRegionRecordSize ? RefusalReason::kRegionRecordTooLarge
                                         : RefusalReason::kNone;
}

// The first pass adds the region lengths up: the image is that long. A sum
// past 4 GiB is refused; *total is then left as it was.
constexpr RefusalReason AddRegionLength(u32 length, u32* total) {
  return AddWithoutWrap(*total, length, total) ? RefusalReason::kNone
                                               : RefusalReason::kRegionTotalWraps;
}

// The second pass, before any part of the entry is read: the sizes its
// header gives. The data passes through the scratch area of kMaxRegionData
// bytes.
constexpr RefusalReason CheckRegionSizes(u32 record_size, u32 data_size) {
  const RefusalReason record = CheckRegionRecordSize(record_size);
  if (record != RefusalReason::kNone) return record;
  return data_size > kMaxRegionData ? RefusalReason::kRegionDataTooLarge : RefusalReason::kNone;
}

// An empty part reads as the end of its stream, not as zero bytes: a region
// whose record or data is empty cannot be read (kRegionRecordUnreadable,
// kRegionDataUnreadable).
constexpr bool RegionPartReadable(u32 part_size) { return part_size != 0; }

// Once the record is read: the region is the last length bytes of its data,
// and lies within the image (the first pass's total).
constexpr RefusalReason CheckRegionPlace(u32 destination, u32 length, u32 data_size, u32 total) {
  if (length > data_size) return RefusalReason::kRegionLongerThanData;
  if (!FitsWithin(destination, length, total)) return RefusalReason::kRegionBeyondImage;
  return RefusalReason::kNone;
}

// One entry of the second pass whose reads all deliver what its sizes say:
// the first reason the module reports for it, in the module's order, or
// kNone. destination and length are the record's (0 where it is too short
// to hold them).
constexpr RefusalReason CheckRegionEntry(u32 record_size, u32 data_size, u32 destination,
                                         u32 length, u32 total) {
  const RefusalReason sizes = CheckRegionSizes(record_size, data_size);
  if (sizes != RefusalReason::kNone) return sizes;
  if (!RegionPartReadable(record_size)) return RefusalReason::kRegionRecordUnreadable;
  if (!RegionPartReadable(data_size)) return RefusalReason::kRegionDataUnreadable;
  return CheckRegionPlace(destination, length, data_size, total);
}

// The value the module reports with a reason of the entry: the size, the
// length or the destination that broke the rule.
constexpr u32 RegionRefusalValue(RefusalReason reason, u32 record_size, u32 data_size,
                                 u32 destination, u32 length) {
  switch (reason) {
    case RefusalReason::kRegionRecordTooLarge:
      return record_size;
    case RefusalReason::kRegionDataTooLarge:
      return data_size;
    case RefusalReason::kRegionLongerThanData:
      return length;
    case RefusalReason::kRegionBeyondImage:
      return destination;
    default:
      return kRefusalNoValue;
  }
}
