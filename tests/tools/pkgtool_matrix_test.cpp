// pkgtool matrix through its built binary: the fleet matrix with slices.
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

class PkgtoolMatrix : public PkgtoolTest {
 protected:
  PkgtoolMatrix() : PkgtoolTest(kLongKeys) {}
};

TEST_F(PkgtoolMatrix, MatrixRunsEveryCellAndItsSlicesJoin) {
  const std::string package = Build("release.upd", Manifest({{"key", "a.pem"}}));
  WriteJson("a1b.json", Platform("a.pub.pem", "0x121"));
  Json other = Platform("a.pub.pem", "0x121");
  other["system_id"] = "0C2D";
  WriteJson("c2d.json", other);
  const std::string sha = [&] {
    const ToolRun run = Tool({"extract", "--json", "--platform", Path("a1b.json"), package});
    return Json::parse(run.out)["image_sha256"].get<std::string>();
  }();
  Json plan = {{"packages", {{{"name", "release"}, {"file", "release.upd"}}}},
               {"platforms", {"a1b.json", "c2d.json"}},
               {"boot_modes", {0, 18}},
               {"expect", {{{"status", "EFI_SUCCESS"}, {"version", "1.0.0.0"}},
                           {{"platform", "c2d"}, {"status", "EFI_SECURITY_VIOLATION"}},
                           {{"platform", "a1b"}, {"image_sha256", sha}}}}};
  plan["expect"][0].erase("version");
  WriteJson("plan.json", plan);
  const ToolRun run = Tool({"matrix", Path("plan.json"), "-j", "4", "--junit", Path("junit.xml"), "-o", Path("all.json")});
  EXPECT_EQ(run.exit, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("package  a1b/0    a1b/18   c2d/0               c2d/18\nrelease  SUCCESS  SUCCESS  SECURITY_VIOLATION  SECURITY_VIOLATION\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("4 cells, 0 unexpected"), std::string::npos) << run.out;
  const std::string junit = ReadText(Path("junit.xml"));
  EXPECT_NE(junit.find("<testsuite name=\"pkgtool matrix\" tests=\"4\" failures=\"0\">"), std::string::npos) << junit;
  EXPECT_NE(junit.find("<testcase classname=\"release\" name=\"c2d boot mode 18\""), std::string::npos) << junit;

  // Slices: every cell once, and joined they are the whole run.
  const Json all = Json::parse(ReadText(Path("all.json")));
  for (const char* k : {"1/3", "2/3", "3/3"}) {
    const ToolRun slice = Tool({"matrix", Path("plan.json"), "--shard", k, "-o", Path(std::string("slice") + k[0] + ".json")});
    EXPECT_EQ(slice.exit, 0) << slice.err;
  }
  const ToolRun merged = Tool({"matrix", "--merge", Path("slice3.json"), Path("slice1.json"), Path("slice2.json"), "--json"});
  ASSERT_EQ(merged.exit, 0) << merged.err;
  const Json joined = Json::parse(merged.out);
  ASSERT_EQ(joined["cells"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(joined["cells"][i]["number"], i);
    EXPECT_EQ(joined["cells"][i]["status"], all["cells"][i]["status"]);
  }
  const ToolRun missing = Tool({"matrix", "--merge", Path("slice1.json"), Path("slice2.json")});
  EXPECT_EQ(missing.exit, 2);
  EXPECT_NE(missing.err.find("slice 3/3 is missing"), std::string::npos) << missing.err;

  // An expectation that does not hold: exit 1, named in the table and in JUnit.
  plan["expect"][1]["status"] = "EFI_SUCCESS";
  WriteJson("plan.json", plan);
  const ToolRun wrong = Tool({"matrix", Path("plan.json"), "--junit", Path("junit.xml")});
  EXPECT_EQ(wrong.exit, 1);
  EXPECT_NE(wrong.out.find("unexpected: release on c2d boot mode 0: status EFI_SECURITY_VIOLATION, expected EFI_SUCCESS"),
            std::string::npos) << wrong.out;
  EXPECT_NE(ReadText(Path("junit.xml")).find("failures=\"2\""), std::string::npos);

  struct Bad {
    Json plan;
    const char* message;
  } errors[] = {
      {{{"packages", Json::array()}, {"platforms", {"a1b.json"}}}, "packages: needs a non-empty array"},
      {{{"packages", {"release.upd"}}, {"platforms", {"a1b.json"}}, {"expect", {{{"platform", "nope"}}}}}, "names no platform"},
      {{{"packages", {"release.upd"}}, {"platforms", {"a1b.json"}}, {"expect", {{{"status", "EFI_FINE"}}}}}, "not an EFI status name"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.message);
    WriteJson("bad.json", e.plan);
    const ToolRun bad = Tool({"matrix", Path("bad.json")});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_NE(bad.err.find(e.message), std::string::npos) << bad.err;
  }
}

}  // namespace
