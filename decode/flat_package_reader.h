// A reading stream over a package held as a chain of records in memory. Each
// record carries one piece of the package; reading yields the pieces in
// record order, joined without gaps.
//
// Record layout (little-endian): 16 bytes the reader does not look at, the
// record size at 16 (bytes to the next record), the data offset at 20 and
// the data length at 24, both from the record's start. The chain ends where a
// record ends exactly at the end of the range.
#pragma once

#include "stream/stream.h"

// Creates a reader over [start, start + length); null when memory runs out.
// The caller keeps the range alive and unchanged while the reader is in use.
ReadStream* CreateFlatPackageReader(const void* start, u32 length);
