#include "tools/pkgtool/hex_text.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace pkgtool {

namespace {
std::string_view StripPrefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  return text;
}
}  // namespace

Bytes HexBytes(std::string_view text) {
  text = StripPrefix(text);
  Bytes out;
  // Holds the first digit of a pair, or -1 between pairs: in 4F, high becomes 4, then 4 << 4 | 15
  // gives 0x4F.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // 0A 1B is accepted, but 0 A is not: a space may not split a pair.
      if (high >= 0) throw std::invalid_argument("hex digits must come in pairs");
      continue;
    }
    const int v = HexDigit(c);
    if (v < 0) throw std::invalid_argument(std::string("'") + c + "' is not a hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back((uint8_t)(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

uint64_t HexNumber(std::string_view text) {
  text = StripPrefix(text);
  if (text.empty()) throw std::invalid_argument("no hex digits");
  // 16 digits fill the 64 bits; leading zeros count towards this limit.
  if (text.size() > 16) throw std::invalid_argument("too many hex digits");
  uint64_t value = 0;
  for (char c : text) {
    const int v = HexDigit(c);
    if (v < 0) throw std::invalid_argument(std::string("'") + c + "' is not a hex digit");
    value = value << 4 | (uint64_t)v;
  }
  return value;
}

uint16_t ParseSystemId(std::string_view text) {
  const uint64_t id = HexNumber(text);
  if (id > 0xFFFF) throw std::invalid_argument("larger than a 16-bit system identifier");
  return (uint16_t)id;
}

std::string Hex32(uint32_t value) {
  // Room for 0x, eight digits and the terminating NUL.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string ToHex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(const uint8_t* data, size_t length) {
  unsigned char digest[32];
  unsigned int size = 0;
  if (!EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 failed");
  }
  return ToHex(digest, size);
}

}  // namespace pkgtool
