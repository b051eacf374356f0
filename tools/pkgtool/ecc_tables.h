// The error-correcting code tables of a protected region, as pkgtool
// computes them itself: ecc build makes them, and ecc check reads them back
// to report every page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

inline constexpr uint32_t kEccPageSize = 4096;
inline constexpr uint32_t kEccCoveredBytes = 1024;  // the code covers this much of each page
inline constexpr uint32_t kEccCodeTableOffset =
    64;  // where ecc build puts the code table in the descriptor
// Name of the code index file.
inline constexpr Guid kEccCodeIndexGuid = Guid::Parse("41218296-CE80-41FC-BDF3-001CBD0395C7");

// Twelve words: the XOR of each of the eight columns of the page's first
// 1024 bytes (128 rows of 8), then one parity bit per row.
std::array<uint32_t, 12> PageCode(const uint8_t* page);

// The data descriptor of a region mapped at address: its address and
// length, then at kEccCodeTableOffset the code table (flags word 0: in use)
// with one code per whole page; and the code index with one entry, for the
// descriptor named guid.
Bytes EccDescriptor(const Bytes& region, uint32_t address);
Bytes EccCodeIndex(const Guid& guid);

// How one page of the region compares: clean, corrected (one data bit:
// byte and bit), code (one bit of the stored code differs; the data is
// intact) or uncorrectable.
enum class EccPageStatus { kClean, kCorrected, kCode, kUncorrectable };
struct EccPage {
  uint32_t page = 0;
  EccPageStatus status = EccPageStatus::kClean;
  int column_bits = 0;  // bits of the column words that differ
  int row_bits = 0;     // bits of the row parity words that differ
  // kCorrected: the byte (of the page and of the region) and its bit.
  uint32_t byte = 0;
  uint64_t region_offset = 0;
  int bit = 0;
};

// Every page of the region the descriptor names, classified by comparing
// pkgtool's own page code with the stored one, then what the code does not
// cover. error is set (and nothing else) when the tables cannot be found or
// read.
struct EccPages {
  std::string error;
  uint32_t address = 0;
  uint32_t length = 0;
  std::vector<EccPage> pages;
  std::array<size_t, 4> counts{};  // by EccPageStatus

  bool correctable() const { return counts[3] == 0; }
  uint32_t trailing() const { return length % kEccPageSize; }  // bytes after the last page
  nlohmann::ordered_json ToJson() const;
  std::string ToText() const;
};
// The flash image is mapped at base.
EccPages EccPageReport(const Bytes& flash, uint64_t base, const Guid& guid);

}  // namespace pkgtool
