// The container writer against the byte format, with expectations spelled
// out by hand and CRCs recomputed with zlib.
#include <zlib.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tools/pkgwriter/pkgwriter.h"

namespace pw = pkgwriter;
using pw::Bytes;

namespace {

// Assembles the value from single bytes, so the result does not depend on the host's byte order.
// Because at() throws past the end, an output that is too short fails the test instead of being
// read out of bounds.
uint32_t U32At(const Bytes& b, size_t offset) {
  return (uint32_t)b.at(offset) | (uint32_t)b.at(offset + 1) << 8 |
         (uint32_t)b.at(offset + 2) << 16 | (uint32_t)b.at(offset + 3) << 24;
}

// The container checksum, computed here straight from zlib.
uint32_t JamCrc(const Bytes& b, size_t offset, size_t length) {
  // zlib's crc32 inverts its register at the end and the ~ undoes that, so zero bytes give
  // 0xFFFFFFFF rather than 0. The range is not checked here: offset + length must lie within b.
  return ~(uint32_t)crc32(crc32(0L, Z_NULL, 0), b.data() + offset, (uInt)length);
}

// The length stops before the terminating zero, so Text("abc") is three bytes.
Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

}  // namespace

TEST(WriterCrc32, IsTheComplementOfZlibsCrc) {
  // The same value stands in the CRC field of a part that has no bytes, as the container tests
  // below expect.
  EXPECT_EQ(pw::Crc32(Bytes{}), 0xFFFFFFFFu);
  // Plain CRC-32 of these nine digits is the well-known check value 0xCBF43926, and its complement
  // is 0x340BC6D9.
  EXPECT_EQ(pw::Crc32(Text("123456789")), 0x340BC6D9u);
  // Stored little-endian this becomes 3D BE DB CA, the data CRC in the next test's expected bytes.
  EXPECT_EQ(pw::Crc32(Text("abc")), 0xCADBBE3Du);
}

TEST(ContainerWriter, MinimalVersion1ContainerByteForByte) {
  pw::Container c;
  c.entries.push_back(pw::MakeEntry(pw::Guid::Parse("01234567-89AB-CDEF-0123-456789abcdef"),
                                    Text("abc"), {1, 2, 3, 4, 5, 6, 7, 8}));

  const Bytes expected = {'P',  'F',  'S',  '.',  'H',  'D',  'R',  '.',
                          1,    0,    0,    0,    75,   0,    0,    0,     // header
                          0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,  // GUID
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0,    0,    0,    0,    0,    0,    0,    0,  // not interpreted
                          1,    2,    3,    4,    5,    6,    7,    8,  // version
                          0,    0,    0,    0,    0,    0,    0,    0,  // not interpreted
                          3,    0,    0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,     // sizes
                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // metadata CRCs
                          0x3D, 0xBE, 0xDB, 0xCA, 0xFF, 0xFF, 0xFF, 0xFF,  // data CRCs
                          'a',  'b',  'c',                                 // data
                          75,   0,    0,    0,    0x5D, 0x66, 0xF6, 0xE7,
                          'P',  'F',  'S',  '.',  'F',  'T',  'R',  '.'};
  const Bytes out = pw::WriteContainer(c);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(U32At(out, 91 + 4), JamCrc(out, 16, 75));
}

TEST(ContainerWriter, Version2PartsFollowTheHeaderInSizeOrder) {
  pw::Container c;
  c.format_version = 2;
  pw::Entry a;
  a.guid = pw::guids::kWholeImage;
  a.signing_key = pw::Guid::Parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  a.data.bytes = Text("DDDDD");
  a.data_signature.bytes = Text("ddd");
  a.metadata.bytes = Text("RR");
  a.metadata_signature.bytes = Text("r");
  pw::Entry b;
  b.guid = pw::guids::kOptions;
  b.metadata.bytes = Text("meta");
  c.entries = {a, b};
  c.trailing = Bytes(100, 0xEE);

  pw::ContainerLayout layout;
  const Bytes out = pw::WriteContainer(c, &layout);
  // Entry a: header 16..104, data 104..109, signature 109..112, metadata
  // 112..114, metadata signature 114..115. Entry b: header 115..203,
  // metadata 203..207. Footer 207..223, then 100 trailing bytes.
  ASSERT_EQ(out.size(), 323u);
  EXPECT_EQ(U32At(out, 8), 2u);
  EXPECT_EQ(U32At(out, 12), 191u);

  struct Field {
    size_t offset;
    uint32_t value;
  };
  const Field fields[] = {
      {16 + 40, 5},
      {16 + 44, 3},
      {16 + 48, 2},
      {16 + 52, 1},                    // sizes of a
      {16 + 56, JamCrc(out, 112, 2)},  // metadata CRC
      {16 + 60, JamCrc(out, 114, 1)},  // metadata signature CRC
      {16 + 64, JamCrc(out, 104, 5)},  // data CRC
      {16 + 68, JamCrc(out, 109, 3)},  // data signature CRC
      {115 + 40, 0},
      {115 + 44, 0},
      {115 + 48, 4},
      {115 + 52, 0},
      {115 + 56, JamCrc(out, 203, 4)},
      {115 + 60, 0xFFFFFFFF},
      {115 + 64, 0xFFFFFFFF},
      {115 + 68, 0xFFFFFFFF},
      {207, 191},
      {211, JamCrc(out, 16, 191)},
  };
  for (const Field& f : fields) EXPECT_EQ(U32At(out, f.offset), f.value) << "at " << f.offset;
  EXPECT_EQ(Bytes(out.begin() + 104, out.begin() + 115), Text("DDDDDdddRRr"));
  EXPECT_EQ(Bytes(out.begin() + 16 + 72, out.begin() + 16 + 88),
            Bytes({0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                   0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(Bytes(out.begin() + 215, out.begin() + 223), Text("PFS.FTR."));
  EXPECT_EQ(Bytes(out.begin() + 223, out.end()), Bytes(100, 0xEE));

  ASSERT_EQ(layout.entries.size(), 2u);
  EXPECT_EQ(layout.entries[0].header.offset, 16u);
  EXPECT_EQ(layout.entries[0].data.offset, 104u);
  EXPECT_EQ(layout.entries[0].data_signature.offset, 109u);
  EXPECT_EQ(layout.entries[0].metadata.offset, 112u);
  EXPECT_EQ(layout.entries[0].metadata_signature.offset, 114u);
  EXPECT_EQ(layout.entries[1].header.offset, 115u);
  EXPECT_EQ(layout.entries[1].metadata.offset, 203u);
  EXPECT_EQ(layout.footer.offset, 207u);
  EXPECT_EQ(layout.trailing.offset, 223u);
  EXPECT_EQ(layout.trailing.size, 100u);
}

// Each override changes its own stored field and nothing else, except that
// the payload CRC follows an entry header that changed (so the container
// stays consistent apart from the one field).
TEST(ContainerWriter, EachOverrideChangesExactlyItsField) {
  pw::Container base;
  base.format_version = 2;
  pw::Entry e;
  e.guid = pw::guids::kRegionImage;
  e.data.bytes = Text("data");
  e.data_signature.bytes = Text("sig");
  e.metadata.bytes = Text("meta");
  e.metadata_signature.bytes = Text("msig");
  base.entries = {e};
  const Bytes baseline = pw::WriteContainer(base);
  const size_t footer = 16 + 88 + 15;

  struct Case {
    const char* name;
    std::function<void(pw::Container&)> change;
    size_t offset;         // of the field in the output
    Bytes value;           // its stored bytes afterwards
    bool in_entry_header;  // the payload CRC then changes too
  };
  const Case cases[] = {
      {"data size",
       [](pw::Container& c) { c.entries[0].data.size = 5; },
       16 + 40,
       {5, 0, 0, 0},
       true},
      {"data signature size",
       [](pw::Container& c) { c.entries[0].data_signature.size = 0; },
       16 + 44,
       {0, 0, 0, 0},
       true},
      {"metadata size",
       [](pw::Container& c) { c.entries[0].metadata.size = 0x01020304; },
       16 + 48,
       {4, 3, 2, 1},
       true},
      {"metadata signature size",
       [](pw::Container& c) { c.entries[0].metadata_signature.size = 3; },
       16 + 52,
       {3, 0, 0, 0},
       true},
      {"metadata CRC",
       [](pw::Container& c) { c.entries[0].metadata.crc = 0; },
       16 + 56,
       {0, 0, 0, 0},
       true},
      {"metadata signature CRC",
       [](pw::Container& c) { c.entries[0].metadata_signature.crc = 1; },
       16 + 60,
       {1, 0, 0, 0},
       true},
      {"data CRC",
       [](pw::Container& c) { c.entries[0].data.crc = 2; },
       16 + 64,
       {2, 0, 0, 0},
       true},
      {"data signature CRC",
       [](pw::Container& c) { c.entries[0].data_signature.crc = 3; },
       16 + 68,
       {3, 0, 0, 0},
       true},
      {"header magic", [](pw::Container& c) { c.header_magic[7] = '!'; }, 7, {'!'}, false},
      {"header payload size",
       [](pw::Container& c) { c.header_payload_size = 0; },
       12,
       {0, 0, 0, 0},
       false},
      {"footer payload size",
       [](pw::Container& c) { c.footer_payload_size = 104; },
       footer,
       {104, 0, 0, 0},
       false},
      {"payload CRC",
       [](pw::Container& c) { c.payload_crc = 0x11223344; },
       footer + 4,
       {0x44, 0x33, 0x22, 0x11},
       false},
      {"footer magic", [](pw::Container& c) { c.footer_magic[0] = 'Q'; }, footer + 8, {'Q'}, false},
      {"format version",
       [](pw::Container& c) {
         c.format_version = 0x102;
         c.entry_header_size = 88;
       },
       8,
       {2, 1, 0, 0},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    pw::Container c = base;
    k.change(c);
    const Bytes out = pw::WriteContainer(c);
    ASSERT_EQ(out.size(), baseline.size());
    EXPECT_EQ(Bytes(out.begin() + k.offset, out.begin() + k.offset + k.value.size()), k.value);
    std::set<size_t> allowed;
    for (size_t i = 0; i < k.value.size(); ++i) allowed.insert(k.offset + i);
    if (k.in_entry_header) {
      for (size_t i = 0; i < 4; ++i) allowed.insert(footer + 4 + i);
      EXPECT_EQ(U32At(out, footer + 4), JamCrc(out, 16, 88 + 15));
    }
    bool changed = false;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == baseline[i]) continue;
      changed = true;
      EXPECT_TRUE(allowed.count(i)) << "byte " << i << " changed";
    }
    EXPECT_TRUE(changed);
  }
}

TEST(ContainerWriter, HeaderSizeFollowsTheVersionUnlessForced) {
  pw::Entry e;
  e.data.bytes = Text("x");
  struct Case {
    uint32_t version;
    std::optional<uint32_t> forced;
    size_t header;
  };
  const Case cases[] = {{1, {}, 72}, {2, {}, 88}, {0, {}, 72},
                        {3, {}, 72}, {1, 88, 88}, {2, 72, 72}};
  for (const Case& k : cases) {
    pw::Container c;
    c.format_version = k.version;
    c.entry_header_size = k.forced;
    c.entries = {e};
    const Bytes out = pw::WriteContainer(c);
    EXPECT_EQ(out.size(), 16 + k.header + 1 + 16) << "version " << k.version;
    EXPECT_EQ(U32At(out, 12), k.header + 1);
    EXPECT_EQ(out[16 + k.header], 'x');
  }
  pw::Container bad;
  bad.entry_header_size = 71;
  EXPECT_THROW(pw::WriteContainer(bad), std::invalid_argument);
}

TEST(ContainerWriter, NoEntriesAndNoFooter) {
  pw::Container c;
  Bytes out = pw::WriteContainer(c);
  const Bytes empty = {'P',  'F',  'S', '.', 'H', 'D', 'R', '.', 1,   0,    0,
                       0,    0,    0,   0,   0,   0,   0,   0,   0,   0xFF, 0xFF,
                       0xFF, 0xFF, 'P', 'F', 'S', '.', 'F', 'T', 'R', '.'};
  EXPECT_EQ(out, empty);

  c.omit_footer = true;
  c.trailing = {1, 2};
  out = pw::WriteContainer(c);
  EXPECT_EQ(out.size(), 18u);
  EXPECT_EQ(out[16], 1);
}

TEST(WriterGuid, RegistryFormRoundTripsThroughTheMemoryLayout) {
  const pw::Guid g = pw::guids::kWholeImage;
  // The first three fields are stored little-endian, so 7EC6C2B0 begins with B0 and ends with 7E,
  // and 3FE3 begins with E3. From byte 8 on, the bytes keep the order of the text.
  EXPECT_EQ(g.bytes[0], 0xB0);
  EXPECT_EQ(g.bytes[3], 0x7E);
  EXPECT_EQ(g.bytes[4], 0xE3);
  EXPECT_EQ(g.bytes[8], 0xA3);
  EXPECT_EQ(g.bytes[15], 0xE8);
  EXPECT_EQ(g.ToString(), "7EC6C2B0-3FE3-42A0-A316-22DD0517C1E8");
  // Parsing accepts lower case, while ToString writes upper case.
  EXPECT_EQ(pw::Guid::Parse("7ec6c2b0-3fe3-42a0-a316-22dd0517c1e8"), g);
  // The three malformed texts are one digit short, end in a character that is not a hex digit, and
  // have a plus sign where the first hyphen belongs.
  EXPECT_THROW(pw::Guid::Parse("7EC6C2B0-3FE3-42A0-A316-22DD0517C1E"), std::invalid_argument);
  EXPECT_THROW(pw::Guid::Parse("7EC6C2B0-3FE3-42A0-A316-22DD0517C1EG"), std::invalid_argument);
  EXPECT_THROW(pw::Guid::Parse("7EC6C2B0+3FE3-42A0-A316-22DD0517C1E8"), std::invalid_argument);
}
