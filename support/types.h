// Fixed-width integer names used throughout the module.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i32 = int32_t;
using uptr = uintptr_t;

// A four-letter object tag: its bytes in address order are the letters.
constexpr u32 MakeTag(const char (&letters)[5]) {
  return (u32)(u8)letters[0] | ((u32)(u8)letters[1] << 8) | ((u32)(u8)letters[2] << 16) |
         ((u32)(u8)letters[3] << 24);
}

// True when offset + length fits within limit, computed without wrapping.
constexpr bool FitsWithin(u32 offset, u32 length, u32 limit) {
  return offset <= limit && length <= limit - offset;
}

// Sum of two u32 values, or false when it would wrap.
constexpr bool AddWithoutWrap(u32 a, u32 b, u32* sum) {
  if (a > 0xFFFFFFFFu - b) return false;
  *sum = a + b;
  return true;
}
