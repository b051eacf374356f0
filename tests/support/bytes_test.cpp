#include "support/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "pi/uefi_base.h"

namespace {

// Every overlap shape: the destination below, inside, at and beyond the
// source, in a buffer whose bytes are all distinct.
struct MoveCase {
  u32 from;
  u32 to;
  u32 count;
};

TEST(CopyBytes, MovesIntactWhateverTheOverlap) {
  const MoveCase cases[] = {
      {0, 3, 10},   // destination inside the source, above its start
      {3, 0, 10},   // destination below, overlapping
      {0, 1, 63},   // one byte up, the whole buffer
      {1, 0, 63},   // one byte down
      {0, 9, 10},   // destination at the source's last byte
      {0, 10, 10},  // adjacent above
      {10, 0, 10},  // adjacent below
      {20, 40, 7},  // apart
      {5, 5, 30},   // same address
      {0, 32, 0},   // nothing
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to << " count " << c.count);
    std::vector<u8> buffer(64);
    std::iota(buffer.begin(), buffer.end(), 1);
    std::vector<u8> expected = buffer;
    std::vector<u8> moved(buffer.begin() + c.from, buffer.begin() + c.from + c.count);
    std::copy(moved.begin(), moved.end(), expected.begin() + c.to);

    void* result = CopyBytes(buffer.data() + c.to, buffer.data() + c.from, c.count);
    EXPECT_EQ(result, buffer.data() + c.to);
    EXPECT_EQ(buffer, expected);
  }
}

TEST(CopyBytes, CountZeroTouchesNothing) {
  u8 destination[4] = {9, 9, 9, 9};
  const u8 source[4] = {1, 2, 3, 4};
  EXPECT_EQ(CopyBytes(destination, source, 0), destination);
  EXPECT_EQ(destination[0], 9);
}

TEST(CompareBytes, SignFollowsTheFirstDifferenceAsUnsigned) {
  const u8 low[] = {0x10, 0x01, 0x00};
  const u8 high[] = {0x10, 0xFF, 0x00};
  EXPECT_LT(CompareBytes(low, high, 3), 0);
  EXPECT_EQ(CompareBytes(low, high, 3), 0x01 - 0xFF);
  EXPECT_EQ(CompareBytes(high, low, 3), 0xFF - 0x01);
  EXPECT_EQ(CompareBytes(low, high, 1), 0);  // the difference lies past count
  EXPECT_EQ(CompareBytes(low, high, 0), 0);
  EXPECT_EQ(CompareBytes(low, low, 3), 0);  // same address
  const u8 copy[] = {0x10, 0x01, 0x00};
  EXPECT_EQ(CompareBytes(low, copy, 3), 0);
}

TEST(ZeroBytes, ClearsExactlyCount) {
  u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ZeroBytes(bytes + 1, 6);
  const u8 expected[8] = {1, 0, 0, 0, 0, 0, 0, 8};
  EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
  ZeroBytes(bytes, 0);
  EXPECT_EQ(bytes[0], 1);
}

TEST(GuidEquals, EveryByteCounts) {
  const EFI_GUID guid = {
      0x41218296, 0xCE80, 0x41FC, {0xBD, 0xF3, 0x00, 0x1C, 0xBD, 0x03, 0x95, 0xC7}};
  EXPECT_TRUE(GuidEquals(&guid, &guid));
  // The same GUID at an odd address, as it may lie inside a package.
  u8 unaligned[17];
  std::memcpy(unaligned + 1, &guid, 16);
  EXPECT_TRUE(GuidEquals(&guid, unaligned + 1));
  for (int i = 0; i < 16; ++i) {
    EFI_GUID other = guid;
    reinterpret_cast<u8*>(&other)[i] ^= 0x80;
    EXPECT_FALSE(GuidEquals(&guid, &other)) << "byte " << i;
  }
}

TEST(AsciiLength, CountsBytesBeforeTheZero) {
  EXPECT_EQ(AsciiLength(""), 0u);
  EXPECT_EQ(AsciiLength("abc"), 3u);
  EXPECT_EQ(AsciiLength("ab\0cd"), 2u);
  EXPECT_EQ(AsciiLength("\xFF\x80"), 2u);
}

struct CompareCase {
  const char* a;
  const char* b;
  u32 limit;
  int expected;
};

TEST(AsciiCompareN, Table) {
  const CompareCase cases[] = {
      {"abcX", "abcY", 3, 0},  // differs only at the fourth character
      {"abcX", "abcY", 4, 'X' - 'Y'},
      {"abcX", "abcY", 100, 'X' - 'Y'},
      {"abc", "abd", 0, 0},  // limit 0
      {"", "", 5, 0},
      {"abc", "abc", 10, 0},
      {"ab", "abc", 5, -'c'},       // a ends first
      {"abc", "ab", 5, 'c'},        // b ends first
      {"a", "b", 1, 'a' - 'b'},     // limit 1 still compares the first
      {"\xFF", "\x01", 1, -1 - 1},  // signed characters: 0xFF is -1
      {"\x01", "\x80", 1, 1 - (-128)},
  };
  for (const CompareCase& c : cases) {
    EXPECT_EQ(AsciiCompareN(c.a, c.b, c.limit), c.expected)
        << '"' << c.a << "\" vs \"" << c.b << "\" limit " << c.limit;
  }
  EXPECT_LT(AsciiCompareN("\xFF", "\x01", 5), 0);
}

}  // namespace
