/*
 * Byte-at-a-time memory and text routines that keep no state and assume no alignment; the GUID
 * test rests on the byte compare.
 */
#include "support/bytes.h"

void* CopyBytes(void* destination, const void* source, u32 count) {
  u8* to = static_cast<u8*>(destination);
  const u8* from = static_cast<const u8*>(source);
  if (count == 0 || to == from) return destination;
  // A destination that starts inside the source range, above its start, would
  // overwrite source bytes before they are read by a forward copy.
  uptr distance = reinterpret_cast<uptr>(to) - reinterpret_cast<uptr>(from);
  // With to = from + 2 and count 5 the distance is 2, so the copy runs from the last byte down; at
  // distance 5 the ranges no longer meet and forward order works.
  if (to > from && distance < count) {
    for (u32 i = count; i > 0; --i) to[i - 1] = from[i - 1];
  } else {
    for (u32 i = 0; i < count; ++i) to[i] = from[i];
  }
  return destination;
}

int CompareBytes(const void* a, const void* b, u32 count) {
  if (count == 0 || a == b) return 0;
  const u8* first = static_cast<const u8*>(a);
  const u8* second = static_cast<const u8*>(b);
  for (u32 i = 0; i < count; ++i) {
    if (first[i] != second[i]) return (int)first[i] - (int)second[i];
  }
  return 0;
}

void ZeroBytes(void* destination, u32 count) {
  u8* bytes = static_cast<u8*>(destination);
  for (u32 i = 0; i < count; ++i) bytes[i] = 0;
}

bool GuidEquals(const void* a, const void* b) { return CompareBytes(a, b, 16) == 0; }

u32 AsciiLength(const char* text) {
  u32 length = 0;
  while (text[length] != 0) ++length;
  return length;
}

int AsciiCompareN(const char* a, const char* b, u32 limit) {
  // Without this exit, limit - 1 below would wrap to 0xFFFFFFFF. Otherwise i stops at limit - 1 at
  // the latest: "abc" against "abd" with limit 2 stops at index 1 and gives 0.
  if (limit == 0) return 0;
  u32 i = 0;
  while (a[i] != 0 && a[i] == b[i] && i < limit - 1) ++i;
  return (int)(signed char)a[i] - (int)(signed char)b[i];
}
