// The map of a region image: which bytes of the image each region fills,
// where later regions overlap earlier ones (the later wins, as the module
// copies them in container order), where no region leaves a gap, and what
// lies past the image's end. Drawn as SVG (info --map) and as text (-v).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/pkgtool/package_view.h"

namespace pkgtool {

struct MapRegion {
  size_t entry = 0;  // in the region image's container
  std::string guid;
  bool record_read = false;  // false: the record is longer than the module reads
  size_t record_size = 0;
  uint32_t destination = 0;
  uint32_t length = 0;
  uint64_t data_size = 0;
  uint64_t end() const { return (uint64_t)destination + length; }
};

// A stretch of the image's address range and what lies there.
struct MapSpan {
  enum class Kind { kGap, kOverlap, kBeyond };
  Kind kind;
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<size_t> regions;  // the regions there, by place in MapRegion order
};

struct RegionMap {
  size_t image_entry = 0;  // the region_image entry of the outer container
  std::vector<MapRegion> regions;
  uint64_t total = 0;  // the regions' lengths added: the image's length, the output size needed
  uint64_t end = 0;    // where the last byte of any region goes, plus one
  std::vector<MapSpan> spans;
};

// The map of the region image the module takes from this container (its
// newest region_image entry); nothing when it has none. ToolError when the
// region image cannot be opened.
std::optional<RegionMap> MapRegions(const PackageView& view, InflateBudget& budget);

std::string RegionMapSvg(const RegionMap& map, const std::string& title);
std::string RegionMapText(const RegionMap& map);

// info --map: the map of the package read from file drawn to svg_path;
// returns its text. ToolError when the package holds no region image.
std::string WriteRegionMap(const PackageView& view, const std::filesystem::path& file,
                           const std::filesystem::path& svg_path);

}  // namespace pkgtool
