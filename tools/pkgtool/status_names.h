// EFI status names as UEFI defines them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/pkgtool/hex_text.h"

namespace pkgtool {

std::string StatusName(uint32_t status);  // "EFI_NOT_FOUND"; unknown: "0x8000ABCD"
std::optional<uint32_t> StatusValue(std::string_view name);
inline std::string StatusCode(uint32_t status) { return Hex32(status); }  // "0x8000000E"

}  // namespace pkgtool
