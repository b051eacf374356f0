// zlib's default allocator refers to malloc and free. The module hands zlib
// its own allocation pair (decode/zlib_memory.h) whenever it inflates, so
// these only satisfy those references, and route to the same pair should
// zlib ever take its default: pool memory, never returned.
//
// Only zlib calls these. Module code takes its memory from MemoryServices; the
// firmware checks fail the build if a module object refers to malloc or free.
#include <cstddef>

#include "decode/zlib_memory.h"

extern "C" {

void* malloc(size_t size) { return ZlibAllocate((u32)size); }

void free(void* pointer) { ZlibRelease(pointer); }

}  // extern "C"
