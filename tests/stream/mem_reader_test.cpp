#include "stream/mem_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_pei.h"

namespace {

// Marks a case that makes no SetRange call; as an offset it would lie far outside the 16-byte
// list.
constexpr u32 kNoRange = 0xFFFFFFFFu;

// One Read and what it must answer; bytes only with status 0.
struct ReadStep {
  u32 length;
  StreamStatus status;
  std::string bytes;
};
struct ReaderCase {
  const char* name;
  u32 range_offset;  // kNoRange: the whole list
  u32 range_length;
  // When false, the reads that follow must still start at the beginning of the whole list.
  bool range_accepted;
  std::vector<ReadStep> reads;
};

// A reader over a list of two memory chunks of 10 and 6 bytes.
class MemReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    list = CreateChunkList();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(AppendMemoryChunk(list, "0123456789", 10));
    ASSERT_TRUE(AppendMemoryChunk(list, "abcdef", 6));
    reader = CreateMemReader(list);
    ASSERT_NE(reader, nullptr);
    stream = reader->GetStream();
  }
  // The reader goes first because it refers to the list without owning it.
  void TearDown() override {
    reader->Release();
    DestroyChunkList(list);
  }

  // Reads once; count is checked against a sentinel where it must stay
  // unwritten.
  void ExpectRead(const ReadStep& step) {
    // One spare byte past the request, so out[count] exists even when a read fills the whole
    // length.
    std::string out(step.length + 1, '?');
    u32 count = 0xDEAD;
    ASSERT_EQ(stream->Read(out.data(), step.length, &count), step.status) << step.length;
    if (step.status == SR_SUCCESS && step.length != 0) {
      ASSERT_EQ(count, step.bytes.size());
      EXPECT_EQ(out.substr(0, count), step.bytes);
      // The byte right behind the reported count must be untouched.
      EXPECT_EQ(out[count], '?');
    } else {
      EXPECT_EQ(count, 0xDEADu);  // not written
    }
  }

  HostPei pei;
  ChunkList* list = nullptr;
  MemReader* reader = nullptr;
  ReadStream* stream = nullptr;
};

class MemReaderReadTest : public MemReaderTest, public testing::WithParamInterface<ReaderCase> {};

TEST_P(MemReaderReadTest, DeliversTheRangeThenReportsTheEnd) {
  const ReaderCase& c = GetParam();
  if (c.range_offset != kNoRange) {
    // EXPECT lets a refused case go on, to show that the former range still applies.
    EXPECT_EQ(reader->SetRange(c.range_offset, c.range_length), c.range_accepted);
  }
  EXPECT_EQ(reader->GetSize(), 16u);  // whatever the range
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  for (const ReadStep& step : c.reads) ExpectRead(step);
  EXPECT_EQ(stream->Close(), SR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemReaderReadTest,
    testing::Values(
        ReaderCase{"WholeListAcrossChunks",
                   kNoRange,
                   0,
                   true,
                   {{12, 0, "0123456789ab"},
                    {12, 0, "cdef"},
                    {12, SR_END_OF_STREAM, ""},
                    {12, SR_END_OF_STREAM, ""}}},
        ReaderCase{"RangeAcrossTheChunkBorder",
                   8,
                   4,
                   true,
                   {{100, 0, "89ab"}, {100, SR_END_OF_STREAM, ""}}},
        ReaderCase{"RangePastTheEndIsRefused",
                   10,
                   7,
                   false,
                   {{20, 0, "0123456789abcdef"}, {1, SR_END_OF_STREAM, ""}}},
        ReaderCase{"RangeWhoseSumWrapsIsRefused", 0xFFFFFFF8u, 0x10, false, {{3, 0, "012"}}},
        ReaderCase{"EmptyRangeAtTheEnd", 16, 0, true, {{4, SR_END_OF_STREAM, ""}}},
        ReaderCase{"ZeroLengthReadLeavesCountAlone",
                   2,
                   3,
                   true,
                   {{0, 0, ""}, {1, 0, "2"}, {0, 0, ""}, {5, 0, "34"}, {0, SR_END_OF_STREAM, ""}}},
        ReaderCase{"ByteByByte",
                   9,
                   3,
                   true,
                   {{1, 0, "9"}, {1, 0, "a"}, {1, 0, "b"}, {1, SR_END_OF_STREAM, ""}}}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

TEST_F(MemReaderTest, OpenAndCloseFollowTheStreamRules) {
  char out[4];
  u32 count = 0;
  EXPECT_EQ(stream->Read(out, 4, &count), SR_NOT_OPEN);
  EXPECT_EQ(stream->Close(), SR_NOT_OPEN);
  ASSERT_EQ(stream->Open(nullptr), SR_SUCCESS);
  EXPECT_EQ(stream->Open(""), SR_ALREADY_OPEN);
  ExpectRead({4, 0, "0123"});
  ASSERT_EQ(stream->Close(), SR_SUCCESS);
  EXPECT_EQ(stream->Read(out, 4, &count), SR_NOT_OPEN);
  // A new opening rewinds to the range start.
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  ExpectRead({4, 0, "0123"});
  // The embedded stream's Release does nothing; the reader goes on.
  stream->Release();
  ExpectRead({4, 0, "4567"});
}

// A new range takes effect at the next Read, from its first byte, without closing the stream.
TEST_F(MemReaderTest, SetRangeWhileOpenMovesTheNextRead) {
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  ExpectRead({12, 0, "0123456789ab"});
  // The hint lies in the second chunk; offset 0 lies before it.
  ASSERT_TRUE(reader->SetRange(0, 16));
  ExpectRead({3, 0, "012"});
  ASSERT_TRUE(reader->SetRange(14, 2));
  ExpectRead({8, 0, "ef"});
  ASSERT_TRUE(reader->SetRange(5, 1));
  ExpectRead({8, 0, "5"});
  ExpectRead({8, SR_END_OF_STREAM, ""});
  // A refused range changes nothing, not even the end already reached.
  EXPECT_FALSE(reader->SetRange(1, 16));
  ExpectRead({8, SR_END_OF_STREAM, ""});
}

TEST_F(MemReaderTest, AttachSwitchesListsAndCloses) {
  ChunkList* other = ChunkListFromMemory("XYZ", 3);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(reader->SetRange(4, 2));
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  reader->Attach(other);
  EXPECT_EQ(reader->GetChunkList(), other);
  EXPECT_EQ(reader->GetSize(), 3u);
  char out[4];
  u32 count = 0;
  EXPECT_EQ(stream->Read(out, 4, &count), SR_NOT_OPEN);
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  ExpectRead({4, 0, "XYZ"});
  // The reader goes back to the first list before other is destroyed, so it is not left on a freed
  // list.
  reader->Attach(list);
  DestroyChunkList(other);
}

TEST_F(MemReaderTest, ReleaseLeavesTheListToItsOwner) {
  EXPECT_EQ(reader->GetChunkList(), list);
  MemReader* second = CreateMemReader(list);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->GetStream()->Open(""), SR_SUCCESS);
  second->Release();  // while open
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  ExpectRead({20, 0, "0123456789abcdef"});
}

// A null list has size 0: the range 0, 0 fits, one byte does not, and the first Read reports the
// end.
TEST(MemReaderNullList, IsAnEmptySequence) {
  HostPei pei;
  MemReader* reader = CreateMemReader(nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetSize(), 0u);
  EXPECT_TRUE(reader->SetRange(0, 0));
  EXPECT_FALSE(reader->SetRange(0, 1));
  ReadStream* stream = reader->GetStream();
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  char out[4];
  u32 count = 0;
  EXPECT_EQ(stream->Read(out, 4, &count), SR_END_OF_STREAM);
  reader->Release();
}

TEST(MemReaderAllocation, NullWhenNoMemory) {
  HostPei pei;
  pei.FailAllocationNumber(1);
  EXPECT_EQ(CreateMemReader(nullptr), nullptr);
  // The injected failure hits one allocation, so the same call now succeeds.
  MemReader* reader = CreateMemReader(nullptr);
  ASSERT_NE(reader, nullptr);
  reader->Release();
}

}  // namespace
