// The allocation pair that zlib's default allocator reaches in the firmware
// image: zlib's inflate state and its 32 KiB window come from PEI pool memory,
// and nothing is ever returned (PEI pool memory cannot be given back).
//
// Only zlib calls these. Module code takes its memory from MemoryServices; the
// firmware checks fail the build if a module object refers to malloc or free.
#include <cstddef>

#include "entry/memory_services.h"

extern "C" {

void* malloc(size_t size) {
  if (size == 0) return nullptr;
  const EFI_PEI_SERVICES** services = GetPeiServicesPointer();
  void* pointer = nullptr;
  if (EFI_ERROR((*services)->AllocatePool(services, size, &pointer))) return nullptr;
  return pointer;
}

void free(void* pointer) { static_cast<void>(pointer); }

}  // extern "C"
