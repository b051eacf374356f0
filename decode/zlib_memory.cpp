/*
 * Looks up the PEI services pointer for each nonzero request and turns a failing AllocatePool
 * status into null.
 */
#include "decode/zlib_memory.h"

#include "entry/memory_services.h"
#include "stream/stream.h"

void* ZlibAllocate(u32 size) {
  if (size == 0) return nullptr;
  const EFI_PEI_SERVICES** services = GetPeiServicesPointer();
  void* pointer = nullptr;
  if (EFI_ERROR((*services)->AllocatePool(services, size, &pointer))) return nullptr;
  return pointer;
}

void ZlibRelease(void* pointer) { NoOp(pointer); }
