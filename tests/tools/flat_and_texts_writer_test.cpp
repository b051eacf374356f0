// Flat package record chains and the texts and records packages carry.
#include <gtest/gtest.h>

#include "tools/pkgwriter/pkgwriter.h"

namespace pw = pkgwriter;
using pw::Bytes;

namespace {

// Reads four bytes low byte first, so the bytes 34, 0, 0, 0 give 34. at() throws on an index past
// the end, so a buffer that is too short fails the test instead of reading stray memory.
uint32_t U32At(const Bytes& b, size_t offset) {
  return (uint32_t)b.at(offset) | (uint32_t)b.at(offset + 1) << 8 |
         (uint32_t)b.at(offset + 2) << 16 | (uint32_t)b.at(offset + 3) << 24;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(FlatRecordWriter, OneRecordByteForByte) {
  pw::FlatRecord r;
  for (int i = 0; i < 16; ++i) r.lead[i] = (uint8_t)i;
  // The one extra header byte moves the piece from 28 to 29, which is the data offset expected at
  // byte 20. The record size at byte 16 is 29 + 3 bytes of piece + 2 of padding = 34.
  r.extra_header = {0xEE};
  r.piece = Text("xyz");
  r.padding = 2;
  const Bytes expected = {0, 1, 2, 3,  4, 5, 6, 7, 8, 9, 10, 11,   12,  13,  14,  15, 34,
                          0, 0, 0, 29, 0, 0, 0, 3, 0, 0, 0,  0xEE, 'x', 'y', 'z', 0,  0};
  EXPECT_EQ(pw::WriteFlatRecords({r}), expected);

  // The three length fields can be set by hand. They are written as given, while the layout still
  // follows the real contents: the record stays 34 bytes long and is unchanged from byte 28 on.
  r.record_size = 0;
  r.data_offset = 0xFFFFFFFF;
  r.data_length = 7;
  const Bytes lying = pw::WriteFlatRecords({r});
  ASSERT_EQ(lying.size(), 34u);
  EXPECT_EQ(U32At(lying, 16), 0u);
  EXPECT_EQ(U32At(lying, 20), 0xFFFFFFFFu);
  EXPECT_EQ(U32At(lying, 24), 7u);
  EXPECT_EQ(Bytes(lying.begin() + 28, lying.end()), Bytes(expected.begin() + 28, expected.end()));
}

// Walks the chain as the format describes it and joins the pieces.
TEST(FlatPackageWriter, ChainEndsAtTheRangeEndAndJoinsToThePackage) {
  Bytes package(20);
  for (size_t i = 0; i < package.size(); ++i) package[i] = (uint8_t)(0xA0 + i);
  pw::FlatPackageOptions options;
  // The listed sizes are used first and piece_size cuts up the rest: 5 + 0 + 7 takes 12 of the 20
  // bytes, and the remaining 8 go out as 4 and 4. A listed size of 0 still makes a record.
  options.piece_sizes = {5, 0, 7};
  options.piece_size = 4;
  options.extra_header = {9, 9};
  options.padding = 1;
  const Bytes flat = pw::WriteFlatPackage(package, options);

  Bytes joined;
  std::vector<uint32_t> lengths;
  size_t cursor = 0;
  while (cursor < flat.size()) {
    ASSERT_LE(cursor + 28, flat.size());
    const uint32_t size = U32At(flat, cursor + 16), offset = U32At(flat, cursor + 20),
                   length = U32At(flat, cursor + 24);
    // 28 header bytes plus the 2 of extra_header.
    EXPECT_EQ(offset, 30u);
    EXPECT_EQ(size, 30 + length + 1);
    ASSERT_LE(cursor + size, flat.size());
    joined.insert(joined.end(), flat.begin() + cursor + offset,
                  flat.begin() + cursor + offset + length);
    lengths.push_back(length);
    cursor += size;
  }
  EXPECT_EQ(cursor, flat.size());
  EXPECT_EQ(lengths, (std::vector<uint32_t>{5, 0, 7, 4, 4}));
  EXPECT_EQ(joined, package);

  EXPECT_EQ(pw::WriteFlatPackage(package).size(), 28 + 20u);  // one record
  EXPECT_TRUE(pw::WriteFlatPackage({}).empty());
  // One piece of 21 bytes asks for more than the 20 the package has.
  options.piece_sizes = {21};
  EXPECT_THROW(pw::WriteFlatPackage(package, options), std::invalid_argument);
}

TEST(PackageTextWriter, ModelListSystemListRegionRecord) {
  EXPECT_EQ(pw::ModelList({0x0A1B, 0x0C2D}), Text("Model=0A1B,0C2D,END;"));
  EXPECT_EQ(pw::ModelList({0xabcd}), Text("Model=ABCD,END;"));
  EXPECT_EQ(pw::SystemList({0x0A1B, 0x0C2D}), Text("0A1B,0C2D,END"));
  EXPECT_EQ(pw::SystemList({}), Text("END"));
  // Eight zero bytes, then the two numbers low byte first, then the trailing bytes as given.
  EXPECT_EQ(pw::RegionRecord(0x10, 0x01020304, {0xAB}),
            Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 4, 3, 2, 1, 0xAB}));
}

TEST(PackageTextWriter, OptionsWordsWithCount) {
  EXPECT_EQ(pw::OptionsData({"prog", "-econly"}),
            Bytes({2, 0, 'p', 'r', 'o', 'g', 0, '-', 'e', 'c', 'o', 'n', 'l', 'y', 0}));
  // A count given by hand replaces the real one: -1 is written as FF FF although one word follows.
  EXPECT_EQ(pw::OptionsData({"a"}, -1), Bytes({0xFF, 0xFF, 'a', 0}));
  EXPECT_EQ(pw::OptionsData({}), Bytes({0, 0}));
  // The length argument keeps the zero byte inside the string. Words end at a zero byte, so this
  // one would be read back as two.
  EXPECT_THROW(pw::OptionsData({std::string("a\0b", 3)}), std::invalid_argument);
}

TEST(PackageTextWriter, VersionMapRecordByteForByte) {
  pw::VersionRecord r;
  r.header_version = 1;
  r.guid = pw::guids::kWholeImage;
  r.version = {1, 2, 3, 0x0104};
  r.type = {'H', 'X', ' ', ' '};
  r.name = u"ab\u0141";
  const Bytes map = pw::VersionMap({r, r});
  // 4 bytes of header version, 16 of GUID, 8 of version, 4 of type, 2 of name length, 3 x 2 of
  // name and 2 of name end make 42.
  ASSERT_EQ(map.size(), 2 * 42u);
  Bytes expected = {1, 0, 0, 0};
  expected.insert(expected.end(), r.guid.bytes.begin(), r.guid.bytes.end());
  const Bytes rest = {1,   0, 2, 0,   3, 0,   4, 1,    'H',  'X', ' ',
                      ' ', 3, 0, 'a', 0, 'b', 0, 0x41, 0x01, 0,   0};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(Bytes(map.begin(), map.begin() + 42), expected);
  EXPECT_EQ(Bytes(map.begin() + 42, map.end()), expected);

  r.name = u"";
  r.name_length = 5;
  r.name_end = 0x2020;
  const Bytes odd = pw::VersionMap({r});
  // Without the three name characters the record is 42 - 6 = 36 bytes. The name length sits at 32
  // and holds the 5 set by hand, and the name end follows directly at 34.
  ASSERT_EQ(odd.size(), 36u);
  EXPECT_EQ(odd[32], 5);
  EXPECT_EQ(odd[34], 0x20);
}
