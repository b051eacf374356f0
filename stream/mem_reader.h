// The reading stream over a chunk list, optionally restricted to a range of
// the sequence.
#pragma once

#include "stream/chunk_list.h"
#include "stream/stream.h"

// The reader's outer interface: six slots in this order. Its embedded stream
// (GetStream) ignores the name given to Open, rewinds to the range start on
// every Open, and its Release does nothing: the reader is released here.
class MemReader {
 public:
  // Frees the reader; the list is not touched and the stream is not closed.
  virtual void Release() = 0;
  virtual ChunkList* GetChunkList() = 0;
  virtual ReadStream* GetStream() = 0;
  // The size of the whole list, whatever the range.
  virtual u32 GetSize() = 0;
  // Restricts reading to [offset, offset + length) and moves the cursor to
  // offset, also while the stream is open. False, with nothing changed, when
  // the range passes the list's end.
  virtual bool SetRange(u32 offset, u32 length) = 0;
  // Switches to another list: the whole of it, cursor 0, stream closed.
  virtual void Attach(ChunkList* list) = 0;

 protected:
  ~MemReader() = default;
};

// A reader over the whole of list (which may be null: an empty sequence),
// closed; null when it cannot be allocated. The reader does not own the list
// and must not outlive it.
MemReader* CreateMemReader(ChunkList* list);
