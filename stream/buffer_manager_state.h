// Module-wide state of the buffer manager and its block store
// (host/module_reset.h says why it is a global).
#pragma once

#include "entry/memory_services.h"
#include "stream/stream.h"

struct BufferManagerState {
  // Head of the list of managers; null links until the first GetBufferManager.
  ListNode managers;
  // The store's next block handle.
  u16 next_handle;
  const MemoryServices* manager_memory;
  const MemoryServices* store_memory;
  // At least the bytes left behind the cursor of any record of the module
  // store's manager: cursors only grow, and removing records only lowers the
  // true figure. Requests above it skip the search of the records.
  u32 most_free;
  // Blocks given back to the module's store, newest first, linked through
  // their first bytes; pool memory cannot be returned in PEI, so the store
  // serves later requests from them.
  void* given_back;
  // At least the length of every block on that list; requests above it skip
  // the walk.
  u32 given_back_most;
};

inline constexpr BufferManagerState kBufferManagerLoadState = {
    {nullptr, nullptr}, 0x4000, nullptr, nullptr, 0, nullptr, 0};

extern BufferManagerState gBufferManagerState;
