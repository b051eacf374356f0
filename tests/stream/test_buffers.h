// Test doubles around the buffer manager: a block store that forwards to the
// module's store and records every call, and a manager that serves caller
// memory directly and can be told to fail.
#pragma once

#include <cstring>
#include <set>
#include <vector>

#include "stream/buffer_manager.h"

// The module's store, with every call recorded. A manager made for this
// table is separate from the module's shared one.
struct RecordingStore {
  struct Block {
    u16 handle;
    uptr address;
    u32 length;
  };
  struct Freed {
    u16 handle;
    uptr address;
  };
  inline static std::vector<u32> requests;  // sizes asked for, failed ones too
  inline static std::vector<Block> blocks;  // blocks handed out
  inline static std::vector<Freed> freed;   // FreeBlock calls
  inline static bool fail_reads = false;
  inline static bool fail_writes = false;

  static void Reset() {
    requests.clear();
    blocks.clear();
    freed.clear();
    fail_reads = fail_writes = false;
  }

  static bool AllocateBlock(u16* handle, uptr* address, u32* length, u32 requested) {
    requests.push_back(requested);
    if (!GetBlockStore()->AllocateBlock(handle, address, length, requested)) return false;
    blocks.push_back({*handle, *address, *length});
    return true;
  }
  static void FreeBlock(u16 handle, uptr address) {
    freed.push_back({handle, address});
    GetBlockStore()->FreeBlock(handle, address);
  }
  static bool ReadBlock(void* destination, u16 handle, uptr base, u32 offset, u32 length) {
    if (fail_reads) return false;
    return GetBlockStore()->ReadBlock(destination, handle, base, offset, length);
  }
  static bool WriteBlock(u16 handle, uptr base, u32 offset, const void* source, u32 length) {
    if (fail_writes) return false;
    return GetBlockStore()->WriteBlock(handle, base, offset, source, length);
  }

  static const BlockStore* Table() {
    static const BlockStore table = {AllocateBlock, FreeBlock, ReadBlock, WriteBlock};
    return &table;
  }
};

// A reservation of size bytes from the module's own manager, whose store
// keeps its blocks in plain memory (so that PeekBuffer shows them); 0 when
// the manager or the reservation cannot be had.
inline uptr ModuleStoreReservation(u32 size, BufferManager** manager) {
  *manager = GetBufferManager(GetBlockStore());
  return *manager != nullptr ? (*manager)->AllocateBuffer(size, BufferAlign::kWord) : 0;
}

// A manager whose addresses are plain pointers into memory the test owns.
// Reads and writes go straight to address + offset; each kind of call can be
// made to fail, and every ReadBuffer and ReleaseBuffer is recorded.
class DirectManager final : public BufferManager {
 public:
  struct ReadCall {
    uptr address;
    u32 offset;
    u32 length;
  };

  uptr AllocateBuffer(u32 size, BufferAlign) override {
    if (fail_allocate) return 0;
    storage_.emplace_back(size + 1);
    return reinterpret_cast<uptr>(storage_.back().data());
  }
  bool ReleaseBuffer(uptr address) override {
    released.push_back(address);
    return true;
  }
  bool ReadBuffer(void* destination, uptr address, u32 offset, u32 length) override {
    reads.push_back({address, offset, length});
    if (fail_reads_at.count(address) != 0) return false;
    std::memcpy(destination, reinterpret_cast<const u8*>(address) + offset, length);
    return true;
  }
  bool WriteBuffer(uptr address, u32 offset, const void* source, u32 length) override {
    if (fail_writes) return false;
    std::memcpy(reinterpret_cast<u8*>(address) + offset, source, length);
    return true;
  }

  bool fail_allocate = false;
  bool fail_writes = false;
  std::set<uptr> fail_reads_at;  // reservations whose reads fail
  std::vector<ReadCall> reads;
  std::vector<uptr> released;

 private:
  std::vector<std::vector<u8>> storage_;
};
