// pkgtool diff through its built binary.
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/tool_run.h"

namespace {

using namespace tool_run;

// Builds pairs of update packages that differ in one known way and checks which changes the tool
// reports, once as JSON and once as text. The first test builds signed packages from manifests and
// compares them with --content, which leaves fresh signatures out of the result. The second wraps
// the same container bytes in several framings through the pw writers, so that only the wrapping
// can differ. In both, the exit status carries the verdict along with the output: 0 for equal
// packages, 1 for differing ones.
class PkgtoolDiff : public PkgtoolTest {
 protected:
  PkgtoolDiff() : PkgtoolTest(kLongKeys) {}
};

TEST_F(PkgtoolDiff, DiffNamesWhatChanged) {
  // PSS signing takes a random salt, so two builds from one manifest carry different signature
  // bytes. The first case needs this: without it, equal files would prove nothing about --content.
  const Json pss = {{"key", "a.pem"}, {"padding", "pss"}};
  // The image text sits in a package nested inside system_package, so changing it alone produces a
  // difference one level down.
  auto with_system = [&](const std::string& image) {
    Json system = {{"entries",
                    {{{"guid", "supported_models"}, {"data", {{"models", {"0C2D"}}}}},
                     {{"guid", "whole_image"}, {"data", {{"text", image}}}}}}};
    return Manifest(pss, {{{"guid", "system_package"},
                           {"metadata", {{"systems", {"0C2D"}}}},
                           {"data", {{"manifest", system}}}}});
  };
  const std::string base = Build("base.upd", with_system("system image"));
  struct Case {
    const char* name;
    Json manifest;
    // An empty list stands for equal packages, and the loop derives the expected exit status from
    // it. A change without a field is the bare path, as for a removed entry.
    std::vector<std::string> paths;  // path and field of each change, in order
  } cases[] = {
      {"same content, other PSS salts", with_system("system image"), {}},
      {"version",
       [&] {
         Json m = with_system("system image");
         // Entry 1 is whole_image, as the expected path shows. Its data is left alone, so a
         // version change must not show up as a data change too.
         m["entries"][1]["version"] = "0200000000000000";
         return m;
       }(),
       {"whole_image version"}},
      {"options",
       [&] {
         Json m = with_system("system image");
         // One edit gives two changes: the part's data differs, and so does the options list
         // decoded from it. The model list case below works the same way.
         m["entries"][3]["data"] = {{"options", {"update"}}};
         return m;
       }(),
       {"options data", "options options"}},
      {"model list",
       [&] {
         Json m = with_system("system image");
         m["entries"][0]["data"] = {{"models", {"0A1B", "0E3F"}}};
         return m;
       }(),
       {"supported_models data", "supported_models models"}},
      {"nested image",
       with_system("new system image"),
       {"system_package data", "system_package > whole_image data"}},
      {"entry removed",
       [&] {
         Json m = with_system("system image");
         // An entry present on one side only has no field to compare, so it gives a single change
         // with just its path.
         m["entries"].erase(3);
         return m;
       }(),
       {"options"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = Build("other.upd", c.manifest);
    const ToolRun run = Tool({"diff", "--content", base, other, "--json"});
    // An assertion, because the lines below parse the output as the report of a finished
    // comparison.
    ASSERT_EQ(run.exit, c.paths.empty() ? 0 : 1) << run.err << run.out;
    const Json report = Json::parse(run.out);
    EXPECT_EQ(report["equal"], c.paths.empty());
    std::vector<std::string> got;
    for (const auto& change : report["changes"]) {
      got.push_back(change["path"].get<std::string>() +
                    (change.contains("field") ? " " + change["field"].get<std::string>() : ""));
    }
    // Compares whole vectors, so an extra change or another order fails as well as a missing one.
    EXPECT_EQ(got, c.paths);
    const ToolRun text = Tool({"diff", "--content", base, other});
    EXPECT_EQ(text.exit, run.exit);
    if (!c.paths.empty()) {
      // The text is searched for the path up to its first space: "whole_image version" gives
      // "whole_image". For "options" find returns npos, and substr then keeps the whole string.
      EXPECT_NE(text.out.find(c.paths[0].substr(0, c.paths[0].find(' '))), std::string::npos)
          << text.out;
    }
  }
  // Two builds with fresh PSS salts: other bytes (diff without --content
  // shows the signatures), the same content digest.
  const std::string again = Build("again.upd", with_system("system image"));
  const Json salts = Json::parse(Tool({"diff", base, again, "--json"}).out);
  EXPECT_EQ(salts["changes"][0]["path"], "supported_models");
  EXPECT_EQ(salts["changes"][0]["field"], "data_signature");
  EXPECT_NE(ReadBytes(base), ReadBytes(again));
  const ToolRun info_a = Tool({"info", base, "--json"}), info_b = Tool({"info", again, "--json"});
  const Json digest_a = Json::parse(info_a.out)["content_sha256"],
             digest_b = Json::parse(info_b.out)["content_sha256"];
  // A missing key would read as null on both sides and the comparison below would pass, so the
  // digest must be a string first.
  EXPECT_TRUE(digest_a.is_string());
  EXPECT_EQ(digest_a, digest_b);
  const std::string changed = Build("changed.upd", with_system("new system image"));
  // The counterpart of the equality above: the digest must follow a change inside the nested
  // package, so a constant value cannot pass.
  EXPECT_NE(Json::parse(Tool({"info", changed, "--json"}).out)["content_sha256"], digest_a);
  EXPECT_NE(Tool({"info", base}).out.find("content SHA-256 " + digest_a.get<std::string>()),
            std::string::npos);
}

// The same container framed otherwise (a suffix appended, a flat package, a
// bare container): one change, "(package) framing", saying each side's
// framing with the sizes and digests of an update file's prefix and suffix.
TEST_F(PkgtoolDiff, FramingDifferencesAreOneLine) {
  pw::Container container;
  container.entries.push_back(pw::MakeEntry(pw::guids::kWholeImage, Pattern(100, 3)));
  const Bytes bare = pw::WriteContainer(container);
  pw::UpdateFileOptions framing;
  framing.prefix = Bytes(1024, 0);
  // Written before the suffix is set, so this file has the prefix only. It is side a of each
  // comparison below.
  const Bytes alone = pw::WriteUpdateFile(framing, bare);
  framing.suffix = alone;  // a whole second package after the footer
  WriteBytes(Path("alone.upd"), alone);
  WriteBytes(Path("appended.upd"), pw::WriteUpdateFile(framing, bare));
  WriteBytes(Path("flat.bin"), pw::WriteFlatPackage(bare));
  WriteBytes(Path("bare.bin"), bare);
  struct Case {
    const char* other;
    const char* kind;  // of the other side's framing
    std::string text;  // how the text says it
  } cases[] = {
      {"appended.upd", "update_file",
       "suffix " + std::to_string(alone.size()) + " bytes, SHA-256 "},
      {"flat.bin", "flat", "-> flat package"},
      {"bare.bin", "container", "-> bare container"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    const ToolRun run = Tool({"diff", Path("alone.upd"), Path(c.other), "--json"});
    ASSERT_EQ(run.exit, 1) << run.err;
    const Json report = Json::parse(run.out);
    // Guards the access to element 0, and also shows that nothing inside the container is reported
    // as changed.
    ASSERT_EQ(report["changes"].size(), 1u) << run.out;
    const Json& change = report["changes"][0];
    EXPECT_EQ(change["path"], "(package)");
    EXPECT_EQ(change["field"], "framing");
    EXPECT_EQ(change["a"]["kind"], "update_file");
    EXPECT_EQ(change["a"]["prefix"]["size"], 1024);
    EXPECT_EQ(change["b"]["kind"], c.kind);
    const ToolRun text = Tool({"diff", Path("alone.upd"), Path(c.other)});
    EXPECT_EQ(LineCount(text.out), 1u) << text.out;
    EXPECT_NE(text.out.find("changed (package): framing update file, prefix 1024 bytes"),
              std::string::npos)
        << text.out;
    // The check before this one covers the left side, which is the same in each case. This one
    // covers the right side, or the suffix that only appended.upd has.
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
  }
}

}  // namespace
