// The module-wide buffer manager: a sub-allocator that takes blocks from a
// block store, describes each block by a record, hands out aligned
// reservations from a block by advancing the record's cursor and gives the
// block back when its last reservation is released. Reservations are named by
// their byte address; every operation finds the record that covers an address
// by a search, so callers never hold records.
#pragma once

#include "stream/stream.h"

// Alignment kinds of AllocateBuffer: BUFFER_ALIGN_PAGE (1) aligns to 4096
// bytes, any other value to 4 bytes. The page kind keeps the name the
// interface is described by.
enum class BufferAlign : u32 {
  kWord = 0,
  BUFFER_ALIGN_PAGE = 1,
};

// The table of operations that owns the memory behind the blocks.
struct BlockStore {
  // Obtains requested bytes; stores the block's handle, address and length.
  bool (*AllocateBlock)(u16* handle, uptr* address, u32* length, u32 requested);
  // Gives the block at address back.
  void (*FreeBlock)(u16 handle, uptr address);
  // Copies length bytes from base + offset to destination.
  bool (*ReadBlock)(void* destination, u16 handle, uptr base, u32 offset, u32 length);
  // Copies length bytes from source to base + offset.
  bool (*WriteBlock)(u16 handle, uptr base, u32 offset, const void* source, u32 length);
};

// The manager's interface: four slots in this order.
class BufferManager {
 public:
  // Reserves size bytes aligned as alignment_kind says; 0 when no block can
  // be had.
  virtual uptr AllocateBuffer(u32 size, BufferAlign alignment_kind) = 0;
  // Drops one reference of the block that holds address (any byte inside
  // it); false when no block holds it.
  virtual bool ReleaseBuffer(uptr address) = 0;
  // Copies length bytes starting at address + offset into destination. The
  // bytes must lie inside the block that holds address.
  virtual bool ReadBuffer(void* destination, uptr address, u32 offset, u32 length) = 0;
  // Copies length bytes from source to address + offset, inside the block.
  virtual bool WriteBuffer(uptr address, u32 offset, const void* source, u32 length) = 0;
  // Where the length bytes at address + offset lie, when the manager's store
  // keeps them in plain memory at their address, so that a reader can look
  // at them in place; null when they can only be copied out by ReadBuffer
  // (the same check against the block applies).
  virtual const u8* PeekBuffer(uptr address, u32 offset, u32 length) {
    (void)address;
    (void)offset;
    (void)length;
    return nullptr;
  }

 protected:
  ~BufferManager() = default;
};

// One record per block obtained from the store.
struct BufferRecord {
  uptr start;      // first byte of the block
  uptr end;        // one past the last byte
  uptr cursor;     // first byte not yet reserved; only grows
  i32 index;       // the record's own slot in its BufferBlock
  u16 references;  // reservations not yet released
  u16 handle;      // the store's handle for the block
};

inline constexpr i32 kBufferBlockRecords = 64;

// Bookkeeping node of a manager: up to 64 records, packed in slots 0 to
// count - 1. Blocks are never freed; an emptied one waits on the spare list.
struct BufferBlock {
  ListNode link;  // in the manager's in-use or spare list
  u32 tag;        // "BuBk"
  BufferRecord records[kBufferBlockRecords];
  i32 count;
};

// The module's one store: memory from MemoryServices, blocks numbered by a
// module-wide 16-bit handle counter that starts at 0x4000.
const BlockStore* GetBlockStore();

// The one manager of store, created on its first request; null when it
// cannot be allocated. Managers live for the life of the module.
BufferManager* GetBufferManager(const BlockStore* store);
