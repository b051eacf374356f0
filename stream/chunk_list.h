// A chunk list describes one logical byte sequence stored in pieces: pieces
// of caller memory, or reservations in a buffer manager. Each chunk knows the
// logical offsets it covers, so the sequence can be read at any offset
// without copying it together first.
#pragma once

#include "stream/buffer_manager.h"
#include "stream/stream.h"

// Node kinds. The list head is shaped like a chunk so that a walk over the
// ring can treat every node by its kind. The two chunk kinds keep the names
// and values the chunk record is described by.
enum class ChunkKind : u32 {
  kHead = 0,
  CHUNK_BUFFER = 1,
  CHUNK_MEMORY = 2,
};

struct ChunkNode {
  ListNode link;
  u32 start;  // logical offset of the first byte (0 for the head)
  u32 end;    // one past the last byte (the list's total for the head)
  ChunkKind kind;
};

// A chunk. A memory chunk does not own its bytes; a buffer chunk owns one
// reference of its reservation.
struct Chunk {
  ChunkNode node;
  union {
    const u8* memory;  // CHUNK_MEMORY: where the bytes lie
    struct {
      BufferManager* manager;  // the manager that holds the bytes
      uptr address;            // the reservation's address in it
      u32 base;                // offset of the chunk's first byte from address
    } buffer;                  // CHUNK_BUFFER
  };
};

// The chunks follow each other without gaps from offset 0; head.end is the
// total. The hint is where the last read stopped (the head when none).
struct ChunkList {
  ChunkNode head;
  ChunkNode* hint;
};

// An empty list; null when it cannot be allocated.
ChunkList* CreateChunkList();

// Append a chunk covering total to total + length. They answer false, and
// leave the list as it was, when the list is null, the chunk cannot be
// allocated or the new total would pass 4 GiB; the caller keeps ownership of
// what it meant to hand over.
bool AppendMemoryChunk(ChunkList* list, const void* memory, u32 length);
bool AppendBufferChunk(ChunkList* list, BufferManager* manager, uptr address, u32 base, u32 length);

// A new list of one memory chunk over [memory, memory + length); null when
// it cannot be allocated.
ChunkList* ChunkListFromMemory(const void* memory, u32 length);

// The total, or 0 for a null list.
u32 GetChunkListSize(const ChunkList* list);

// Copies up to count bytes of the sequence starting at offset into
// destination and stores the number copied in done. The copy stops early at
// the end of the sequence or at a buffer chunk that cannot be read. True when
// at least one byte was copied.
bool ReadChunkList(ChunkList* list, u32 offset, void* destination, u32 count, u32* done);

// The bytes of the sequence at offset as they lie in memory, without a copy:
// stores in span how many follow there in one piece (at most count, and never
// past the chunk that holds offset) and returns where they start. Null when
// offset is at or past the end, count is 0, or the chunk is a reservation
// whose manager can only copy its bytes out (ReadChunkList then serves).
const u8* PeekChunkList(ChunkList* list, u32 offset, u32 count, u32* span);
// Releases every chunk (and so every reservation the list holds) and the
// list itself. A null list is ignored.
void DestroyChunkList(ChunkList* list);
