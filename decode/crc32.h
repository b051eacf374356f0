// The checksum of the package container: CRC-32 over the reflected IEEE 802.3
// polynomial 0xEDB88320, started at 0xFFFFFFFF and never inverted at the end
// (the bitwise complement of the common CRC-32). The running value is the
// caller's; feeding data in one piece or in many gives the same value.
#pragma once

#include "stream/stream.h"
#include "support/types.h"

// Builds the lookup tables on the first call and sets *crc to 0xFFFFFFFF.
// Must come before the first Crc32Update of the module.
void Crc32Start(u32* crc);

// Feeds length bytes into *crc; a length of 0 leaves it unchanged.
void Crc32Update(u32* crc, const void* data, u32 length);

// Feeds into *crc a piece of length bytes that is not at hand but whose own
// CRC (started at 0xFFFFFFFF) is piece_crc: *crc becomes what feeding the
// piece itself would give. The CRC is linear, so this costs a few dozen
// multiplications modulo the polynomial instead of a pass over the bytes.
void Crc32Append(u32* crc, u32 piece_crc, u32 length);
// Reads the open source to its end through buffer (buffer_size bytes per
// Read) and feeds every piece into *crc. Returns 0 at the end of the source,
// or the first other nonzero status of Read; *crc then covers the bytes
// received before it.
StreamStatus Crc32UpdateFromStream(u32* crc, ReadStream* source, void* buffer, u32 buffer_size);
