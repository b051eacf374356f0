// The region image layouts of the module's tests: those it assembles (the
// image length and the output bytes) and those it refuses (the output size
// and the step and reason it reports); shared with the tests that check the
// same region images through pkgtool's library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/pkgwriter/pkgwriter.h"

namespace entry_cases {

using pkgwriter::Bytes;

struct Region {
  uint32_t destination;
  uint32_t length;
  Bytes data;
  size_t record_size = 25;  // the record is cut to this many bytes
};

// A region image: a nested container whose entries carry a region record in
// their metadata and the region's bytes at the end of their data.
inline pkgwriter::Entry RegionImageEntry(const std::vector<Region>& regions,
                                         std::array<uint8_t, 8> version = {}) {
  pkgwriter::Container nested;
  nested.format_version = 1;
  int n = 0;
  for (const Region& r : regions) {
    pkgwriter::Entry e = pkgwriter::MakeEntry(
        pkgwriter::Guid::Parse("0000000" + std::to_string(n++) + "-0000-0000-0000-000000000000"),
        r.data);
    e.metadata.bytes = pkgwriter::RegionRecord(r.destination, r.length);
    if (r.record_size < e.metadata.bytes.size()) e.metadata.bytes.resize(r.record_size);
    nested.entries.push_back(e);
  }
  return pkgwriter::MakeEntry(pkgwriter::guids::kRegionImage, pkgwriter::WriteContainer(nested),
                              version);
}

// Layouts that succeed, in a 40-byte output filled with 0xEE beforehand.
struct RegionLayout {
  const char* name;
  std::vector<Region> regions;
  uint32_t expected_length;
  std::vector<std::pair<size_t, uint8_t>> runs;  // the output from byte 0: count, value
};

inline const RegionLayout kRegionLayouts[] = {
    RegionLayout{"TilingInAnyOrder",
                 {{16, 16, Bytes(16, 0xB2)}, {0, 16, Bytes(16, 0xA1)}},
                 32,
                 {{16, 0xA1}, {16, 0xB2}, {8, 0xEE}}},
    // A record too short to hold a region length counts as length 0 in
    // both passes, whatever the record before it held.
    RegionLayout{"ShortRecordCountsAsLengthZero",
                 {{0, 16, Bytes(16, 0xA1)}, {16, 16, Bytes(16, 0xB2), 12}},
                 16,
                 {{16, 0xA1}, {24, 0xEE}}},
};

struct RegionFailure {
  const char* name;
  std::vector<Region> regions;
  uint32_t output_size;
  uint32_t expected_length;
  const char* refusal;  // the module's step and reason
};

inline const RegionFailure kRegionFailures[] = {
    RegionFailure{"EndsOneBytePastTheOutput",
                  {{0, 8, Bytes(8, 1)}, {9, 8, Bytes(8, 2)}},
                  16,
                  16,
                  "regions: region beyond image"},
    // The image is as long as its regions together; one that ends past
    // that length would be lost to the caller.
    RegionFailure{"EndsOneBytePastTheTotal",
                  {{0, 8, Bytes(8, 1)}, {9, 8, Bytes(8, 2)}},
                  64,
                  16,
                  "regions: region beyond image"},
    RegionFailure{"LiesPastTheTotal",
                  {{0, 16, Bytes(16, 1)}, {32, 16, Bytes(16, 2)}},
                  48,
                  32,
                  "regions: region beyond image"},
    RegionFailure{"SecondRegionOfAFlashLayout",
                  {{0, 0x1000, Bytes(0x1000, 1)}, {0x10000, 0x2000, Bytes(0x2000, 2)}},
                  0x12000,
                  0x3000,
                  "regions: region beyond image"},
    RegionFailure{"NoRegions", {}, 16, 0, "regions: region container invalid"},
    RegionFailure{"RegionLongerThanItsData",
                  {{0, 20, Bytes(10, 1)}},
                  32,
                  20,
                  "regions: region longer than data"},
    RegionFailure{"DataLargerThanTheScratchArea",
                  {{0, 16, Bytes(131073, 3)}},
                  64,
                  16,
                  "regions: region data too large"},
    // An empty part reads as the end of its stream, not as zero bytes.
    RegionFailure{"RegionWithEmptyData",
                  {{0, 8, Bytes(8, 1)}, {8, 0, Bytes()}},
                  16,
                  8,
                  "regions: region data unreadable"},
    RegionFailure{"OffsetPlusLengthWraps",
                  {{0xFFFFFFF8u, 16, Bytes(16, 4)}},
                  64,
                  16,
                  "regions: region beyond image"},
    // Regions one byte longer together than the output: the image
    // length is reported, nothing is written.
    RegionFailure{"TotalOneBytePastTheOutput",
                  {{0, 8, Bytes(8, 1)}, {8, 9, Bytes(9, 2)}},
                  16,
                  17,
                  "output size: regions larger than output"},
};

}  // namespace entry_cases
