// The writing stream that collects everything written to it in memory: each
// Write reserves room in a buffer manager, copies the bytes there and appends
// a buffer chunk to a chunk list. The list is the product and outlives the
// writer: whoever takes it with GetChunkList owns it.
#pragma once

#include "stream/buffer_manager.h"
#include "stream/chunk_list.h"
#include "stream/stream.h"

// The writer's outer interface: three slots in this order. Its embedded
// stream (GetStream) ignores the name given to Open and starts a new, empty
// list on every Open; its Release does nothing: the writer is released here.
//
// A Write of 0 bytes answers 0 in any state; null data answers
// SR_INVALID_ARGUMENT, a closed writer SR_NOT_OPEN, a failed reservation or
// chunk SR_OUT_OF_MEMORY and a failed copy SR_WRITE_ERROR. A failed Write
// leaves the list as it was, so what was written before stays a valid prefix.
// Open answers SR_OUT_OF_MEMORY, and stays closed, when no list can be made.
class MemWriter {
 public:
  // Frees the writer only; the list is not touched and the stream is not
  // closed (releasing an open writer is allowed).
  virtual void Release() = 0;
  // The list of the latest Open; null before the first Open.
  virtual ChunkList* GetChunkList() = 0;
  virtual WriteStream* GetStream() = 0;

 protected:
  ~MemWriter() = default;
};

// A closed writer without a list that keeps its bytes in manager; null when
// it cannot be allocated.
MemWriter* CreateMemWriter(BufferManager* manager);
