// Byte and ASCII text routines the module uses in place of a C library.
#pragma once

#include "support/types.h"

// Copies count bytes and returns destination. Overlapping ranges are copied
// intact in either direction; a count of 0 or destination == source does
// nothing.
void* CopyBytes(void* destination, const void* source, u32 count);

// 0 when count is 0, when a and b are the same address, or when the bytes are
// equal; otherwise the first differing byte of a minus that of b, both taken
// as unsigned 8-bit values. Also the Compare operation of MemoryServices.
int CompareBytes(const void* a, const void* b, u32 count);

// The little-endian u32 at p (no alignment is assumed).
inline u32 ReadU32(const u8* p) {
  return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

void ZeroBytes(void* destination, u32 count);

// True when the 16 bytes at a equal the 16 bytes at b (EFI_GUID layout; no
// alignment is assumed).
bool GuidEquals(const void* a, const void* b);

// Number of bytes before the terminating zero byte.
u32 AsciiLength(const char* text);

// Compares at most limit characters of a and b, stopping early at the end of
// a or at the first difference. Returns the character of a minus that of b
// where it stopped, both taken as signed 8-bit values; 0 when limit is 0.
int AsciiCompareN(const char* a, const char* b, u32 limit);
