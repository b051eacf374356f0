/*
 * Wraps PEI services as plain functions and gathers them in one constant table that
 * GetMemoryServices hands out. Allocate, Zero and Copy look up the services pointer on every call,
 * so callers need not hold it.
 */
#include "entry/memory_services.h"

#include "stream/stream.h"
#include "support/bytes.h"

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

// Pool memory cannot be given back in PEI: Free is the module's NoOp.
void Free(void* pointer) { NoOp(pointer); }

// Filled by position, so the order must match the fields of MemoryServices.
const MemoryServices kMemoryServices = {Allocate, Free, Zero, Copy, CompareBytes};

}  // namespace

const MemoryServices* GetMemoryServices() { return &kMemoryServices; }
