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

// Runs the built tool's matrix command on small plans, which cross packages with platforms and
// boot modes, and compares the exit code, the table, the JSON report, the JUnit file and the HTML
// page. The fixture supplies the temporary folder, the image and the helpers that build packages
// and write files. Tests overwrite plan.json between runs, so a run sees the plan written last and
// the order of writes and runs matters. Exit 0 means that the expectations held, 1 that a cell was
// unexpected or could not run, 2 that a plan or slice report was unusable.
class PkgtoolMatrix : public PkgtoolTest {
 protected:
  PkgtoolMatrix() : PkgtoolTest(kLongKeys) {}
};

// One package on two platforms in two boot modes gives 1 x 2 x 2 = 4 cells. The same plan is run
// whole, then as three slices that are merged again, and at last with an expectation turned wrong.
TEST_F(PkgtoolMatrix, MatrixRunsEveryCellAndItsSlicesJoin) {
  const std::string package = Build("release.upd", Manifest({{"key", "a.pem"}}));
  WriteJson("a1b.json", Platform("a.pub.pem", "0x121"));
  Json other = Platform("a.pub.pem", "0x121");
  // The keys stay the same and the system identifier changes, so the c2d cells are refused
  // although the package verifies on a1b.
  other["system_id"] = "0C2D";
  WriteJson("c2d.json", other);
  // The expected hash comes from a separate extract run on the same package and platform, so the
  // matrix has to agree with extract.
  const std::string sha = [&] {
    const ToolRun run = Tool({"extract", "--json", "--platform", Path("a1b.json"), package});
    return Json::parse(run.out)["image_sha256"].get<std::string>();
  }();
  // Expectations may overlap. On c2d the first rule asks for EFI_SUCCESS and the second for
  // EFI_SECURITY_VIOLATION; the run still counts no unexpected cell, so the rule that names the
  // platform decides there.
  Json plan = {{"packages", {{{"name", "release"}, {"file", "release.upd"}}}},
               {"platforms", {"a1b.json", "c2d.json"}},
               {"boot_modes", {0, 18}},
               {"expect",
                {{{"status", "EFI_SUCCESS"}, {"version", "1.0.0.0"}},
                 {{"platform", "c2d"}, {"status", "EFI_SECURITY_VIOLATION"}},
                 {{"platform", "a1b"}, {"image_sha256", sha}}}}};
  // The package names no version, so a version in the first rule would not hold on a1b.
  plan["expect"][0].erase("version");
  WriteJson("plan.json", plan);
  const ToolRun run = Tool({"matrix", Path("plan.json"), "-j", "4", "--junit", Path("junit.xml"),
                            "-o", Path("all.json")});
  EXPECT_EQ(run.exit, 0) << run.out << run.err;
  // Statuses appear without their EFI_ prefix, and a column is as wide as its longest text plus
  // two spaces: "a1b/0" is padded to the 7 characters of SUCCESS, "c2d/0" to the 18 of
  // SECURITY_VIOLATION. A change of the table's spacing breaks this check.
  EXPECT_NE(run.out.find("package  a1b/0    a1b/18   c2d/0               c2d/18\nrelease  SUCCESS  "
                         "SUCCESS  SECURITY_VIOLATION  SECURITY_VIOLATION\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("4 cells, 0 unexpected"), std::string::npos) << run.out;
  const std::string junit = ReadText(Path("junit.xml"));
  EXPECT_NE(
      junit.find("<testsuite name=\"pkgtool matrix\" tests=\"4\" failures=\"0\" errors=\"0\">"),
      std::string::npos)
      << junit;
  EXPECT_NE(junit.find("<testcase classname=\"release\" name=\"c2d boot mode 18\""),
            std::string::npos)
      << junit;

  // Slices: every cell once, and joined they are the whole run.
  const Json all = Json::parse(ReadText(Path("all.json")));
  // The first character of the shard argument names the report, so "2/3" writes slice2.json. Four
  // cells over three slices also covers an uneven split.
  for (const char* k : {"1/3", "2/3", "3/3"}) {
    const ToolRun slice = Tool({"matrix", Path("plan.json"), "--shard", k, "-o",
                                Path(std::string("slice") + k[0] + ".json")});
    EXPECT_EQ(slice.exit, 0) << slice.err;
  }
  // The slices are given as 3, 1, 2 on purpose: the merge has to put the cells back in plan order,
  // numbered 0 to 3.
  const ToolRun merged = Tool({"matrix", "--merge", Path("slice3.json"), Path("slice1.json"),
                               Path("slice2.json"), "--json"});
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
  // Replaces the plan on disk. The second rule now wrongly expects success on c2d, which fails in
  // boot modes 0 and 18 and gives the two JUnit failures checked below.
  WriteJson("plan.json", plan);
  const ToolRun wrong = Tool({"matrix", Path("plan.json"), "--junit", Path("junit.xml")});
  EXPECT_EQ(wrong.exit, 1);
  EXPECT_NE(wrong.out.find("unexpected: release on c2d boot mode 0: status EFI_SECURITY_VIOLATION, "
                           "expected EFI_SUCCESS"),
            std::string::npos)
      << wrong.out;
  EXPECT_NE(ReadText(Path("junit.xml")).find("failures=\"2\""), std::string::npos);

  // Plans that are well-formed JSON but make no usable matrix. In these initializer lists a list
  // of pairs that start with a string becomes an object and other lists become arrays, so the
  // braces around an "expect" rule decide whether it sits in an array.
  struct Bad {
    Json plan;
    const char* message;
  } errors[] = {
      {{{"packages", Json::array()}, {"platforms", {"a1b.json"}}},
       "packages: needs a non-empty array"},
      {{{"packages", {"release.upd"}},
        {"platforms", {"a1b.json"}},
        {"expect", {{{"platform", "nope"}}}}},
       "names no platform"},
      {{{"packages", {"release.upd"}},
        {"platforms", {"a1b.json"}},
        {"expect", {{{"status", "EFI_FINE"}}}}},
       "not an EFI status name"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.message);
    WriteJson("bad.json", e.plan);
    const ToolRun bad = Tool({"matrix", Path("bad.json")});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_NE(bad.err.find(e.message), std::string::npos) << bad.err;
  }
}

// A fault in a plan, or in a file it names, is reported as one line with exit 2. The message gives
// the place in the plan, such as packages[0], and for a faulty file also what is wrong with it.
TEST_F(PkgtoolMatrix, PlanErrorsStopTheMatrixBeforeAnyCellRuns) {
  const std::string package = Build("p.upd", Manifest({{"key", "a.pem"}, {"digest", "sha256"}}));
  WriteJson("platform.json", Platform("a.pub.pem", "0x121"));
  WriteText("broken.json", "{\"system_id\": ");
  WriteText("empty.json", "");
  struct Case {
    const char* name;
    Json plan;
    const char* message;
    const char* file_message = "";  // what the file's own fault says
  } cases[] = {
      {"missing package",
       {{"packages", {"absent.upd"}}, {"platforms", {"platform.json"}}},
       "plan.json: packages[0]: ",
       "absent.upd: cannot be read"},
      {"malformed platform file",
       {{"packages", {"p.upd"}}, {"platforms", {"broken.json"}}},
       "plan.json: platforms[0]: ",
       "broken.json: system_id: not valid JSON"},
      {"digest with dots",
       {{"packages", {"p.upd"}},
        {"platforms", {"platform.json"}},
        {"expect", {{{"image_sha256", "6df8..."}}}}},
       "plan.json: expect[0].image_sha256: \"6df8...\": must be the image's SHA-256"},
      {"version as a word",
       {{"packages", {"p.upd"}},
        {"platforms", {"platform.json"}},
        {"expect", {{{"status", "EFI_SUCCESS"}}, {{"version", "latest"}}}}},
       "plan.json: expect[1].version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJson("plan.json", c.plan);
    const ToolRun run = Tool({"matrix", Path("plan.json"), "--junit", Path("junit.xml")});
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.file_message), std::string::npos) << run.err;
    // The command line asks for a JUnit report, so a file here would mean that the matrix got past
    // its plan. No run in this test is expected to write one.
    EXPECT_FALSE(fs::exists(Path("junit.xml")));
  }
  // A slice report that is no JSON: the message without the library's tag.
  const ToolRun merge = Tool({"matrix", "--merge", Path("empty.json")});
  EXPECT_EQ(merge.exit, 2);
  EXPECT_NE(merge.err.find("empty.json: is not a matrix report: "), std::string::npos) << merge.err;
  EXPECT_EQ(merge.err.find("[json.exception"), std::string::npos) << merge.err;
}

TEST_F(PkgtoolMatrix, ExpectationsByPrefixAndReportsAloneOnStandardOutput) {
  const std::string package = Build("p.upd", Manifest({{"key", "a.pem"}, {"digest", "sha256"}}));
  WriteJson("platform.json", Platform("a.pub.pem", "0x121"));
  // Computed from the fixture's own image, not read back from the tool, so the expectation is
  // independent of it.
  const std::string digest = Sha256(image_);
  WriteJson("plan.json",
            {{"packages", {"p.upd"}},
             {"platforms", {"platform.json"}},
             {"expect", {{{"image_sha256", digest.substr(0, 8)}, {"version", "1.0.0.0"}}}}});
  // The version map of Manifest() names no version: "(none)" is what the
  // cell got, so the version expectation must not match.
  const ToolRun with_version = Tool({"matrix", Path("plan.json"), "--json"});
  EXPECT_EQ(with_version.exit, 1) << with_version.out;
  WriteJson("plan.json", {{"packages", {"p.upd"}},
                          {"platforms", {"platform.json"}},
                          {"expect", {{{"image_sha256", digest.substr(0, 8)}}}}});
  const ToolRun prefix = Tool({"matrix", Path("plan.json")});
  EXPECT_EQ(prefix.exit, 0) << prefix.out << prefix.err;
  // Eight zeros are not the start of the image's digest, so the cell is unexpected. This plan
  // stays on disk for the runs below, which is why they report one unexpected cell.
  WriteJson("plan.json", {{"packages", {"p.upd"}},
                          {"platforms", {"platform.json"}},
                          {"expect", {{{"image_sha256", std::string(8, '0')}}}}});
  EXPECT_EQ(Tool({"matrix", Path("plan.json")}).exit, 1);
  // -o - and --junit -: the report alone on standard output, the table on
  // standard error.
  const ToolRun json = Tool({"matrix", Path("plan.json"), "-o", "-"});
  EXPECT_TRUE(Json::accept(json.out)) << json.out;
  EXPECT_NE(json.err.find("1 cells, 1 unexpected"), std::string::npos) << json.err;
  const ToolRun junit = Tool({"matrix", Path("plan.json"), "--junit", "-"});
  EXPECT_EQ(junit.out.rfind("<?xml", 0), 0u) << junit.out;
  // "</testsuites>" and its newline are 14 characters: nothing may follow the report on standard
  // output.
  EXPECT_EQ(junit.out.substr(junit.out.size() - 14), "</testsuites>\n");
  // -v counts the CPUs this process may use.
  const ToolRun verbose = Tool({"-v", "matrix", Path("plan.json")}, "taskset -c 0");
  EXPECT_NE(verbose.err.find("1 cells, 1 at a time"), std::string::npos) << verbose.err;
}

// Two packages on three platforms give six cells in boot mode 0: two on good succeed, two on other
// are refused and two on huge cannot run. The report, JUnit file, page and merged slices must tell
// this same story.
TEST_F(PkgtoolMatrix, CellsThatCouldNotRunAreErrorsAndEveryRenderingIsTheReport) {
  const std::string package = Build("p.upd", Manifest({{"key", "a.pem"}, {"digest", "sha256"}}));
  WriteJson("good.json", Platform("a.pub.pem", "0x121"));
  Json other = Platform("a.pub.pem", "0x121");
  other["system_id"] = "0C2D";
  WriteJson("other.json", other);
  // No 32-bit process has room for this output buffer: extract ends with
  // exit status 2, and the cell could not run.
  WriteJson("huge.json",
            {{"system_id", "0A1B"}, {"verification_policy", 1}, {"output_size", 0xFFFFFFFFu}});
  const std::string odd = "x<&\"y";
  // Both packages are the same file; the second has a name that needs escaping in XML and HTML.
  // The plan states no expectations, and a refused cell then counts as unexpected.
  WriteJson("plan.json", {{"packages", {"p.upd", {{"name", odd}, {"file", "p.upd"}}}},
                          {"platforms", {"good.json", "other.json", "huge.json"}}});
  const ToolRun run = Tool({"matrix", Path("plan.json"), "-o", Path("all.json"), "--junit",
                            Path("junit.xml"), "--html", Path("all.html")});
  EXPECT_EQ(run.exit, 1) << run.out << run.err;
  const Json report = Json::parse(ReadText(Path("all.json")));
  // The four unexpected cells include the two that could not run. JUnit splits them instead: two
  // failures for other and two errors for huge.
  EXPECT_EQ(report["summary"], Json({{"cells", 6}, {"unexpected", 4}, {"could_not_run", 2}}));
  const Json refused =
      Json::parse(Tool({"extract", "--json", "--platform", Path("other.json"), package}).out);
  std::map<std::string, std::string> outcome;  // by platform and package: page class
  for (const auto& cell : report["cells"]) {
    SCOPED_TRACE(cell.dump());
    if (cell["platform"] == "huge") {
      EXPECT_EQ(cell["status"], "error");
      EXPECT_NE(cell["error"].get<std::string>().find("no memory for an output buffer"),
                std::string::npos);
      EXPECT_FALSE(cell.contains("cause"));
    } else if (cell["platform"] == "other") {
      // The module's own step and reason, as extract reports them.
      EXPECT_EQ(cell["cause"], refused["cause"]);
    } else {
      EXPECT_TRUE(cell["ok"].get<bool>());
      EXPECT_FALSE(cell.contains("cause"));
    }
  }
  const std::string junit = ReadText(Path("junit.xml"));
  EXPECT_NE(junit.find("<testsuites tests=\"6\" failures=\"2\" errors=\"2\">"), std::string::npos)
      << junit;
  for (const char* name : {"p", "x&lt;&amp;&quot;y"}) {
    const std::string huge =
        std::string("<testcase classname=\"") + name + "\" name=\"huge boot mode 0\"";
    const size_t at = junit.find(huge);
    ASSERT_NE(at, std::string::npos) << junit;
    // Takes the line after the testcase element and checks how it starts; rfind with position 0
    // matches at the start of the string and nowhere else.
    EXPECT_EQ(junit.substr(junit.find('\n', at) + 1)
                  .rfind("      <error message=\"extract could not run", 0),
              0u)
        << junit.substr(at);
    const size_t failed =
        junit.find(std::string("<testcase classname=\"") + name + "\" name=\"other boot mode 0\"");
    ASSERT_NE(failed, std::string::npos) << junit;
    EXPECT_EQ(
        junit.substr(junit.find('\n', failed) + 1).rfind("      <failure message=\"status ", 0), 0u)
        << junit.substr(failed);
  }

  // The page: one cell per cell of the report with its outcome's class, the
  // names as text.
  const std::string page = ReadText(Path("all.html"));
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<td class=\"cell expected\""), 2u);
  EXPECT_EQ(count("<td class=\"cell unexpected\""), 2u);
  EXPECT_EQ(count("<td class=\"cell error\""), 2u);
  // The escaped name stands in one data-package attribute although the package has three cells,
  // and the raw name may not appear at all.
  EXPECT_EQ(count("data-package=\"x&lt;&amp;&quot;y\""), 1u);
  EXPECT_EQ(count(odd), 0u);
  EXPECT_EQ(page.find("http"), std::string::npos);

  // Slices joined: the same report but for the time each cell took, and the
  // same page byte for byte.
  for (const char* k : {"1/2", "2/2"}) {
    EXPECT_EQ(Tool({"matrix", Path("plan.json"), "--shard", k, "-o",
                    Path(std::string("slice") + k[0] + ".json")})
                  .exit,
              1);
  }
  const ToolRun merged = Tool({"matrix", "--merge", Path("slice2.json"), Path("slice1.json"),
                               "--json", "--html", Path("merged.html")});
  EXPECT_EQ(merged.exit, 1) << merged.err;
  Json joined = Json::parse(merged.out), whole = report;
  // Times differ from run to run, so "seconds" is dropped from both reports before they are
  // compared.
  for (Json* r : {&joined, &whole}) {
    for (auto& cell : (*r)["cells"]) cell.erase("seconds");
  }
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(ReadText(Path("merged.html")), page);

  // A slice report that is not one: the member named.
  struct Broken {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  } broken[] = {
      {"no ok", [](Json& j) { j["cells"][0].erase("ok"); }, "cells[0].ok: is missing"},
      {"boot mode as text", [](Json& j) { j["cells"][1]["boot_mode"] = "18"; },
       "cells[1].boot_mode: must be a number"},
      {"cause without a reason",
       [](Json& j) {
         j["cells"][0]["cause"] = {{"step", "trust"}};
       },
       "cells[0].cause.reason: is missing"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    // Parsed afresh for each case, so one case's damage does not carry over into the next.
    Json slice = Json::parse(ReadText(Path("slice1.json")));
    b.change(slice);
    WriteJson("broken.json", slice);
    const ToolRun bad = Tool({"matrix", "--merge", Path("broken.json"), Path("slice2.json")});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_NE(bad.err.find("broken.json: is not a matrix report: " + std::string(b.message)),
              std::string::npos)
        << bad.err;
  }
}

}  // namespace
