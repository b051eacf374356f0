#include "decode/flat_package_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_pei.h"

namespace {

// Writes the low byte first: 0x01020304 becomes 04 03 02 01. The string must already hold the four
// bytes, as it is not grown.
void PutU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = (char)(v >> (8 * i));
}

// One record: 28 header bytes, `gap` further header bytes, then the piece,
// then `tail` unused bytes; its size field can be overridden.
std::string Record(const std::string& piece, uint32_t gap = 0, uint32_t tail = 0,
                   int64_t size_override = -1) {
  // The filler differs from the letters of the pieces, so a reader that starts or stops at the
  // wrong place delivers visible strays.
  std::string r(28 + gap, '\x5A');
  r += piece;
  r += std::string(tail, '\x77');
  // The fields are the record's size at 16, the piece's offset from the record's start at 20 and
  // its length at 24. Record("ABCDE", 4, 3) stores 40, 32 and 5. The override is signed 64-bit so
  // that 0 can be forced while -1 means none.
  PutU32(r, 16, size_override >= 0 ? (uint32_t)size_override : (uint32_t)r.size());
  PutU32(r, 20, 28 + gap);
  PutU32(r, 24, (uint32_t)piece.size());
  return r;
}

class FlatPackageReaderTest : public testing::Test {
 protected:
  HostPei pei;
  ReadStream* reader = nullptr;
  std::string range;

  void Make(std::string bytes) {
    // The reader gets a pointer into range, so the bytes are moved there first and must stay put
    // until the release. Call this once per test, since a second call would drop the first reader
    // unreleased.
    range = std::move(bytes);
    reader = CreateFlatPackageReader(range.data(), (u32)range.size());
    ASSERT_NE(reader, nullptr);
  }
  void TearDown() override {
    if (reader) reader->Release();
  }
  // Reads in pieces of `piece` bytes until a nonzero status; returns the counts.
  std::vector<u32> Counts(u32 piece, std::string* got, StreamStatus* last) {
    std::vector<u32> counts;
    std::vector<char> buffer(piece);
    for (;;) {
      u32 count = 0xDEAD;
      StreamStatus status = reader->Read(buffer.data(), piece, &count);
      if (status != SR_SUCCESS) {
        *last = status;
        // Bytes that come with an error are kept in got but not in counts. got is appended to, so
        // callers clear it between passes.
        if (status != SR_END_OF_STREAM) got->append(buffer.data(), count);
        return counts;
      }
      counts.push_back(count);
      got->append(buffer.data(), count);
    }
  }
};

TEST_F(FlatPackageReaderTest, EmptyRangeEndsAtOpen) {
  Make("");
  EXPECT_EQ(reader->Open(nullptr), SR_END_OF_STREAM);
  char b[4];
  u32 count = 99;
  // The end reported by Open still leaves the reader open: this answers the end, not SR_NOT_OPEN.
  EXPECT_EQ(reader->Read(b, 4, &count), SR_END_OF_STREAM);
  EXPECT_EQ(count, 0u);
}

TEST_F(FlatPackageReaderTest, PiecesAreJoinedAcrossRecordsAndEmptyPieces) {
  Make(Record("ABCDE", 4, 3) + Record("") + Record("FGHIJKL"));
  ASSERT_EQ(reader->Open("ignored"), SR_SUCCESS);
  std::string got;
  StreamStatus last;
  EXPECT_EQ(Counts(100, &got, &last), std::vector<u32>{12});
  EXPECT_EQ(last, SR_END_OF_STREAM);
  EXPECT_EQ(got, "ABCDEFGHIJKL");

  // The same chain in 4-byte pieces: no piece straddling a record is short.
  ASSERT_EQ(reader->Close(), SR_SUCCESS);
  // Opening again starts over at the first record.
  ASSERT_EQ(reader->Open(nullptr), SR_SUCCESS);
  got.clear();
  // The second read joins "E" to "FGH", passing over the empty record between them.
  EXPECT_EQ(Counts(4, &got, &last), (std::vector<u32>{4, 4, 4}));
  EXPECT_EQ(last, SR_END_OF_STREAM);
  EXPECT_EQ(got, "ABCDEFGHIJKL");
}

TEST_F(FlatPackageReaderTest, PieceReachingExactlyToTheRecordEndIsValid) {
  // Size and piece end are both 28 + 3 = 31, the largest piece the record can hold.
  Make(Record("xyz"));
  ASSERT_EQ(reader->Open(nullptr), SR_SUCCESS);
  std::string got;
  StreamStatus last;
  Counts(16, &got, &last);
  EXPECT_EQ(got, "xyz");
  EXPECT_EQ(last, SR_END_OF_STREAM);
}

TEST_F(FlatPackageReaderTest, SecondRecordPastTheEndFailsAfterTheFirstPiece) {
  std::string second = Record("tail");
  // Claims 33 bytes where 32 are left.
  PutU32(second, 16, (uint32_t)second.size() + 1);
  Make(Record("head!") + second);
  ASSERT_EQ(reader->Open(nullptr), SR_SUCCESS);
  char b[100];
  u32 count = 0;
  EXPECT_EQ(reader->Read(b, 100, &count), SR_FORMAT_ERROR);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(b, 5), "head!");
  // Reading on after the error stays at the bad record: nothing beyond the
  // range is looked at.
  for (int again = 0; again < 3; ++again) {
    count = 99;
    EXPECT_EQ(reader->Read(b, 100, &count), SR_FORMAT_ERROR);
    EXPECT_EQ(count, 0u);
  }
}

struct BadChain {
  const char* name;
  std::string bytes;
};

class FlatPackageReaderBadFirst : public FlatPackageReaderTest,
                                  public testing::WithParamInterface<BadChain> {};

TEST_P(FlatPackageReaderBadFirst, OpenReportsFormatError) {
  Make(GetParam().bytes);
  EXPECT_EQ(reader->Open(nullptr), SR_FORMAT_ERROR);
  EXPECT_EQ(reader->Open(nullptr), SR_ALREADY_OPEN);  // open despite the error
}

std::string WithField(std::string r, size_t at, uint32_t v) {
  PutU32(r, at, v);
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlatPackageReaderBadFirst,
    testing::Values(BadChain{"PastTheRangeEnd", Record("abc", 0, 0, 32)},
                    BadChain{"ZeroSize", Record("abc", 0, 0, 0)},
                    // Size, data offset and length all zero: entered, it would be
                    // entered again and again without moving.
                    BadChain{"ZeroSizeOffsetAndLength",
                             WithField(WithField(Record("", 0, 0, 0), 20, 0), 24, 0)},
                    BadChain{"HeaderDoesNotFit", std::string(27, '\0')},
                    // 27 bytes whose fields, with the missing byte taken as
                    // zero, describe a record that fits.
                    BadChain{
                        "HeaderOneByteShortWhoseFieldsFit",
                        WithField(WithField(WithField(std::string(28, '\0'), 16, 27), 20, 0), 24, 1)
                            .substr(0, 27)},
                    BadChain{"PieceBeyondRecord", WithField(Record("abc"), 24, 4)},
                    BadChain{"OffsetPlusLengthWraps",
                             WithField(WithField(Record("abc"), 20, 0xFFFFFFF0u), 24, 0x20)},
                    BadChain{"LengthAloneWraps", WithField(Record("abc"), 24, 0xFFFFFFFFu)}),
    [](const testing::TestParamInfo<BadChain>& info) { return info.param.name; });

TEST_F(FlatPackageReaderTest, StateRulesOfTheStream) {
  Make(Record("abc"));
  char b[4];
  u32 count = 0;
  EXPECT_EQ(reader->Read(b, 4, &count), SR_NOT_OPEN);
  EXPECT_EQ(reader->Close(), SR_NOT_OPEN);
  ASSERT_EQ(reader->Open(nullptr), SR_SUCCESS);
  EXPECT_EQ(reader->Open(nullptr), SR_ALREADY_OPEN);
  count = 7;
  // A read of no bytes succeeds while data is left, but answers the end once the piece is used up,
  // as the last read here shows.
  EXPECT_EQ(reader->Read(b, 0, &count), SR_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(reader->Read(b, 4, &count), SR_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(reader->Read(b, 0, &count), SR_END_OF_STREAM);
  // Release closes an open reader.
}

// Needs no fixture, as there is no reader to release. The fault is set before the creation it
// should hit.
TEST(FlatPackageReaderCreate, NullWhenMemoryRunsOut) {
  HostPei pei;
  pei.FailAllocationNumber(1);
  EXPECT_EQ(CreateFlatPackageReader("x", 1), nullptr);
}

}  // namespace
