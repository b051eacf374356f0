#include "extract/image_selection.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/flat_package_reader.h"
#include "extract/module_limits.h"
#include "host/host_pei.h"
#include "stream/buffer_manager.h"
#include "tests/common/test_streams.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;
using Version8 = std::array<uint8_t, 8>;
using Version4 = std::array<uint16_t, 4>;

const pkgwriter::Guid kImage = pkgwriter::guids::kWholeImage;
const pkgwriter::Guid kOther = pkgwriter::guids::kRegionImage;

// The result points into guid itself, so guid has to outlive every use of the pointer.
const EFI_GUID* AsGuid(const pkgwriter::Guid& guid) {
  return reinterpret_cast<const EFI_GUID*>(guid.bytes.data());
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes a byte copy of the record, so that a comparison covers its whole size and an earlier copy
// stays as it was when the record changes.
std::vector<uint8_t> RecordBytes() {
  const u8* p = reinterpret_cast<const u8*>(GetImageVersionRecord());
  return std::vector<uint8_t>(p, p + sizeof(ImageVersionRecord));
}

// Four type bytes and four 16-bit numbers make 4 + 4 * 2 = 12 bytes. Comparing vectors also checks
// the size of ImageVersionRecord, since a different length is unequal.
const std::vector<uint8_t> kZeroRecord(12, 0);

// The default type shows up in the expected bytes as 48 58 20 20, so a case that leaves it out
// still checks that the type is copied.
pkgwriter::VersionRecord MapRecord(const pkgwriter::Guid& guid, Version4 version,
                                   std::array<char, 4> type = {'H', 'X', ' ', ' '},
                                   std::u16string name = u"image") {
  pkgwriter::VersionRecord record;
  record.guid = guid;
  record.version = version;
  record.type = type;
  record.name = std::move(name);
  return record;
}

pkgwriter::Entry MapEntry(const pkgwriter::Guid& which,
                          const std::vector<pkgwriter::VersionRecord>& records) {
  return pkgwriter::MakeEntry(which, pkgwriter::VersionMap(records));
}

// The package writer spells the entry GUIDs on its own, as text: both must
// name the same entries.
TEST(ImageVersionOrder, EntryGuidsAreThoseThePackageWriterWrites) {
  namespace guids = pkgwriter::guids;
  const struct {
    const EFI_GUID* module;
    const pkgwriter::Guid& writer;
  } kPairs[] = {{&gSupportedModelsEntryGuid, guids::kSupportedModels},
                {&gSystemPackageEntryGuid, guids::kSystemPackage},
                {&gOptionsEntryGuid, guids::kOptions},
                {&gRegionImageEntryGuid, guids::kRegionImage},
                {&gWholeImageEntryGuid, guids::kWholeImage},
                {&gVersionMapEntryGuid, guids::kVersionMap},
                {&gAlternateVersionMapEntryGuid, guids::kAlternateVersionMap}};
  for (const auto& pair : kPairs) {
    EXPECT_EQ(std::memcmp(pair.module, pair.writer.bytes.data(), 16), 0) << pair.writer.ToString();
  }
}

// Packages go through the package writer, a flat package and a container
// reader on the module's buffer manager, as in an extraction.
class ImageSelectionTest : public testing::Test {
 protected:
  HostPei pei;

  void TearDown() override {
    for (PfsReader* reader : readers_) reader->Release();
  }

  // Uses EXPECT because a fatal ASSERT cannot return from a function that has a result. The reader
  // goes into readers_, which releases it in TearDown, so a test must not release it itself.
  PfsReader* OpenPackage(const std::vector<pkgwriter::Entry>& entries) {
    pkgwriter::Container container;
    container.entries = entries;
    Bytes flat = pkgwriter::WriteFlatPackage(pkgwriter::WriteContainer(container));
    ReadStream* source = CreateFlatPackageReader(flat.data(), (u32)flat.size());
    EXPECT_NE(source, nullptr);
    PfsReader* reader = CreatePfsReader(GetBufferManager(GetBlockStore()));
    EXPECT_NE(reader, nullptr);
    EXPECT_EQ(reader->OpenContainer(source, ""), SR_SUCCESS);
    source->Release();
    readers_.push_back(reader);
    return reader;
  }

  // The data part of the container's current entry.
  static std::string CurrentData(PfsReader* reader) {
    // The stream belongs to the entry the reader stands on, so a search has to succeed first. It
    // is closed again because an open part blocks the next walk over the entries.
    ReadStream* data = reader->GetEntryStream();
    EXPECT_EQ(data->Open("D"), SR_SUCCESS);
    char buffer[256];
    u32 count = 0;
    std::string got;
    // At most 256 bytes are read. A failed read leaves the text empty, which equals none of the
    // "entry N" texts and so fails the caller's comparison.
    if (data->Read(buffer, sizeof buffer, &count) == SR_SUCCESS) got.assign(buffer, count);
    EXPECT_EQ(data->Close(), SR_SUCCESS);
    return got;
  }

 private:
  std::vector<PfsReader*> readers_;
};

// Entries of one package, by GUID and EntryVersion, and which of them
// FindNewestEntry picks for kImage (-1: none).
struct EntryCase {
  const char* name;
  // Version bytes left out of an initializer are zero: {0, 0, 0, 5} stands for 00 00 00 05 00 00
  // 00 00.
  std::vector<std::pair<pkgwriter::Guid, Version8>> entries;
  int chosen;
};

class NewestEntry : public ImageSelectionTest, public testing::WithParamInterface<EntryCase> {};

// Entry i holds the text "entry i", so the data read after the search tells which entry became
// current, even where two versions are equal.
TEST_P(NewestEntry, Chosen) {
  std::vector<pkgwriter::Entry> entries;
  for (size_t i = 0; i < GetParam().entries.size(); ++i) {
    const auto& [guid, version] = GetParam().entries[i];
    entries.push_back(pkgwriter::MakeEntry(guid, Text("entry " + std::to_string(i)), version));
  }
  PfsReader* package = OpenPackage(entries);
  if (GetParam().chosen < 0) {
    EXPECT_EQ(FindNewestEntry(package, AsGuid(kImage)), SR_NOT_FOUND);
    return;
  }
  ASSERT_EQ(FindNewestEntry(package, AsGuid(kImage)), SR_SUCCESS);
  EXPECT_EQ(CurrentData(package), "entry " + std::to_string(GetParam().chosen));
}

// BytesCompareUnsigned guards against a signed comparison, where 0x80 would be -128 and lose to
// 0x7F, which is 127. The cases with kOther give it the higher version, or place it first, so that
// a search ignoring the GUID would choose wrongly.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewestEntry,
    testing::Values(
        // The first stored byte is the most significant.
        EntryCase{"FirstByteOutweighsTheRest",
                  {{kImage, {1, 0, 0, 0, 0, 0, 0, 0}}, {kImage, {0, 0xFF, 0, 0, 0, 0, 0, 0}}},
                  0},
        EntryCase{"FirstByteOutweighsTheRestLaterInTheContainer",
                  {{kImage, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                   {kImage, {1, 0, 0, 0, 0, 0, 0, 0}}},
                  1},
        EntryCase{"LastByteDecidesWhenTheRestIsEqual",
                  {{kImage, {9, 9, 9, 9, 9, 9, 9, 1}},
                   {kImage, {9, 9, 9, 9, 9, 9, 9, 2}},
                   {kImage, {9, 9, 9, 9, 9, 9, 9, 0}}},
                  1},
        EntryCase{"BytesCompareUnsigned",
                  {{kImage, {0x7F, 0, 0, 0, 0, 0, 0, 0}}, {kImage, {0x80, 0, 0, 0, 0, 0, 0, 0}}},
                  1},
        EntryCase{"EqualVersionsGiveTheFirst",
                  {{kOther, {}}, {kImage, {0, 0, 0, 5}}, {kImage, {0, 0, 0, 5}}},
                  1},
        EntryCase{"AllZeroVersionIsFound", {{kOther, {7}}, {kImage, {}}}, 1},
        EntryCase{"OtherGuidsAreIgnored",
                  {{kOther, {0xFF}}, {kImage, {2}}, {kOther, {0xFE}}, {kImage, {1}}},
                  1},
        EntryCase{"NoEntryOfTheGuid", {{kOther, {1}}}, -1}),
    [](const testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

// Covers two states in which the entries cannot be walked: nothing opened yet, and a part of the
// current entry still open. Both give the same answer as a missing GUID.
TEST_F(ImageSelectionTest, NewestEntryNeedsAnOpenContainer) {
  PfsReader* unopened = CreatePfsReader(GetBufferManager(GetBlockStore()));
  ASSERT_NE(unopened, nullptr);
  EXPECT_EQ(FindNewestEntry(unopened, AsGuid(kImage)), SR_NOT_FOUND);
  // This reader was not made by OpenPackage, so TearDown does not know it and it is released here.
  unopened->Release();

  // A sub-stream held open refuses the enumeration.
  PfsReader* package = OpenPackage({pkgwriter::MakeEntry(kImage, Text("x"))});
  // Makes the entry current, so that its data part can be opened on the next line.
  ASSERT_EQ(package->FirstEntry(), SR_SUCCESS);
  ASSERT_EQ(package->GetEntryStream()->Open("D"), SR_SUCCESS);
  EXPECT_EQ(FindNewestEntry(package, AsGuid(kImage)), SR_NOT_FOUND);
  EXPECT_EQ(package->GetEntryStream()->Close(), SR_SUCCESS);
}

// Records of one map, by GUID and version, and which of them
// FindNewestVersion picks for kImage (-1: none).
struct MapCase {
  const char* name;
  std::vector<std::pair<pkgwriter::Guid, Version4>> records;
  int chosen;
};

class NewestVersion : public testing::TestWithParam<MapCase> {
 protected:
  HostPei pei;
};

TEST_P(NewestVersion, Chosen) {
  std::vector<pkgwriter::VersionRecord> records;
  for (size_t i = 0; i < GetParam().records.size(); ++i) {
    const auto& [guid, version] = GetParam().records[i];
    records.push_back(MapRecord(guid, version, {' ', ' ', ' ', ' '},
                                u"r" + std::u16string(1, (char16_t)('0' + i))));
  }
  Bytes map_bytes = pkgwriter::VersionMap(records);
  BytesSource source(std::string(map_bytes.begin(), map_bytes.end()));
  VersionMapReader* map = CreateVersionMapReader(&source);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->Open(""), SR_SUCCESS);
  if (GetParam().chosen < 0) {
    EXPECT_EQ(FindNewestVersion(map, AsGuid(kImage)), SR_NOT_FOUND);
  } else {
    ASSERT_EQ(FindNewestVersion(map, AsGuid(kImage)), SR_SUCCESS);
    char name[8] = {};
    ASSERT_EQ(map->GetEntryInfo(nullptr, nullptr, nullptr, nullptr, sizeof name, name), SR_SUCCESS);
    EXPECT_EQ(std::string(name), "r" + std::to_string(GetParam().chosen));
  }
  EXPECT_EQ(map->Close(), SR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewestVersion,
    testing::Values(
        // 255 is stored FF 00 and 256 is stored 00 01: the low byte decides.
        MapCase{"StoredByteOrderNotNumericOrder",
                {{kImage, {256, 0, 0, 0}}, {kImage, {255, 0, 0, 0}}},
                1},
        MapCase{"FirstNumberOutweighsTheRest", {{kImage, {0, 9, 9, 9}}, {kImage, {1, 0, 0, 0}}}, 1},
        MapCase{"EqualVersionsGiveTheFirst",
                {{kOther, {9, 9, 9, 9}}, {kImage, {3, 2, 1, 0}}, {kImage, {3, 2, 1, 0}}},
                1},
        MapCase{"AllZeroVersionIsFound", {{kOther, {1, 0, 0, 0}}, {kImage, {0, 0, 0, 0}}}, 1},
        MapCase{"NoRecordOfTheGuid", {{kOther, {1, 2, 3, 4}}}, -1}),
    [](const testing::TestParamInfo<MapCase>& info) { return info.param.name; });

// The map reader exists but Open was not called, so the search has no record to stand on and must
// report that nothing was found.
TEST_F(ImageSelectionTest, NewestVersionNeedsAnOpenMap) {
  BytesSource source(std::string(50, '\0'));
  VersionMapReader* map = CreateVersionMapReader(&source);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(FindNewestVersion(map, AsGuid(kImage)), SR_NOT_FOUND);
}

// Packages given to RecordImageVersion for kImage, and the record after it
// (from a zero record).
struct RecordCase {
  const char* name;
  std::vector<pkgwriter::Entry> entries;
  // The four type bytes, then the four version numbers with the low byte first, so 255 appears as
  // FF 00.
  std::vector<uint8_t> record;
};

const pkgwriter::Guid kMap = pkgwriter::guids::kVersionMap;
const pkgwriter::Guid kAlternate = pkgwriter::guids::kAlternateVersionMap;

std::vector<RecordCase> RecordCases() {
  pkgwriter::Entry image = pkgwriter::MakeEntry(kImage, Text("the image"));
  pkgwriter::Entry bad_type =
      MapEntry(kMap, {MapRecord(kImage, {1, 2, 3, 4}, {'H', 'B', ' ', ' '})});
  return {
      {"TypeAndVersionAsStored",
       {image, MapEntry(kMap, {MapRecord(kOther, {9, 9, 9, 9}), MapRecord(kImage, {1, 2, 3, 4})})},
       {0x48, 0x58, 0x20, 0x20, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00}},
      {"NewestRecordOfTheImage",
       {MapEntry(kMap, {MapRecord(kImage, {256, 0, 0, 0}, {'A', ' ', ' ', ' '}),
                        MapRecord(kImage, {255, 0, 0, 0}, {'x', ' ', ' ', ' '})}),
        image},
       {'x', ' ', ' ', ' ', 0xFF, 0x00, 0, 0, 0, 0, 0, 0}},
      {"OnlyTheAlternateMap",
       {image, MapEntry(kAlternate, {MapRecord(kImage, {5, 0, 0, 0}, {'N', '2', ' ', ' '})})},
       {'N', '2', ' ', ' ', 5, 0, 0, 0, 0, 0, 0, 0}},
      {"BothMapsTheFirstHasTheRecord",
       {MapEntry(kAlternate, {MapRecord(kImage, {7, 0, 0, 0})}),
        MapEntry(kMap, {MapRecord(kImage, {6, 0, 0, 0}, {'C', ' ', ' ', ' '})})},
       {'C', ' ', ' ', ' ', 6, 0, 0, 0, 0, 0, 0, 0}},
      // The alternate map is read only when there is no version map entry.
      {"BothMapsTheFirstLacksTheRecord",
       {MapEntry(kMap, {MapRecord(kOther, {1, 0, 0, 0})}),
        MapEntry(kAlternate, {MapRecord(kImage, {7, 0, 0, 0})})},
       kZeroRecord},
      {"NoMap", {image}, kZeroRecord},
      {"MapWithoutTheImage",
       {image, MapEntry(kMap, {MapRecord(kOther, {1, 2, 3, 4})})},
       kZeroRecord},
      {"EmptyMap", {image, pkgwriter::MakeEntry(kMap, {})}, kZeroRecord},
      {"MalformedMap", {image, bad_type}, kZeroRecord},
      {"MapWithTrailingBytes",
       {[] {
         pkgwriter::Entry e = MapEntry(kMap, {MapRecord(kImage, {1, 0, 0, 0})});
         e.data.bytes.push_back(0);
         return e;
       }()},
       kZeroRecord},
  };
}

class RecordVersion : public ImageSelectionTest, public testing::WithParamInterface<RecordCase> {};

TEST_P(RecordVersion, RecordAfterwards) {
  // Confirms the starting point; otherwise a case expecting zeros could not tell an untouched
  // record from a cleared one.
  ASSERT_EQ(RecordBytes(), kZeroRecord);
  PfsReader* package = OpenPackage(GetParam().entries);
  RecordImageVersion(pei.Services(), package, AsGuid(kImage));
  EXPECT_EQ(RecordBytes(), GetParam().record);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordVersion, testing::ValuesIn(RecordCases()),
                         [](const testing::TestParamInfo<RecordCase>& info) {
                           return info.param.name;
                         });

TEST_F(ImageSelectionTest, RecordKeepsItsContentWhenALaterPackageHasNoVersion) {
  PfsReader* first = OpenPackage({MapEntry(kMap, {MapRecord(kImage, {1, 2, 3, 4})})});
  RecordImageVersion(nullptr, first, AsGuid(kImage));
  const std::vector<uint8_t> recorded = {'H', 'X', ' ', ' ', 1, 0, 2, 0, 3, 0, 4, 0};
  ASSERT_EQ(RecordBytes(), recorded);

  // Without a map, without the image in its map, a null container or GUID.
  PfsReader* no_map = OpenPackage({pkgwriter::MakeEntry(kImage, Text("x"))});
  RecordImageVersion(nullptr, no_map, AsGuid(kImage));
  PfsReader* other = OpenPackage({MapEntry(kMap, {MapRecord(kOther, {9, 9, 9, 9})})});
  RecordImageVersion(nullptr, other, AsGuid(kImage));
  RecordImageVersion(nullptr, nullptr, AsGuid(kImage));
  RecordImageVersion(nullptr, other, nullptr);
  EXPECT_EQ(RecordBytes(), recorded);

  // A later package that does have a version replaces it.
  PfsReader* newer =
      OpenPackage({MapEntry(kMap, {MapRecord(kImage, {2, 0, 0, 0}, {'5', '5', '5', '5'})})});
  RecordImageVersion(nullptr, newer, AsGuid(kImage));
  EXPECT_EQ(RecordBytes(), (std::vector<uint8_t>{'5', '5', '5', '5', 2, 0, 0, 0, 0, 0, 0, 0}));
}

// Checks that the record is written only once everything has succeeded, by letting each allocation
// on the way fail in its own round.
TEST_F(ImageSelectionTest, RecordIsUntouchedWhenMemoryRunsOut) {
  PfsReader* package = OpenPackage({MapEntry(kMap, {MapRecord(kImage, {1, 2, 3, 4})})});
  ReadStream* data = package->GetEntryStream();
  // Fail each allocation RecordImageVersion makes in turn, until one run
  // needs no more than were failed.
  u32 failing = 1;
  for (;; ++failing) {
    // Ends the loop should the failure never stop being reached.
    ASSERT_LT(failing, 50u);
    SCOPED_TRACE(failing);
    // The counters start again each round, so the number to fail is counted from the start of this
    // call.
    pei.ResetCounters();
    pei.FailAllocationNumber(failing);
    RecordImageVersion(nullptr, package, AsGuid(kImage));
    u32 made = pei.counters().allocations();
    pei.ClearFaults();
    // The map's data stays open on the container; close it for the next run.
    EXPECT_EQ(data->Close(), SR_SUCCESS);
    // Fewer allocations than the failing number means the fault was not reached and this run was
    // complete. With seven allocations, round 7 still fails the last one and round 8 sees 7 < 8
    // and leaves. The break comes before the zero check because the record is now filled.
    if (made < failing) break;
    EXPECT_EQ(RecordBytes(), kZeroRecord);
  }
  // At least the writer, its list, the copy, the reader, the map reader, its
  // window and its entry.
  EXPECT_GT(failing, 7u);
  EXPECT_EQ(RecordBytes(), (std::vector<uint8_t>{'H', 'X', ' ', ' ', 1, 0, 2, 0, 3, 0, 4, 0}));
}

// Uses no fixture, because a fixture's HostPei would last for the whole test. The inner block ends
// the first phase before the second begins.
TEST(ImageVersionRecordLifetime, ANewPeiPhaseStartsWithAZeroRecord) {
  {
    HostPei pei;
    pkgwriter::Container container;
    container.entries = {MapEntry(kMap, {MapRecord(kImage, {1, 0, 0, 0})})};
    Bytes flat = pkgwriter::WriteFlatPackage(pkgwriter::WriteContainer(container));
    ReadStream* flat_reader = CreateFlatPackageReader(flat.data(), (u32)flat.size());
    PfsReader* package = CreatePfsReader(GetBufferManager(GetBlockStore()));
    ASSERT_EQ(package->OpenContainer(flat_reader, ""), SR_SUCCESS);
    RecordImageVersion(nullptr, package, AsGuid(kImage));
    // Without this check the final comparison would also pass if nothing had ever been recorded.
    ASSERT_NE(RecordBytes(), kZeroRecord);
    package->Release();
    // The test owns both readers and gives them back before the block ends and its HostPei goes
    // away.
    flat_reader->Release();
  }
  HostPei pei;
  EXPECT_EQ(RecordBytes(), kZeroRecord);
}

}  // namespace
