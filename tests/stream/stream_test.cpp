#include "stream/stream.h"

#include <gtest/gtest.h>

#include "tests/common/test_streams.h"

using Step = ScriptedSource::Step;

struct PumpCase {
  const char* name;
  std::vector<Step> script;
  // Number of the write that fails, counting from 1; with 0 every write succeeds.
  int sink_fails_on;
  StreamStatus expected;
  std::vector<u32> written_sizes;
  int reads;
};

class PumpStreamTest : public testing::TestWithParam<PumpCase> {};

TEST_P(PumpStreamTest, MovesPiecesUntilEndOrFirstFailure) {
  const PumpCase& c = GetParam();
  ScriptedSource source(c.script);
  RecordingSink sink;
  sink.fail_on = c.sink_fails_on;
  sink.fail_status = SR_OUT_OF_MEMORY;
  // Eight bytes, so the "12345678" step fills the buffer exactly.
  char buffer[8];
  EXPECT_EQ(PumpStream(&sink, &source, buffer, sizeof buffer), c.expected);
  EXPECT_EQ(sink.sizes, c.written_sizes);
  EXPECT_EQ(source.reads, c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PumpStreamTest,
    testing::Values(
        PumpCase{"EmptySourceWritesNothing", {{SR_END_OF_STREAM, ""}}, 0, SR_SUCCESS, {}, 1},
        PumpCase{"ExactlyOneChunk",
                 {{SR_SUCCESS, "12345678"}, {SR_END_OF_STREAM, ""}},
                 0,
                 SR_SUCCESS,
                 {8},
                 2},
        PumpCase{"SecondReadFails",
                 {{SR_SUCCESS, "1234"}, {SR_READ_ERROR, ""}},
                 0,
                 SR_READ_ERROR,
                 {4},
                 2},
        PumpCase{"WriteFailureStopsReading",
                 {{SR_SUCCESS, "1234"}, {SR_SUCCESS, "5678"}, {SR_END_OF_STREAM, ""}},
                 1,
                 SR_OUT_OF_MEMORY,
                 {},
                 1},
        PumpCase{"ZeroCountBeforeEndIsWrittenAndReadAgain",
                 {{SR_SUCCESS, ""}, {SR_SUCCESS, "ab"}, {SR_END_OF_STREAM, ""}},
                 0,
                 SR_SUCCESS,
                 {0, 2},
                 3}),
    [](const testing::TestParamInfo<PumpCase>& info) { return info.param.name; });

TEST(ListNode, SpliceLoneNodeIntoEmptyListAppendsIt) {
  ListNode head, x;
  ListInit(&head);
  ListInit(&x);
  EXPECT_EQ(ListSplice(&x, &head), &head);
  EXPECT_EQ(head.next, &x);
  EXPECT_EQ(head.previous, &x);
  EXPECT_EQ(x.next, &head);
  EXPECT_EQ(x.previous, &head);
}

// After each splice the first argument stands directly before the second, so swapping the
// arguments turns an append into an insert at the front.
TEST(ListNode, SpliceOrderTailAndFrontThenUnlink) {
  ListNode head, a, b, c;
  ListInit(&head);
  for (ListNode* n : {&a, &b, &c}) ListInit(n);
  ListSplice(&a, &head);  // tail: a
  ListSplice(&b, &head);  // tail: a b
  ListSplice(&head, &c);  // front: c a b
  std::vector<ListNode*> order;
  for (ListNode* n = head.next; n != &head; n = n->next) order.push_back(n);
  EXPECT_EQ(order, (std::vector<ListNode*>{&c, &a, &b}));
  ListUnlink(&a);
  EXPECT_EQ(c.next, &b);
  EXPECT_EQ(b.previous, &c);
  EXPECT_EQ(a.next, &b);  // the unlinked node keeps its own links
  EXPECT_EQ(a.previous, &c);
}

TEST(FillBytes, WritesCountBytesOfTheLowByteOnly) {
  // The counts fall below, on and between multiples of four. Writing starts at bytes + 1, which
  // leaves a guard byte on each side; the largest count, 13, puts the upper guard at bytes[14].
  for (u32 count : {0u, 1u, 3u, 4u, 7u, 8u, 13u}) {
    unsigned char bytes[16];
    std::memset(bytes, 0x55, sizeof bytes);
    EXPECT_EQ(FillBytes(bytes + 1, 0x1AB, count), bytes + 1);
    EXPECT_EQ(bytes[0], 0x55);
    for (u32 i = 0; i < count; ++i) EXPECT_EQ(bytes[1 + i], 0xAB) << count;
    EXPECT_EQ(bytes[1 + count], 0x55) << count;
  }
}

TEST(MakeTag, BytesInAddressOrderAreTheLetters) {
  u32 tag = MakeTag("MsWr");
  // 'M' is 0x4D and sits in the lowest byte, 'r' is 0x72 in the highest; on a little-endian
  // machine memory then reads "MsWr".
  EXPECT_EQ(tag, 0x7257734Du);
  EXPECT_EQ(std::memcmp(&tag, "MsWr", 4), 0);
}
