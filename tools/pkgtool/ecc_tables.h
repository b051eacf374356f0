// The error-correcting code tables of a protected region: pkgtool ecc build
// makes them (the data descriptor with its code table, the code index, as
// FFS files and as one firmware volume), and ecc check reads them back to
// report every page from pkgtool's own computation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/pkgtool/common.h"

namespace pkgtool {

inline constexpr uint32_t kEccPageSize = 4096;
inline constexpr uint32_t kEccCoveredBytes = 1024;  // the code covers this much of each page
inline constexpr uint32_t kEccCodeTableOffset = 64;  // where ecc build puts the code table in the descriptor
// Name of the code index file.
inline constexpr Guid kEccCodeIndexGuid = Guid::Parse("41218296-CE80-41FC-BDF3-001CBD0395C7");

// Twelve words: the XOR of each of the eight columns of the page's first
// 1024 bytes (128 rows of 8), then one parity bit per row.
std::array<uint32_t, 12> PageCode(const uint8_t* page);

struct EccBuildArgs {
  std::string region;   // the protected bytes
  std::string guid;     // name of the data descriptor file
  std::string address;  // where the region is mapped (hex)
  std::string output;   // folder
};
// Writes descriptor.ffs, code-index.ffs and ecc.fv (a volume holding both)
// into the output folder.
int RunEccBuild(const EccBuildArgs& args);

// Every page of the region the descriptor names, classified by comparing
// pkgtool's own page code with the stored one: clean, corrected (one data
// bit: byte and bit), code (one bit of the stored code differs; the data is
// intact) or uncorrectable; then what the code does not cover. The flash
// image is mapped at base. "error" is set when the tables cannot be found
// or read.
Json EccPageReport(const Bytes& flash, uint64_t base, const Guid& guid);
std::string EccPageText(const Json& report);

}  // namespace pkgtool
