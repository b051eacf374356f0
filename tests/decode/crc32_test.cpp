#include "decode/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "decode/crc32_state.h"
#include "host/host_pei.h"
#include "tests/common/test_vectors.h"

namespace {

u32 CrcOf(const void* data, u32 length) {
  u32 crc;
  Crc32Start(&crc);
  Crc32Update(&crc, data, length);
  return crc;
}

// The value zlib gives, complemented: the same CRC with the final inversion.
u32 ZlibJamCrc(const u8* data, size_t length) { return ~(u32)crc32(0L, data, (uInt)length); }

std::vector<u8> FromHex(const std::string& hex) {
  std::vector<u8> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back((u8)std::stoul(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// A vector holds its message as hex, as one byte repeated, or as a named pattern, tried in that
// order. Only the pattern form is sized from "len"; the caller checks the size of all three.
std::vector<u8> MessageOf(const nlohmann::json& vector) {
  size_t length = vector.at("len").get<size_t>();
  if (vector.contains("msg_hex")) return FromHex(vector["msg_hex"].get<std::string>());
  if (vector.contains("msg_repeat")) {
    u8 byte = FromHex(vector["msg_repeat"]["byte_hex"].get<std::string>()).at(0);
    return std::vector<u8>(vector["msg_repeat"]["count"].get<size_t>(), byte);
  }
  EXPECT_EQ(vector.at("msg_pattern").get<std::string>(), "i mod 256");
  std::vector<u8> bytes(length);
  // The cast wraps, so index 256 gives 0 again.
  for (size_t i = 0; i < length; ++i) bytes[i] = (u8)i;
  return bytes;
}

u32 FromHexValue(const nlohmann::json& value) {
  return (u32)std::stoul(value.get<std::string>(), nullptr, 16);
}

nlohmann::json LoadVectors() { return LoadVectorFile("crc/jamcrc-vectors.json"); }

// The lane tables come from the pool of the PEI phase the test plays.
class Crc32 : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test has its own HostPei.
  HostPei pei;
};

TEST_F(Crc32, KnownValues) {
  EXPECT_EQ(CrcOf("", 0), 0xFFFFFFFFu);
  EXPECT_EQ(CrcOf("123456789", 9), 0x340BC6D9u);
}

TEST_F(Crc32, SharedVectorsInOnePieceAndByteByByte) {
  nlohmann::json vectors = LoadVectors();
  // Guards against a shortened vector file, with which the loop below would pass while checking
  // little or nothing.
  ASSERT_GE(vectors.at("vectors").size(), 10u);
  for (const nlohmann::json& vector : vectors["vectors"]) {
    std::string name = vector.at("name").get<std::string>();
    std::vector<u8> message = MessageOf(vector);
    ASSERT_EQ(message.size(), vector.at("len").get<size_t>()) << name;
    u32 expected = FromHexValue(vector.at("jamcrc"));
    EXPECT_EQ(CrcOf(message.data(), (u32)message.size()), expected) << name;
    u32 crc;
    Crc32Start(&crc);
    // One call per byte shows that the whole state between calls is in crc.
    for (u8 byte : message) Crc32Update(&crc, &byte, 1);
    EXPECT_EQ(crc, expected) << name << " byte by byte";
  }
}

TEST_F(Crc32, SharedChainedVectors) {
  nlohmann::json vectors = LoadVectors();
  for (const nlohmann::json& chained : vectors.at("chained")) {
    std::string first = chained.at("first_ascii").get<std::string>();
    std::string second = chained.at("second_ascii").get<std::string>();
    u32 crc;
    Crc32Start(&crc);
    Crc32Update(&crc, first.data(), (u32)first.size());
    EXPECT_EQ(crc, FromHexValue(chained.at("after_first")));
    Crc32Update(&crc, second.data(), (u32)second.size());
    EXPECT_EQ(crc, FromHexValue(chained.at("after_second")));
  }
}

TEST_F(Crc32, LengthZeroLeavesTheValue) {
  // Not the start value, so an update that reset the value would be noticed.
  u32 crc = 0x12345678u;
  Crc32Update(&crc, nullptr, 0);
  EXPECT_EQ(crc, 0x12345678u);
}

// Random data of random lengths, at random offsets (so every alignment is
// met), fed in random splits, against zlib.
TEST_F(Crc32, MatchesZlibOnRandomDataAndSplits) {
  std::mt19937 random(20240607);
  std::vector<u8> data(70000);
  for (u8& byte : data) byte = (u8)random();
  for (int round = 0; round < 300; ++round) {
    size_t offset = random() % 16;
    size_t length = round < 40 ? (size_t)round : random() % (data.size() - offset);
    if (round % 50 == 49) length = data.size() - offset;  // beyond one 16384-byte piece
    const u8* start = data.data() + offset;
    u32 expected = ZlibJamCrc(start, length);
    ASSERT_EQ(CrcOf(start, (u32)length), expected) << "length " << length;

    u32 crc;
    Crc32Start(&crc);
    size_t fed = 0;
    while (fed < length) {
      size_t piece =
          std::min<size_t>(length - fed, random() % 3 == 0 ? random() % 8 : random() % 20000);
      Crc32Update(&crc, start + fed, (u32)piece);
      fed += piece;
    }
    ASSERT_EQ(crc, expected) << "length " << length << " in pieces";
  }
}

// Appending a piece by its own CRC gives what feeding its bytes gives: empty
// pieces, lengths on both sides of the zero-byte loop's limit, and pieces
// past 64 KiB, from running values that are not the start value.
TEST_F(Crc32, AppendingAPieceByItsCrcEqualsFeedingIt) {
  std::mt19937 random(7);
  std::vector<u8> data(300000);
  for (u8& byte : data) byte = (u8)random();
  // The longest length fits the largest head exactly: 1000 + 299000 = 300000, the size of data.
  // Raising either without growing data would read past its end.
  const size_t kLengths[] = {0, 1, 63, 64, 65, 88, 4096, 65537, 299000};
  for (size_t head : {(size_t)0, (size_t)5, (size_t)1000}) {
    for (size_t length : kLengths) {
      u32 fed = CrcOf(data.data(), (u32)head);
      Crc32Update(&fed, data.data() + head, (u32)length);
      u32 appended = CrcOf(data.data(), (u32)head);
      // The piece's CRC is taken from a fresh start, not from the head's value; its length is
      // needed as well to move the head's value past it.
      Crc32Append(&appended, CrcOf(data.data() + head, (u32)length), (u32)length);
      EXPECT_EQ(appended, fed) << "after " << head << " bytes, a piece of " << length;
      // Comparing with zlib too rules out both paths being wrong in the same way.
      EXPECT_EQ(appended, ZlibJamCrc(data.data(), head + length));
    }
  }
}

// Without the lane tables long inputs go byte by byte to the same value; a
// later start takes the tables once the pool serves them, and keeps them.
TEST_F(Crc32, PoolWithoutRoomForTheLaneTablesGivesTheSameValues) {
  std::mt19937 random(11);
  std::vector<u8> data(50000);
  for (u8& byte : data) byte = (u8)random();
  const u32 expected = ZlibJamCrc(data.data(), data.size());

  // Must come before the first start of this test, whose table allocation is the one meant to
  // fail.
  pei.FailAllocationNumber(1);
  EXPECT_EQ(CrcOf(data.data(), (u32)data.size()), expected);
  EXPECT_EQ(gCrcState.lane_tables, nullptr);
  pei.ClearFaults();
  // Counting from here makes the allocation expected below that of the next start alone.
  pei.ResetCounters();
  EXPECT_EQ(CrcOf(data.data(), (u32)data.size()), expected);
  ASSERT_NE(gCrcState.lane_tables, nullptr);
  EXPECT_EQ(pei.counters().allocations(), 1u);
  EXPECT_EQ(CrcOf(data.data(), (u32)data.size()), expected);
  EXPECT_EQ(pei.counters().allocations(), 1u);
}

TEST_F(Crc32, StartAgainRestartsTheValue) {
  u32 crc;
  Crc32Start(&crc);
  Crc32Update(&crc, "abc", 3);
  Crc32Start(&crc);
  Crc32Update(&crc, "123456789", 9);
  EXPECT_EQ(crc, 0x340BC6D9u);
}

// A source that hands out its bytes in pieces of a fixed largest size and can
// be told to fail after some number of bytes.
class PieceSource : public ReadStream {
 public:
  PieceSource(std::vector<u8> data, u32 piece, size_t fail_after, StreamStatus failure)
      : data_(std::move(data)), piece_(piece), fail_after_(fail_after), failure_(failure) {}

  void Release() override {}
  StreamStatus Open(const char*) override { return SR_SUCCESS; }
  StreamStatus Close() override { return SR_SUCCESS; }
  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    ++reads_;
    requested_.push_back(length);
    if (position_ >= fail_after_) return failure_;
    if (position_ == data_.size()) return SR_END_OF_STREAM;
    size_t n =
        std::min<size_t>({length, piece_, data_.size() - position_, fail_after_ - position_});
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    *count = (u32)n;
    return SR_SUCCESS;
  }

  int reads() const { return reads_; }
  const std::vector<u32>& requested() const { return requested_; }

 private:
  std::vector<u8> data_;
  u32 piece_;
  size_t fail_after_;
  StreamStatus failure_;
  // Not rewound by Open or Close, so a source serves a single pass.
  size_t position_ = 0;
  int reads_ = 0;
  // Also holds the lengths of reads that ended in a failure or the end.
  std::vector<u32> requested_;
};

// Since 7 is odd, 256 bytes in a row are all different, so a lost or swapped byte changes the
// data.
std::vector<u8> Pattern(size_t length) {
  std::vector<u8> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = (u8)(i * 7 + 3);
  return bytes;
}

class Crc32FromStream : public Crc32 {};

TEST_F(Crc32FromStream, ReadsToTheEnd) {
  struct Case {
    size_t length;
    u32 piece;
    u32 buffer_size;
  };
  const Case cases[] = {{0, 100, 8192},     {9, 100, 8192},     {20000, 8192, 8192},
                        {20000, 333, 8192}, {20000, 100000, 7}, {8192, 8192, 8192}};
  for (const Case& c : cases) {
    std::vector<u8> data = Pattern(c.length);
    PieceSource source(data, c.piece, SIZE_MAX, SR_READ_ERROR);
    std::vector<u8> buffer(c.buffer_size);
    u32 crc;
    Crc32Start(&crc);
    EXPECT_EQ(Crc32UpdateFromStream(&crc, &source, buffer.data(), c.buffer_size), SR_SUCCESS);
    EXPECT_EQ(crc, ZlibJamCrc(data.data(), data.size())) << "length " << c.length;
    for (u32 requested : source.requested()) EXPECT_EQ(requested, c.buffer_size);
  }
}

TEST_F(Crc32FromStream, FailurePartWayKeepsTheBytesBeforeIt) {
  std::vector<u8> data = Pattern(30000);
  const size_t fail_after = 12345;
  PieceSource source(data, 1000, fail_after, SR_READ_ERROR);
  std::vector<u8> buffer(8192);
  u32 crc;
  Crc32Start(&crc);
  EXPECT_EQ(Crc32UpdateFromStream(&crc, &source, buffer.data(), (u32)buffer.size()), 1007u);
  // The value covers the 12 pieces of 1000 bytes and the 345 after them, so it stays usable after
  // the failure.
  EXPECT_EQ(crc, ZlibJamCrc(data.data(), fail_after));
  EXPECT_EQ(source.reads(), 14);  // 13 pieces, then the failing read; no read after it
}

TEST_F(Crc32FromStream, FailureAtOnceLeavesTheValue) {
  PieceSource source(Pattern(100), 10, 0, SR_NOT_OPEN);
  u8 buffer[16];
  u32 crc;
  Crc32Start(&crc);
  EXPECT_EQ(Crc32UpdateFromStream(&crc, &source, buffer, sizeof(buffer)), SR_NOT_OPEN);
  // The start value, as KnownValues shows for empty input.
  EXPECT_EQ(crc, 0xFFFFFFFFu);
}

}  // namespace
