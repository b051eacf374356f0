// pkgtool info --map through its built binary: the region map as SVG and,
// under -v, as text, held to the image the module assembles.
#include "tests/tools/tool_run.h"

namespace {

using namespace tool_run;

class PkgtoolMap : public PkgtoolTest {};

struct Region {
  uint32_t destination, length;
};

// A package whose region image holds these regions, each region's data its
// own pattern of exactly its length.
Bytes RegionPackage(const std::vector<Region>& regions, std::vector<Bytes>& data) {
  pw::Container image;
  for (size_t r = 0; r < regions.size(); ++r) {
    data.push_back(Pattern(regions[r].length, (uint32_t)(r + 1)));
    pw::Entry entry = pw::MakeEntry(pw::guids::kWholeImage, data.back());
    entry.metadata.bytes = pw::RegionRecord(regions[r].destination, regions[r].length);
    image.entries.push_back(entry);
  }
  pw::Container package;
  package.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList({0x0A1B})));
  package.entries.push_back(pw::MakeEntry(pw::guids::kRegionImage, pw::WriteContainer(image)));
  return pw::WriteUpdateFile({}, pw::WriteContainer(package));
}

// The value of attribute name in the element that starts at `at`.
std::string Attribute(const std::string& svg, size_t at, const std::string& name) {
  const size_t start = svg.find(" " + name + "=\"", at) + name.size() + 3;
  return svg.substr(start, svg.find('"', start) - start);
}

// The marks of one kind in the SVG: "start-end:regions" each, the region
// that wins first.
std::vector<std::string> Marks(const std::string& svg, const std::string& kind) {
  std::vector<std::string> marks;
  const std::string tag = "<rect class=\"" + kind + "\"";
  for (size_t at = svg.find(tag); at != std::string::npos; at = svg.find(tag, at + 1)) {
    marks.push_back(Attribute(svg, at, "data-start") + "-" + Attribute(svg, at, "data-end") + ":" +
                    Attribute(svg, at, "data-regions"));
  }
  return marks;
}

TEST_F(PkgtoolMap, MapMarksOverlapsAndGapsWhereTheModulePutsTheBytes) {
  struct Case {
    const char* name;
    std::vector<Region> regions;
    std::vector<std::string> gaps, overlaps, beyond;
    bool extracts;
  } cases[] = {
      {"tiling", {{0, 16}, {16, 16}}, {}, {}, {}, true},
      {"one overlap and one gap", {{0, 16}, {8, 16}, {32, 16}}, {"24-32:"}, {"8-16:1 0"}, {}, true},
      // The first region lies wholly under the second: only the lane shows it.
      {"a region hidden by a later one", {{8, 8}, {0, 32}}, {"32-40:"}, {"8-16:1 0"}, {}, true},
      {"three deep", {{0, 8}, {0, 8}, {4, 8}}, {"12-24:"}, {"0-4:1 0", "4-8:2 1 0"}, {}, true},
      // Past the regions' total: the module refuses the image.
      {"a region beyond the image", {{0, 16}, {32, 16}}, {"16-32:"}, {}, {"32-48:1"}, false},
  };
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> data;
    WriteBytes(Path("regions.upd"), RegionPackage(c.regions, data));
    fs::remove(Path("map.svg"));
    const ToolRun run = Tool({"-v", "info", "--map", Path("map.svg"), Path("regions.upd")});
    EXPECT_EQ(run.exit, c.extracts ? 0 : 1) << run.err;
    const std::string svg = ReadText(Path("map.svg"));
    EXPECT_EQ(Marks(svg, "gap"), c.gaps) << svg;
    EXPECT_EQ(Marks(svg, "overlap"), c.overlaps) << svg;
    EXPECT_EQ(Marks(svg, "beyond"), c.beyond) << svg;
    uint64_t total = 0;
    for (size_t r = 0; r < c.regions.size(); ++r) {
      total += c.regions[r].length;
      EXPECT_NE(svg.find("<rect class=\"region\" data-index=\"" + std::to_string(r) +
                         "\" data-destination=\"" + std::to_string(c.regions[r].destination) +
                         "\" data-length=\"" + std::to_string(c.regions[r].length) + "\""),
                std::string::npos)
          << svg;
    }
    EXPECT_NE(svg.find("data-total=\"" + std::to_string(total) + "\""), std::string::npos);
    // The text form under -v, one line per region and per mark.
    EXPECT_NE(
        run.out.find("region map of entry 1 (region_image): " + std::to_string(c.regions.size()) +
                     " regions, image length " + std::to_string(total) + " bytes"),
        std::string::npos)
        << run.out;
    size_t lines = 0;
    for (const char* kind : {"\n  gap ", "\n  overlap ", "\n  beyond "}) {
      for (size_t at = run.out.find(kind); at != std::string::npos; at = run.out.find(kind, at + 1))
        ++lines;
    }
    EXPECT_EQ(lines, c.gaps.size() + c.overlaps.size() + c.beyond.size()) << run.out;
    if (!c.extracts) continue;

    // The module's image: an overlap's bytes are the first region named,
    // a gap keeps the output's zeros.
    ASSERT_EQ(Tool({"extract", "--platform", Path("waived.json"), "-o", Path("out.bin"),
                    Path("regions.upd")})
                  .exit,
              0);
    const Bytes image = ReadBytes(Path("out.bin"));
    ASSERT_EQ(image.size(), total);
    for (const auto& overlap : c.overlaps) {
      const size_t start = std::stoul(overlap),
                   end = std::stoul(overlap.substr(overlap.find('-') + 1));
      const size_t winner = std::stoul(overlap.substr(overlap.find(':') + 1));
      const Region& r = c.regions[winner];
      EXPECT_TRUE(std::equal(image.begin() + (long)start, image.begin() + (long)end,
                             data[winner].begin() + (long)(start - r.destination)))
          << overlap;
    }
    for (const auto& gap : c.gaps) {
      const size_t start = std::stoul(gap), end = std::stoul(gap.substr(gap.find('-') + 1));
      EXPECT_TRUE(std::all_of(image.begin() + (long)start, image.begin() + (long)end,
                              [](uint8_t b) { return b == 0; }))
          << gap;
    }
  }
}

TEST_F(PkgtoolMap, MapNeedsARegionImageAndAFile) {
  const std::string whole = Build("whole.upd", Manifest({{"key", "keys/a.pem"}}));
  const ToolRun none = Tool({"info", "--map", Path("map.svg"), whole});
  EXPECT_EQ(none.exit, 2);
  EXPECT_NE(none.err.find("whole.upd: holds no region_image entry"), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(Path("map.svg")));
  const ToolRun dash = Tool({"info", "--map", "-", whole});
  EXPECT_EQ(dash.exit, 2);
  EXPECT_NE(dash.err.find("--map needs a file name"), std::string::npos) << dash.err;
}

TEST_F(PkgtoolMap, BundledRegionSampleHasOneOverlapAndOneGap) {
  const fs::path samples = fs::path(SOURCE_DIR) / "samples";
  ASSERT_EQ(Tool({"build", (samples / "sample-regions-manifest.json").string(), "-o",
                  Path("regions.upd")})
                .exit,
            0);
  const ToolRun run = Tool({"info", "--map", Path("map.svg"), "--platform",
                            (samples / "sample-platform.json").string(), Path("regions.upd")});
  EXPECT_EQ(run.exit, 0) << run.out << run.err;
  const std::string svg = ReadText(Path("map.svg"));
  EXPECT_EQ(Marks(svg, "overlap"), std::vector<std::string>{"20480-24576:1 0"});
  EXPECT_EQ(Marks(svg, "gap"), std::vector<std::string>{"32768-36864:"});
  EXPECT_NE(svg.find("data-total=\"53248\""), std::string::npos);
  // build warns of the overlap and the gap it leaves; --strict refuses the
  // first warning.
  const ToolRun strict =
      Tool({"build", "--strict", (samples / "sample-regions-manifest.json").string(), "-o",
            Path("strict.upd")});
  EXPECT_EQ(strict.exit, 2);
  EXPECT_NE(strict.err.find("region entry 1: the region overlaps an earlier one from 20480"),
            std::string::npos)
      << strict.err;
}

}  // namespace
