#include "stream/buffer_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_pei.h"
#include "tests/stream/test_buffers.h"

namespace {

class BufferManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    RecordingStore::Reset();
    manager = GetBufferManager(RecordingStore::Table());
    ASSERT_NE(manager, nullptr);
  }

  // n reservations of 100 bytes, each in a block of its own (104 bytes, so
  // 4 bytes stay free behind each).
  std::vector<uptr> Reserve100(int n) {
    std::vector<uptr> addresses;
    for (int i = 0; i < n; ++i) {
      uptr a = manager->AllocateBuffer(100, BufferAlign::kWord);
      EXPECT_NE(a, 0u);
      addresses.push_back(a);
    }
    return addresses;
  }

  HostPei pei;
  BufferManager* manager = nullptr;
};

TEST_F(BufferManagerTest, ReservesFromTheNewestRecordAndAsksOnlyForAlignmentSlack) {
  uptr a = manager->AllocateBuffer(100, BufferAlign::kWord);
  ASSERT_EQ(RecordingStore::blocks.size(), 1u);
  EXPECT_EQ(RecordingStore::requests, std::vector<u32>{104});
  EXPECT_EQ(a, RecordingStore::blocks[0].address);
  EXPECT_EQ(a % 4, 0u);

  EXPECT_EQ(manager->AllocateBuffer(4, BufferAlign::kWord), a + 100);  // the same block, now full
  uptr b = manager->AllocateBuffer(1, BufferAlign::kWord);
  EXPECT_EQ(RecordingStore::requests, (std::vector<u32>{104, 5}));
  EXPECT_EQ(b, RecordingStore::blocks[1].address);

  uptr page = manager->AllocateBuffer(5000, BufferAlign::BUFFER_ALIGN_PAGE);
  EXPECT_EQ(RecordingStore::requests.back(), 9096u);
  uptr start = RecordingStore::blocks.back().address;
  EXPECT_EQ(page, (start + 4095) & ~(uptr)4095);
  EXPECT_EQ(page % 4096, 0u);
}

TEST_F(BufferManagerTest, BlockHandlesCountUpFrom4000) {
  Reserve100(3);
  ASSERT_EQ(RecordingStore::blocks.size(), 3u);
  EXPECT_EQ(RecordingStore::blocks[0].handle, 0x4000);
  EXPECT_EQ(RecordingStore::blocks[1].handle, 0x4001);
  EXPECT_EQ(RecordingStore::blocks[2].handle, 0x4002);
}

TEST_F(BufferManagerTest, BlockIsFreedWithItsLastReference) {
  uptr a = manager->AllocateBuffer(100, BufferAlign::kWord);
  manager->AllocateBuffer(4, BufferAlign::kWord);
  EXPECT_TRUE(manager->ReleaseBuffer(a + 50));  // any byte of the block
  EXPECT_TRUE(RecordingStore::freed.empty());
  EXPECT_TRUE(manager->ReleaseBuffer(a + 103));
  ASSERT_EQ(RecordingStore::freed.size(), 1u);
  EXPECT_EQ(RecordingStore::freed[0].address, a);
  EXPECT_EQ(RecordingStore::freed[0].handle, 0x4000);
  // The record is gone with the block.
  EXPECT_FALSE(manager->ReleaseBuffer(a));
  u8 byte;
  EXPECT_FALSE(manager->ReadBuffer(&byte, a, 0, 1));
}

TEST_F(BufferManagerTest, AddressOutsideEveryBlockIsRefused) {
  uptr a = manager->AllocateBuffer(100, BufferAlign::kWord);
  u8 byte = 0;
  for (uptr outside : {a - 1, a + 104, uptr{0}}) {
    EXPECT_FALSE(manager->ReleaseBuffer(outside)) << outside - a;
    EXPECT_FALSE(manager->ReadBuffer(&byte, outside, 0, 1));
    EXPECT_FALSE(manager->WriteBuffer(outside, 0, &byte, 1));
  }
  EXPECT_TRUE(RecordingStore::freed.empty());
}

struct AccessCase {
  const char* name;
  u32 at;  // from the block's start
  u32 offset;
  u32 length;
  bool allowed;
};

class BufferAccessTest : public BufferManagerTest,
                         public testing::WithParamInterface<AccessCase> {};

// The bounds are those of the 104-byte block, not of the 100-byte
// reservation, and sums that wrap never fit.
TEST_P(BufferAccessTest, StaysInsideTheBlock) {
  const AccessCase& c = GetParam();
  uptr a = manager->AllocateBuffer(100, BufferAlign::kWord);
  std::vector<u8> pattern(104);
  for (u32 i = 0; i < 104; ++i) pattern[i] = (u8)(i * 7 + 1);
  ASSERT_TRUE(manager->WriteBuffer(a, 0, pattern.data(), 104));

  std::vector<u8> out(c.length == 0 ? 1 : c.length < 256 ? c.length : 256, 0xEE);
  std::vector<u8> before = out;
  EXPECT_EQ(manager->ReadBuffer(out.data(), a + c.at, c.offset, c.length), c.allowed);
  if (c.allowed) {
    u32 from = c.at + c.offset;
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + c.length),
              std::vector<u8>(pattern.begin() + from, pattern.begin() + from + c.length));
  } else {
    EXPECT_EQ(out, before);
  }

  std::vector<u8> fill(out.size(), 0x55);
  EXPECT_EQ(manager->WriteBuffer(a + c.at, c.offset, fill.data(), c.length), c.allowed);
  std::vector<u8> now(104);
  ASSERT_TRUE(manager->ReadBuffer(now.data(), a, 0, 104));
  if (!c.allowed) {
    EXPECT_EQ(now, pattern);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferAccessTest,
    testing::Values(AccessCase{"EndsAtTheBlockEnd", 0, 90, 14, true},
                    AccessCase{"OneBytePastTheEnd", 0, 91, 14, false},
                    AccessCase{"NeighbourReservationIsReachable", 100, 0, 4, true},
                    AccessCase{"FromInsideTheBlock", 50, 40, 14, true},
                    AccessCase{"FromInsidePastTheEnd", 50, 40, 15, false},
                    AccessCase{"EmptyAtTheEnd", 0, 104, 0, true},
                    AccessCase{"OffsetWrapsTheAddress", 50, 0xFFFFFFF0u, 8, false},
                    AccessCase{"LengthWrapsTheSum", 0, 8, 0xFFFFFFFCu, false}),
    [](const testing::TestParamInfo<AccessCase>& info) { return info.param.name; });

// Removing a record moves the one of the last slot into the freed slot. The
// records are searched from the last slot down, so the order in which the
// 4 free bytes behind each reservation are handed out shows the slots.
TEST_F(BufferManagerTest, RemovedRecordIsReplacedByTheLastSlot) {
  std::vector<uptr> a = Reserve100(10);  // slots 0 to 9 of one block
  EXPECT_TRUE(manager->ReleaseBuffer(a[3]));
  ASSERT_EQ(RecordingStore::freed.size(), 1u);
  EXPECT_EQ(RecordingStore::freed[0].address, a[3]);

  std::vector<uptr> order;
  for (int i = 0; i < 9; ++i) order.push_back(manager->AllocateBuffer(4, BufferAlign::kWord));
  std::vector<uptr> expected;
  for (int slot_holder : {8, 7, 6, 5, 4, 9, 2, 1, 0}) expected.push_back(a[slot_holder] + 100);
  EXPECT_EQ(order, expected);

  // The moved record knows its new slot: releasing everything frees every
  // block once and leaves nothing behind.
  for (int i : {9, 0, 1, 2, 4, 5, 6, 7, 8}) {
    EXPECT_TRUE(manager->ReleaseBuffer(a[i]));
    EXPECT_TRUE(manager->ReleaseBuffer(a[i] + 100));
  }
  EXPECT_EQ(RecordingStore::freed.size(), 10u);
  for (uptr x : a) EXPECT_FALSE(manager->ReleaseBuffer(x));
}

TEST_F(BufferManagerTest, SixtyFifthRecordGoesToANewBlockSearchedFirst) {
  u32 calls = pei.counters().pool_calls;
  std::vector<uptr> a = Reserve100(64);
  EXPECT_EQ(pei.counters().pool_calls - calls, 64u + 1u);  // 64 blocks, one BufferBlock
  calls = pei.counters().pool_calls;
  a.push_back(manager->AllocateBuffer(100, BufferAlign::kWord));
  EXPECT_EQ(pei.counters().pool_calls - calls, 2u);  // a block and a second BufferBlock

  EXPECT_EQ(manager->AllocateBuffer(4, BufferAlign::kWord), a[64] + 100);
  EXPECT_EQ(manager->AllocateBuffer(4, BufferAlign::kWord), a[63] + 100);
}

TEST_F(BufferManagerTest, EmptiedBookkeepingIsReusedAtTheTail) {
  std::vector<uptr> a = Reserve100(65);        // a full BufferBlock and one with a[64]
  EXPECT_TRUE(manager->ReleaseBuffer(a[64]));  // its BufferBlock goes spare

  u32 calls = pei.counters().pool_calls;
  uptr b = manager->AllocateBuffer(100, BufferAlign::kWord);
  EXPECT_NE(b, 0u);
  EXPECT_EQ(pei.counters().pool_calls - calls, 1u);  // the block only

  // The reused BufferBlock sits behind the full one now.
  EXPECT_EQ(manager->AllocateBuffer(4, BufferAlign::kWord), a[63] + 100);
  EXPECT_TRUE(manager->ReleaseBuffer(b));
  EXPECT_EQ(RecordingStore::freed.back().address, b);
}

TEST_F(BufferManagerTest, StoreFailureGivesNoAddress) {
  pei.FailAllocationNumber(1);
  EXPECT_EQ(manager->AllocateBuffer(100, BufferAlign::kWord), 0u);
  EXPECT_EQ(RecordingStore::requests.size(), 1u);
  EXPECT_TRUE(RecordingStore::blocks.empty());
  EXPECT_NE(manager->AllocateBuffer(100, BufferAlign::kWord), 0u);
}

TEST_F(BufferManagerTest, BookkeepingFailureGivesTheBlockBack) {
  pei.FailAllocationNumber(2);  // the block is obtained, its BufferBlock is not
  EXPECT_EQ(manager->AllocateBuffer(100, BufferAlign::kWord), 0u);
  ASSERT_EQ(RecordingStore::blocks.size(), 1u);
  ASSERT_EQ(RecordingStore::freed.size(), 1u);
  EXPECT_EQ(RecordingStore::freed[0].address, RecordingStore::blocks[0].address);
  EXPECT_FALSE(manager->ReleaseBuffer(RecordingStore::blocks[0].address));

  uptr a = manager->AllocateBuffer(100, BufferAlign::kWord);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(manager->AllocateBuffer(4, BufferAlign::kWord), a + 100);
}

TEST_F(BufferManagerTest, SizesWhoseRequestWouldWrapAreRefused) {
  EXPECT_EQ(manager->AllocateBuffer(0xFFFFFFFCu, BufferAlign::kWord), 0u);
  EXPECT_EQ(manager->AllocateBuffer(0xFFFFF000u, BufferAlign::BUFFER_ALIGN_PAGE), 0u);
  EXPECT_TRUE(RecordingStore::requests.empty());
}

TEST_F(BufferManagerTest, ReferenceCountDoesNotWrap) {
  uptr a = manager->AllocateBuffer(100, BufferAlign::kWord);
  manager->AllocateBuffer(4, BufferAlign::kWord);  // the block is full now
  // Empty reservations still count; at 65535 references the record takes no
  // more and the next one goes to a new block.
  for (u32 i = 2; i < 0xFFFF; ++i)
    ASSERT_EQ(manager->AllocateBuffer(0, BufferAlign::kWord), a + 104);
  EXPECT_EQ(RecordingStore::blocks.size(), 1u);
  uptr b = manager->AllocateBuffer(0, BufferAlign::kWord);
  EXPECT_EQ(RecordingStore::blocks.size(), 2u);
  EXPECT_EQ(b, RecordingStore::blocks[1].address);
  for (u32 i = 1; i < 0xFFFF; ++i) ASSERT_TRUE(manager->ReleaseBuffer(a));
  EXPECT_TRUE(RecordingStore::freed.empty());
  EXPECT_TRUE(manager->ReleaseBuffer(a));
  EXPECT_EQ(RecordingStore::freed.size(), 1u);
}

// A store whose blocks lie at addresses the test chooses, near the top of
// the address space. No byte of them is ever touched.
// It can hand out blocks shorter than asked for.
struct HighStore {
  inline static std::vector<uptr> next;
  inline static std::vector<uptr> freed;
  inline static u32 shortfall = 0;
  static bool AllocateBlock(u16* handle, uptr* address, u32* length, u32 requested) {
    if (next.empty()) return false;
    *handle = 1;
    *address = next.front();
    next.erase(next.begin());
    *length = requested - shortfall;
    return true;
  }
  static void FreeBlock(u16, uptr address) { freed.push_back(address); }
  static bool ReadBlock(void*, u16, uptr, u32, u32) { return false; }
  static bool WriteBlock(u16, uptr, u32, const void*, u32) { return false; }
  static const BlockStore* Table() {
    static const BlockStore table = {AllocateBlock, FreeBlock, ReadBlock, WriteBlock};
    return &table;
  }
};

TEST(BufferManagerHighAddresses, SumsThatWrapDoNotFit) {
  HostPei pei;
  BufferManager* manager = GetBufferManager(HighStore::Table());
  ASSERT_NE(manager, nullptr);
  HighStore::freed.clear();

  // A block whose end would wrap is given back.
  HighStore::next = {0xFFFFFF00u};
  EXPECT_EQ(manager->AllocateBuffer(0xFC, BufferAlign::kWord), 0u);
  EXPECT_EQ(HighStore::freed, std::vector<uptr>{0xFFFFFF00u});

  // Rounding the cursor of a record near the top up to a page would wrap:
  // the record does not fit and a new block is asked for.
  HighStore::next = {0xFFFFF000u, 0x10000000u};
  EXPECT_EQ(manager->AllocateBuffer(0x10, BufferAlign::kWord), 0xFFFFF000u);
  EXPECT_EQ(manager->AllocateBuffer(0, BufferAlign::BUFFER_ALIGN_PAGE), 0x10000000u);
  EXPECT_FALSE(manager->ReleaseBuffer(0xFFFFF014u));  // one past its end
  EXPECT_TRUE(manager->ReleaseBuffer(0xFFFFF013u));
  EXPECT_EQ(HighStore::freed.back(), 0xFFFFF000u);

  // A block shorter than the request cannot hold it: it goes back, and no
  // record of it stays.
  HighStore::next = {0x20000000u};
  HighStore::shortfall = 8;
  EXPECT_EQ(manager->AllocateBuffer(0x2000, BufferAlign::kWord), 0u);  // more than any record has
  HighStore::shortfall = 0;
  EXPECT_EQ(HighStore::freed.back(), 0x20000000u);
  EXPECT_FALSE(manager->ReleaseBuffer(0x20000000u));
}

// Only the module's own store shows a block's bytes in place, inside the
// block (the bounds of ReadBuffer), and not while the host makes it copy
// only.
TEST(BufferManagerPeek, ModuleStoreShowsBytesInsideTheBlock) {
  HostPei pei;
  BufferManager* manager = nullptr;
  uptr a = ModuleStoreReservation(100, &manager);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(manager->PeekBuffer(a, 10, 94), reinterpret_cast<const u8*>(a + 10));
  EXPECT_EQ(manager->PeekBuffer(a + 50, 4, 4), reinterpret_cast<const u8*>(a + 54));
  EXPECT_EQ(manager->PeekBuffer(a, 10, 95), nullptr);  // one byte past the block
  EXPECT_EQ(manager->PeekBuffer(a + 104, 0, 1), nullptr);
  EXPECT_EQ(manager->PeekBuffer(a, 0xFFFFFFF0u, 8), nullptr);
  SetStoreCopiesOnly(true);
  EXPECT_EQ(manager->PeekBuffer(a, 10, 4), nullptr);
  SetStoreCopiesOnly(false);

  RecordingStore::Reset();
  BufferManager* other = GetBufferManager(RecordingStore::Table());
  ASSERT_NE(other, nullptr);
  uptr b = other->AllocateBuffer(100, BufferAlign::kWord);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(other->PeekBuffer(b, 0, 4), nullptr);
}

TEST(GetBufferManager, OneManagerPerStore) {
  HostPei pei;
  BufferManager* shared = GetBufferManager(GetBlockStore());
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(GetBufferManager(GetBlockStore()), shared);
  BufferManager* other = GetBufferManager(RecordingStore::Table());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, shared);
  EXPECT_EQ(GetBufferManager(RecordingStore::Table()), other);
  EXPECT_EQ(GetBufferManager(GetBlockStore()), shared);
}

TEST(GetBufferManager, FailedCreationIsNotRemembered) {
  HostPei pei;
  pei.FailAllocationNumber(1);
  EXPECT_EQ(GetBufferManager(GetBlockStore()), nullptr);
  BufferManager* manager = GetBufferManager(GetBlockStore());
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(GetBufferManager(GetBlockStore()), manager);
}

// Managers belong to one PEI phase; a new host environment starts afresh.
TEST(GetBufferManager, NewEnvironmentStartsWithoutManagers) {
  uptr first_block;
  {
    HostPei pei;
    BufferManager* manager = GetBufferManager(GetBlockStore());
    first_block = manager->AllocateBuffer(16, BufferAlign::kWord);
    EXPECT_TRUE(pei.InArena(reinterpret_cast<void*>(first_block), 16));
  }
  HostPei pei;
  RecordingStore::Reset();
  BufferManager* manager = GetBufferManager(RecordingStore::Table());
  ASSERT_NE(manager, nullptr);
  manager->AllocateBuffer(16, BufferAlign::kWord);
  ASSERT_EQ(RecordingStore::blocks.size(), 1u);
  EXPECT_EQ(RecordingStore::blocks[0].handle, 0x4000);  // the counter starts again
}

// The module's own store keeps what its manager gives back (pool memory
// cannot be returned): a later reservation that fits takes such a block
// without a new allocation, newest first; a longer one gets a new block.
TEST(GetBufferManager, ModuleStoreServesLaterReservationsFromBlocksGivenBack) {
  HostPei pei;
  BufferManager* manager = GetBufferManager(GetBlockStore());
  ASSERT_NE(manager, nullptr);
  const uptr big = manager->AllocateBuffer(8192, BufferAlign::kWord);   // a block of 8196
  const uptr small = manager->AllocateBuffer(100, BufferAlign::kWord);  // 104, of its own
  ASSERT_NE(big, 0u);
  ASSERT_NE(small, 0u);
  ASSERT_TRUE(manager->ReleaseBuffer(big));
  ASSERT_TRUE(manager->ReleaseBuffer(small));
  EXPECT_FALSE(manager->ReleaseBuffer(big));  // no record holds it any more

  const uint32_t calls = pei.counters().pool_calls;
  EXPECT_EQ(manager->AllocateBuffer(60, BufferAlign::kWord), small);  // the newest that fits
  EXPECT_EQ(manager->AllocateBuffer(8000, BufferAlign::kWord), big);  // the rest of the list
  EXPECT_EQ(pei.counters().pool_calls, calls);
  const uptr longer = manager->AllocateBuffer(9000, BufferAlign::kWord);
  EXPECT_NE(longer, 0u);
  EXPECT_GT(pei.counters().pool_calls, calls);
  // A kept block serves the whole of its length: 8196 - 8000 bytes remain.
  EXPECT_EQ(manager->AllocateBuffer(196, BufferAlign::kWord), big + 8000);
  u8 bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(manager->WriteBuffer(big, 8192, bytes, 4));
  EXPECT_FALSE(manager->WriteBuffer(big, 8193, bytes, 4));
}

TEST(BlockStore, CopiesThroughTheMemoryServices) {
  HostPei pei;
  const BlockStore* store = GetBlockStore();
  u16 handle = 0;
  uptr address = 0;
  u32 length = 0;
  ASSERT_TRUE(store->AllocateBlock(&handle, &address, &length, 32));
  EXPECT_EQ(length, 32u);
  EXPECT_TRUE(pei.InArena(reinterpret_cast<void*>(address), 32));
  ASSERT_TRUE(store->WriteBlock(handle, address, 10, "payload", 7));
  char out[8] = {};
  ASSERT_TRUE(store->ReadBlock(out, handle, address, 10, 7));
  EXPECT_EQ(std::string(out), "payload");
  store->FreeBlock(handle, address);

  pei.FailAllocationNumber(1);
  u16 next_handle = 0;
  EXPECT_FALSE(store->AllocateBlock(&next_handle, &address, &length, 32));
  ASSERT_TRUE(store->AllocateBlock(&next_handle, &address, &length, 32));
  EXPECT_EQ(next_handle, (u16)(handle + 1));  // a failed request takes no handle
}

}  // namespace
