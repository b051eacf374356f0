// pkgtool info through its built binary: what it reports of a package, its
// refusals, and its verdicts beside what the module decides in extract.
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
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/tool_run.h"

namespace {

using namespace tool_run;

// Groups the info tests over PkgtoolTest without adding state. Some tests read the report of a
// package made by Build; others put together containers with pw, including ones that build
// --strict refuses, and run extract on the same file to compare info's verdict with the module's.
// For info, exit 0 means all checks pass, 1 that the package was read but a check failed, and 2
// that it, or the platform file, could not be read.
class PkgtoolInfo : public PkgtoolTest {};

// The report on the intact container gives the part offsets; one byte at such an offset is then
// changed, and exactly the CRCs that cover it must fail.
TEST_F(PkgtoolInfo, InfoReportsEachWrongCrcAndExitsWithOne) {
  // The bare container form is not compressed, so the offsets info reports can be used directly as
  // positions in the file.
  const Json manifest = {{"output", "container"},
                         {"entries",
                          {{{"guid", "whole_image"},
                            {"data", {{"file", "image.bin"}}},
                            {"metadata", {{"text", "meta"}}}}}}};
  const std::string out = Build("c", manifest);
  const Json clean = InfoJson(out);
  ASSERT_TRUE(clean.is_object());
  EXPECT_TRUE(clean["ok"].get<bool>());
  const size_t data_at = clean["container"]["entries"][0]["parts"]["data"]["offset"];
  const size_t meta_at = clean["container"]["entries"][0]["parts"]["metadata"]["offset"];

  struct Case {
    const char* name;
    size_t offset;
    // Serves both as the key under "parts" in the JSON report and as the start of the matching
    // line in the text report.
    const char* part;  // the part whose CRC must fail, or "" for only the footer
  } cases[] = {{"data byte", data_at + 100, "data"}, {"metadata byte", meta_at + 1, "metadata"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the intact file, so the change made for one case does not carry over into
    // the next.
    Bytes bytes = ReadBytes(out);
    bytes[c.offset] ^= 0x01;
    WriteBytes(Path("broken"), bytes);
    const ToolRun run = Tool({"info", Path("broken"), "--json"});
    EXPECT_EQ(run.exit, 1) << run.err;
    const Json info = Json::parse(run.out);
    const Json& parts = info["container"]["entries"][0]["parts"];
    // Compares in both directions: the damaged part must report a bad CRC and the remaining parts
    // a good one.
    for (const auto& part : parts.items())
      EXPECT_EQ(part.value()["crc_ok"].get<bool>(), part.key() != c.part) << part.key();
    // Both offsets lie inside the payload, so its own CRC in the footer has to fail along with
    // that of the part.
    EXPECT_FALSE(info["container"]["footer"]["payload_crc_ok"].get<bool>());
    EXPECT_NE(Tool({"info", Path("broken")}).out.find(std::string(c.part) + ": "),
              std::string::npos);
  }
}

// Input that cannot be taken apart at all is refused with exit code 2 and a single line, in
// contrast to a readable package with failed checks.
TEST_F(PkgtoolInfo, InfoRefusesWhatIsNoPackage) {
  const std::string container =
      Build("c", {{"output", "container"}, {"entries", {{{"guid", "options"}}}}});
  Bytes truncated = ReadBytes(container);
  truncated.resize(40);  // inside the first entry header
  WriteBytes(Path("truncated"), truncated);
  WriteBytes(Path("random"), Pattern(5000, 3));
  Bytes bad_flat = pw::WriteFlatPackage(ReadBytes(container));
  // Changes a single byte of an otherwise valid flat package, so the reader recognizes the format
  // and stops at the record length.
  bad_flat[16] = 0xFF;  // record size past the end
  WriteBytes(Path("bad.flat"), bad_flat);
  Bytes corrupt = pw::WriteUpdateFile({}, ReadBytes(container));
  // Default framing puts nothing in front of the header block, so the compressed payload starts at
  // offset 16 and this hits its sixth byte.
  corrupt[16 + 5] ^= 0xFF;  // inside the compressed payload
  WriteBytes(Path("corrupt.upd"), corrupt);
  struct Case {
    // The whole command line, since two cases need more than a path: --flat for the flat package
    // and --platform for the missing platform file.
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"info", Path("absent")}, "cannot be read"},
      {{"info", Path("random")}, "no header and footer marker block"},
      {{"info", Path("truncated")}, "header passes the end"},
      {{"info", Path("bad.flat"), "--flat"}, "record passes the end"},
      {{"info", Path("corrupt.upd")}, "zlib"},
      {{"info", container, "--platform", Path("absent.json")}, "absent.json: cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// Each case goes two ways: the manifest is given to build --strict, which must refuse it, and the
// same content is then written directly with pw and handed to info.
TEST_F(PkgtoolInfo, InfoFailsWhenSomethingInsideCannotBeRead) {
  // A version map, options data or nested package that cannot be read is a
  // failed check (exit 1), not "all checks pass".
  const Json models = {{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}};
  struct Case {
    const char* name;
    Json entry;
    const char* text;  // in the human-readable report
    // The bytes spelled in the hex text of the entry, repeated because the test does not parse
    // hex. A change to one must be made in the other; text entries leave this empty.
    std::vector<uint8_t> hex_bytes;
  } cases[] = {
      {"version map cut short",
       {{"guid", "version_map"}, {"data", {{"hex", "01 00 00 00"}}}},
       "version map unreadable",
       {1, 0, 0, 0}},
      {"system package holding no update file",
       {{"guid", "system_package"}, {"data", {{"text", "not a package"}}}},
       "nested package: holds no header",
       {}},
      {"region image holding no container",
       {{"guid", "region_image"}, {"data", {{"text", "PFS.HDR.broken"}}}},
       "nested package: ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made without build, which refuses what the module cannot read.
    const Json manifest = {{"entries", {models, c.entry}}};
    WriteJson("p.upd.json", manifest);
    const ToolRun built = Tool({"build", "--strict", Path("p.upd.json"), "-o", Path("p.upd")});
    // Proves that the content is bad in the eyes of build as well. The file info reads later is
    // written by the test itself under the same path.
    ASSERT_EQ(built.exit, 2) << built.out;
    pw::Container container;
    container.entries.push_back(
        pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList({0x0A1B})));
    const std::string guid = c.entry["guid"];
    const Json& source = c.entry["data"];
    // An entry gives its data either as text or as hex; without text this stays empty and
    // hex_bytes is used.
    const std::string source_text =
        source.contains("text") ? source["text"].get<std::string>() : std::string();
    const Bytes data =
        source.contains("hex") ? Bytes(c.hex_bytes) : Bytes(source_text.begin(), source_text.end());
    // Region image is the fallback of this chain, so a new case with another guid needs its own
    // branch, or its data would be stored as a region image.
    container.entries.push_back(pw::MakeEntry(guid == "version_map"      ? pw::guids::kVersionMap
                                              : guid == "options"        ? pw::guids::kOptions
                                              : guid == "system_package" ? pw::guids::kSystemPackage
                                                                         : pw::guids::kRegionImage,
                                              data));
    const std::string package = Path("p.upd");
    WriteBytes(package, pw::WriteUpdateFile({}, pw::WriteContainer(container)));
    const ToolRun json = Tool({"info", "--json", package});
    EXPECT_EQ(json.exit, 1) << json.err;
    EXPECT_FALSE(Json::parse(json.out)["ok"].get<bool>());
    const ToolRun text = Tool({"info", package});
    EXPECT_EQ(text.exit, 1);
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    // The text must show both the particular problem and the overall verdict; a note without the
    // failed verdict would not be enough.
    EXPECT_NE(text.out.find("CHECKS FAIL"), std::string::npos) << text.out;
  }
}

TEST_F(PkgtoolInfo, JsonOutputCarriesTextThatIsNotUtf8) {
  // Bytes that are not UTF-8 (a model text with 0xFF, a version map name
  // with characters above 127, an input file name with 0xFF) come out as
  // replacement characters instead of ending the command.
  const Json manifest = {
      {"entries",
       {{{"guid", "supported_models"}, {"data", {{"hex", "4D6F64656C3D304131422C454E443B FF"}}}},
        {{"guid", "whole_image"}, {"data", {{"text", "image"}}}},
        {{"guid", "version_map"},
         {"data",
          {{"version_map",
            {{{"guid", "whole_image"}, {"type", "HX"}, {"name", "Caf\u00e9"}}}}}}}}}};
  const std::string package = Build("p.upd", manifest);
  const Json info = InfoJson(package);
  ASSERT_TRUE(info.is_object());
  // The stray byte after END does not disturb the list: 0A1B is still found, and the byte appears
  // only in model_text.
  EXPECT_EQ(info["container"]["entries"][0]["models"], Json({"0A1B"}));
  EXPECT_EQ(info["container"]["entries"][0]["model_text"], "Model=0A1B,END;\uFFFD");
  // One character above 127 becomes one replacement character, and the rest of the name is kept.
  EXPECT_EQ(info["container"]["entries"][2]["version_map"][0]["name"], "Caf\uFFFD");
  // A hex escape in a string literal runs on while hex digits follow. Here the dot ends it; a name
  // going on with a letter from a to f would be swallowed into the escape.
  const std::string odd = Path("odd\xFF.upd");
  fs::copy_file(package, odd);
  // The package is unsigned, so the policy byte is needed for the extraction to succeed.
  WriteJson("platform.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json"), odd});
  EXPECT_EQ(run.exit, 0) << run.err;
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
  // The reported name holds U+FFFD in place of the byte 0xFF. It is good for display but no longer
  // names the file on disk.
  EXPECT_EQ(lines[0]["input"], Path("odd\uFFFD.upd"));
  EXPECT_EQ(Tool({"info", "--json", odd}).exit, 0);
}

TEST_F(PkgtoolInfo, InfoRefusesAPackageThatInflatesPastItsLimit) {
  // 300 MiB of zeros compress to a few hundred KiB; info stops at 256 MiB
  // with one line instead of taking all the memory the stream asks for.
  Bytes zeros(300u << 20, 0);
  pw::UpdateFileOptions options;
  // The lowest compression level is enough here: the test needs a large inflated size, not a small
  // file.
  options.compression.level = 1;
  WriteBytes(Path("bomb.upd"), pw::WriteUpdateFile(options, zeros));
  // Assigning a fresh vector gives the 300 MiB back before the tool runs; clear() would empty the
  // vector but keep its memory.
  zeros = Bytes();
  const ToolRun run = Tool({"info", Path("bomb.upd")});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(LineCount(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("inflates to more than 268435456 bytes"), std::string::npos) << run.err;
}

// Compares the report on the signed manifest field by field, so the literals here must follow
// SignedManifest: its entry order, version numbers, option words and the filler that puts the
// header block at 2048.
TEST_F(PkgtoolInfo, InfoShowsEntriesModelsOptionsAndVersionMap) {
  const Json info = InfoJson(Build("v2.upd", SignedManifest(2)));
  ASSERT_TRUE(info.is_object());
  EXPECT_TRUE(info["ok"].get<bool>());
  EXPECT_EQ(info["framing"]["header_offset"], 2048);
  const Json& container = info["container"];
  EXPECT_EQ(container["format_version"], 2);
  // The loop and the lines after it index entries 0 to 3, so a different count must end the test
  // here.
  ASSERT_EQ(container["entries"].size(), 4u);
  const char* names[] = {"supported_models", "whole_image", "version_map", "options"};
  for (size_t i = 0; i < 4; ++i) {
    const Json& entry = container["entries"][i];
    EXPECT_EQ(entry["name"], names[i]);
    // The first three entries are signed with key A. The options entry is not signed, which shows
    // as an all-zero key GUID here and a signature of size 0 below.
    EXPECT_EQ(entry["signing_key_guid"], i < 3 ? kKeyA : "00000000-0000-0000-0000-000000000000");
    for (const auto& part : entry["parts"]) EXPECT_TRUE(part["crc_ok"].get<bool>());
    // Signed entries carry a signature as long as the 1024-bit modulus.
    EXPECT_EQ(entry["parts"]["data_signature"]["size"], i < 3 ? 128 : 0);
  }
  EXPECT_EQ(container["entries"][1]["version"], "0100000000000000");
  EXPECT_EQ(container["entries"][0]["models"], Json({"0A1B", "0C2D"}));
  // The words are listed as stored, dash included. The flags on the next line name the switches
  // without their dash, and "update", having none, is not among them.
  EXPECT_EQ(container["entries"][3]["options"]["words"], Json({"update", "-keeplogo"}));
  EXPECT_EQ(container["entries"][3]["options"]["flags"], Json({"keeplogo"}));
  const Json& record = container["entries"][2]["version_map"][0];
  EXPECT_EQ(record["entry_name"], "whole_image");
  EXPECT_EQ(record["version"], Json({1, 2, 3, 4}));
  // The type fills four characters, so HX is reported with its two trailing spaces.
  EXPECT_EQ(record["type"], "HX  ");
  EXPECT_EQ(record["name"], "Image");

  const ToolRun text = Tool({"info", Path("v2.upd")});
  EXPECT_EQ(text.exit, 0);
  // Each piece is searched for on its own; their order and the text between them are not checked.
  for (const char* line :
       {"header block at 2048", "container version 2", "(whole_image), version 0100000000000000",
        "models: 0A1B 0C2D", "words \"update\" \"-keeplogo\"", "version 1.2.3.4 type \"HX  \"",
        "all checks pass"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
}

// Runs one package against platforms with the right key, the wrong key and two key sets, and
// checks the verdict per entry instead of the overall status.
TEST_F(PkgtoolInfo, InfoSaysWhichPlatformKeyVerifiesEachEntry) {
  const std::string v2 = Build("v2.upd", SignedManifest(2));
  WriteJson("dir-a.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  WriteJson("dir-b.json", KeyDirectoryPlatform("keys/b.pub.pem"));
  WriteJson("sets.json", KeySetsPlatform());
  struct Case {
    const char* platform;
    bool verified;
  } cases[] = {{"dir-a.json", true}, {"dir-b.json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    const Json info = InfoJson(v2, {"--platform", Path(c.platform)});
    ASSERT_TRUE(info.is_object());
    for (const auto& entry : info["container"]["entries"]) {
      const Json& trust = entry["trust"];
      // The options entry needs no signature, so the platform's key says nothing about it and the
      // checks below do not apply.
      if (entry["name"] == "options") {
        EXPECT_FALSE(trust["needs_signature"].get<bool>());
        continue;
      }
      EXPECT_EQ(trust["key_directory"]["verified"].get<bool>(), c.verified) << entry["name"];
      // The slot is 0 even where verification fails: in dir-b.json the entry still finds its key
      // by GUID, but the key stored there does not match the signature.
      EXPECT_EQ(trust["key_directory"]["slot"], 0);
    }
  }
  // Key sets: the image is named by set 0 (key B, fails) and set 1 (key A).
  const Json info = InfoJson(v2, {"--platform", Path("sets.json")});
  ASSERT_TRUE(info.is_object());
  const Json& image = info["container"]["entries"][1]["trust"]["key_sets"];
  ASSERT_EQ(image.size(), 2u);
  // The whole object is compared, so a member added to the report or a changed result text fails
  // here too.
  EXPECT_EQ(image[0], Json({{"set", 0},
                            {"record", 0},
                            {"result", "signature does not verify"},
                            {"verified", false}}));
  // The record index counts within its set: the image is the first record of set 0 but the second
  // of set 1.
  EXPECT_EQ(image[1],
            Json({{"set", 1}, {"record", 1}, {"result", "verified"}, {"verified", true}}));
}

// ---------------------------------------------------------------- what the module decides

TEST_F(PkgtoolInfo, InfoTrustVerdictAgreesWithExtract) {
  // Packages x platforms: info --platform accepts exactly what extract
  // extracts, and exits 1 where the platform refuses.
  WriteJson("signed.upd.json", SignedManifest(2));
  // The build must succeed before the loop below; without the package, info would exit with 2 and
  // the comparison would say nothing about trust.
  ASSERT_EQ(Tool({"build", Path("signed.upd.json"), "-o", Path("signed.upd")}).exit, 0);
  WriteJson("v1.upd.json", SignedManifest(1));
  ASSERT_EQ(Tool({"build", Path("v1.upd.json"), "-o", Path("v1.upd")}).exit, 0);
  Json other = SignedManifest(2);
  for (auto& entry : other["entries"]) {
    // Only the GUID changes; the entry keeps its "sign" setting. The package thus asks for key B
    // while still being signed as before, which separates the lookup of a key from the check of
    // the signature.
    if (entry.contains("sign")) entry["signing_key_guid"] = kKeyB;
  }
  WriteJson("other-guid.upd.json", other);
  ASSERT_EQ(Tool({"build", Path("other-guid.upd.json"), "-o", Path("other-guid.upd")}).exit, 0);
  Build("unsigned.upd", {{"entries",
                          {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                           {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
  WriteJson("dir-a.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  WriteJson("dir-b.json", KeyDirectoryPlatform("keys/b.pub.pem"));
  WriteJson("sets.json", KeySetsPlatform());
  WriteJson("no-keys.json", {{"system_id", "0A1B"}});
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const char* packages[] = {"signed.upd", "v1.upd", "other-guid.upd", "unsigned.upd"};
  const char* platforms[] = {"dir-a.json", "dir-b.json", "sets.json", "no-keys.json",
                             "waived.json"};
  // Tallies both outcomes over the 4 x 5 = 20 pairs, for the two lower bounds after the loops.
  int accepted = 0, refused = 0;
  for (const char* package : packages) {
    for (const char* platform : platforms) {
      SCOPED_TRACE(std::string(package) + " on " + platform);
      const ToolRun info = Tool({"info", "--json", "--platform", Path(platform), Path(package)});
      // Exit code 0 or 1 means that info produced a report; with 2 the text parsed below might not
      // be one.
      ASSERT_LE(info.exit, 1) << info.err;
      const Json report = Json::parse(info.out);
      const ToolRun extract =
          Tool({"extract", "--json", "--platform", Path(platform), Path(package)});
      const Json line = Json::parse(extract.out);
      const bool extracted = line["status"] == "EFI_SUCCESS";
      // Compares the exact status, which is stricter than agreeing on accepted or refused.
      EXPECT_EQ(report["module"]["status"], line["status"]) << info.out << extract.out;
      EXPECT_EQ(info.exit, extracted ? 0 : 1);
      if (!extracted) {
        // The packages and platforms are chosen so that trust is the one thing that can fail; a
        // refusal at another step would mean the setup is wrong.
        EXPECT_EQ(line["status"], "EFI_SECURITY_VIOLATION");
        EXPECT_EQ(line["cause"]["step"], "trust") << extract.out;
        EXPECT_FALSE(report["failures"].empty());
      }
      (extracted ? accepted : refused)++;
    }
  }
  // Requires more than three pairs of each outcome, so the test cannot pass by info and extract
  // agreeing on the same answer throughout.
  EXPECT_GT(accepted, 3);
  EXPECT_GT(refused, 3);
  // Without a platform the report says that signatures were not checked.
  const ToolRun plain = Tool({"info", Path("signed.upd")});
  EXPECT_EQ(plain.exit, 0);
  EXPECT_NE(plain.out.find("signatures not checked"), std::string::npos) << plain.out;
}

TEST_F(PkgtoolInfo, InfoListsWhatTheModuleMatches) {
  // The same model lists and system lists to info --json and to the module
  // through extract with each candidate system id: info lists an id exactly
  // when the module matches it.
  struct Case {
    const char* name;
    // A string_view with an explicit length keeps the NUL that ends one of the values:
    // "Model=0A1B,END" has 14 characters, and with the NUL the length is 15. A plain C string
    // would lose it.
    std::string_view models;  // model list text (unused with a system list)
    // Chooses the form of the package: nullptr puts the model text into the first entry, otherwise
    // the first entry is a system package that carries this list.
    const char* systems;      // system list of a system package entry (nullptr: none)
  } cases[] = {
      {"system list with a bad item first", {}, "ZZZZ,0A1B,END"},
      {"system list in lower case", {}, "0a1b,END"},
      {"model item of one digit", "Model=1,2222,END;", nullptr},
      {"model list without its end", "Model=0A1B,END", nullptr},
      {"lower-case model digits", "Model=0a1b,0C2D,END;", nullptr},
      {"setting before the models", "Name=x;Model=0C2D,END;", nullptr},
      {"model named in lower case", "model=0A1B,END;", nullptr},
      {"value ended by NUL", std::string_view("Model=0A1B,END\0", 15), nullptr},
      {"system list without END", {}, "0A1B,0C2D,"},
  };
  // The same ids are tried in every case, including ones that no list spells out, such as 0x0000,
  // so an id matched by mistake shows up as well as a missed one.
  const std::vector<uint16_t> candidates = {0x0A1B, 0x0C2D, 0x0001, 0x0002, 0x2222, 0x0000};
  // Has no system_id on purpose: each run supplies one with --system-id.
  WriteJson("waived.json", {{"verification_policy", 1}});
  // Differs from image_ in content, so the digest tells whether the nested package or the outer
  // image was extracted.
  const Bytes nested_image = Pattern(300, 99);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pw::Container package;
    package.format_version = 2;
    if (c.systems != nullptr) {
      pw::Container nested;
      // Both the nested and the outer model list accept all candidates. The system list is then
      // the only thing that decides, and it decides between two images rather than between success
      // and refusal.
      nested.entries.push_back(
          pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList(candidates)));
      nested.entries.push_back(pw::MakeEntry(pw::guids::kWholeImage, nested_image));
      pw::Entry system = pw::MakeEntry(pw::guids::kSystemPackage,
                                       pw::WriteUpdateFile({}, pw::WriteContainer(nested)));
      // The system list is kept in the metadata of the entry, while its data is the nested update
      // file. The terminating NUL is not copied.
      system.metadata.bytes.assign(c.systems, c.systems + std::strlen(c.systems));
      package.entries.push_back(system);
      package.entries.push_back(
          pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList(candidates)));
    } else {
      // Constructing from the view copies its full length, so the NUL in the middle of a value
      // survives.
      const std::string text(c.models);
      package.entries.push_back(
          pw::MakeEntry(pw::guids::kSupportedModels, Bytes(text.begin(), text.end())));
    }
    package.entries.push_back(pw::MakeEntry(pw::guids::kWholeImage, image_));
    WriteBytes(Path("list.upd"), pw::WriteUpdateFile({}, pw::WriteContainer(package)));
    const Json info = InfoJson(Path("list.upd"));
    ASSERT_TRUE(info.is_object());
    const Json& listing = c.systems != nullptr ? info["container"]["entries"][0]["systems"]
                                               : info["container"]["entries"][0]["models"];
    for (uint16_t id : candidates) {
      // Four hex digits and the terminating NUL; a 16-bit id cannot need more.
      char text[5];
      std::snprintf(text, sizeof text, "%04X", id);
      SCOPED_TRACE(text);
      const ToolRun run = Tool({"extract", "--json", "--platform", Path("waived.json"),
                                "--system-id", text, Path("list.upd")});
      const Json line = Json::parse(run.out);
      const bool listed = std::find(listing.begin(), listing.end(), Json(text)) != listing.end();
      if (c.systems != nullptr) {
        ASSERT_EQ(line["status"], "EFI_SUCCESS");
        // The nested image must come out exactly for the ids that info lists; for the others the
        // outer image is expected.
        EXPECT_EQ(line["image_sha256"] == Sha256(nested_image), listed) << info.dump();
      } else {
        // With a plain model list an unmatched id ends the extraction, so here the status itself
        // carries the answer.
        EXPECT_EQ(line["status"] == "EFI_SUCCESS", listed) << info.dump() << run.out;
        if (!listed) {
          EXPECT_EQ(line["cause"]["step"], "model list");
        }
      }
    }
  }
  // A version map record longer than the module's 1024-byte window: info
  // says it is unreadable, and the module records no version.
  pw::Container package;
  package.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList({0x0A1B})));
  package.entries.push_back(pw::MakeEntry(pw::guids::kWholeImage, image_));
  pw::VersionRecord record;
  record.guid = pw::guids::kWholeImage;
  record.version = {1, 2, 3, 4};
  record.type = {'H', 'X', ' ', ' '};
  // 600 UTF-16 units take 1200 bytes, so the name alone already passes the 1024-byte window.
  record.name = std::u16string(600, u'n');
  package.entries.push_back(pw::MakeEntry(pw::guids::kVersionMap, pw::VersionMap({record})));
  WriteBytes(Path("map.upd"), pw::WriteUpdateFile({}, pw::WriteContainer(package)));
  const Json info = InfoJson(Path("map.upd"));
  EXPECT_TRUE(info["container"]["entries"][2].contains("version_map_error")) << info.dump();
  const Json line = Json::parse(Tool({"extract", "--json", "--platform", Path("waived.json"),
                                      "--system-id", "0A1B", Path("map.upd")})
                                    .out);
  EXPECT_EQ(line["status"], "EFI_SUCCESS");
  // The unreadable map costs only the version; the image itself has been extracted with
  // EFI_SUCCESS.
  EXPECT_NE(line["version_status"], "EFI_SUCCESS");
}

// Works in three steps for each case: write the records byte by byte, compare the verdicts of info
// and extract, then rebuild the image from what info reports and compare it with the file the
// module wrote.
TEST_F(PkgtoolInfo, InfoReadsRegionRecordsAsTheModuleDoes) {
  // Region images to info --json and to the module through extract: the
  // records info shows add up to the output length, assemble the image the
  // module writes, and info names a region the module refuses exactly when
  // the module refuses the image.
  struct Region {
    uint32_t destination, length;
    // A full record has 8 zero bytes, the destination at offset 8 and the length at offset 12,
    // both little-endian. Cut to 14 bytes it keeps the low half of the length, so 200 still reads
    // as 200; cut to 10 it keeps half the destination and no length.
    size_t record_size = 16;  // bytes of the record kept (zeros to 16, 0xEE after)
    // Set where data and length are to differ. The module takes the last bytes of the data: for a
    // length of 60 and 100 bytes of data it copies bytes 40 to 99. With both values 0 the data is
    // empty.
    size_t data_size = 0;     // 0: the length
  };
  struct Case {
    const char* name;
    std::vector<Region> regions;
    bool extracts;
  } cases[] = {
      {"tiling in order", {{0, 100}, {100, 50}, {150, 30}}, true},
      {"tiling out of order", {{150, 30}, {0, 100}, {100, 50}}, true},
      {"tiling, last first", {{100, 50}, {150, 30}, {0, 100}}, true},
      {"record of exactly 25 bytes", {{0, 64, 25}}, true},
      {"record of 26 bytes", {{0, 64, 26}}, false},
      {"record of 14 bytes: the length's low half", {{0, 200, 14, 300}}, true},
      {"record of 10 bytes: no length, destination within", {{0, 64}, {5, 0, 10, 5}}, true},
      {"record of 10 bytes: destination beyond the total", {{0, 64}, {100, 0, 10, 5}}, false},
      {"a region beyond the total", {{0, 16}, {32, 16}}, false},
      {"overlap, bytes past it untouched", {{0, 16}, {8, 16}}, true},
      {"the region's bytes end its data", {{0, 60, 16, 100}}, true},
      {"length above its data", {{0, 20, 16, 10}}, false},
      // An empty part reads as the end of its stream: the copy pass refuses it.
      {"an empty record", {{0, 16}, {16, 0, 0, 4}}, false},
      {"empty data", {{0, 16}, {16, 0}}, false},
  };
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pw::Container regions;
    std::vector<Bytes> data;
    for (size_t r = 0; r < c.regions.size(); ++r) {
      const Region& region = c.regions[r];
      data.push_back(
          Pattern(region.data_size != 0 ? region.data_size : region.length, (uint32_t)(r + 1)));
      pw::Entry entry = pw::MakeEntry(pw::guids::kWholeImage, data.back());
      // Built with at least 16 bytes, so the writes to offsets 0 to 15 below stay in range even
      // for short records. A record of 25 bytes keeps 9 filler bytes after the length.
      Bytes record(std::max<size_t>(region.record_size, 16), 0xEE);
      for (int i = 0; i < 8; ++i) record[i] = 0;
      for (int i = 0; i < 4; ++i) {
        // Multiplication binds tighter than the shift, so this shifts by 8 * i and stores the low
        // byte first: destination 150 becomes 96 00 00 00.
        record[8 + i] = (uint8_t)(region.destination >> 8 * i);
        record[12 + i] = (uint8_t)(region.length >> 8 * i);
      }
      // The cut comes last, after the fields are in place, and leaves the first 14, 10 or 0 bytes
      // of them.
      record.resize(region.record_size);
      entry.metadata.bytes = record;
      regions.entries.push_back(entry);
    }
    pw::Container package;
    package.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList({0x0A1B})));
    package.entries.push_back(pw::MakeEntry(pw::guids::kRegionImage, pw::WriteContainer(regions)));
    WriteBytes(Path("regions.upd"), pw::WriteUpdateFile({}, pw::WriteContainer(package)));
    // The image compared at the end has to come from this run and not from an earlier case.
    fs::remove(Path("out.bin"));
    const Json info = InfoJson(Path("regions.upd"));
    ASSERT_TRUE(info.is_object());
    const Json line = Json::parse(Tool({"extract", "--json", "--platform", Path("waived.json"),
                                        Path("regions.upd"), "-o", Path("out.bin")})
                                      .out);
    const bool extracted = line["status"] == "EFI_SUCCESS";
    EXPECT_EQ(extracted, c.extracts) << line.dump();

    bool refused = false;
    // A package may have several findings, and not each of them means that the module refuses it;
    // one that does is enough.
    for (const auto& finding : info["findings"])
      refused = refused || finding["module_refuses"].get<bool>();
    EXPECT_EQ(refused, !extracted) << info["findings"].dump() << line.dump();
    EXPECT_EQ(info["ok"].get<bool>(), extracted) << info["findings"].dump();
    if (!extracted) {
      // All refusals in the table end in the same status and step, whether a record, its data or
      // the destination is at fault.
      EXPECT_EQ(line["status"], "EFI_NO_MEDIA");
      EXPECT_EQ(line["cause"]["step"], "regions") << line.dump();
    }
    // The records as info reads them: an unreadable one leaves the module
    // without a total (output length 0).
    const Json& entries = info["container"]["entries"][1]["nested"]["container"]["entries"];
    ASSERT_EQ(entries.size(), c.regions.size());
    // The total is the sum of the lengths, not the furthest end. For {0, 16} and {32, 16} it is
    // 32, while the second region would end at 48, so the module refuses it. 64 bits keep the sum
    // from wrapping.
    uint64_t total = 0;
    bool readable = true;
    for (const auto& entry : entries) {
      // Once a record cannot be read, the flag stays false and nothing more is added, because the
      // expected output length is then 0 in any case.
      readable = readable && !entry["region"].contains("error");
      if (readable) total += entry["region"]["length"].get<uint64_t>();
    }
    EXPECT_EQ(line["output_length"].get<uint64_t>(), readable ? total : 0) << info.dump();
    if (!extracted) continue;
    // Bytes that no region covers stay zero. With {0, 16} and {8, 16} the image has 32 bytes, of
    // which 24 to 31 are never written.
    Bytes image(total, 0);
    for (size_t r = 0; r < entries.size(); ++r) {
      // Taken from info's report and not from the table, so the comparison below tests how info
      // reads cut records.
      const uint32_t destination = entries[r]["region"]["destination"],
                     length = entries[r]["region"]["length"];
      // Both limits must hold before the copy, or its iterators would leave the vectors. The sum
      // on the next line is made in 64 bits so that it cannot wrap.
      ASSERT_LE(length, data[r].size());
      ASSERT_LE(destination + (uint64_t)length, image.size());
      // Regions are copied in the order of their entries, so where two overlap the later one wins:
      // bytes 8 to 15 of the overlap case come from the second region.
      std::copy(data[r].end() - length, data[r].end(), image.begin() + destination);
    }
    EXPECT_EQ(ReadBytes(Path("out.bin")), image);
  }
}

TEST_F(PkgtoolInfo, InfoAndExtractAgreeWhereTheModuleReadsNothing) {
  // Empty parts read as the end of their stream, a zlib stream that stops
  // short gives what it inflated, and entries that run past the payload
  // refuse the container: the module's status and step, and what info says.
  const Bytes models = pw::ModelList({0x0A1B});
  const Bytes image = Pattern(64, 7);
  // Serializes a list of entries into the bytes of a container; the update file around it is added
  // per case, as the compression differs.
  auto package_of = [](std::vector<pw::Entry> entries) {
    pw::Container container;
    container.entries = std::move(entries);
    return pw::WriteContainer(container);
  };
  const Bytes plain = package_of({pw::MakeEntry(pw::guids::kSupportedModels, models),
                                  pw::MakeEntry(pw::guids::kWholeImage, image)});
  pw::UpdateFileOptions stored;
  // The cut stream is already compressed, so it has to go into the update file as it is instead of
  // being compressed a second time.
  stored.compression.format = pw::Compression::kStored;
  Bytes cut = pw::Compress(plain);
  cut.resize(cut.size() - 4);  // no Adler-32 check
  // No metadata is set, so this system package has an empty system list.
  pw::Entry unlisted = pw::MakeEntry(pw::guids::kSystemPackage, pw::WriteUpdateFile({}, plain));
  pw::Container past;
  past.entries = {pw::MakeEntry(pw::guids::kSupportedModels, models),
                  pw::MakeEntry(pw::guids::kWholeImage, image)};
  pw::ContainerLayout layout;
  // This first write is made for its layout, which gives the position and true size of the
  // payload; the container is written again in the table with the changed sizes.
  const Bytes whole = pw::WriteContainer(past, &layout);
  // Header and footer both state one byte too few, so they agree with each other and the last
  // entry runs over the stated end by one byte.
  past.header_payload_size = past.footer_payload_size = (uint32_t)layout.payload.size - 1;
  // The CRC is computed over the shortened payload so that it matches the stated size; otherwise a
  // CRC error would mix with the one under test.
  past.payload_crc = pw::Crc32(&whole[layout.payload.offset], layout.payload.size - 1);
  struct Case {
    const char* name;
    Bytes file;
    const char* status;
    // Compared only when the extraction fails, so the case that succeeds leaves it empty.
    const char* stage;  // of the refusal
    const char* said;   // in info's text
  } cases[] = {
      {"empty whole image",
       pw::WriteUpdateFile({}, package_of({pw::MakeEntry(pw::guids::kSupportedModels, models),
                                           pw::MakeEntry(pw::guids::kWholeImage, {})})),
       "EFI_NO_MEDIA", "image",
       "entry 1 (whole_image): the image is empty (the module refuses it)"},
      {"empty system list",
       pw::WriteUpdateFile({},
                           package_of({unlisted, pw::MakeEntry(pw::guids::kSupportedModels, models),
                                       pw::MakeEntry(pw::guids::kWholeImage, image)})),
       "EFI_NOT_FOUND", "system package",
       "entry 0 (system_package): its system list is empty (the module refuses it)"},
      {"zlib stream without its check", pw::WriteUpdateFile(stored, cut), "EFI_SUCCESS", "",
       "(the zlib stream ends early: the module takes what it inflates)"},
      {"entries past the payload", pw::WriteUpdateFile({}, pw::WriteContainer(past)),
       "EFI_LOAD_ERROR", "container", "WRONG place: the entries end past the payload's end"},
  };
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("odd.upd"), c.file);
    const Json line = Json::parse(
        Tool({"extract", "--json", "--platform", Path("waived.json"), Path("odd.upd")}).out);
    EXPECT_EQ(line["status"], c.status) << line.dump();
    const bool extracted = line["status"] == "EFI_SUCCESS";
    if (!extracted) {
      EXPECT_EQ(line["cause"]["step"], c.stage) << line.dump();
    }
    const ToolRun info = Tool({"info", Path("odd.upd")});
    // The refusals must give 1 and not 2: info can still read these files and reports what is
    // wrong with them.
    EXPECT_EQ(info.exit, extracted ? 0 : 1) << info.out << info.err;
    // Both streams are searched together, so the case does not depend on which of them carries the
    // remark.
    EXPECT_NE((info.out + info.err).find(c.said), std::string::npos) << info.out << info.err;
  }
}

// Checks the rule on whole sets: info must report which entries are named, and its final verdict
// must match the result of extract.
TEST_F(PkgtoolInfo, InfoAndExtractAgreeOnKeySets) {
  // The key-sets rule as a whole: every entry but the options entry is
  // named by some record, a set accepts only when all its records that name
  // present entries verify, and every signed entry is verified by an
  // accepting set. Per-record verdicts alone do not show that.
  const std::string package = Build("p.upd", SignedManifest(1));
  // Makes one record of a key set; the public key file decides whether the record will verify, as
  // the package is signed with key A.
  auto record = [](const char* entry, const char* pub) {
    return Json{{"entry_guid", entry}, {"flags", "0x121"}, {"public_key_pem", pub}};
  };
  struct Case {
    const char* name;
    // In the last case the image verifies in the first set, but that set fails because its model
    // list record uses key B. The second set accepts, yet does not name the image, so no accepting
    // set vouches for it.
    Json sets;
    // Indexed like the entries of the package, so it needs exactly three values; the options entry
    // at index 3 is checked separately.
    std::vector<bool> named;  // models, image, version map
    bool accepted;
  } cases[] = {
      {"second set accepts", KeySetsPlatform()["key_sets"], {true, true, true}, true},
      {"version map named by no record",
       {{record("supported_models", "keys/a.pub.pem"), record("whole_image", "keys/a.pub.pem")}},
       {true, true, false},
       false},
      {"image verified only by a set that fails",
       {{record("whole_image", "keys/a.pub.pem"), record("supported_models", "keys/b.pub.pem")},
        {record("supported_models", "keys/a.pub.pem"), record("version_map", "keys/a.pub.pem")}},
       {true, true, true},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No policy byte is set, so the key sets alone decide whether the package is accepted.
    WriteJson("platform.json", {{"system_id", "0A1B"}, {"key_sets", c.sets}});
    const Json info = InfoJson(package, {"--platform", Path("platform.json")});
    ASSERT_TRUE(info.is_object());
    // The verdict is the module's, run under the platform.
    EXPECT_EQ(info["module"]["status"], c.accepted ? "EFI_SUCCESS" : "EFI_SECURITY_VIOLATION");
    EXPECT_EQ(info["ok"].get<bool>(), c.accepted);
    for (size_t e = 0; e < 3; ++e) {
      // The call to at() throws if the member is missing, whereas operator[] on a const Json gives
      // no such guarantee.
      EXPECT_EQ(info["container"]["entries"][e]["trust"].at("named_by_key_sets").get<bool>(),
                c.named[e])
          << e;
    }
    // The member must be absent, not false: the rule does not apply to the options entry, so it
    // cannot count as unnamed.
    EXPECT_FALSE(
        info["container"]["entries"][3]["trust"].contains("named_by_key_sets"));  // options
    const ToolRun text = Tool({"info", package, "--platform", Path("platform.json")});
    EXPECT_NE(text.out.find(c.accepted ? "all checks pass" : "CHECKS FAIL"), std::string::npos)
        << text.out;
    const auto lines =
        JsonLines(Tool({"extract", "--json", "--platform", Path("platform.json"), package}).out);
    ASSERT_EQ(lines.size(), 1u);
    // The same platform file is used for extract, so this ties the verdict of info to what really
    // happens to the package.
    EXPECT_EQ(lines[0]["status"], c.accepted ? "EFI_SUCCESS" : "EFI_SECURITY_VIOLATION");
  }
}

}  // namespace
