// What every pkgtool command shares, through the built binary: usage
// errors, --version, standard streams, -q and -v, hostile inputs, and the
// JSON beside the text.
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

class PkgtoolConventions : public PkgtoolTest {
 protected:
  // The inputs of a run of every command that succeeds: p.upd, m.json,
  // waived.json, flash.bin, region.bin, the folder ecc and plan.json.
  // Returns the package's path.
  std::string WriteCommandInputs() {
    const std::string package = Build("p.upd", SignedManifest(2));
    WriteJson("m.json",
              {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
    WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
    WriteBytes(Path("flash.bin"), Flash(2, 0, kDescriptorGuid));
    WriteBytes(Path("region.bin"), Pattern(2 * 4096, 5));
    fs::create_directory(Path("ecc"));
    WriteJson("plan.json", {{"packages", {package}}, {"platforms", {Path("waived.json")}}});
    return package;
  }
};

TEST_F(PkgtoolConventions, UsageErrorsExitWithTwo) {
  const std::string package = Build("p.upd", SignedManifest(1));
  struct Case {
    std::vector<std::string> args;
    const char* message;  // part of the one-line message
  } cases[] = {
      {{"frobnicate"}, "A subcommand is required"},
      {{"build", "manifest.json"}, "--output is required"},
      {{"build", Path("absent.json"), "-o", Path("x")}, "absent.json: cannot be read"},
      {{"info"}, "FILE is required"},
      {{"extract"}, "INPUT is required"},
      {{"extract", "--boot-mode", "many", package}, "--boot-mode"},
      {{"extract", "--system-id", "12345", package},
       "--system-id 12345: larger than a 16-bit system identifier"},
      {{"ecc", "check", "--guid", "options"}, "--flash is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)"
                                : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST_F(PkgtoolConventions, ConventionsVersionStandardStreamsQuiet) {
  const ToolRun version = Tool({"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_NE(version.out.find("pkgtool "), std::string::npos);
  EXPECT_NE(version.out.find("module: built from"), std::string::npos) << version.out;
  // "-o -" writes the image to standard output; "-" reads standard input.
  const std::string package =
      Build("p.upd", {{"entries",
                       {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                        {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const std::string waived = Path("waived.json");
  const ToolRun to_stdout = Tool({"extract", "--platform", waived, "-o", "-", package});
  EXPECT_EQ(to_stdout.exit, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, std::string(image_.begin(), image_.end()));
  EXPECT_FALSE(fs::exists(Path("-")));
  const std::string command =
      Quote(PKGTOOL_PATH) + " info --json - <" + Quote(package) + " >" + Quote(Path("stdin.out"));
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Json::parse(ReadText(Path("stdin.out")))["container"]["entries"].size(), 2u);
  const ToolRun quiet = Tool({"-q", "extract", "--platform", waived, package});
  EXPECT_EQ(quiet.exit, 0);
  EXPECT_TRUE(quiet.out.empty()) << quiet.out;
  const ToolRun verbose = Tool({"-v", "extract", "--platform", waived, package});
  EXPECT_NE(verbose.err.find("pkgtool: extracting"), std::string::npos) << verbose.err;
  // A failed input after a good one: the version is marked as kept.
  Build("mapped.upd", SignedManifest(2));
  const auto lines = JsonLines(
      Tool({"extract", "--json", "--platform", waived, Path("mapped.upd"), Path("image.bin")}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["version"], Json({{"type", "HX  "}, {"numbers", {1, 2, 3, 4}}}));
  EXPECT_FALSE(lines[0]["version_kept"].get<bool>());
  EXPECT_TRUE(lines[1]["version_kept"].get<bool>());
  // System error reasons.
  EXPECT_NE(Tool({"info", Path("missing")}).err.find("No such file or directory"),
            std::string::npos);
}

TEST_F(PkgtoolConventions, HostileInputsEndWithOneLineAndExitTwo) {
  // A container of very many empty entries: info's memory stays bounded.
  Bytes many;
  const std::string header = "PFS.HDR.";
  many.insert(many.end(), header.begin(), header.end());
  const uint32_t entries = 200000, entry_size = 72;
  const uint32_t payload = entries * entry_size;
  const uint8_t fields[8] = {1,
                             0,
                             0,
                             0,
                             (uint8_t)payload,
                             (uint8_t)(payload >> 8),
                             (uint8_t)(payload >> 16),
                             (uint8_t)(payload >> 24)};
  many.insert(many.end(), fields, fields + 8);
  many.resize(16 + payload, 0);
  WriteBytes(Path("many.bin"), many);
  const ToolRun info = Tool({"info", Path("many.bin")});
  EXPECT_EQ(info.exit, 2);
  EXPECT_NE(info.err.find("more than 100000 entries"), std::string::npos) << info.err;
  // Fewer: every entry is checked, the first 4096 are described.
  pw::Container several;
  for (int i = 0; i < 5000; ++i)
    several.entries.push_back(pw::MakeEntry(pw::guids::kWholeImage, {}));
  WriteBytes(Path("several.bin"), pw::WriteContainer(several));
  const Json report = InfoJson(Path("several.bin"));
  EXPECT_EQ(report["container"]["entries"].size(), 4096u);
  EXPECT_EQ(report["container"]["entries_not_shown"], 904);
  // A file larger than the process can hold: refused from its size, with
  // the file and place named (a sparse file, it takes no disk).
  {
    std::ofstream(Path("huge.bin")).close();
    fs::resize_file(Path("huge.bin"), 3ull << 30);
    WriteJson("huge.json",
              {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "huge.bin"}}}}}}});
    const ToolRun run = Tool({"build", Path("huge.json"), "-o", Path("huge.upd")});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("entries[0].data.file:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("more than pkgtool can read"), std::string::npos) << run.err;
    EXPECT_EQ(LineCount(run.err), 1u);
    fs::remove(Path("huge.bin"));
  }
  // Manifests that use each other many times over fail at a bound.
  for (int level = 0; level < 8; ++level) {
    Json children = Json::array();
    for (int i = 0; i < 8; ++i) {
      children.push_back(
          level == 0 ? Json{{"guid", "whole_image"}, {"data", {{"text", "x"}}}}
                     : Json{{"guid", "system_package"},
                            {"metadata", {{"systems", {"0A1B"}}}},
                            {"data", {{"manifest", "m" + std::to_string(level - 1) + ".json"}}}});
    }
    WriteJson("m" + std::to_string(level) + ".json", {{"entries", children}});
  }
  const ToolRun built = Tool({"build", Path("m7.json"), "-o", Path("m.upd")});
  EXPECT_EQ(built.exit, 2);
  EXPECT_NE(built.err.find("manifests in one build"), std::string::npos) << built.err;
  EXPECT_FALSE(fs::exists(Path("m.upd")));
  // Platform keys whose flags verify nothing are refused with the reason.
  struct FlagCase {
    const char* flags;
    const char* message;
  } flag_cases[] = {{"0x120", "key mode (bits 0-3) is not 1"}, {"0x321", "encoding (bits 8-11)"}};
  for (const auto& c : flag_cases) {
    SCOPED_TRACE(c.flags);
    WriteJson("flags.json", KeyDirectoryPlatform("keys/a.pub.pem", c.flags));
    const ToolRun run = Tool({"extract", "--platform", Path("flags.json"), Path("many.bin")});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(PkgtoolConventions, VerboseSaysEachStageOnStandardErrorOnly) {
  const std::string package = Build("p.upd", SignedManifest(2));
  const std::string flat = Build(
      "p.flat", {{"output", "flat"},
                 {"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}}}}});
  WriteJson("dir-a.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  WriteBytes(Path("flash.bin"), Flash(2, 0, kDescriptorGuid));
  const std::string platform = Path("dir-a.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> stages;  // in this order
  } cases[] = {
      {"info",
       {"info", package},
       {"reading " + package, "opening the package", "reading the container",
        "checking the package", "hashing"}},
      {"info with a platform",
       {"info", "--platform", platform, package},
       {"reading the platform file", "opening the package",
        "running the module under the platform"}},
      {"info of a flat package",
       {"info", "--flat", flat},
       {"reading " + flat, "opening the package", "reading the container"}},
      {"extract",
       {"extract", "--platform", platform, package},
       {"reading " + package, "extracting " + package}},
      {"extract refused",
       {"extract", "--platform", platform, "--output-size", "10", package},
       {"extracting", "describing the module's refusal"}},
      {"ecc check",
       {"ecc", "check", "--flash", Path("flash.bin"), "--guid", kDescriptorGuid},
       {"reading", "mapping", "running the module's entry point", "validating",
        "running ReadProtectedData", "classifying"}},
      {"diff", {"diff", package, package}, {"reading", "comparing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun plain = Tool(c.args);
    std::vector<std::string> verbose_args = {"-v"};
    verbose_args.insert(verbose_args.end(), c.args.begin(), c.args.end());
    const ToolRun verbose = Tool(verbose_args);
    EXPECT_EQ(verbose.exit, plain.exit);
    EXPECT_EQ(verbose.out, plain.out);  // the report itself is unchanged
    EXPECT_TRUE(plain.err.empty()) << plain.err;
    size_t at = 0;
    for (const auto& stage : c.stages) {
      const size_t found = verbose.err.find("pkgtool: " + stage, at);
      EXPECT_NE(found, std::string::npos) << stage << " in order in:\n" << verbose.err;
      if (found != std::string::npos) at = found;
    }
  }
}

namespace {

// The scalar values of a JSON document as text (numbers in decimal), with
// the sizes of its arrays.
void JsonValues(const Json& json, std::set<std::string>& numbers,
                std::vector<std::string>& strings) {
  if (json.is_object()) {
    for (const auto& item : json.items()) JsonValues(item.value(), numbers, strings);
  } else if (json.is_array()) {
    numbers.insert(std::to_string(json.size()));
    for (const auto& item : json) JsonValues(item, numbers, strings);
  } else if (json.is_string()) {
    strings.push_back(json.get<std::string>());
    numbers.insert(json.get<std::string>());
  } else if (json.is_number()) {
    numbers.insert(json.dump());
  }
}

// Every value the text report shows is in the JSON: each run of letters,
// digits and '_' that holds a digit (offsets, sizes, CRCs, GUIDs, hashes,
// version numbers) or names a status is a number of the JSON or part of one
// of its strings. The fixed words "SHA-256" and "boot mode 18" are labels.
void ExpectTextValuesInJson(const std::string& text, const std::vector<Json>& json) {
  std::set<std::string> numbers;
  std::vector<std::string> strings;
  for (const auto& document : json) JsonValues(document, numbers, strings);
  std::string cleaned = text;
  for (const std::string label : {"SHA-256", "boot mode 18"}) {
    for (size_t at; (at = cleaned.find(label)) != std::string::npos;)
      cleaned.replace(at, label.size(), " ");
  }
  auto is_word = [](char ch) { return std::isalnum((unsigned char)ch) || ch == '_'; };
  for (size_t at = 0; at < cleaned.size();) {
    if (!is_word(cleaned[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < cleaned.size() && is_word(cleaned[end])) ++end;
    const std::string word = cleaned.substr(at, end - at);
    at = end;
    const bool decimal = std::all_of(word.begin(), word.end(),
                                     [](char ch) { return std::isdigit((unsigned char)ch); });
    const bool has_digit = std::any_of(word.begin(), word.end(),
                                       [](char ch) { return std::isdigit((unsigned char)ch); });
    if (!has_digit && word.rfind("EFI_", 0) != 0) continue;
    // A decimal word may also be a whole run of digits inside a string
    // (a GUID's first group, a path).
    bool found = numbers.count(word) > 0;
    for (size_t i = 0; i < strings.size() && !found; ++i) {
      for (size_t at = strings[i].find(word); at != std::string::npos && !found;
           at = strings[i].find(word, at + 1)) {
        const size_t after = at + word.size();
        found = !decimal ||
                ((at == 0 || !std::isdigit((unsigned char)strings[i][at - 1])) &&
                 (after == strings[i].size() || !std::isdigit((unsigned char)strings[i][after])));
      }
    }
    EXPECT_TRUE(found) << "\"" << word << "\" of the text is not in the JSON; text:\n" << text;
  }
}

}  // namespace

TEST_F(PkgtoolConventions, JsonCarriesWhatTheTextShows) {
  const std::string signed_package = Build("signed.upd", SignedManifest(2));
  const std::string flat =
      Build("plain.flat", {{"output", "flat"},
                           {"entries",
                            {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                             {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
  // A region image with an overlap and the gap it leaves (a warning and an
  // error in info's findings).
  pw::Container regions;
  for (uint32_t destination : {0u, 8u}) {
    pw::Entry entry = pw::MakeEntry(pw::guids::kWholeImage, Pattern(16, destination + 1));
    entry.metadata.bytes = Bytes(16, 0);
    entry.metadata.bytes[8] = (uint8_t)destination;
    entry.metadata.bytes[12] = 16;
    regions.entries.push_back(entry);
  }
  pw::Container package;
  package.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList({0x0A1B})));
  package.entries.push_back(pw::MakeEntry(pw::guids::kRegionImage, pw::WriteContainer(regions)));
  WriteBytes(Path("regions.upd"), pw::WriteUpdateFile({}, pw::WriteContainer(package)));
  const std::string region_package = Path("regions.upd");
  WriteJson("dir-a.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  WriteJson("dir-b.json", KeyDirectoryPlatform("keys/b.pub.pem"));
  WriteJson("sets.json", KeySetsPlatform());
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const std::string dir_a = Path("dir-a.json"), dir_b = Path("dir-b.json");
  WriteBytes(Path("region.bin"), Pattern(2 * 4096 + 100, 5));
  fs::create_directory(Path("ecc"));
  WriteBytes(Path("flash.bin"), Flash(2, 0, kDescriptorGuid));
  Bytes damaged = Flash(2, 0, kDescriptorGuid);
  damaged[kVolumeSize + 10] ^= 0x04;         // one data bit: corrected
  damaged[kVolumeSize + 4096 + 20] ^= 0x30;  // two bits of a page: not correctable
  WriteBytes(Path("damaged.bin"), damaged);
  fv::VolumeOptions bare_volume;
  bare_volume.size = kVolumeSize;
  WriteBytes(Path("bare.bin"), fv::BuildVolume({}, bare_volume));
  WriteJson("m.json",
            {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
  struct Case {
    const char* name;
    std::vector<std::string> args;  // without --json
  } cases[] = {
      {"info, accepted", {"info", "--platform", dir_a, signed_package}},
      {"info, refused by trust", {"info", "--platform", dir_b, signed_package}},
      {"info, key sets", {"info", "--platform", Path("sets.json"), signed_package}},
      {"info, no platform", {"info", signed_package}},
      {"info, region findings", {"info", region_package}},
      {"info, flat", {"info", "--flat", flat}},
      {"extract, success", {"extract", "--platform", dir_a, signed_package}},
      {"extract, refused by trust", {"extract", "--platform", dir_b, signed_package}},
      {"extract, output too small",
       {"extract", "--platform", dir_a, "--output-size", "100", signed_package}},
      {"extract, flat without --flat", {"extract", "--platform", dir_a, flat}},
      {"extract, regions", {"extract", "--platform", Path("waived.json"), region_package}},
      {"diff, changed", {"diff", signed_package, region_package}},
      {"diff, equal", {"diff", flat, flat}},
      {"dump",
       {"dump", signed_package, "--entry", "whole_image", "--part", "data", "-o",
        Path("part.bin")}},
      {"key export",
       {"key", "export", Path("keys/a.pub.pem"), "--flags", "0x221", "--guid", kKeyA, "--as",
        "key-directory", "-o", Path("key.bin")}},
      {"ecc build",
       {"ecc", "build", Path("region.bin"), "--guid", kDescriptorGuid, "--address", "0xE0010000",
        "-o", Path("ecc")}},
      {"ecc build --into",
       {"ecc", "build", Path("region.bin"), "--guid", kDescriptorGuid, "--address", "0xE0010000",
        "--into", Path("bare.bin"), "-o", Path("into.bin")}},
      {"ecc check", {"ecc", "check", "--flash", Path("flash.bin"), "--guid", kDescriptorGuid}},
      {"ecc check, damaged",
       {"ecc", "check", "--flash", Path("damaged.bin"), "--guid", kDescriptorGuid}},
      {"build", {"build", Path("m.json"), "-o", Path("built.upd")}},
      {"build --check", {"build", Path("m.json"), "--check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun text = Tool(c.args);
    std::vector<std::string> json_args = c.args;
    json_args.push_back("--json");
    const ToolRun json = Tool(json_args);
    ASSERT_LE(text.exit, 1) << text.err;
    EXPECT_EQ(json.exit, text.exit);
    EXPECT_FALSE(text.out.empty());
    // One object (info and diff indent it), or one per line (extract).
    ExpectTextValuesInJson(text.out, Json::accept(json.out)
                                         ? std::vector<Json>{Json::parse(json.out)}
                                         : JsonLines(json.out));
  }
}

}  // namespace

namespace {

// Runs pkgtool with its standard output sent to /dev/full.
ToolRun RunToFullDevice(const fs::path& dir, const std::vector<std::string>& args) {
  std::string command = Quote(PKGTOOL_PATH);
  for (const auto& a : args) command += " " + Quote(a);
  command += " >/dev/full 2>" + Quote((dir / "stderr").string());
  const int status = std::system(command.c_str());
  ToolRun run;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadText(dir / "stderr");
  return run;
}

// One JSON value, or one per line (JSON Lines).
bool IsJson(const std::string& text) {
  if (Json::accept(text)) return true;
  std::istringstream in(text);
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    if (!Json::accept(line)) return false;
  }
  return lines > 0;
}

// Lines that pkgtool says on standard error begin with "pkgtool: ".
bool OnlyPkgtoolLines(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("pkgtool: ", 0) != 0) return false;
  }
  return !text.empty();
}

}  // namespace

// Every command against every convention: -q (before and after the
// command), -v, --json, -o - and an input from standard input, and a
// report that cannot be written.
TEST_F(PkgtoolConventions, EveryCommandKeepsTheConventions) {
  const std::string package = WriteCommandInputs();
  const std::string waived = Path("waived.json");
  struct Command {
    const char* name;
    std::vector<std::string> args;  // a run that succeeds with a report on standard output
    std::string output;  // the file it writes ("" none); "-o -" puts these bytes on stdout
    std::string input;   // the argument that may be "-" ("" none)
  } commands[] = {
      {"build", {"build", Path("m.json"), "-o", Path("built")}, Path("built"), ""},
      {"build --check", {"build", Path("m.json"), "--check"}, "", ""},
      {"info", {"info", package}, "", package},
      {"extract", {"extract", "--platform", waived, package}, "", package},
      {"extract -o",
       {"extract", "--platform", waived, package, "-o", Path("image.out")},
       Path("image.out"),
       package},
      {"diff", {"diff", package, package}, "", package},
      {"dump",
       {"dump", package, "--entry", "whole_image", "--part", "data", "-o", Path("part")},
       Path("part"),
       package},
      {"key export",
       {"key", "export", Path("keys/a.pub.pem"), "--flags", "0x221", "--guid", kKeyA, "--as",
        "key-directory", "-o", Path("key.bin")},
       Path("key.bin"),
       ""},
      {"key export c",
       {"key", "export", Path("keys/a.pub.pem"), "--flags", "0x221", "--guid", kKeyA, "--as",
        "key-directory", "--format", "c", "-o", Path("key.c")},
       Path("key.c"),
       ""},
      {"ecc check",
       {"ecc", "check", "--flash", Path("flash.bin"), "--guid", kDescriptorGuid},
       "",
       ""},
      {"ecc build",
       {"ecc", "build", Path("region.bin"), "--guid", kDescriptorGuid, "--address", "0xE0010000",
        "-o", Path("ecc")},
       "",
       ""},
      {"matrix", {"matrix", Path("plan.json")}, "", ""},
  };
  auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  auto replaced = [](std::vector<std::string> args, const std::string& from,
                     const std::string& to) {
    *std::find(args.begin(), args.end(), from) = to;
    return args;
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    const ToolRun plain = Tool(c.args);
    ASSERT_EQ(plain.exit, 0) << plain.err;
    EXPECT_FALSE(plain.out.empty());
    EXPECT_EQ(plain.err, "");
    const std::string written = c.output.empty() ? "" : ReadText(c.output);

    // -q before and after the command: nothing on either stream, the exit
    // status alone; the output is still written.
    std::vector<std::string> quiet_first = {"-q"};
    quiet_first.insert(quiet_first.end(), c.args.begin(), c.args.end());
    for (const auto& quiet : {quiet_first, with(c.args, {"-q"})}) {
      if (!c.output.empty()) fs::remove(c.output);
      const ToolRun run = Tool(quiet);
      EXPECT_EQ(run.exit, 0) << quiet[0] << " " << run.err;
      EXPECT_EQ(run.out, "") << quiet[0];
      EXPECT_EQ(run.err, "") << quiet[0];
      if (c.output.empty()) continue;
      EXPECT_EQ(ReadText(c.output), written);
    }
    // -v after the command: the same report, the stages on standard error.
    const ToolRun verbose = Tool(with(c.args, {"-v"}));
    EXPECT_EQ(verbose.exit, 0);
    EXPECT_EQ(verbose.out.empty(), plain.out.empty());
    EXPECT_TRUE(OnlyPkgtoolLines(verbose.err)) << verbose.err;
    // --json: JSON on standard output (one object, or one per line), nothing else.
    const ToolRun json = Tool(with(c.args, {"--json"}));
    EXPECT_EQ(json.exit, 0);
    EXPECT_TRUE(IsJson(json.out)) << json.out;
    EXPECT_EQ(json.err, "");
    const ToolRun quiet_json = Tool(with(c.args, {"--json", "-q"}));
    EXPECT_EQ(quiet_json.out, "");
    // -o -: the bytes alone on standard output, nothing after them.
    if (!c.output.empty()) {
      const auto to_stdout = replaced(c.args, c.output, "-");
      const ToolRun run = Tool(to_stdout);
      EXPECT_EQ(run.exit, 0) << run.err;
      EXPECT_EQ(run.out, written);
      EXPECT_TRUE(run.err.empty() || c.args[0] == "extract") << run.err;
      EXPECT_FALSE(fs::exists(Path("-")));
      const ToolRun quiet = Tool(with(to_stdout, {"-q"}));
      EXPECT_EQ(quiet.out, written);
      EXPECT_EQ(quiet.err, "");
    }
    // "-" reads the input from standard input.
    if (!c.input.empty()) {
      std::string command = Quote(PKGTOOL_PATH);
      for (const auto& a : replaced(c.args, c.input, "-")) command += " " + Quote(a);
      command += " <" + Quote(c.input) + " >" + Quote(Path("stdin.out")) + " 2>" +
                 Quote(Path("stdin.err"));
      EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0) << ReadText(Path("stdin.err"));
      EXPECT_FALSE(ReadText(Path("stdin.out")).empty());
    }
    // A report that cannot be written is exit status 2.
    const ToolRun full = RunToFullDevice(dir_, c.args);
    EXPECT_EQ(full.exit, 2);
    EXPECT_NE(full.err.find("pkgtool: standard output: write error"), std::string::npos)
        << full.err;
  }
  // The program's own reports keep the same rules.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--help"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(RunToFullDevice(dir_, args).exit, 2);
  }
}

TEST_F(PkgtoolConventions, ErrorsAreOneLineAndJsonReadersGetAnObject) {
  // A missing input: exit status 2, one line on standard error; with --json
  // also {"error": ...} on standard output.
  const std::string missing = Path("missing.upd");
  const std::vector<std::vector<std::string>> cases = {
      {"info", missing},
      {"extract", missing},
      {"diff", missing, missing},
      {"ecc", "check", "--flash", missing, "--guid", kDescriptorGuid},
      {"matrix", Path("missing.json")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const ToolRun text = Tool(args);
    EXPECT_EQ(text.exit, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(LineCount(text.err), 1u) << text.err;
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    const ToolRun json = Tool(json_args);
    EXPECT_EQ(json.exit, 2);
    ASSERT_FALSE(json.out.empty());
    const Json error = Json::parse(json.out);
    EXPECT_NE(error["error"].get<std::string>().find("missing"), std::string::npos) << json.out;
  }
}

TEST_F(PkgtoolConventions, CommandsWithoutSubcommandPrintTheirUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;  // the usage line
    const char* lists;  // a subcommand the usage names
  } cases[] = {
      {{}, "Usage: pkgtool ", "extract"},
      {{"ecc"}, "Usage: pkgtool ecc ", "check"},
      {{"key"}, "Usage: pkgtool key ", "export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.usage), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.lists), std::string::npos) << run.err;
  }
  // --help names the program, not the path it was run by.
  const ToolRun help = Tool({"--help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_NE(help.out.find("Usage: pkgtool "), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find(PKGTOOL_PATH), std::string::npos) << help.out;
}

TEST_F(PkgtoolConventions, VersionNamesTheFirmwareImageByNameAndDigest) {
  const ToolRun version = Tool({"--version"});
  EXPECT_EQ(version.exit, 0);
  const size_t at = version.out.find("firmware image: ");
  ASSERT_NE(at, std::string::npos) << version.out;
  const std::string line = version.out.substr(at, version.out.find('\n', at) - at);
  // This build is made beside the firmware image: its name and SHA-256,
  // and no folder of the machine it was built on.
  EXPECT_EQ(line.rfind("firmware image: ExtractionPeim.efi, SHA-256 ", 0), 0u) << line;
  EXPECT_EQ(line.size(), std::string("firmware image: ExtractionPeim.efi, SHA-256 ").size() + 64)
      << line;
  EXPECT_EQ(line.find('/'), std::string::npos) << line;
}

namespace {

// The members of each command's JSON report in their documented order: in
// the manual page's "JSON reports", a ".B COMMAND" line after ".TP" and
// the members on the next line, separated by ", ".
std::map<std::string, std::vector<std::string>> DocumentedMembers() {
  std::ifstream page(std::string(PKGTOOL_MAN_DIR) + "/pkgtool.1");
  std::map<std::string, std::vector<std::string>> members;
  bool in_section = false;
  std::string command;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(".S", 0) == 0) {
      in_section = line == ".SS JSON reports";
      continue;
    }
    if (!in_section) continue;
    if (line == ".TP") {
      command.clear();
    } else if (line.rfind(".B ", 0) == 0 && command.empty()) {
      command = line.substr(3);
      command.erase(std::remove(command.begin(), command.end(), '"'), command.end());
      command.erase(std::remove(command.begin(), command.end(), '\\'), command.end());
    } else if (!command.empty() && members[command].empty()) {
      std::istringstream list(line);
      for (std::string member; std::getline(list, member, ',');) {
        member.erase(0, member.find_first_not_of(' '));
        member.erase(std::remove(member.begin(), member.end(), '\\'), member.end());
        members[command].push_back(member);
      }
    }
  }
  return members;
}

}  // namespace

// Every command's --json object has its members in the documented order,
// the first one always there (one rule for every command: the order of the
// report's declaration, which the manual page lists).
TEST_F(PkgtoolConventions, JsonMembersComeInTheDocumentedOrder) {
  const std::string package = WriteCommandInputs();
  const auto documented = DocumentedMembers();
  struct Case {
    const char* command;  // as the manual page names it
    std::vector<std::string> args;
  } cases[] = {
      {"build", {"build", Path("m.json"), "-o", Path("built")}},
      {"build", {"build", Path("m.json"), "--check"}},
      {"info", {"info", package}},
      {"info", {"info", "--platform", Path("waived.json"), package}},
      {"extract", {"extract", "--platform", Path("waived.json"), package}},
      {"extract", {"extract", "--platform", Path("waived.json"), "--output-size", "10", package}},
      {"diff", {"diff", package, package}},
      {"diff", {"diff", package, Path("built")}},
      {"dump", {"dump", package, "--entry", "whole_image", "--part", "data", "-o", Path("part")}},
      {"key export",
       {"key", "export", Path("keys/a.pub.pem"), "--flags", "0x221", "--guid", kKeyA, "--as",
        "key-directory", "-o", Path("key.bin")}},
      {"ecc build",
       {"ecc", "build", Path("region.bin"), "--guid", kDescriptorGuid, "--address", "0xE0010000",
        "-o", Path("ecc")}},
      {"ecc check", {"ecc", "check", "--flash", Path("flash.bin"), "--guid", kDescriptorGuid}},
      {"matrix", {"matrix", Path("plan.json")}},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.back());
    const auto listed = documented.find(c.command);
    ASSERT_NE(listed, documented.end()) << "no member list for " << c.command;
    seen.insert(c.command);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const ToolRun run = Tool(args);
    ASSERT_LE(run.exit, 1) << run.err;
    const std::string first_line = run.out.substr(0, run.out.find('\n'));
    const nlohmann::ordered_json report =
        nlohmann::ordered_json::parse(Json::accept(run.out) ? run.out : first_line);
    std::vector<std::string> members;
    for (const auto& item : report.items()) members.push_back(item.key());
    ASSERT_FALSE(members.empty());
    EXPECT_EQ(members[0], listed->second[0]);
    // The members present, in the listed order, none unlisted.
    size_t at = 0;
    for (const std::string& member : members) {
      const auto found =
          std::find(listed->second.begin() + (ptrdiff_t)at, listed->second.end(), member);
      EXPECT_NE(found, listed->second.end()) << member << " out of order or not listed";
      if (found != listed->second.end()) at = (size_t)(found - listed->second.begin()) + 1;
    }
  }
  // Every command the manual page lists has a run here.
  for (const auto& [command, members] : documented) EXPECT_TRUE(seen.count(command)) << command;
}
