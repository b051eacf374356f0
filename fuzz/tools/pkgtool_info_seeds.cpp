// Seeds of the pkgtool info fuzzer: update files, flat packages and a bare
// container holding a model list, a whole image, a version map and options,
// some signed with the test key, and packages that nest a region image and
// a system package (an update file inside a flat package).
#include "fuzz/common/seeds.h"
#include "fuzz/entry/extraction_input.h"

namespace {

using pkgwriter::Bytes;
using pkgwriter::Entry;
using pkgwriter::Guid;
namespace guids = pkgwriter::guids;

Bytes Image(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 5);
  return b;
}

Entry ModelEntry(const std::vector<uint16_t>& ids) {
  return pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList(ids));
}

Entry VersionMapEntry(const Guid& image) {
  pkgwriter::VersionRecord first;
  first.guid = image;
  first.version = {1, 2, 3, 4};
  first.type = {'A', '2', ' ', 'x'};
  first.name = u"image";
  pkgwriter::VersionRecord second;
  second.guid = guids::kSupportedModels;
  second.version = {0, 9, 0, 1};
  second.type = {'N', 'N', 'N', 'N'};
  second.name = u"models";
  return pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap({first, second}));
}

Entry OptionsEntry() {
  return pkgwriter::MakeEntry(guids::kOptions,
                              pkgwriter::OptionsData({"update.exe", "-keeplogo", "/pmX", "-s"}));
}

Entry RegionImageEntry() {
  pkgwriter::Container nested;
  nested.format_version = 1;
  const uint32_t regions[][2] = {{0, 24}, {64, 16}};
  uint8_t n = 0;
  for (const auto& r : regions) {
    Guid guid;
    guid.bytes[0] = n;
    Entry e = pkgwriter::MakeEntry(guid, Image(r[1], (uint8_t)(n + 3)));
    e.metadata.bytes = pkgwriter::RegionRecord(r[0], r[1]);
    nested.entries.push_back(e);
    ++n;
  }
  return pkgwriter::MakeEntry(guids::kRegionImage, pkgwriter::WriteContainer(nested),
                              {0, 0, 0, 0, 0, 0, 0, 1});
}

Bytes UpdateFile(const Bytes& package, size_t prefix = 1024) {
  pkgwriter::UpdateFileOptions options;
  options.prefix = Bytes(prefix, 0x4D);
  options.suffix = Bytes(24, 0x5A);
  return pkgwriter::WriteUpdateFile(options, package);
}

Bytes Flat(const Bytes& package) {
  pkgwriter::FlatPackageOptions options;
  options.piece_size = 600;
  options.padding = 4;
  return pkgwriter::WriteFlatPackage(package, options);
}

std::vector<Entry> WholeImage() {
  return {ModelEntry({extraction_input::kSystemId, 0x0C2D}),
          pkgwriter::MakeEntry(guids::kWholeImage, Image(200, 1)),
          VersionMapEntry(guids::kWholeImage), OptionsEntry()};
}

}  // namespace

void WritePkgtoolInfoSeeds(const SeedSink& sink) {
  sink.Add("whole_update", UpdateFile(SeedPackage(WholeImage(), false)));
  sink.Add("whole_update_signed", UpdateFile(SeedPackage(WholeImage(), true), 0));
  sink.Add("whole_flat_signed", Flat(SeedPackage(WholeImage(), true)));
  sink.Add("whole_container", SeedPackage(WholeImage(), false));
  sink.Add("region_flat",
           Flat(SeedPackage({ModelEntry({extraction_input::kSystemId}), RegionImageEntry(),
                             VersionMapEntry(guids::kRegionImage)},
                            false)));

  // A flat package for two systems that holds an update file with this
  // system's package, which holds a region image.
  Bytes inner = SeedPackage({ModelEntry({extraction_input::kSystemId}), RegionImageEntry()}, true);
  Entry system = pkgwriter::MakeEntry(guids::kSystemPackage, UpdateFile(inner, 0));
  system.metadata.bytes = pkgwriter::SystemList({0x0C2D, extraction_input::kSystemId});
  sink.Add(
      "system_package_flat",
      Flat(SeedPackage({ModelEntry({0x0C2D, extraction_input::kSystemId}), system, OptionsEntry()},
                       false)));
}
