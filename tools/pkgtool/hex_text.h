// Hex text in and out: byte strings, numbers, system identifiers, 32-bit
// values and SHA-256 digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

// Hex digits with optional 0x prefix; whitespace between digit pairs allowed
// in HexBytes. Both throw std::invalid_argument with a short reason.
Bytes HexBytes(std::string_view text);
uint64_t HexNumber(std::string_view text);
// A 16-bit system identifier in hex; throws std::invalid_argument.
uint16_t ParseSystemId(std::string_view text);
// The value of a hex digit, or -1.
inline int HexDigit(char c) { return pkgwriter::detail::HexValue(c); }
// "0x8000000E": a 32-bit value (CRC, status code) as 8 hex digits.
std::string Hex32(uint32_t value);
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

std::string Sha256Hex(const uint8_t* data, size_t length);

}  // namespace pkgtool
