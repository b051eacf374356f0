// The error-correcting code of one 4 KiB page, computed by tests from its
// definition: word j (0 to 7) is the XOR of the bytes 8 * r + j of the first
// 1024 bytes; bit r of words 8 to 11 is the parity of the 64 bits of row r.
#pragma once

#include <array>
#include <cstdint>

inline std::array<uint32_t, 12> ReferencePageCode(const uint8_t* page) {
  std::array<uint32_t, 12> code{};
  for (int r = 0; r < 128; ++r) {
    int bits = 0;
    for (int j = 0; j < 8; ++j) {
      code[j] ^= page[8 * r + j];
      bits += __builtin_popcount(page[8 * r + j]);
    }
    if (bits % 2 != 0) code[8 + r / 32] |= 1u << (r % 32);
  }
  return code;
}
