// The module's one table of memory operations, and the way code that is not
// handed the PEI services pointer finds it.
#pragma once

#include <new>

#include "pi/pei_services.h"
#include "support/types.h"

struct MemoryServices {
  void* (*Allocate)(u32 size);
  void (*Free)(void* pointer);
  void (*Zero)(void* pointer, u32 length);
  void (*Copy)(void* destination, const void* source, u32 length);
  int (*Compare)(const void* first, const void* second, u32 length);
};

const MemoryServices* GetMemoryServices();

// The PEI services pointer of the running PEI phase. The firmware build reads
// it from the four bytes below the interrupt descriptor table; the host build
// returns what the host PEI environment registered. One implementation is
// linked per build.
const EFI_PEI_SERVICES** GetPeiServicesPointer();

// Places a T into memory from the Allocate operation; null when it fails.
template <class T, class... Args>
T* CreateObject(const MemoryServices* memory, Args... args) {
  void* place = memory->Allocate(sizeof(T));
  if (place == nullptr) return nullptr;
  return ::new (place) T(args...);
}
