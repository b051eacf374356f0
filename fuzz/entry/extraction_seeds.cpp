// Seeds of the extraction fuzzer: update files and flat packages that the
// module extracts (whole images, region images, a system-specific package,
// options in flash-update mode), unsigned for the waived mode and signed with
// each test key for the key directory and the key sets, each behind its
// control byte; and large ones of the shape real packages have (a region
// image of many regions, a version map of many records, system packages
// nested three deep), tens of KiB each.
#include "fuzz/common/fuzz_keys.h"
#include "fuzz/common/seeds.h"
#include "fuzz/entry/extraction_input.h"

namespace {

using pkgwriter::Bytes;
using pkgwriter::Entry;
using pkgwriter::Guid;
namespace guids = pkgwriter::guids;
namespace in = extraction_input;

// Byte i is seed + 7 * i modulo 256. As 7 is odd, 256 consecutive bytes all differ, so data copied
// to a wrong offset shows. Image(300, 1) starts 1, 8, 15 and repeats from byte 256.
Bytes Image(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 7);
  return b;
}

// The default list names only the system the platform reports while kOtherSystem is clear.
Entry ModelEntry(std::vector<uint16_t> ids = {in::kSystemId}) {
  return pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList(ids));
}

// The entry's own GUID is kVersionMap; `image` goes into its single record, so callers pass the
// GUID of the image entry they add beside it.
Entry VersionMapEntry(const Guid& image) {
  pkgwriter::VersionRecord record;
  record.guid = image;
  record.version = {1, 2, 3, 4};
  record.type = {'A', '0' + 2, ' ', 'x'};
  record.name = u"image";
  return pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap({record}));
}

// `length` goes into the region's record and need not match data.size(), which lets a seed carry
// more bytes than its record claims.
struct Region {
  uint32_t destination;
  uint32_t length;
  Bytes data;
};

Entry RegionImageEntry(const std::vector<Region>& regions) {
  pkgwriter::Container nested;
  nested.format_version = 1;
  uint8_t n = 0;
  for (const Region& r : regions) {
    Guid guid = Guid::Parse("00000000-0000-0000-0000-000000000000");
    // The running number keeps the region GUIDs distinct for up to 256 regions, after which the
    // uint8_t wraps.
    guid.bytes[0] = n++;
    Entry e = pkgwriter::MakeEntry(guid, r.data);
    e.metadata.bytes = pkgwriter::RegionRecord(r.destination, r.length);
    nested.entries.push_back(e);
  }
  return pkgwriter::MakeEntry(guids::kRegionImage, pkgwriter::WriteContainer(nested),
                              {0, 0, 0, 0, 0, 0, 0, 1});
}

// `words` is a copy, so putting the program name in front leaves the caller's list alone.
Entry OptionsEntry(std::vector<std::string> words) {
  words.insert(words.begin(), "update.exe");
  return pkgwriter::MakeEntry(guids::kOptions, pkgwriter::OptionsData(words));
}

// FindHeaderBlock in package_mutator.h tests only multiples of kScanStep, so a new prefix length
// has to keep to that step for the mutator to take the seed apart.
Bytes UpdateFile(const Bytes& package, size_t prefix = 1024) {
  pkgwriter::UpdateFileOptions options;
  options.prefix = Bytes(prefix, 0x4D);
  options.suffix = Bytes(40, 0x5A);
  return pkgwriter::WriteUpdateFile(options, package);
}

// A package longer than 700 bytes spans several records, which UnframeFlatPackage joins again.
Bytes Flat(const Bytes& package) {
  pkgwriter::FlatPackageOptions options;
  options.piece_size = 700;
  return pkgwriter::WriteFlatPackage(package, options);
}

// RunBothFramings strips this byte. Without kRepair it hands the rest to both extraction calls, so
// each such seed also gives one of them input framed for the other.
Bytes WithControl(uint8_t control, const Bytes& input) {
  Bytes b{control};
  b.insert(b.end(), input.begin(), input.end());
  return b;
}

std::vector<Entry> WholeImagePackage() {
  return {ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(300, 1)),
          VersionMapEntry(guids::kWholeImage)};
}

// The first two regions cover 0-15 and 8-23 and so overlap in 8-15; nothing covers 24-99 before
// the third. The first also carries 40 bytes for a length of 16.
std::vector<Entry> RegionImagePackage() {
  return {ModelEntry(),
          RegionImageEntry({{0, 16, Image(40, 2)}, {8, 16, Image(16, 3)}, {100, 50, Image(50, 4)}}),
          VersionMapEntry(guids::kRegionImage)};
}

// A region image of `count` regions of about `size` bytes each, tiling the
// image with some overlap.
std::vector<Region> ManyRegions(size_t count, size_t size) {
  std::vector<Region> regions;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t length = (uint32_t)(size - i % 7 * 16);
    regions.push_back(
        {(uint32_t)(i * (size - 64)), length, Image(length + i % 3 * 40, (uint8_t)i)});
  }
  return regions;
}

Entry LongVersionMap(size_t count) {
  std::vector<pkgwriter::VersionRecord> records;
  const char types[] = {' ', '2', '3', '4', '5', 'A', 'C', 'H', 'N', 'X', 'h', 'x'};
  for (size_t i = 0; i < count; ++i) {
    pkgwriter::VersionRecord r;
    r.guid = i % 5 == 0 ? guids::kRegionImage : i % 5 == 1 ? guids::kWholeImage : Guid{};
    // Only the low byte of i is mixed in, so in a map of 300 records 2 and 258 share a GUID.
    r.guid.bytes[15] ^= (uint8_t)(i % 5 > 1 ? i : 0);
    r.version = {(uint16_t)(i % 4), (uint16_t)(i % 9), 0, (uint16_t)i};
    // The offsets 0, 3 and 7 pick three different characters; 12 has to stay the length of
    // `types`. Record 10 gets 'h', '2', 'A', 'x'.
    r.type = {types[i % 12], types[(i + 3) % 12], types[(i + 7) % 12], 'x'};
    r.name = std::u16string(1 + i % 23, u'a' + (char16_t)(i % 26));
    records.push_back(r);
  }
  return pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap(records));
}

// A package for several systems whose system package for this one is itself
// a package for several systems, `depth` levels down to the image.
Bytes NestedSystemPackage(int depth, bool sign, size_t key) {
  std::vector<Entry> inner = {ModelEntry(), RegionImageEntry(ManyRegions(6, 1500)),
                              VersionMapEntry(guids::kRegionImage)};
  Bytes package = SeedPackage(inner, sign, key);
  for (int level = 0; level < depth; ++level) {
    Entry other = pkgwriter::MakeEntry(
        guids::kSystemPackage, UpdateFile(SeedPackage({ModelEntry({0x0C2D})}, sign, key), 0));
    other.metadata.bytes = pkgwriter::SystemList({0x0C2D});
    Entry mine = pkgwriter::MakeEntry(guids::kSystemPackage, UpdateFile(package, 0));
    mine.metadata.bytes = pkgwriter::SystemList({0x0C2D, in::kSystemId});
    package = SeedPackage({ModelEntry({0x0C2D, in::kSystemId, 0x1111}), other, mine,
                           pkgwriter::MakeEntry(guids::kWholeImage, Image(2000, (uint8_t)level))},
                          sign, key);
  }
  return package;
}

}  // namespace

void WriteExtractionSeeds(const SeedSink& sink) {
  const uint8_t directory = in::kKeyDirectory, key_sets = in::kKeySets;
  const uint8_t small_output = 1 << in::kOutputShift, large_output = 3 << in::kOutputShift;

  sink.Add("whole_update_waived",
           WithControl(0, UpdateFile(SeedPackage(WholeImagePackage(), false))));
  // Each test key (digest and encoding) signs one seed for the key directory
  // and one for the key sets.
  for (size_t k = 0; k < kFuzzKeyCount; ++k) {
    const std::string n = std::to_string(k);
    sink.Add("whole_update_directory_key" + n,
             WithControl(directory, UpdateFile(SeedPackage(WholeImagePackage(), true, k))));
    sink.Add("region_flat_key_sets_key" + n,
             WithControl(key_sets, Flat(SeedPackage(RegionImagePackage(), true, k))));
  }
  sink.Add("whole_flat_both_key_ppis_small_output",
           WithControl(in::kBothKeyPpis | small_output,
                       Flat(SeedPackage(WholeImagePackage(), true, 3))));
  sink.Add("region_flat_waived", WithControl(0, Flat(SeedPackage(RegionImagePackage(), false))));
  sink.Add("region_update_signed",
           WithControl(directory, UpdateFile(SeedPackage(RegionImagePackage(), true), 2048)));
  sink.Add("whole_update_no_policy_no_keys",
           WithControl(in::kNoPolicy, UpdateFile(SeedPackage(WholeImagePackage(), true))));

  std::vector<Entry> with_options = WholeImagePackage();
  with_options.push_back(OptionsEntry({"-keeplogo", "/pmX", "-s", "plain"}));
  sink.Add("options_flash_update",
           WithControl(in::kFlashUpdate | directory, UpdateFile(SeedPackage(with_options, true))));
  std::vector<Entry> forbidding = RegionImagePackage();
  forbidding.push_back(OptionsEntry({"-keeplogo", "/ForceUseSpi"}));
  sink.Add("forbidding_options_flash_update_key_sets",
           WithControl(in::kFlashUpdate | key_sets, Flat(SeedPackage(forbidding, true, 4))));

  // Bare containers for the repairing mode.
  const uint8_t repair = in::kRepair;
  sink.Add("repair_whole_waived", WithControl(repair, SeedPackage(WholeImagePackage(), false)));
  sink.Add("repair_region_signed",
           WithControl(repair | directory, SeedPackage(RegionImagePackage(), true)));
  sink.Add("repair_options_flash_update",
           WithControl(repair | in::kFlashUpdate, SeedPackage(with_options, false)));

  // A package for two systems holding this system's own package.
  Bytes inner = SeedPackage(WholeImagePackage(), false);
  Entry system = pkgwriter::MakeEntry(guids::kSystemPackage, UpdateFile(inner, 0));
  system.metadata.bytes = pkgwriter::SystemList({0x0C2D, in::kSystemId});
  sink.Add("system_package_waived",
           WithControl(0, Flat(SeedPackage({ModelEntry({0x0C2D, in::kSystemId}), system,
                                            pkgwriter::MakeEntry(guids::kWholeImage, Image(20, 9))},
                                           false))));

  // Large packages of realistic shape.
  std::vector<Entry> many = {ModelEntry(), RegionImageEntry(ManyRegions(40, 1200)),
                             LongVersionMap(300)};
  sink.Add("many_regions_long_map_waived_large_output",
           WithControl(large_output, UpdateFile(SeedPackage(many, false))));
  sink.Add("many_regions_long_map_key_sets_large_output",
           WithControl(key_sets | large_output, Flat(SeedPackage(many, true, 5))));
  sink.Add("repair_many_regions_directory_large_output",
           WithControl(repair | directory | large_output, SeedPackage(many, true, 1)));
  sink.Add("nested_systems_waived_large_output",
           WithControl(large_output, UpdateFile(NestedSystemPackage(3, false, 0))));
  sink.Add("nested_systems_directory_large_output",
           WithControl(directory | large_output, Flat(NestedSystemPackage(3, true, 2))));
  sink.Add("repair_nested_systems_other_system",
           WithControl(repair | in::kOtherSystem | large_output, NestedSystemPackage(2, false, 0)));
}
