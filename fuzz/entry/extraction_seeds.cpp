// Seeds of the extraction fuzzer: update files and flat packages that the
// module extracts (whole images, region images, a system-specific package,
// options in flash-update mode), unsigned for the waived mode and signed with
// the test key for the trust-check mode, each behind its control byte.
#include "fuzz/common/seeds.h"
#include "fuzz/entry/extraction_input.h"

namespace {

using pkgwriter::Bytes;
using pkgwriter::Entry;
using pkgwriter::Guid;
namespace guids = pkgwriter::guids;
namespace in = extraction_input;

Bytes Image(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 7);
  return b;
}

Entry ModelEntry(std::vector<uint16_t> ids = {in::kSystemId}) {
  return pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList(ids));
}

Entry VersionMapEntry(const Guid& image) {
  pkgwriter::VersionRecord record;
  record.guid = image;
  record.version = {1, 2, 3, 4};
  record.type = {'A', '0' + 2, ' ', 'x'};
  record.name = u"image";
  return pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap({record}));
}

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
    guid.bytes[0] = n++;
    Entry e = pkgwriter::MakeEntry(guid, r.data);
    e.metadata.bytes = pkgwriter::RegionRecord(r.destination, r.length);
    nested.entries.push_back(e);
  }
  return pkgwriter::MakeEntry(guids::kRegionImage, pkgwriter::WriteContainer(nested),
                              {0, 0, 0, 0, 0, 0, 0, 1});
}

Entry OptionsEntry(std::vector<std::string> words) {
  words.insert(words.begin(), "update.exe");
  return pkgwriter::MakeEntry(guids::kOptions, pkgwriter::OptionsData(words));
}

Bytes UpdateFile(const Bytes& package, size_t prefix = 1024) {
  pkgwriter::UpdateFileOptions options;
  options.prefix = Bytes(prefix, 0x4D);
  options.suffix = Bytes(40, 0x5A);
  return pkgwriter::WriteUpdateFile(options, package);
}

Bytes Flat(const Bytes& package) {
  pkgwriter::FlatPackageOptions options;
  options.piece_size = 700;
  return pkgwriter::WriteFlatPackage(package, options);
}

Bytes WithControl(uint8_t control, const Bytes& input) {
  Bytes b{control};
  b.insert(b.end(), input.begin(), input.end());
  return b;
}

std::vector<Entry> WholeImagePackage() {
  return {ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(300, 1)),
          VersionMapEntry(guids::kWholeImage)};
}

std::vector<Entry> RegionImagePackage() {
  return {ModelEntry(),
          RegionImageEntry({{0, 16, Image(40, 2)}, {8, 16, Image(16, 3)}, {100, 50, Image(50, 4)}}),
          VersionMapEntry(guids::kRegionImage)};
}

}  // namespace

void WriteExtractionSeeds(const SeedSink& sink) {
  const uint8_t trust = in::kTrustCheck;
  const uint8_t small_output = 1 << in::kOutputShift;

  sink.Add("whole_update_waived", WithControl(0, UpdateFile(SeedPackage(WholeImagePackage(), false))));
  sink.Add("whole_update_signed", WithControl(trust, UpdateFile(SeedPackage(WholeImagePackage(), true))));
  sink.Add("whole_flat_signed_small_output",
           WithControl(trust | small_output, Flat(SeedPackage(WholeImagePackage(), true))));
  sink.Add("region_flat_waived", WithControl(0, Flat(SeedPackage(RegionImagePackage(), false))));
  sink.Add("region_update_signed",
           WithControl(trust, UpdateFile(SeedPackage(RegionImagePackage(), true), 2048)));

  std::vector<Entry> with_options = WholeImagePackage();
  with_options.push_back(OptionsEntry({"-keeplogo", "/pmX", "-s", "plain"}));
  sink.Add("options_flash_update",
           WithControl(in::kFlashUpdate | trust, UpdateFile(SeedPackage(with_options, true))));

  // Bare containers for the repairing mode.
  const uint8_t repair = in::kRepair;
  sink.Add("repair_whole_waived", WithControl(repair, SeedPackage(WholeImagePackage(), false)));
  sink.Add("repair_region_signed", WithControl(repair | trust, SeedPackage(RegionImagePackage(), true)));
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
}
