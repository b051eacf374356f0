// The allocation pair that exists only for zlib: the inflate state and its
// window come from PEI pool memory and are never given back. The
// decompression stream hands these to zlib as its allocation callbacks (zlib
// has no allocator of its own in the firmware image).
#pragma once

#include "support/types.h"

// size bytes of pool memory, not cleared; null when size is 0 or the pool
// cannot serve the request.
void* ZlibAllocate(u32 size);

// Does nothing: PEI pool memory cannot be returned.
void ZlibRelease(void* pointer);
