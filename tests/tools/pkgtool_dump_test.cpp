// pkgtool dump through its built binary: one part from any level and the
// content digest.
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Extracts single parts of a package with the built tool and compares the written file with the
// bytes that went in. The first test builds a package three levels deep and selects entries by
// name or GUID, index and nesting path; it then checks that bad selections exit with 2 and write
// nothing. The second damages one byte of a container and expects the part to be written anyway,
// with exit status 1. The tests thus keep apart a request that cannot be met and a part that is
// readable but wrong.
class PkgtoolDump : public PkgtoolTest {
 protected:
  PkgtoolDump() : PkgtoolTest(kLongKeys) {}
};

TEST_F(PkgtoolDump, DumpWritesOnePartFromAnyLevel) {
  // Both entries carry the same GUID, so the name alone cannot tell them apart. Only --index 1
  // reaches the one holding "second".
  Json region = {{"entries",
                  {{{"guid", "5A5A5A5A-0000-0000-0000-000000000001"},
                    {"data", {{"hex", "AABBCCDD"}}},
                    {"metadata", {{"region", {{"destination", 0}}}}}},
                   {{"guid", "5A5A5A5A-0000-0000-0000-000000000001"},
                    {"data", {{"text", "second"}}},
                    {"metadata", {{"region", {{"destination", 4}}}}}}}}};
  // whole_image also exists at the top level with other data, so the cases with and without
  // --nested show which level the lookup used.
  Json system = {{"entries",
                  {{{"guid", "whole_image"}, {"data", {{"text", "system image"}}}},
                   {{"guid", "region_image"}, {"data", {{"manifest", region}}}}}}};
  const Json manifest = Manifest({{"key", "a.pem"}}, {{{"guid", "system_package"},
                                                       {"metadata", {{"systems", {"0C2D"}}}},
                                                       {"data", {{"manifest", system}}}}});
  const std::string package = Build("p.upd", manifest);
  struct Case {
    // Joined onto the common dump arguments below. Element 1 is the entry name, which the loop
    // uses as its trace label.
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--entry", "whole_image", "--part", "data"}, std::string(image_.begin(), image_.end())},
      {{"--entry", "supported_models", "--part", "data"}, "Model=0A1B,END;"},
      {{"--entry", "system_package", "--part", "metadata"}, "0C2D,END"},
      {{"--entry", "whole_image", "--part", "data", "--nested", "system_package"}, "system image"},
      {{"--entry", "5A5A5A5A-0000-0000-0000-000000000001", "--index", "1", "--part", "data",
        "--nested", "system_package/region_image"},
       "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"dump", package, "-o", Path("part")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ReadText(Path("part")), c.expected);
  }
  // A signature is binary and changes with the key, so its length is checked instead of its
  // content: 256 bytes, or 2048 bits.
  const ToolRun sig = Tool(
      {"dump", package, "--entry", "whole_image", "--part", "data_signature", "-o", Path("sig")});
  ASSERT_EQ(sig.exit, 0);
  EXPECT_EQ(ReadBytes(Path("sig")).size(), 256u);
  // The cases fail at different stages: the part name, the index (zero-based, so #1 is a second
  // whole_image), a nested entry absent from the top level, an entry whose data is not a package,
  // and a name that cannot be resolved. The messages show GUIDs even where a name was given.
  struct Bad {
    std::vector<std::string> args;
    const char* message;
  } errors[] = {
      {{"--entry", "whole_image", "--part", "payload"}, "must be data, data_signature"},
      {{"--entry", "whole_image", "--index", "1", "--part", "data"},
       "no entry 7EC6C2B0-3FE3-42A0-A316-22DD0517C1E8#1"},
      {{"--entry", "whole_image", "--part", "data", "--nested", "region_image"},
       "no entry F6BAA1AC"},
      {{"--entry", "whole_image", "--part", "data", "--nested", "options"},
       "the data of entry 352A8CAD-5703-4B46-B3EA-91264DF6137F#0 is no package"},
      {{"--entry", "no-such-name", "--part", "data"}, "neither a GUID"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.message);
    std::vector<std::string> args = {"dump", package, "-o", Path("bad")};
    args.insert(args.end(), e.args.begin(), e.args.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(e.message), std::string::npos) << run.err;
    // A refused request must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(Path("bad")));
  }
}

// A part whose bytes no longer match its header's CRC is written as it is,
// with a warning naming both CRCs and exit status 1, as info fails it.
TEST_F(PkgtoolDump, APartWhoseCrcIsWrongIsWrittenWithAWarning) {
  pw::Container container;
  container.entries.push_back(pw::MakeEntry(pw::guids::kWholeImage, Pattern(64, 9)));
  Bytes bytes = pw::WriteContainer(container);
  const Bytes part = Pattern(64, 9);
  // Finds the data by its content, so the test does not depend on the size of the container's
  // headers. It needs the same Pattern arguments as the entry above.
  const auto at = std::search(bytes.begin(), bytes.end(), part.begin(), part.end());
  ASSERT_NE(at, bytes.end());
  *(at + 10) ^= 0x01;
  // The flip changed a byte in place after the container was written, so the header still holds
  // the CRC of the original data.
  WriteBytes(Path("bad-crc.bin"), bytes);
  const std::vector<std::string> args = {
      "dump", Path("bad-crc.bin"), "--entry", "whole_image", "--part", "data", "-o", Path("part")};
  const ToolRun run = Tool(args);
  EXPECT_EQ(run.exit, 1);
  // The expected bytes come from the damaged buffer, so the flipped byte has to appear in the
  // output unrepaired. The iterator is still valid because the buffer was never resized.
  EXPECT_EQ(ReadBytes(Path("part")), Bytes(at, at + 64));
  EXPECT_NE(run.err.find("pkgtool: warning: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the data part's CRC is 0x"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(", the header says 0x"), std::string::npos) << run.err;
  std::vector<std::string> json_args = args;
  json_args.push_back("--json");
  const ToolRun json = Tool(json_args);
  EXPECT_EQ(json.exit, 1);
  const Json report = Json::parse(json.out);
  EXPECT_FALSE(report["crc_ok"].get<bool>());
  // Both values are reported, so a caller can see the mismatch as well as the crc_ok verdict.
  EXPECT_NE(report["crc"], report["stored_crc"]);
  // -q: the exit status alone tells.
  std::vector<std::string> quiet = args;
  quiet.push_back("-q");
  const ToolRun silent = Tool(quiet);
  EXPECT_EQ(silent.exit, 1);
  // Joining the two streams checks in one comparison that neither the report nor the warning is
  // printed.
  EXPECT_EQ(silent.out + silent.err, "");
}

}  // namespace
