#include "decode/version_map_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host_pei.h"
#include "tests/common/test_streams.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::VersionRecord;

const pkgwriter::Guid kImage = pkgwriter::Guid::Parse("11223344-5566-7788-99AA-BBCCDDEEFF00");
const pkgwriter::Guid kOther = pkgwriter::Guid::Parse("A0A1A2A3-B0B1-C0C1-D0D1-D2D3D4D5D6D7");

std::string Str(const pkgwriter::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

VersionRecord Record(const pkgwriter::Guid& guid, std::u16string name = u"abc",
                     std::array<uint16_t, 4> version = {1, 2, 3, 4},
                     std::array<char, 4> type = {'H', 'X', ' ', ' '}) {
  VersionRecord record;
  record.header_version = 0x01020304;
  record.guid = guid;
  record.version = version;
  record.type = type;
  record.name = std::move(name);
  return record;
}

std::string Map(const std::vector<VersionRecord>& records) {
  return Str(pkgwriter::VersionMap(records));
}

// Passes everything to an inner source and counts opens and closes; can be
// told to fail its Open or answer a status from Close.
class CountingSource final : public ReadStream {
 public:
  explicit CountingSource(ReadStream* inner) : inner_(inner) {}
  void Release() override {}
  StreamStatus Open(const char* name) override {
    ++opens;
    last_name = name == nullptr ? "(null)" : name;
    if (open_status != SR_SUCCESS) return open_status;
    return inner_->Open(name);
  }
  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    ++reads;
    return inner_->Read(buffer, length, count);
  }
  StreamStatus Close() override {
    ++closes;
    StreamStatus status = inner_->Close();
    return close_status != SR_SUCCESS ? close_status : status;
  }
  int opens = 0, closes = 0, reads = 0;
  std::string last_name;
  StreamStatus open_status = SR_SUCCESS;
  StreamStatus close_status = SR_SUCCESS;

 private:
  ReadStream* inner_;
};

struct Info {
  EFI_GUID guid;
  u8 type[4];
  u16 version[4];
  u32 name_length;
  std::string name;
};

class VersionMapReaderTest : public testing::Test {
 protected:
  HostPei pei;
  VersionMapReader* reader = nullptr;

  // Opens a reader over bytes (delivered in one piece per Read) and answers
  // the status of Open.
  StreamStatus OpenOver(std::string bytes) {
    bytes_ = std::make_unique<BytesSource>(std::move(bytes));
    return OpenOn(bytes_.get());
  }
  StreamStatus OpenOn(ReadStream* inner) {
    counting_ = std::make_unique<CountingSource>(inner);
    reader = CreateVersionMapReader(counting_.get());
    EXPECT_NE(reader, nullptr);
    return reader->Open("");
  }
  CountingSource& source() { return *counting_; }

  // Walks the entries in order.
  std::vector<Info> All() {
    std::vector<Info> all;
    for (StreamStatus s = reader->FirstEntry(); s == SR_SUCCESS; s = reader->NextEntry()) {
      all.push_back(Current());
    }
    return all;
  }
  Info Current() {
    Info info{};
    char name[600];
    std::memset(name, 0x7E, sizeof name);
    EXPECT_EQ(reader->GetEntryInfo(&info.guid, info.type, info.version, &info.name_length,
                                   sizeof name, name),
              SR_SUCCESS);
    info.name.assign(name, info.name_length + 1);
    return info;
  }
  // The reader is closed and has closed its source as often as it opened it.
  void ExpectClosed() {
    EXPECT_EQ(reader->FirstEntry(), SR_NOT_OPEN);
    EXPECT_EQ(source().opens, source().closes);
  }

 private:
  std::unique_ptr<BytesSource> bytes_;
  std::unique_ptr<CountingSource> counting_;
};

TEST_F(VersionMapReaderTest, OneRecordWithAThreeCharacterName) {
  std::string bytes = Map({Record(kImage)});
  ASSERT_EQ(bytes.size(), 42u);
  ASSERT_EQ(OpenOver(bytes), SR_SUCCESS);
  EXPECT_EQ(source().last_name, "");
  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);

  EFI_GUID guid;
  u8 type[4];
  u16 version[4];
  u32 length = 0;
  char name[4];
  std::memset(name, 0x7E, sizeof name);
  ASSERT_EQ(reader->GetEntryInfo(&guid, type, version, &length, 4, name), SR_SUCCESS);
  EXPECT_EQ(std::memcmp(&guid, kImage.bytes.data(), 16), 0);
  EXPECT_EQ(std::string((char*)type, 4), "HX  ");
  EXPECT_EQ(std::vector<u16>(version, version + 4), (std::vector<u16>{1, 2, 3, 4}));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::string(name, 4), std::string("abc\0", 4));

  // A buffer of exactly the name length is too small, but the other outputs
  // are written all the same.
  std::memset(&guid, 0, sizeof guid);
  std::memset(type, 0, sizeof type);
  std::memset(version, 0, sizeof version);
  length = 0;
  std::memset(name, 0x7E, sizeof name);
  EXPECT_EQ(reader->GetEntryInfo(&guid, type, version, &length, 3, name), SR_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::memcmp(&guid, kImage.bytes.data(), 16), 0);
  EXPECT_EQ(std::string((char*)type, 4), "HX  ");
  EXPECT_EQ(version[3], 4);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::string(name, 4), "~~~~");

  // Every output may be left out.
  EXPECT_EQ(reader->GetEntryInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr), SR_SUCCESS);
  EXPECT_EQ(reader->Close(), SR_SUCCESS);
  ExpectClosed();
}

// Maps that open: what the entries hold afterwards.
struct GoodMap {
  const char* name;
  std::string bytes;
  std::vector<std::string> names;  // of every entry, in order, with the final zero
  std::vector<u32> lengths;        // name lengths as read
};

std::string RawRecord(const std::string& type, u16 length, const std::vector<u16>& characters) {
  std::string r(34, '\0');
  r[0] = 7;
  std::memcpy(&r[4], kImage.bytes.data(), 16);
  r[20] = 9;
  std::memcpy(&r[28], type.data(), 4);
  r[32] = (char)(length & 0xFF);
  r[33] = (char)(length >> 8);
  for (u16 c : characters) {
    r += (char)(c & 0xFF);
    r += (char)(c >> 8);
  }
  return r;
}

std::vector<GoodMap> GoodMaps() {
  std::vector<GoodMap> maps;
  maps.push_back({"EmptyNameConsumesItsEndingCharacter",
                  Map({Record(kImage, u""), Record(kOther, u"z")}),
                  {std::string("\0", 1), std::string("z\0", 2)},
                  {0, 1}});
  maps.push_back({"AllowedTypeCharacters",
                  Map({Record(kImage, u"t", {}, {'2', 'A', ' ', 'x'}),
                       Record(kImage, u"u", {}, {'3', '4', '5', 'C'}),
                       Record(kImage, u"v", {}, {'N', 'h', 'H', 'X'})}),
                  {std::string("t\0", 2), std::string("u\0", 2), std::string("v\0", 2)},
                  {1, 1, 1}});
  // A name of 5 characters whose third is zero: the record ends with that
  // zero, and the next record follows right after it.
  maps.push_back({"EarlyZeroEndsTheRecord",
                  RawRecord("HX  ", 5, {'a', 'b', 0}) + Map({Record(kOther, u"next")}),
                  {std::string("ab\0\0\0\0", 6), std::string("next\0", 5)},
                  {5, 4}});
  maps.push_back({"ZeroFirstCharacter",
                  RawRecord("    ", 3, {0}) + RawRecord("    ", 0, {0}),
                  {std::string("\0\0\0\0", 4), std::string("\0", 1)},
                  {3, 0}});
  // Characters above 255 come out as their low byte; the ending character
  // need not be zero and is never stored.
  {
    VersionRecord wide = Record(kImage, u"\u0141\u00FFq");
    wide.name_end = 0x1234;
    maps.push_back({"WideCharactersAndNonzeroEnd",
                    Map({wide, Record(kOther, u"k")}),
                    {std::string("\x41\xFFq\0", 4), std::string("k\0", 2)},
                    {3, 1}});
  }
  // 1024 bytes: a record that fills the window exactly.
  maps.push_back({"RecordOfExactlyTheWindow",
                  Map({Record(kImage, std::u16string(494, u'w'))}),
                  {std::string(494, 'w') + std::string("\0", 1)},
                  {494}});
  return maps;
}

class VersionMapGood : public VersionMapReaderTest, public testing::WithParamInterface<GoodMap> {};

TEST_P(VersionMapGood, EntriesHoldTheRecords) {
  const GoodMap& map = GetParam();
  ASSERT_EQ(OpenOver(map.bytes), SR_SUCCESS);
  std::vector<Info> all = All();
  ASSERT_EQ(all.size(), map.names.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, map.names[i]) << i;
    EXPECT_EQ(all[i].name_length, map.lengths[i]) << i;
  }
  EXPECT_EQ(reader->Close(), SR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionMapGood, testing::ValuesIn(GoodMaps()),
                         [](const testing::TestParamInfo<GoodMap>& info) {
                           return info.param.name;
                         });

// Maps that fail to open: the status, and the reader closed again.
struct BadMap {
  const char* name;
  std::string bytes;
  StreamStatus status;
};

std::string WithByte(std::string s, size_t at, char value) {
  s[at] = value;
  return s;
}

std::vector<BadMap> BadMaps() {
  std::string two = Map({Record(kImage), Record(kOther)});
  // Four characters announced, three given: the fourth is taken from the
  // (nonzero) ending character, and the record's end lies past the data.
  VersionRecord overlong = Record(kOther);
  overlong.name_length = 4;
  overlong.name_end = 'd';
  return {
      {"TypeWithDigitOne", WithByte(two, 42 + 29, '1'), SR_OUT_OF_MEMORY},
      {"TypeWithUpperB", WithByte(two, 28, 'B'), SR_OUT_OF_MEMORY},
      {"TypeWithLowerN", WithByte(two, 42 + 31, 'n'), SR_OUT_OF_MEMORY},
      {"TypeWithZero", WithByte(two, 30, '\0'), SR_OUT_OF_MEMORY},
      {"TwoTrailingBytes", two + std::string(2, '\0'), SR_OUT_OF_MEMORY},
      {"CutInTheFixedFields", two.substr(0, 42 + 33), SR_OUT_OF_MEMORY},
      {"CutBeforeTheEndingCharacter", two.substr(0, 42 + 40), SR_OUT_OF_MEMORY},
      {"CutInTheName", two.substr(0, 42 + 37), SR_OUT_OF_MEMORY},
      {"NameLengthPastTheData", Map({Record(kImage), overlong}), SR_OUT_OF_MEMORY},
      // 1026 bytes: never fits the window, even with every byte at hand.
      {"RecordLongerThanTheWindow", Map({Record(kImage, std::u16string(495, u'w'))}),
       SR_OUT_OF_MEMORY},
      {"EmptySource", "", SR_END_OF_STREAM},
  };
}

class VersionMapBad : public VersionMapReaderTest, public testing::WithParamInterface<BadMap> {};

TEST_P(VersionMapBad, OpenFailsAndClosesAgain) {
  EXPECT_EQ(OpenOver(GetParam().bytes), GetParam().status);
  ExpectClosed();
  EXPECT_EQ(source().opens, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionMapBad, testing::ValuesIn(BadMaps()),
                         [](const testing::TestParamInfo<BadMap>& info) {
                           return info.param.name;
                         });

// Maps spread over the source's reads: the outcome of each script.
struct Script {
  const char* name;
  std::vector<ScriptedSource::Step> steps;
  StreamStatus status;
  size_t entries;  // when it opens
};

std::vector<Script> Scripts() {
  std::string one = Map({Record(kImage)});
  std::string two = Map({Record(kImage), Record(kOther)});
  return {
      {"FirstReadFails", {{SR_READ_ERROR, ""}}, SR_READ_ERROR, 0},
      {"FirstReadDeliversNothing", {{SR_SUCCESS, ""}}, SR_FORMAT_ERROR, 0},
      {"RefillFailsAfterTheLastRecord", {{SR_SUCCESS, one}, {SR_BAD_STATE, ""}}, SR_BAD_STATE, 0},
      // Parsing goes on with the bytes at hand; the half record is cut short.
      {"RefillFailsWithHalfARecordHeld",
       {{SR_SUCCESS, two.substr(0, 60)}, {SR_READ_ERROR, ""}},
       SR_OUT_OF_MEMORY,
       0},
      // A later good refill replaces the failure that an earlier one left
      // (here the data then ends with an empty read rather than the end).
      {"FailedRefillThenMoreData",
       {{SR_SUCCESS, two}, {SR_READ_ERROR, ""}, {SR_SUCCESS, one}, {SR_SUCCESS, ""}},
       SR_SUCCESS,
       3},
      {"RecordsSplitAcrossReads",
       {{SR_SUCCESS, two.substr(0, 50)}, {SR_SUCCESS, two.substr(50)}},
       SR_SUCCESS,
       2},
  };
}

class VersionMapScripted : public VersionMapReaderTest,
                           public testing::WithParamInterface<Script> {};

TEST_P(VersionMapScripted, Outcome) {
  ScriptedSource scripted(GetParam().steps);
  EXPECT_EQ(OpenOn(&scripted), GetParam().status);
  if (GetParam().status == SR_SUCCESS) {
    EXPECT_EQ(All().size(), GetParam().entries);
  } else {
    ExpectClosed();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VersionMapScripted, testing::ValuesIn(Scripts()),
                         [](const testing::TestParamInfo<Script>& info) {
                           return info.param.name;
                         });

TEST_F(VersionMapReaderTest, FortyRecordsRefillTheWindow) {
  std::vector<VersionRecord> records;
  for (u16 i = 0; i < 40; ++i) {
    // 100 bytes each: 36 + 2 * 32.
    records.push_back(
        Record(i % 2 ? kOther : kImage, std::u16string(32, (char16_t)('A' + i)), {i, 0, 0, 0}));
  }
  std::string bytes = Map(records);
  ASSERT_EQ(bytes.size(), 4000u);
  ASSERT_EQ(OpenOver(bytes), SR_SUCCESS);
  std::vector<Info> all = All();
  ASSERT_EQ(all.size(), 40u);
  for (u16 i = 0; i < 40; ++i) {
    EXPECT_EQ(all[i].version[0], i);
    EXPECT_EQ(all[i].name, std::string(32, (char)('A' + i)) + std::string("\0", 1));
    EXPECT_EQ(std::memcmp(&all[i].guid, (i % 2 ? kOther : kImage).bytes.data(), 16), 0);
  }
  // Each record freed room; the window was refilled after every record.
  EXPECT_EQ(source().reads, 41);
}

TEST_F(VersionMapReaderTest, EnumerationAndLookup) {
  ASSERT_EQ(
      OpenOver(Map({Record(kOther, u"o"), Record(kImage, u"first"), Record(kImage, u"second")})),
      SR_SUCCESS);
  // No entry is current after Open.
  EXPECT_EQ(reader->GetEntryInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr), SR_NOT_FOUND);
  EXPECT_EQ(reader->NextEntry(), SR_NOT_FOUND);

  EFI_GUID image;
  std::memcpy(&image, kImage.bytes.data(), 16);
  ASSERT_EQ(reader->FindEntry(&image), SR_SUCCESS);
  EXPECT_EQ(Current().name, std::string("first\0", 6));
  ASSERT_EQ(reader->NextEntry(), SR_SUCCESS);
  EXPECT_EQ(Current().name, std::string("second\0", 7));
  EXPECT_EQ(reader->NextEntry(), SR_NOT_FOUND);
  EXPECT_EQ(reader->NextEntry(), SR_NOT_FOUND);
  EXPECT_EQ(reader->GetEntryInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr), SR_NOT_FOUND);
  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);
  EXPECT_EQ(Current().name, std::string("o\0", 2));

  EFI_GUID missing{};
  EXPECT_EQ(reader->FindEntry(&missing), SR_NOT_FOUND);
  EXPECT_EQ(reader->GetEntryInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr), SR_NOT_FOUND);
  EXPECT_EQ(All().size(), 3u);
}

TEST_F(VersionMapReaderTest, StateRules) {
  ASSERT_EQ(OpenOver(Map({Record(kImage)})), SR_SUCCESS);
  EXPECT_EQ(reader->Open(""), SR_ALREADY_OPEN);
  EXPECT_EQ(source().opens, 1);

  // Close answers the source's status and leaves nothing current.
  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);
  source().close_status = SR_BAD_STATE;
  EXPECT_EQ(reader->Close(), SR_BAD_STATE);
  source().close_status = SR_SUCCESS;
  EFI_GUID guid{};
  EXPECT_EQ(reader->Close(), SR_NOT_OPEN);
  EXPECT_EQ(reader->FindEntry(&guid), SR_NOT_OPEN);
  EXPECT_EQ(reader->FirstEntry(), SR_NOT_OPEN);
  EXPECT_EQ(reader->NextEntry(), SR_NOT_OPEN);
  EXPECT_EQ(reader->GetEntryInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr), SR_NOT_OPEN);

  // Opened again, it reads the source again, passing the name on, and starts
  // with no current entry.
  ASSERT_EQ(reader->Open("again"), SR_SUCCESS);
  EXPECT_EQ(source().last_name, "again");
  EXPECT_EQ(reader->GetEntryInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr), SR_NOT_FOUND);
  EXPECT_EQ(All().size(), 1u);

  // A source that cannot be opened: its status, the reader stays closed and
  // does not close the source.
  ASSERT_EQ(reader->Close(), SR_SUCCESS);
  source().open_status = SR_UNSUPPORTED;
  int closes = source().closes;
  EXPECT_EQ(reader->Open("x"), SR_UNSUPPORTED);
  EXPECT_EQ(reader->FirstEntry(), SR_NOT_OPEN);
  EXPECT_EQ(source().closes, closes);
}

TEST_F(VersionMapReaderTest, MemoryRunningOut) {
  std::string bytes = Map({Record(kImage), Record(kOther)});
  BytesSource inner(bytes);
  CountingSource counting(&inner);

  pei.FailAllocationNumber(1);
  EXPECT_EQ(CreateVersionMapReader(&counting), nullptr);

  // Allocations after the reader: the window, then one per entry.
  for (u32 failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    VersionMapReader* map = CreateVersionMapReader(&counting);
    ASSERT_NE(map, nullptr);
    pei.FailAllocationNumber(failing);
    EXPECT_EQ(map->Open(""), SR_OUT_OF_MEMORY);
    EXPECT_EQ(map->FirstEntry(), SR_NOT_OPEN);
    EXPECT_EQ(counting.opens, counting.closes);
    pei.ClearFaults();
    ASSERT_EQ(map->Open(""), SR_SUCCESS);
    EXPECT_EQ(map->Close(), SR_SUCCESS);
  }
}

}  // namespace
