// The integrator's EDK2 recipe exists once, in tests/edk2/recipe/*.inc: the
// boot test adds the module to its platform with those files, and the
// integration guide must quote each of them verbatim (as an indented or
// fenced block of its "In an EDK2 platform" section), so a recipe that
// boots is the recipe a reader copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The guide: docs/integration.md, or the README while it still holds it.
fs::path Guide() {
  const fs::path docs = fs::path(SOURCE_DIR) / "docs" / "integration.md";
  return fs::exists(docs) ? docs : fs::path(SOURCE_DIR) / "README.md";
}

// The lines of the guide's section whose heading ends in "In an EDK2
// platform", up to the next heading of the same or a higher level.
std::vector<std::string> RecipeSection(const std::vector<std::string>& guide) {
  std::vector<std::string> section;
  size_t level = 0;
  for (const std::string& line : guide) {
    const size_t hashes = line.find_first_not_of('#');
    const bool heading = hashes != std::string::npos && hashes > 0 && line[hashes] == ' ';
    if (level == 0) {
      if (heading && line.substr(hashes + 1) == "In an EDK2 platform") level = hashes;
      continue;
    }
    if (heading && hashes <= level) break;
    section.push_back(line);
  }
  return section;
}

// Whether the section holds the file's lines one after the other, each
// behind the same indentation (none in a fenced block).
bool Quotes(const std::vector<std::string>& section, const std::vector<std::string>& file) {
  for (size_t start = 0; start + file.size() <= section.size(); ++start) {
    const std::string& first = section[start];
    if (first.size() < file[0].size() ||
        first.compare(first.size() - file[0].size(), file[0].size(), file[0]) != 0)
      continue;
    const std::string indent = first.substr(0, first.size() - file[0].size());
    if (indent.find_first_not_of(' ') != std::string::npos) continue;
    bool all = true;
    for (size_t i = 0; i < file.size() && all; ++i)
      all = section[start + i] == (file[i].empty() ? "" : indent + file[i]);
    if (all) return true;
  }
  return false;
}

TEST(RecipeDoc, GuideQuotesEveryRecipeFile) {
  const fs::path guide = Guide();
  const std::vector<std::string> section = RecipeSection(Lines(guide));
  ASSERT_FALSE(section.empty()) << guide << " has no \"In an EDK2 platform\" section";
  const fs::path recipe = fs::path(SOURCE_DIR) / "tests" / "edk2" / "recipe";
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(recipe)) {
    if (entry.path().extension() != ".inc") continue;
    ++files;
    const std::vector<std::string> lines = Lines(entry.path());
    ASSERT_FALSE(lines.empty()) << entry.path() << " is empty";
    EXPECT_TRUE(Quotes(section, lines)) << guide << " does not quote " << entry.path()
                                        << " verbatim in its \"In an EDK2 platform\" section";
  }
  EXPECT_EQ(files, 3u)
      << "the recipe is three files: the DSC component, the PEI volume's INF line, the rule";
}

// The comparison itself: a changed line, a dropped line or a block that
// only appears outside the section is not a quote.
TEST(RecipeDoc, QuoteMeansEveryLineInOrder) {
  const std::vector<std::string> file = {"[Rule]", "  FILE PEIM {", "  }"};
  struct Case {
    std::vector<std::string> section;
    bool quoted;
  };
  const Case cases[] = {
      {{"text", "", "       [Rule]", "         FILE PEIM {", "         }", ""}, true},
      {{"```", "[Rule]", "  FILE PEIM {", "  }", "```"}, true},
      {{"       [Rule]", "         FILE PEIM {", "        }"}, false},
      {{"       [Rule]", "         }"}, false},
      {{"       [Rule]", "     FILE PEIM {", "       }"}, false},
      {{"text [Rule]", "text   FILE PEIM {", "text   }"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Quotes(c.section, file), c.quoted) << c.section[0];
  const std::vector<std::string> guide = {"# Guide", "## In an EDK2 platform", "       [Rule]",
                                          "## Next", "       other"};
  EXPECT_EQ(RecipeSection(guide), (std::vector<std::string>{"       [Rule]"}));
}

}  // namespace
