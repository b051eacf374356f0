/*
 * Checks that a memory writer turns the bytes written to its stream into a chunk list that can be
 * read back, outlives the writer and stays valid when a write fails. Most tests share a fixture
 * that resets the recording store, gets a manager on it and opens the writer's stream. A write
 * reserves buffer space, copies the bytes and links a chunk. The tests then take the list, walk
 * its spans or read it through a MemReader, and compare the store's requests, blocks and freed
 * blocks with what was written. The store's records and the injected faults are shared state, so
 * faults are set just before the call under test.
 */
#include "stream/mem_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_pei.h"
#include "stream/mem_reader.h"
#include "tests/common/test_streams.h"
#include "tests/stream/test_buffers.h"

namespace {

// Seeds shift the whole sequence, so buffers made from different small seeds differ at every
// position. The term i >> 8 keeps one 256-byte stretch from equalling the next: with seed 1, byte
// 0 is 17 and byte 256 is 18. A swapped or repeated piece therefore shows up in a comparison.
std::string Pattern(size_t n, u32 seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
  return s;
}

// Spans (start, end) of a list's chunks.
std::vector<std::pair<u32, u32>> Spans(ChunkList* list) {
  std::vector<std::pair<u32, u32>> spans;
  // The list is circular and its head is a sentinel, so the walk ends when it is back at the head;
  // an empty list gives no spans. The cast below relies on the link being the first member of the
  // node.
  for (ListNode* n = list->head.link.next; n != &list->head.link; n = n->next) {
    auto* chunk = reinterpret_cast<ChunkNode*>(n);
    spans.emplace_back(chunk->start, chunk->end);
  }
  return spans;
}

// Everything a MemReader delivers from list, in pieces of `piece` bytes.
std::string ReadAll(ChunkList* list, u32 piece = 1000) {
  MemReader* reader = CreateMemReader(list);
  EXPECT_NE(reader, nullptr);
  ReadStream* stream = reader->GetStream();
  EXPECT_EQ(stream->Open(""), SR_SUCCESS);
  std::string all, buffer(piece, '\0');
  u32 count = 0;
  StreamStatus status;
  // The count is used just for a successful read. Any other status ends the loop, and the check
  // after it tells a normal end from an error. Reading does not consume the list, so tests may
  // call this repeatedly on one list.
  while ((status = stream->Read(buffer.data(), piece, &count)) == SR_SUCCESS) {
    all.append(buffer.data(), count);
  }
  EXPECT_EQ(status, SR_END_OF_STREAM);
  reader->Release();
  return all;
}

// A writer over a manager of its own (with the recording store), open.
class MemWriterTest : public testing::Test {
 protected:
  // The store's records are static and outlive a test, so they are cleared before the manager can
  // add to them. The list exists from Open onwards: GetChunkList is null before it and non-null
  // after it.
  void SetUp() override {
    RecordingStore::Reset();
    manager = GetBufferManager(RecordingStore::Table());
    ASSERT_NE(manager, nullptr);
    writer = CreateMemWriter(manager);
    ASSERT_NE(writer, nullptr);
    stream = writer->GetStream();
    ASSERT_EQ(writer->GetChunkList(), nullptr);
    ASSERT_EQ(stream->Open(""), SR_SUCCESS);
    ASSERT_NE(writer->GetChunkList(), nullptr);
  }
  void TearDown() override {
    // The writer is null when SetUp stopped early or when a test has already released it, so
    // neither case leads to a release of an invalid pointer.
    if (writer != nullptr) writer->Release();
  }

  // As a fixture member the host exists before SetUp asks for a manager and is destroyed after
  // TearDown has released the writer.
  HostPei pei;
  BufferManager* manager = nullptr;
  MemWriter* writer = nullptr;
  WriteStream* stream = nullptr;
};

TEST_F(MemWriterTest, EachWriteBecomesOneChunkInOrder) {
  std::string a = Pattern(8192, 1), b = Pattern(8192, 2), c = Pattern(100, 3);
  ASSERT_EQ(stream->Write(a.data(), 8192), SR_SUCCESS);
  ASSERT_EQ(stream->Write(b.data(), 8192), SR_SUCCESS);
  ASSERT_EQ(stream->Write(c.data(), 100), SR_SUCCESS);
  ChunkList* list = writer->GetChunkList();
  using Span = std::pair<u32, u32>;
  EXPECT_EQ(Spans(list), (std::vector<Span>{{0, 8192}, {8192, 16384}, {16384, 16484}}));
  EXPECT_EQ(GetChunkListSize(list), 16484u);
  EXPECT_EQ(ReadAll(list), a + b + c);
  // Seven does not divide 8192 (1170 * 7 = 8190), so these reads do not line up with the chunk
  // borders and the reader has to keep its place inside a chunk.
  EXPECT_EQ(ReadAll(list, 7), a + b + c);
  // Each write asks for its length plus 4 bytes: 8192 becomes 8196 and 100 becomes 104. None of
  // the three finds room in an earlier block.
  EXPECT_EQ(RecordingStore::requests, (std::vector<u32>{8196, 8196, 104}));
}

struct WriteCase {
  const char* name;
  bool open;
  bool null_data;
  u32 length;
  StreamStatus expected;
};

class MemWriterWriteTest : public testing::TestWithParam<WriteCase> {};

// The order of checks shows where two conditions hold at once. Length 0 succeeds even with null
// data on a closed writer, and null data with length 5 is an invalid argument even when closed.
// The closed state decides only for valid data.
TEST_P(MemWriterWriteTest, ChecksLengthThenDataThenState) {
  const WriteCase& c = GetParam();
  HostPei pei;
  RecordingStore::Reset();
  MemWriter* writer = CreateMemWriter(GetBufferManager(RecordingStore::Table()));
  ASSERT_NE(writer, nullptr);
  WriteStream* stream = writer->GetStream();
  if (c.open) {
    ASSERT_EQ(stream->Open(nullptr), SR_SUCCESS);
  }
  EXPECT_EQ(stream->Write(c.null_data ? nullptr : "hello", c.length), c.expected);
  EXPECT_TRUE(RecordingStore::requests.empty());  // nothing reserved
  // A writer that was not opened has no list to measure, so the size is checked for the open cases
  // alone.
  if (c.open) {
    EXPECT_EQ(GetChunkListSize(writer->GetChunkList()), 0u);
  }
  writer->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemWriterWriteTest,
    testing::Values(WriteCase{"EmptyOnANeverOpenedWriter", false, false, 0, SR_SUCCESS},
                    WriteCase{"EmptyWithNullDataWhileClosed", false, true, 0, SR_SUCCESS},
                    WriteCase{"EmptyWhileOpen", true, false, 0, SR_SUCCESS},
                    WriteCase{"NullDataWhileOpen", true, true, 5, SR_INVALID_ARGUMENT},
                    WriteCase{"NullDataWhileClosed", false, true, 5, SR_INVALID_ARGUMENT},
                    WriteCase{"Closed", false, false, 5, SR_NOT_OPEN}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST_F(MemWriterTest, ReopeningStartsANewListAndLeavesTheOldOne) {
  EXPECT_EQ(stream->Open(""), SR_ALREADY_OPEN);
  ASSERT_EQ(stream->Write("ab", 2), SR_SUCCESS);
  ASSERT_EQ(stream->Write("cd", 2), SR_SUCCESS);
  ChunkList* first = writer->GetChunkList();
  ASSERT_EQ(stream->Close(), SR_SUCCESS);
  EXPECT_EQ(stream->Close(), SR_NOT_OPEN);
  EXPECT_EQ(writer->GetChunkList(), first);  // kept after Close
  EXPECT_EQ(stream->Write("ef", 2), SR_NOT_OPEN);

  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  ChunkList* second = writer->GetChunkList();
  // The first list is still alive here, so a different pointer proves that Open made a new list
  // and did not empty the old one.
  ASSERT_NE(second, first);
  EXPECT_EQ(GetChunkListSize(second), 0u);
  EXPECT_EQ(ReadAll(first), "abcd");
  ASSERT_EQ(stream->Write("gh", 2), SR_SUCCESS);
  EXPECT_EQ(ReadAll(second), "gh");
  EXPECT_EQ(ReadAll(first), "abcd");
  stream->Release();  // does nothing
  EXPECT_EQ(stream->Write("ij", 2), SR_SUCCESS);
  // Both lists are destroyed while the writer still exists and is open on the second. The test
  // owns them, and TearDown's release of the writer must leave them alone.
  DestroyChunkList(first);
  DestroyChunkList(second);
}

// The list belongs to its taker: releasing the writer (here while open)
// leaves it readable, and destroying it frees the shared block once.
TEST_F(MemWriterTest, ListOutlivesTheWriter) {
  BytesSource source(Pattern(3000, 9), 2);  // 2-byte pieces share blocks
  ASSERT_EQ(source.Open(""), SR_SUCCESS);
  char buffer[2];
  ASSERT_EQ(PumpStream(stream, &source, buffer, sizeof buffer), SR_SUCCESS);
  ChunkList* list = writer->GetChunkList();
  writer->Release();
  // Keeps TearDown from releasing the writer a second time.
  writer = nullptr;

  // 3000 bytes in pieces of 2 make 1500 chunks. The block count stays below that because
  // neighbouring small chunks share blocks, and the number of freed blocks must later equal the
  // number of blocks, not of chunks.
  EXPECT_EQ(Spans(list).size(), 1500u);
  EXPECT_EQ(ReadAll(list, 333), Pattern(3000, 9));
  size_t blocks = RecordingStore::blocks.size();
  EXPECT_LT(blocks, 1500u);
  EXPECT_TRUE(RecordingStore::freed.empty());
  DestroyChunkList(list);
  EXPECT_EQ(RecordingStore::freed.size(), blocks);
}

TEST_F(MemWriterTest, TwoSmallWritesShareABlockUntilTheLastChunkGoes) {
  ASSERT_EQ(stream->Write("ab", 2), SR_SUCCESS);
  ASSERT_EQ(stream->Write("cd", 2), SR_SUCCESS);
  ASSERT_EQ(RecordingStore::blocks.size(), 1u);  // 6 bytes: 2, 2 more after rounding
  ChunkList* list = writer->GetChunkList();
  // Release the first chunk's reservation the way DestroyChunkList does,
  // then the second.
  auto* chunks = reinterpret_cast<Chunk*>(list->head.link.next);
  auto* second = reinterpret_cast<Chunk*>(chunks->node.link.next);
  // Two reservations hold the block, so the first release succeeds without freeing it and the
  // second one frees it. The list is not passed to DestroyChunkList afterwards, as that would
  // release the same reservations again.
  EXPECT_TRUE(manager->ReleaseBuffer(chunks->buffer.address));
  EXPECT_TRUE(RecordingStore::freed.empty());
  EXPECT_TRUE(manager->ReleaseBuffer(second->buffer.address));
  EXPECT_EQ(RecordingStore::freed.size(), 1u);
}

// Allocation failures during a Write, counted from the Write. On a manager
// without blocks a Write makes a block (1), its BufferBlock (2) and the chunk
// (3); after a 12-byte prefix, whose block keeps 4 bytes free, an 8-byte
// Write makes a block (1) and the chunk (2).
struct FailureCase {
  const char* name;
  std::string prefix;
  // Counts from 1, starting at the call that arms the failure, so allocations made by SetUp or by
  // the prefix write do not count.
  u32 failing_allocation;
  bool block_given_back;
};

class MemWriterFailureTest : public MemWriterTest,
                             public testing::WithParamInterface<FailureCase> {};

TEST_P(MemWriterFailureTest, FailedWriteLeavesAValidPrefix) {
  const FailureCase& c = GetParam();
  if (!c.prefix.empty()) {
    ASSERT_EQ(stream->Write(c.prefix.data(), (u32)c.prefix.size()), SR_SUCCESS);
  }
  ChunkList* list = writer->GetChunkList();
  // The number of blocks before the failing write is also the index of the block that write would
  // add. The store keeps freed blocks in this record, so the entry can still be compared with the
  // freed address.
  size_t blocks = RecordingStore::blocks.size();
  pei.FailAllocationNumber(c.failing_allocation);
  EXPECT_EQ(stream->Write("abcdefgh", 8), SR_OUT_OF_MEMORY);
  EXPECT_EQ(GetChunkListSize(list), c.prefix.size());
  EXPECT_EQ(Spans(list).size(), c.prefix.empty() ? 0u : 1u);
  EXPECT_EQ(RecordingStore::freed.size(), c.block_given_back ? 1u : 0u);
  if (c.block_given_back) {
    EXPECT_EQ(RecordingStore::freed[0].address, RecordingStore::blocks[blocks].address);
  }

  // The injected failure strikes once. This write must go through and continue directly after the
  // prefix, which shows that the failed write left neither a chunk nor a gap in the list.
  ASSERT_EQ(stream->Write("xyz", 3), SR_SUCCESS);
  EXPECT_EQ(ReadAll(list), c.prefix + "xyz");
  size_t freed = RecordingStore::freed.size();
  DestroyChunkList(list);
  // Blocks freed earlier are subtracted on both sides. When the chunk of a first write fails, one
  // block is already back and "xyz" needs another: 2 made, 1 freed before, 1 freed by destroying
  // the list.
  EXPECT_EQ(RecordingStore::freed.size() - freed,
            RecordingStore::blocks.size() - freed);  // every block still held goes
}

INSTANTIATE_TEST_SUITE_P(Cases, MemWriterFailureTest,
                         testing::Values(FailureCase{"BlockOfTheFirstWrite", "", 1, false},
                                         FailureCase{"BufferBlockOfTheFirstWrite", "", 2, true},
                                         FailureCase{"ChunkOfTheFirstWrite", "", 3, true},
                                         FailureCase{"BlockAfterAPrefix", "0123456789ab", 1, false},
                                         FailureCase{"ChunkAfterAPrefix", "0123456789ab", 2, true}),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return info.param.name;
                         });

TEST_F(MemWriterTest, ChunkFailureInASharedBlockKeepsTheCountsRight) {
  ASSERT_EQ(stream->Write("ab", 2), SR_SUCCESS);  // a 6-byte block with room for 4 more
  pei.FailAllocationNumber(1);                    // the chunk of the next write
  EXPECT_EQ(stream->Write("cd", 2), SR_OUT_OF_MEMORY);
  EXPECT_EQ(RecordingStore::blocks.size(), 1u);
  ChunkList* list = writer->GetChunkList();
  EXPECT_EQ(ReadAll(list), "ab");
  DestroyChunkList(list);
  EXPECT_EQ(RecordingStore::freed.size(), 1u);  // the failed write held no reference
}

// The space is reserved before the bytes are copied, so a refused copy has to undo the
// reservation. It was the block's sole user, hence one freed block and an empty list.
TEST_F(MemWriterTest, CopyFailureIsAWriteError) {
  RecordingStore::fail_writes = true;
  EXPECT_EQ(stream->Write("abcd", 4), SR_WRITE_ERROR);
  EXPECT_EQ(GetChunkListSize(writer->GetChunkList()), 0u);
  EXPECT_EQ(RecordingStore::freed.size(), 1u);  // its reservation was given back
  RecordingStore::fail_writes = false;
  ASSERT_EQ(stream->Write("abcd", 4), SR_SUCCESS);
  EXPECT_EQ(ReadAll(writer->GetChunkList()), "abcd");
}

TEST_F(MemWriterTest, PumpUntilMemoryRunsOutKeepsWholePieces) {
  std::string data = Pattern(200000, 4);
  BytesSource source(data);
  ASSERT_EQ(source.Open(""), SR_SUCCESS);
  std::vector<char> buffer(1024);
  // The budget is far below the 200000 bytes offered and covers fewer than 49 pieces of 1024, so
  // the pump must fail midway. A full run would end with a piece of 320 bytes, so a multiple of
  // 1024 also shows that no partial piece was kept.
  pei.SetAllocationByteBudget(50000);
  EXPECT_EQ(PumpStream(stream, &source, buffer.data(), 1024), SR_OUT_OF_MEMORY);
  // Lifts the budget so that reading back is not refused memory for its reader.
  pei.ClearFaults();
  ChunkList* list = writer->GetChunkList();
  u32 size = GetChunkListSize(list);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(size % 1024, 0u);
  EXPECT_EQ(ReadAll(list), data.substr(0, size));
}

TEST_F(MemWriterTest, OpenWithoutMemoryForTheListStaysClosed) {
  ASSERT_EQ(stream->Write("ab", 2), SR_SUCCESS);
  ChunkList* first = writer->GetChunkList();
  ASSERT_EQ(stream->Close(), SR_SUCCESS);
  pei.FailAllocationNumber(1);
  EXPECT_EQ(stream->Open(""), SR_OUT_OF_MEMORY);
  EXPECT_EQ(stream->Write("cd", 2), SR_NOT_OPEN);
  EXPECT_EQ(stream->Close(), SR_NOT_OPEN);
  // A failed Open leaves the writer closed but does not drop the list from before; it is replaced
  // when an Open succeeds.
  EXPECT_EQ(writer->GetChunkList(), first);
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  EXPECT_NE(writer->GetChunkList(), first);
}

// Works without the fixture because that would already have created a writer. The manager is
// obtained before the failure is armed, so allocation 1 is the writer's own, and the second
// attempt succeeds.
TEST(MemWriterCreate, NullWhenNoMemory) {
  HostPei pei;
  BufferManager* manager = GetBufferManager(GetBlockStore());
  ASSERT_NE(manager, nullptr);
  pei.FailAllocationNumber(1);
  EXPECT_EQ(CreateMemWriter(manager), nullptr);
  MemWriter* writer = CreateMemWriter(manager);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->GetChunkList(), nullptr);
  writer->Release();
}

// The typical use on the module's shared manager.
TEST(MemWriterShared, PumpTakeReleaseReadBack) {
  HostPei pei;
  MemWriter* writer = CreateMemWriter(GetBufferManager(GetBlockStore()));
  ASSERT_NE(writer, nullptr);
  WriteStream* stream = writer->GetStream();
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  std::string data = Pattern(50000, 5);
  BytesSource source(data);
  ASSERT_EQ(source.Open(""), SR_SUCCESS);
  std::vector<char> buffer(8192);
  // 50000 bytes go in as six pieces of 8192 and one of 848. Reading them in pieces of 4096 after
  // the writer's release shows that the list alone is enough.
  ASSERT_EQ(PumpStream(stream, &source, buffer.data(), 8192), SR_SUCCESS);
  ChunkList* list = writer->GetChunkList();
  writer->Release();
  EXPECT_EQ(ReadAll(list, 4096), data);
  DestroyChunkList(list);
}

}  // namespace
