#include "stream/chunk_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/host_pei.h"
#include "stream/mem_reader.h"
#include "tests/stream/test_buffers.h"

namespace {

// Walks the circular list from the head's link until it comes back to it; the head itself is no
// chunk, so an empty list gives an empty vector. The cast relies on the link being at the very
// start of ChunkNode.
std::vector<ChunkNode*> Chunks(ChunkList* list) {
  std::vector<ChunkNode*> nodes;
  for (ListNode* n = list->head.link.next; n != &list->head.link; n = n->next) {
    nodes.push_back(reinterpret_cast<ChunkNode*>(n));
  }
  return nodes;
}

// A list of two memory chunks of 10 and 6 bytes.
class TwoChunkTest : public testing::Test {
 protected:
  void SetUp() override {
    list = CreateChunkList();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(AppendMemoryChunk(list, first.data(), 10));
    ASSERT_TRUE(AppendMemoryChunk(list, second.data(), 6));
  }
  void TearDown() override { DestroyChunkList(list); }

  HostPei pei;
  // The chunks point into these strings instead of copying them, so the strings must stay
  // unchanged while the list is read.
  std::string first = "0123456789";
  std::string second = "abcdef";
  ChunkList* list = nullptr;
};

TEST_F(TwoChunkTest, ChunksFollowEachOtherWithoutGaps) {
  std::vector<ChunkNode*> nodes = Chunks(list);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]->start, 0u);
  EXPECT_EQ(nodes[0]->end, 10u);
  EXPECT_EQ(nodes[1]->start, 10u);
  EXPECT_EQ(nodes[1]->end, 16u);
  EXPECT_EQ(nodes[0]->kind, ChunkKind::CHUNK_MEMORY);
  EXPECT_EQ(GetChunkListSize(list), 16u);
  EXPECT_EQ(GetChunkListSize(nullptr), 0u);
}

// ReadChunkList at given offsets, in order, with the hint each one leaves
// (-1: the head, otherwise the chunk's position).
struct HintStep {
  u32 offset;
  // May ask for more than is left: 12 bytes from offset 12 give just "cdef".
  u32 count;
  // Empty when the read must return false and report zero bytes.
  std::string bytes;
  int hint;
};
struct HintCase {
  const char* name;
  std::vector<HintStep> steps;
};

// Each case gets a fresh list, but its steps share it, since every step starts from the hint the
// one before left.
class ChunkListHintTest : public TwoChunkTest, public testing::WithParamInterface<HintCase> {};

TEST_P(ChunkListHintTest, ReadsFromAnyOffsetAndRemembersWhereItStopped) {
  std::vector<ChunkNode*> nodes = Chunks(list);
  EXPECT_EQ(list->hint, &list->head);
  for (const HintStep& step : GetParam().steps) {
    std::string out(step.count, '?');
    // A value no step expects, so a read that leaves the count unwritten is caught even when it
    // copies nothing.
    u32 done = 12345;
    bool any = ReadChunkList(list, step.offset, out.data(), step.count, &done);
    EXPECT_EQ(any, !step.bytes.empty()) << step.offset;
    EXPECT_EQ(done, step.bytes.size()) << step.offset;
    EXPECT_EQ(out.substr(0, done), step.bytes) << step.offset;
    EXPECT_EQ(list->hint, step.hint < 0 ? &list->head : nodes[step.hint]) << step.offset;
  }
}

// The hint names the chunk of the last byte copied, not the one that follows: 8 bytes from offset
// 2 end exactly at 10, yet leave hint 0. A read at or past offset 16 leaves the last chunk, 1. A
// zero count puts the hint back to the head, as the step {5, 0} shows after a read that left 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkListHintTest,
    testing::Values(
        HintCase{"AcrossBothChunks", {{0, 12, "0123456789ab", 1}, {12, 12, "cdef", 1}}},
        HintCase{"StopsInTheFirstChunk", {{2, 8, "23456789", 0}, {10, 2, "ab", 1}}},
        HintCase{"BackwardJumpRestartsFromTheFirstChunk",
                 {{12, 2, "cd", 1}, {0, 3, "012", 0}, {9, 3, "9ab", 1}, {3, 1, "3", 0}}},
        HintCase{"ForwardFromTheHint", {{1, 1, "1", 0}, {14, 5, "ef", 1}}},
        HintCase{"PastTheEndCopiesNothing", {{16, 4, "", 1}, {40, 1, "", 1}, {0, 1, "0", 0}}},
        HintCase{"ZeroCountCopiesNothing", {{4, 0, "", -1}, {11, 1, "b", 1}, {5, 0, "", -1}}}),
    [](const testing::TestParamInfo<HintCase>& info) { return info.param.name; });

// PeekChunkList shows the bytes where they lie, never past the chunk that
// holds the offset, and looks from the hint like a read (from the first
// chunk when the offset lies before it).
TEST_F(TwoChunkTest, PeekShowsBytesInPlaceOneChunkAtATime) {
  const u8* one = reinterpret_cast<const u8*>(first.data());
  const u8* two = reinterpret_cast<const u8*>(second.data());
  std::vector<ChunkNode*> nodes = Chunks(list);
  u32 span = 99;
  EXPECT_EQ(PeekChunkList(list, 3, 20, &span), one + 3);  // the hint was the head
  EXPECT_EQ(span, 7u);
  EXPECT_EQ(list->hint, nodes[0]);
  EXPECT_EQ(PeekChunkList(list, 12, 2, &span), two + 2);
  EXPECT_EQ(span, 2u);
  EXPECT_EQ(list->hint, nodes[1]);
  EXPECT_EQ(PeekChunkList(list, 9, 1, &span), one + 9);
  EXPECT_EQ(span, 1u);
  // Nothing at or past the end, nothing for a count of 0, nothing in no list.
  const struct {
    ChunkList* list;
    u32 offset, count;
  } empty[] = {{list, 16, 1}, {list, 40, 1}, {list, 0, 0}, {nullptr, 0, 1}};
  for (const auto& e : empty) {
    span = 99;
    EXPECT_EQ(PeekChunkList(e.list, e.offset, e.count, &span), nullptr) << e.offset;
    EXPECT_EQ(span, 0u);
  }
}

TEST(ChunkList, RandomReadsOfManyChunksMatchTheSequence) {
  HostPei pei;
  // The fixed seed gives the same chunks and reads on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string reference;
  std::vector<std::string> pieces;
  for (int i = 0; i < 60; ++i) {
    std::string piece(random() % 40, '\0');  // empty chunks included
    for (char& c : piece) c = (char)random();
    pieces.push_back(piece);
  }
  ChunkList* list = CreateChunkList();
  ASSERT_NE(list, nullptr);
  // Chunks are appended only once pieces is complete. A growing vector moves its strings, and
  // short strings may keep their bytes inside the object, so pointers taken earlier would dangle.
  for (const std::string& piece : pieces) {
    ASSERT_TRUE(AppendMemoryChunk(list, piece.data(), (u32)piece.size()));
    reference += piece;
  }
  ASSERT_EQ(GetChunkListSize(list), reference.size());
  for (int i = 0; i < 2000; ++i) {
    // Offsets run up to 4 past the size, so some reads start at or beyond the end.
    u32 offset = random() % (reference.size() + 5);
    u32 count = random() % 120;
    std::string out(count, '\0');
    u32 done = 0;
    bool any = ReadChunkList(list, offset, out.data(), count, &done);
    // substr shortens the count at the end of the string but throws for an offset beyond it, hence
    // the test first.
    std::string expected = offset < reference.size() ? reference.substr(offset, count) : "";
    ASSERT_EQ(done, expected.size()) << offset << "+" << count;
    ASSERT_EQ(any, done > 0);
    ASSERT_EQ(out.substr(0, done), expected) << offset << "+" << count;
  }
  DestroyChunkList(list);
}

TEST(ChunkList, EmptyAndNullListsCopyNothing) {
  HostPei pei;
  ChunkList* list = CreateChunkList();
  ASSERT_NE(list, nullptr);
  char out[4];
  u32 done = 99;
  EXPECT_FALSE(ReadChunkList(list, 0, out, 4, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(list->hint, &list->head);
  // Set again so that the null list, too, must be seen to write the zero.
  done = 99;
  EXPECT_FALSE(ReadChunkList(nullptr, 0, out, 4, &done));
  EXPECT_EQ(done, 0u);
  DestroyChunkList(list);
  DestroyChunkList(nullptr);
}

// A memory chunk, a buffer chunk and another memory chunk over
// "0123456789" "ABCDEFGH" "xyz"; the buffer chunk starts 3 bytes into its
// reservation.
class BufferChunkTest : public testing::Test {
 protected:
  void SetUp() override {
    reservation = manager.AllocateBuffer(11, BufferAlign::kWord);
    ASSERT_TRUE(manager.WriteBuffer(reservation, 0, "---ABCDEFGH", 11));
    list = CreateChunkList();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(AppendMemoryChunk(list, "0123456789", 10));
    ASSERT_TRUE(AppendBufferChunk(list, &manager, reservation, 3, 8));
    ASSERT_TRUE(AppendMemoryChunk(list, "xyz", 3));
    reader = CreateMemReader(list);
    ASSERT_NE(reader, nullptr);
    stream = reader->GetStream();
    ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  }
  void TearDown() override {
    reader->Release();
    DestroyChunkList(list);
  }

  // Keeps only the bytes reported as read, and none after a failure. The odd starting count would
  // give a string of the wrong length if a successful read left it unwritten.
  StreamStatus Read(u32 length, std::string* bytes) {
    bytes->assign(length, '?');
    u32 count = 0xDEAD;
    StreamStatus status = stream->Read(bytes->data(), length, &count);
    bytes->resize(status == SR_SUCCESS ? count : 0);
    return status;
  }

  HostPei pei;
  DirectManager manager;
  uptr reservation = 0;
  ChunkList* list = nullptr;
  MemReader* reader = nullptr;
  ReadStream* stream = nullptr;
};

TEST_F(BufferChunkTest, BufferChunkIsReadThroughItsManagerFromItsBase) {
  std::string bytes;
  ASSERT_EQ(Read(100, &bytes), SR_SUCCESS);
  EXPECT_EQ(bytes, "0123456789ABCDEFGHxyz");
  ASSERT_EQ(manager.reads.size(), 1u);
  EXPECT_EQ(manager.reads[0].address, reservation);
  EXPECT_EQ(manager.reads[0].offset, 3u);
  EXPECT_EQ(manager.reads[0].length, 8u);

  // Position 13 is 3 bytes into the buffer chunk, which itself starts 3 bytes into the
  // reservation, so the manager is asked for offset 6.
  ASSERT_TRUE(reader->SetRange(13, 4));
  ASSERT_EQ(Read(100, &bytes), SR_SUCCESS);
  EXPECT_EQ(bytes, "DEFG");
  EXPECT_EQ(manager.reads.back().offset, 6u);
  EXPECT_EQ(manager.reads.back().length, 4u);
}

TEST_F(BufferChunkTest, FailureAfterEarlierBytesDeliversThemThenReportsIt) {
  manager.fail_reads_at.insert(reservation);
  std::string bytes;
  // The range covers 6 to 16: four bytes of the first chunk, then six of the failing one. The
  // first read succeeds with the four; the error comes with the next read and repeats while the
  // chunk fails.
  ASSERT_TRUE(reader->SetRange(6, 10));
  ASSERT_EQ(Read(10, &bytes), SR_SUCCESS);
  EXPECT_EQ(bytes, "6789");
  EXPECT_EQ(Read(10, &bytes), SR_READ_ERROR);
  EXPECT_EQ(Read(10, &bytes), SR_READ_ERROR);
  // The cursor stayed at the failing chunk.
  manager.fail_reads_at.clear();
  ASSERT_EQ(Read(10, &bytes), SR_SUCCESS);
  EXPECT_EQ(bytes, "ABCDEF");
}

TEST_F(BufferChunkTest, FailureAtTheStartOfAReadKeepsTheCursor) {
  manager.fail_reads_at.insert(reservation);
  // Position 12 already lies in the failing chunk, so there are no earlier bytes to deliver and
  // the error comes at once, with a count of zero.
  ASSERT_TRUE(reader->SetRange(12, 9));
  u32 count = 0xDEAD;
  char out[16];
  EXPECT_EQ(stream->Read(out, sizeof out, &count), SR_READ_ERROR);
  EXPECT_EQ(count, 0u);
  manager.fail_reads_at.clear();
  std::string bytes;
  ASSERT_EQ(Read(16, &bytes), SR_SUCCESS);
  EXPECT_EQ(bytes, "CDEFGHxyz");
}

TEST_F(BufferChunkTest, DestroyReleasesEachBufferChunkOnce) {
  ChunkList* other = CreateChunkList();
  // These addresses are never read; they only identify the releases, which are expected in list
  // order.
  ASSERT_TRUE(AppendBufferChunk(other, &manager, 0x1000, 0, 4));
  ASSERT_TRUE(AppendMemoryChunk(other, "abcd", 4));
  ASSERT_TRUE(AppendBufferChunk(other, &manager, 0x2000, 8, 4));
  DestroyChunkList(other);
  EXPECT_EQ(manager.released, (std::vector<uptr>{0x1000, 0x2000}));
}

// A buffer chunk of the module's own manager is shown where the block lies,
// unless the store copies only; one whose base and offset add up past 4 GiB
// lies in no block and is neither shown nor read (the sum, wrapped, would
// name bytes at the block's start).
TEST(ChunkListPeek, BufferChunkOfTheModuleStore) {
  HostPei pei;
  BufferManager* manager = nullptr;
  uptr reservation = ModuleStoreReservation(16, &manager);
  ASSERT_NE(reservation, 0u);
  ChunkList* list = CreateChunkList();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(AppendBufferChunk(list, manager, reservation, 4, 12));
  ASSERT_TRUE(AppendBufferChunk(list, manager, reservation, 0xFFFFFFF8u, 16));
  u32 span = 99;
  EXPECT_EQ(PeekChunkList(list, 2, 100, &span), reinterpret_cast<const u8*>(reservation + 6));
  EXPECT_EQ(span, 10u);
  SetStoreCopiesOnly(true);
  EXPECT_EQ(PeekChunkList(list, 2, 100, &span), nullptr);
  EXPECT_EQ(span, 0u);
  SetStoreCopiesOnly(false);

  EXPECT_EQ(PeekChunkList(list, 20, 4, &span), nullptr);  // 8 into the second chunk
  EXPECT_EQ(span, 0u);
  u8 out[4] = {1, 2, 3, 4};
  u32 done = 99;
  EXPECT_FALSE(ReadChunkList(list, 20, out, 4, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(out[0], 1);
  DestroyChunkList(list);
}

TEST(ChunkListAllocation, FailuresLeaveTheListAsItWas) {
  HostPei pei;
  pei.FailAllocationNumber(1);
  EXPECT_EQ(CreateChunkList(), nullptr);

  ChunkList* list = CreateChunkList();
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(AppendMemoryChunk(list, "abc", 3));
  DirectManager manager;
  // A failure is armed for one allocation, so it is set again before each append that must fail.
  pei.FailAllocationNumber(1);
  EXPECT_FALSE(AppendMemoryChunk(list, "def", 3));
  pei.FailAllocationNumber(1);
  EXPECT_FALSE(AppendBufferChunk(list, &manager, 0x1000, 0, 3));
  EXPECT_FALSE(AppendMemoryChunk(nullptr, "def", 3));
  EXPECT_EQ(GetChunkListSize(list), 3u);
  EXPECT_EQ(Chunks(list).size(), 1u);

  // The total cannot pass 4 GiB.
  ASSERT_TRUE(AppendMemoryChunk(list, "never read", 0xFFFFFFF0u));
  // The total is now 0xFFFFFFF3. Adding 0x10 would wrap to 3 and is refused; adding 0xC reaches
  // exactly 0xFFFFFFFF, the largest size a u32 can hold.
  EXPECT_FALSE(AppendMemoryChunk(list, "def", 0x10));
  EXPECT_TRUE(AppendMemoryChunk(list, "def", 0xC));
  EXPECT_EQ(GetChunkListSize(list), 0xFFFFFFFFu);
  EXPECT_EQ(Chunks(list).size(), 3u);
  DestroyChunkList(list);
}

TEST(ChunkListFromMemory, OneChunkOverTheRegionOrNothing) {
  HostPei pei;
  const char region[] = "compressed package";
  ChunkList* list = ChunkListFromMemory(region, 18);
  ASSERT_NE(list, nullptr);
  std::vector<ChunkNode*> nodes = Chunks(list);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->end, 18u);
  // The same address shows that the chunk refers to the region without copying it. The cast relies
  // on the node being the leading part of Chunk.
  EXPECT_EQ(reinterpret_cast<Chunk*>(nodes[0])->memory, reinterpret_cast<const u8*>(region));
  DestroyChunkList(list);

  for (u32 failing : {1u, 2u}) {  // the list, then its chunk
    pei.FailAllocationNumber(failing);
    EXPECT_EQ(ChunkListFromMemory(region, 18), nullptr) << failing;
  }
}

}  // namespace
