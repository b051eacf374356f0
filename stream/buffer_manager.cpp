#include "stream/buffer_manager.h"

#include "entry/memory_services.h"
#include "stream/buffer_manager_state.h"
#include "support/fault_point.h"

BufferManagerState gBufferManagerState = kBufferManagerLoadState;

namespace {

constexpr uptr kAddressMax = ~(uptr)0;

// ------------------------------------------------------------ the block store

const MemoryServices* StoreMemory() {
  if (gBufferManagerState.store_memory == nullptr) {
    gBufferManagerState.store_memory = GetMemoryServices();
  }
  return gBufferManagerState.store_memory;
}

// A block that the module store's manager gave back with its last
// reservation. Pool memory cannot be returned in PEI, so the store keeps the
// block, linked through its own first bytes, and serves a later request that
// it fits from it: a later call reuses an earlier call's blocks.
struct GivenBackBlock {
  GivenBackBlock* next;
  u32 length;
};

void KeepGivenBack(uptr address, u32 length) {
  // A block too short to hold its link is left behind, as before.
  if (length < sizeof(GivenBackBlock)) return;
  BufferManagerState& state = gBufferManagerState;
  auto* block = reinterpret_cast<GivenBackBlock*>(address);
  block->next = static_cast<GivenBackBlock*>(state.given_back);
  block->length = length;
  state.given_back = block;
  if (length > state.given_back_most) state.given_back_most = length;
}

// The newest given-back block of at least requested bytes, taken off the
// list; null when none is that long.
GivenBackBlock* TakeGivenBack(u32 requested) {
  BufferManagerState& state = gBufferManagerState;
  if (requested > state.given_back_most) return nullptr;
  u32 longest = 0;
  auto** link = reinterpret_cast<GivenBackBlock**>(&state.given_back);
  for (GivenBackBlock* block = *link; block != nullptr; block = *link) {
    if (block->length >= requested) {
      *link = block->next;
      return block;
    }
    if (block->length > longest) longest = block->length;
    link = &block->next;
  }
  // The walk saw every block: the bound becomes exact.
  state.given_back_most = longest;
  return nullptr;
}

bool AllocateBlock(u16* handle, uptr* address, u32* length, u32 requested) {
  if (GivenBackBlock* kept = TakeGivenBack(requested)) {
    *handle = gBufferManagerState.next_handle++;
    *address = reinterpret_cast<uptr>(kept);
    *length = kept->length;
    return true;
  }
  void* block = StoreMemory()->Allocate(requested);
  if (block == nullptr) return false;
  *handle = gBufferManagerState.next_handle++;
  *address = reinterpret_cast<uptr>(block);
  *length = requested;
  return true;
}

// The store's handles only number its blocks: the block's address alone
// finds its memory, so the three operations below take a handle because the
// BlockStore table does and leave it unused.
void FreeBlock(u16 handle, uptr address) {
  (void)handle;
  StoreMemory()->Free(reinterpret_cast<void*>(address));
}

bool ReadBlock(void* destination, u16 handle, uptr base, u32 offset, u32 length) {
  (void)handle;
  StoreMemory()->Copy(destination, reinterpret_cast<const void*>(base + offset), length);
  return true;
}

bool WriteBlock(u16 handle, uptr base, u32 offset, const void* source, u32 length) {
  (void)handle;
  StoreMemory()->Copy(reinterpret_cast<void*>(base + offset), source, length);
  return true;
}

const BlockStore kModuleBlockStore = {AllocateBlock, FreeBlock, ReadBlock, WriteBlock};

// ---------------------------------------------------------------- the manager

// x rounded up for the alignment kind; false when the rounding would wrap.
bool RoundUp(uptr x, BufferAlign kind, uptr* rounded) {
  uptr mask = kind == BufferAlign::BUFFER_ALIGN_PAGE ? 4095 : 3;
  if (x > kAddressMax - mask) return false;
  *rounded = (x + mask) & ~mask;
  return true;
}

// Whether record can serve size bytes of the alignment kind, and where.
// A record whose reference count is full serves nothing more, so that the
// count cannot wrap and free the block under its holders.
bool Fits(const BufferRecord& record, u32 size, BufferAlign kind, uptr* candidate) {
  if (record.references == 0xFFFF) return false;
  uptr at;
  if (!RoundUp(record.cursor, kind, &at)) return false;
  if (at > record.end || size > record.end - at) return false;
  *candidate = at;
  return true;
}

BufferBlock* BlockOf(ListNode* node) { return reinterpret_cast<BufferBlock*>(node); }

struct BufferManagerObject;

// A manager's place in the module-wide list of managers; it names its manager.
struct ManagerLink {
  ListNode node;
  BufferManagerObject* manager;
};

struct BufferManagerObject final : public BufferManager {
  explicit BufferManagerObject(const BlockStore* block_store) : store(block_store) {
    ListInit(&link.node);
    ListInit(&in_use);
    ListInit(&spare);
  }

  uptr AllocateBuffer(u32 size, BufferAlign alignment_kind) override {
    if (FaultPointFails(FaultPoint::kAllocation)) return 0;
    uptr candidate = 0;
    BufferRecord* record = nullptr;
    // No record has more than most_free bytes left behind its cursor, so a
    // larger request is known to fit none of them. A search that finds
    // nothing has looked at every record and learns the exact figure. Only
    // the module's own store's manager keeps the figure (in module data, so
    // that the manager's pool allocation stays as it was); others search.
    u32 unknown = 0xFFFFFFFFu;
    u32& most_free = store == &kModuleBlockStore ? gBufferManagerState.most_free : unknown;
    if (size <= most_free) {
      u32 seen = 0;
      for (ListNode* node = in_use.next; node != &in_use && record == nullptr; node = node->next) {
        BufferBlock* block = BlockOf(node);
        for (i32 slot = block->count - 1; slot >= 0; --slot) {
          const BufferRecord& looked = block->records[slot];
          if (Fits(looked, size, alignment_kind, &candidate)) {
            record = &block->records[slot];
            break;
          }
          if (looked.end - looked.cursor > seen) {
            seen = (u32)(looked.end - looked.cursor);
          }
        }
      }
      if (record == nullptr && &most_free != &unknown) most_free = seen;
    }
    if (record == nullptr) {
      // Ask for only the bytes the alignment can consume beyond the request.
      u32 requested;
      if (!AddWithoutWrap(size, alignment_kind == BufferAlign::BUFFER_ALIGN_PAGE ? 4096u : 4u,
                          &requested)) {
        return 0;
      }
      u16 handle = 0;
      uptr address = 0;
      u32 length = 0;
      if (!store->AllocateBlock(&handle, &address, &length, requested)) return 0;
      if (address > kAddressMax - length) {
        store->FreeBlock(handle, address);
        return 0;
      }
      record = AddRecord(address, address + length, handle);
      if (record == nullptr || !Fits(*record, size, alignment_kind, &candidate)) {
        if (record != nullptr) RemoveRecord(record);
        store->FreeBlock(handle, address);
        return 0;
      }
      if (&most_free != &unknown && record->end - candidate - size > most_free) {
        most_free = (u32)(record->end - candidate - size);
      }
    }
    record->references += 1;
    record->cursor = candidate + size;
    recent = record;  // the caller writes to it next
    return candidate;
  }

  bool ReleaseBuffer(uptr address) override {
    BufferRecord* record = FindRecord(address);
    if (record == nullptr) return false;
    record->references -= 1;
    if (record->references != 0) return true;
    // The module's store keeps the block for later requests (its FreeBlock
    // cannot return pool memory); other stores take it back.
    if (store == &kModuleBlockStore) {
      KeepGivenBack(record->start, (u32)(record->end - record->start));
    } else {
      store->FreeBlock(record->handle, record->start);
    }
    RemoveRecord(record);
    return true;
  }

  bool ReadBuffer(void* destination, uptr address, u32 offset, u32 length) override {
    BufferRecord* record;
    u32 relative;
    if (!Locate(address, offset, length, &record, &relative)) return false;
    return store->ReadBlock(destination, record->handle, record->start, relative, length);
  }

  bool WriteBuffer(uptr address, u32 offset, const void* source, u32 length) override {
    BufferRecord* record;
    u32 relative;
    if (!Locate(address, offset, length, &record, &relative)) return false;
    return store->WriteBlock(record->handle, record->start, relative, source, length);
  }

  const u8* PeekBuffer(uptr address, u32 offset, u32 length) override {
    // Only the module's own store keeps a block's bytes at its address (and
    // the host can make it show none, as a store that only copies).
    if (store != &kModuleBlockStore || StoreCopiesOnly()) return nullptr;
    BufferRecord* record;
    u32 relative;
    if (!Locate(address, offset, length, &record, &relative)) return nullptr;
    return reinterpret_cast<const u8*>(record->start + relative);
  }

  // The record covering address. Blocks never overlap, so at most one
  // record covers an address and the order of the search does not change
  // the answer. The search starts at the record found last and its block,
  // then walks the in-use ring backwards (towards newer blocks), newest
  // record of each block first: reading a copy from start to end then finds
  // each record at once or in the next block, instead of searching all
  // records behind every chunk.
  BufferRecord* FindRecord(uptr address) {
    ListNode* first = in_use.next;
    if (recent != nullptr && InUse(recent)) {
      if (recent->start <= address && address < recent->end) return recent;
      // Reading on in order usually wants the record made right after it.
      BufferBlock* block = BlockOfRecord(recent);
      if (recent->index + 1 < block->count) {
        BufferRecord* after = recent + 1;
        if (after->start <= address && address < after->end) {
          recent = after;
          return after;
        }
      }
      first = &block->link;
    }
    ListNode* node = first;
    do {
      if (node != &in_use) {
        BufferBlock* block = BlockOf(node);
        for (i32 slot = block->count - 1; slot >= 0; --slot) {
          BufferRecord& record = block->records[slot];
          if (record.start <= address && address < record.end) {
            recent = &record;
            return &record;
          }
        }
      }
      node = node->previous;
    } while (node != first);
    return nullptr;
  }

  static BufferBlock* BlockOfRecord(const BufferRecord* record) {
    return reinterpret_cast<BufferBlock*>(
        reinterpret_cast<u8*>(const_cast<BufferRecord*>(record - record->index)) -
        offsetof(BufferBlock, records));
  }

  // Whether record is a slot in use of its block (records move between slots
  // when one is removed, and emptied blocks go to the spare list).
  static bool InUse(const BufferRecord* record) {
    return record->index < BlockOfRecord(record)->count;
  }

  // Finds the record of address and checks that length bytes at
  // address + offset stay inside its block. The check is against the block,
  // not the reservation.
  bool Locate(uptr address, u32 offset, u32 length, BufferRecord** found, u32* relative) {
    BufferRecord* record = FindRecord(address);
    if (record == nullptr) return false;
    u32 into = (u32)(address - record->start);
    if (!AddWithoutWrap(into, offset, relative)) return false;
    if (!FitsWithin(*relative, length, (u32)(record->end - record->start))) return false;
    *found = record;
    return true;
  }

  BufferRecord* AddRecord(uptr start, uptr end, u16 handle) {
    BufferBlock* block = nullptr;
    for (ListNode* node = in_use.next; node != &in_use; node = node->next) {
      if (BlockOf(node)->count < kBufferBlockRecords) {
        block = BlockOf(node);
        break;
      }
    }
    if (block == nullptr && spare.next != &spare) {
      block = BlockOf(spare.next);
      ListUnlink(&block->link);
      ListInit(&block->link);
      ListSplice(&block->link, &in_use);  // at the tail
    }
    if (block == nullptr) {
      block = static_cast<BufferBlock*>(
          gBufferManagerState.manager_memory->Allocate(sizeof(BufferBlock)));
      if (block == nullptr) return nullptr;
      block->tag = MakeTag("BuBk");
      block->count = 0;
      ListInit(&block->link);
      ListSplice(&in_use, &block->link);  // at the front
    }
    i32 slot = block->count;
    block->records[slot] = BufferRecord{start, end, start, slot, 0, handle};
    block->count = slot + 1;
    return &block->records[slot];
  }

  // Takes record out of its block: the record of the last slot moves into the
  // freed one, and a block left without records goes to the spare list.
  void RemoveRecord(BufferRecord* record) {
    i32 slot = record->index;
    BufferBlock* block = reinterpret_cast<BufferBlock*>(reinterpret_cast<u8*>(record - slot) -
                                                        offsetof(BufferBlock, records));
    block->count -= 1;
    if (block->count > 0) {
      block->records[slot] = block->records[block->count];
      block->records[slot].index = slot;
      return;
    }
    ListUnlink(&block->link);
    ListInit(&block->link);
    ListSplice(&block->link, &spare);  // at the tail
  }

  ManagerLink link{{}, this};
  u32 tag = MakeTag("BufM");
  ListNode in_use;
  ListNode spare;
  const BlockStore* store;
  BufferRecord* recent = nullptr;  // the record FindRecord found last
};

}  // namespace

const BlockStore* GetBlockStore() { return &kModuleBlockStore; }

BufferManager* GetBufferManager(const BlockStore* store) {
  BufferManagerState& state = gBufferManagerState;
  if (state.managers.next == nullptr) ListInit(&state.managers);
  if (state.manager_memory == nullptr) state.manager_memory = GetMemoryServices();
  for (ListNode* node = state.managers.next; node != &state.managers; node = node->next) {
    BufferManagerObject* manager = OwnerOf<ManagerLink>(node, offsetof(ManagerLink, node))->manager;
    if (manager->store == store) return manager;
  }
  BufferManagerObject* manager = CreateObject<BufferManagerObject>(state.manager_memory, store);
  if (manager == nullptr) return nullptr;
  ListSplice(&manager->link.node, &state.managers);  // at the tail
  return manager;
}
