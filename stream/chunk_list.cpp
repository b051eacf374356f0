#include "stream/chunk_list.h"

#include "entry/memory_services.h"

namespace {

const MemoryServices* gChunkListMemory = nullptr;

const MemoryServices* ChunkMemory() {
  if (gChunkListMemory == nullptr) gChunkListMemory = GetMemoryServices();
  return gChunkListMemory;
}

ChunkNode* NodeOf(ListNode* link) { return reinterpret_cast<ChunkNode*>(link); }
Chunk* ChunkOf(ChunkNode* node) { return reinterpret_cast<Chunk*>(node); }

// A chunk for the next length bytes of list, not yet linked; null when the
// total would wrap or no memory is left.
Chunk* NewChunk(ChunkList* list, ChunkKind kind, u32 length) {
  if (list == nullptr) return nullptr;
  u32 end;
  if (!AddWithoutWrap(list->head.end, length, &end)) return nullptr;
  Chunk* chunk = static_cast<Chunk*>(ChunkMemory()->Allocate(sizeof(Chunk)));
  if (chunk == nullptr) return nullptr;
  ListInit(&chunk->node.link);
  chunk->node.start = list->head.end;
  chunk->node.end = end;
  chunk->node.kind = kind;
  return chunk;
}

void Link(ChunkList* list, Chunk* chunk) {
  ListSplice(&chunk->node.link, &list->head.link);  // at the tail
  list->head.end = chunk->node.end;
}

}  // namespace

ChunkList* CreateChunkList() {
  ChunkList* list = static_cast<ChunkList*>(ChunkMemory()->Allocate(sizeof(ChunkList)));
  if (list == nullptr) return nullptr;
  ListInit(&list->head.link);
  list->head.start = 0;
  list->head.end = 0;
  list->head.kind = ChunkKind::kHead;
  list->hint = &list->head;
  return list;
}

bool AppendMemoryChunk(ChunkList* list, const void* memory, u32 length) {
  Chunk* chunk = NewChunk(list, ChunkKind::CHUNK_MEMORY, length);
  if (chunk == nullptr) return false;
  chunk->memory = static_cast<const u8*>(memory);
  Link(list, chunk);
  return true;
}

bool AppendBufferChunk(ChunkList* list, BufferManager* manager, uptr address, u32 base,
                       u32 length) {
  Chunk* chunk = NewChunk(list, ChunkKind::CHUNK_BUFFER, length);
  if (chunk == nullptr) return false;
  chunk->buffer.manager = manager;
  chunk->buffer.address = address;
  chunk->buffer.base = base;
  Link(list, chunk);
  return true;
}

ChunkList* ChunkListFromMemory(const void* memory, u32 length) {
  ChunkList* list = CreateChunkList();
  if (list == nullptr) return nullptr;
  if (!AppendMemoryChunk(list, memory, length)) {
    DestroyChunkList(list);
    return nullptr;
  }
  return list;
}

u32 GetChunkListSize(const ChunkList* list) { return list == nullptr ? 0 : list->head.end; }

bool ReadChunkList(ChunkList* list, u32 offset, void* destination, u32 count, u32* done) {
  *done = 0;
  if (list == nullptr) return false;
  ListNode* head = &list->head.link;
  // Sequential reads start where the last one stopped; a jump backwards
  // starts again from the first chunk.
  ListNode* node = &list->hint->link;
  if (node == head || list->hint->start > offset) node = head->next;
  u8* out = static_cast<u8*>(destination);
  while (node != head && count > 0) {
    ChunkNode* chunk = NodeOf(node);
    node = node->next;
    if (offset < chunk->start || offset >= chunk->end) continue;
    u32 n = chunk->end - offset;
    if (n > count) n = count;
    u32 relative = offset - chunk->start;
    if (chunk->kind == ChunkKind::CHUNK_MEMORY) {
      ChunkMemory()->Copy(out, ChunkOf(chunk)->memory + relative, n);
    } else {
      const auto& buffer = ChunkOf(chunk)->buffer;
      // The base and the relative offset both lie inside one reservation,
      // so their sum is checked against the block by the manager; a sum that
      // wraps cannot be inside any block.
      u32 at;
      if (!AddWithoutWrap(buffer.base, relative, &at) ||
          !buffer.manager->ReadBuffer(out, buffer.address, at, n)) {
        n = 0;
        count = 0;
      }
    }
    offset += n;
    *done += n;
    out += n;
    count -= n;
  }
  list->hint = NodeOf(node->previous);
  return *done > 0;
}

const u8* PeekChunkList(ChunkList* list, u32 offset, u32 count, u32* span) {
  *span = 0;
  if (list == nullptr || count == 0) return nullptr;
  ListNode* head = &list->head.link;
  ListNode* node = &list->hint->link;
  if (node == head || list->hint->start > offset) node = head->next;
  for (; node != head; node = node->next) {
    ChunkNode* chunk = NodeOf(node);
    if (offset < chunk->start || offset >= chunk->end) continue;
    list->hint = chunk;
    u32 n = chunk->end - offset;
    if (n > count) n = count;
    u32 relative = offset - chunk->start;
    const u8* bytes;
    if (chunk->kind == ChunkKind::CHUNK_MEMORY) {
      bytes = ChunkOf(chunk)->memory + relative;
    } else {
      const auto& buffer = ChunkOf(chunk)->buffer;
      u32 at;
      if (!AddWithoutWrap(buffer.base, relative, &at)) return nullptr;
      bytes = buffer.manager->PeekBuffer(buffer.address, at, n);
      if (bytes == nullptr) return nullptr;
    }
    *span = n;
    return bytes;
  }
  return nullptr;
}

void DestroyChunkList(ChunkList* list) {
  if (list == nullptr) return;
  const MemoryServices* memory = ChunkMemory();
  ListNode* head = &list->head.link;
  ListNode* node = head;
  do {
    ListNode* next = node->next;
    ChunkNode* chunk = NodeOf(node);
    if (chunk->kind == ChunkKind::CHUNK_BUFFER) {
      ChunkOf(chunk)->buffer.manager->ReleaseBuffer(ChunkOf(chunk)->buffer.address);
    }
    memory->Free(chunk);
    node = next;
  } while (node != head);
}
