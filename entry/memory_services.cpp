#include "entry/memory_services.h"

#include "stream/stream.h"

namespace {

void* Allocate(u32 size) {
  const EFI_PEI_SERVICES** services = GetPeiServicesPointer();
  void* pointer = nullptr;
  EFI_STATUS status = (*services)->AllocatePool(services, size, &pointer);
  if (EFI_ERROR(status)) return nullptr;
  return pointer;
}

void Zero(void* pointer, u32 length) {
  const EFI_PEI_SERVICES** services = GetPeiServicesPointer();
  (*services)->SetMem(pointer, length, 0);
}

void Copy(void* destination, const void* source, u32 length) {
  const EFI_PEI_SERVICES** services = GetPeiServicesPointer();
  (*services)->CopyMem(destination, const_cast<void*>(source), length);
}

int Compare(const void* first, const void* second, u32 length) {
  if (length == 0 || first == second) return 0;
  const u8* a = static_cast<const u8*>(first);
  const u8* b = static_cast<const u8*>(second);
  for (u32 i = 0; i < length; ++i) {
    if (a[i] != b[i]) return (int)a[i] - (int)b[i];
  }
  return 0;
}

// Pool memory cannot be given back in PEI: Free is the module's NoOp.
void Free(void* pointer) { NoOp(pointer); }

const MemoryServices kMemoryServices = {Allocate, Free, Zero, Copy, Compare};

}  // namespace

const MemoryServices* GetMemoryServices() { return &kMemoryServices; }
