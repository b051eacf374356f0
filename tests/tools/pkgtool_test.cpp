// pkgtool through its built binary: each command's main paths and its
// errors, and build -> info -> extract round trips whose signatures are
// checked by a platform key directory and by key sets.
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/fv_builder.h"
#include "tests/common/page_code.h"
#include "tests/tools/tool_run.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace fs = std::filesystem;
namespace pw = pkgwriter;
using Json = nlohmann::json;
using pw::Bytes;

namespace {

using namespace tool_run;

// Tests the built pkgtool binary from outside: build, info, extract and ecc check run as child
// processes on files in a temporary folder, and their exit codes, reports and output files are
// compared. The fixture makes two RSA keys for the suite and a fresh folder and image for each
// test; manifests go through Build, platform files through WriteJson, and reports come back as
// parsed JSON, for extract one object per line. Where build would refuse an input, the package
// writer makes the bytes directly. Many tests give info and extract the same package, because info
// must predict what the module does.
std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

// Counts newline characters, so a last line without one does not count: "a\nb" gives 1. Tests that
// expect exactly one error line therefore also require it to end with a newline.
size_t LineCount(const std::string& text) { return (size_t)std::count(text.begin(), text.end(), '\n'); }

// A key GUID is a label that entries and key directories share; it says nothing about the key
// itself. Tests use that freely: a directory may list kKeyA with the public half of key B to make
// a signature fail.
constexpr const char* kKeyA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kKeyB = "66666666-7777-8888-9999-AAAAAAAAAAAA";

// A temporary folder with two signing keys, an image and helpers to write
// manifests and platform files and to run the binary.
class Pkgtool : public ::testing::Test {
 protected:
  // The keys are made once and shared by the tests of the suite. release() hands ownership to the
  // static pointers, so TearDownTestSuite has to free them. The 1024-bit size shows up elsewhere:
  // signatures are expected to be 128 bytes long.
  static void SetUpTestSuite() {
    key_a_ = pw::GenerateRsaKey(1024).release();
    key_b_ = pw::GenerateRsaKey(1024).release();
  }
  static void TearDownTestSuite() {
    pw::PKeyDeleter()(key_a_);
    pw::PKeyDeleter()(key_b_);
  }

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/pkgtool-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "keys");
    // Both halves of both keys are on disk because manifests sign with the private file and
    // platform files name the public one.
    WriteText("keys/a.pem", pw::KeyPem(key_a_, true));
    WriteText("keys/a.pub.pem", pw::KeyPem(key_a_, false));
    WriteText("keys/b.pem", pw::KeyPem(key_b_, true));
    WriteText("keys/b.pub.pem", pw::KeyPem(key_b_, false));
    // Several tests rely on this size, for example the flat package of five records and the
    // message "the image is 20000 bytes".
    image_ = Pattern(20000, 7);
    WriteBytes(dir_ / "image.bin", image_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Path(const std::string& name) const { return dir_ / name; }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream f(dir_ / name, std::ios::binary);
    f << text;
  }
  void WriteJson(const std::string& name, const Json& json) const { WriteText(name, json.dump(2)); }

  // An extract run that ends with exit 1 has its causes checked here, whatever the test itself
  // looks at. The check needs "extract" as the first argument, so runs that begin with -v or -q
  // are not covered by it.
  ToolRun Tool(const std::vector<std::string>& args) const {
    ToolRun run = RunPkgtool(dir_, args);
    if (!args.empty() && args[0] == "extract" && run.exit == 1) CheckCauses(args, run);
    return run;
  }

  // Every refusal extract reports, in every test, carries a cause whose
  // stage fits the status (or says that pkgtool cannot tell).
  static void CheckCauses(const std::vector<std::string>& args, const ToolRun& run) {
    // Which stages may explain which status. EFI_NOT_FOUND and EFI_LOAD_ERROR can both come from
    // the container stage. A status that is missing here fails the check, so a new refusal status
    // needs an entry.
    static const std::map<std::string, std::set<std::string>> kStages = {
        {"EFI_NOT_FOUND", {"locate", "container", "platform", "system package"}},
        {"EFI_LOAD_ERROR", {"inflate", "container"}},
        {"EFI_SECURITY_VIOLATION", {"model list", "trust"}},
        {"EFI_ABORTED", {"options"}},
        {"EFI_NO_MEDIA", {"image", "regions", "output size"}},
    };
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    std::istringstream in(run.out);
    // Text form: the status of a refusal line that still waits for its cause line, empty when none
    // is pending.
    std::string previous_status;
    for (std::string line; std::getline(in, line);) {
      std::string status, stage;
      if (json) {
        const Json parsed = Json::parse(line);
        if (parsed["status"] == "EFI_SUCCESS") continue;
        ASSERT_TRUE(parsed.contains("cause")) << line;
        status = parsed["status"];
        stage = parsed["cause"]["stage"];
        EXPECT_FALSE(parsed["cause"]["detail"].get<std::string>().empty()) << line;
      } else if (line.rfind("cause: ", 0) == 0) {
        // A cause line with no refusal line directly before it belongs to nothing.
        ASSERT_FALSE(previous_status.empty()) << line;
        status = previous_status;
        // "cause: " is 7 characters and the stage ends at the next ": ". In "cause: model list:
        // ..." that lies at 17, so 10 characters are taken: "model list".
        stage = line.substr(7, line.find(": ", 7) - 7);
        previous_status.clear();
      } else {
        const size_t at = line.find(": EFI_");
        // Runs for each line that is not a cause line, so a refusal must have its cause on the
        // very next line.
        EXPECT_TRUE(previous_status.empty()) << "no cause line after a refusal: " << run.out;
        if (at != std::string::npos && line.compare(at + 2, 11, "EFI_SUCCESS") != 0) {
          // The status lies between ": " and the comma. In "p.upd: EFI_ABORTED, ..." the colon is
          // at 5 and the comma at 18, which leaves 18 - 5 - 2 = 11 characters from position 7.
          previous_status = line.substr(at + 2, line.find(',', at) - at - 2);
        }
        continue;
      }
      // pkgtool may say that it cannot tell the stage; that answer fits any status.
      if (stage == "unknown") continue;
      const auto fits = kStages.find(status);
      ASSERT_NE(fits, kStages.end()) << line;
      EXPECT_TRUE(fits->second.count(stage)) << status << " with stage " << stage;
    }
    // Catches a refusal on the last line, after which the loop sees no further line.
    EXPECT_TRUE(previous_status.empty()) << "no cause line after a refusal: " << run.out;
  }

  // Builds name.json into name (asserting success) and returns the path.
  std::string Build(const std::string& name, const Json& manifest) const {
    // The manifest stays in the folder as name.json. The check on the exit code is not fatal, so a
    // failed build still returns the path and the caller's next step fails too. Warnings are no
    // failure, since the exit code stays 0.
    WriteJson(name + ".json", manifest);
    const ToolRun run = Tool({"build", Path(name + ".json").string(), "-o", Path(name).string()});
    EXPECT_EQ(run.exit, 0) << run.err;
    return Path(name).string();
  }

  // Exit 0 and exit 1 both come with a report: 1 says that a check failed, not that info could not
  // run. On exit 2 the result is a null value, which is why callers assert is_object() before they
  // index it.
  Json InfoJson(const std::string& file, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"info", file, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun run = Tool(args);
    EXPECT_LE(run.exit, 1) << run.err;
    return run.exit <= 1 ? Json::parse(run.out) : Json();
  }

  // A signed package for system 0A1B: models, image (version 1.2.3.4 in the
  // map), options; entries signed with key A (key GUID kKeyA in version 2).
  Json SignedManifest(int format_version, const std::string& padding = "pkcs1v15") const {
    Json sign = {{"key", "keys/a.pem"}, {"digest", "sha256"}, {"padding", padding}};
    // Adds the signing block to an entry, and the key GUID in format version 2. The build demands
    // exactly this pairing: it refuses a key GUID in version 1 and a signed entry without one in
    // version 2.
    auto entry = [&](Json e) {
      e["sign"] = sign;
      if (format_version == 2) e["signing_key_guid"] = kKeyA;
      return e;
    };
    // The order of the entries is relied on by index: 0 models, 1 image, 2 version map, 3 options.
    // The options entry is left unsigned. The prefix of 2048 bytes puts the header block at offset
    // 2048.
    return {{"format_version", format_version},
            {"entries",
             {entry({{"guid", "supported_models"}, {"data", {{"models", {"0A1B", "0C2D"}}}}}),
              entry({{"guid", "whole_image"}, {"version", "0100000000000000"}, {"data", {{"file", "image.bin"}}}}),
              entry({{"guid", "version_map"},
                     {"data", {{"version_map", {{{"guid", "whole_image"}, {"version", {1, 2, 3, 4}}, {"type", "HX"}, {"name", "Image"}}}}}}}),
              {{"guid", "options"}, {"data", {{"options", {"update", "-keeplogo"}}}}}}},
            {"update_file", {{"prefix_length", 2048}}}};
  }

  Json KeyDirectoryPlatform(const std::string& pub, const std::string& flags = "0x121") const {
    // The one key is listed under kKeyA whichever public key is passed, so "keys/b.pub.pem" gives
    // a directory that knows the GUID but cannot verify key A's signatures. In the flags, bits 8
    // to 11 choose the encoding: the tests use 0x121 for PKCS#1 v1.5 and 0x221 for PSS.
    return {{"system_id", "0A1B"},
            {"key_directory", {{{"key_guid", kKeyA}, {"flags", flags}, {"public_key_pem", pub}}}}};
  }

  // Key sets: set 0 verifies the image only (key B, so it fails when the
  // package is signed with key A), set 1 names every signed entry with key A.
  Json KeySetsPlatform() const {
    auto record = [](const char* entry, const char* pub) {
      return Json{{"entry_guid", entry}, {"flags", "0x121"}, {"public_key_pem", pub}};
    };
    // The image is named in both sets, first with a key that does not fit. A package signed with
    // key A thus passes only if a failing set does not end the search.
    return {{"system_id", "0A1B"},
            {"key_sets",
             {{record("whole_image", "keys/b.pub.pem")},
              {record("supported_models", "keys/a.pub.pem"), record("whole_image", "keys/a.pub.pem"),
               record("version_map", "keys/a.pub.pem")}}}};
  }

  fs::path dir_;
  Bytes image_;
  // Raw pointers that own their keys between SetUpTestSuite and TearDownTestSuite. They are static
  // because the suite's set-up has no fixture object.
  static EVP_PKEY* key_a_;
  static EVP_PKEY* key_b_;
};

EVP_PKEY* Pkgtool::key_a_ = nullptr;
EVP_PKEY* Pkgtool::key_b_ = nullptr;

// An independent digest to hold against the tool's image_sha256. The text is in lower case, as the
// tool prints it, with the high half of a byte first: 0xAB becomes "ab".
std::string Sha256(const Bytes& b) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(b.data(), b.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < size; ++i) {
    s += hex[digest[i] >> 4];
    s += hex[digest[i] & 15];
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- build

TEST_F(Pkgtool, BuildContainerMatchesThePackageWriter) {
  // Without signatures the output is deterministic: the bytes must be the
  // package writer's for the same entries.
  const Json manifest = {
      {"output", "container"},
      {"format_version", 2},
      {"entries",
       {{{"guid", "whole_image"}, {"version", "01 02 03 04 05 06 07 08"}, {"data", {{"file", "image.bin"}}},
         {"signing_key_guid", kKeyB}, {"data_signature", {{"hex", "AB"}}}, {"metadata", {{"hex", "0xDEADBEEF"}}}},
        {{"guid", "3D6C3A1E-0B9A-4C1F-8E2D-7A6B5C4D3E2F"}, {"data", {{"text", "hello"}}},
         {"metadata_signature", {{"hex", "01 02"}}}},
        {{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
        {{"guid", "options"}, {"data", {{"options", {"p", "-s"}}}}}}}};
  // One manifest takes its data from a file, from text, from hex and from the model and option
  // lists, and spells hex with spaces, with 0x and with neither. The differing spellings have to
  // end up as the same kind of bytes.
  const std::string out = Build("package", manifest);

  // The same four entries written by hand through the library, in the same order. Fields the
  // manifest leaves out keep the library's defaults, so this also compares the two sets of
  // defaults.
  pw::Container expected;
  expected.format_version = 2;
  pw::Entry image = pw::MakeEntry(pw::guids::kWholeImage, image_, {1, 2, 3, 4, 5, 6, 7, 8});
  image.signing_key = pw::Guid::Parse(kKeyB);
  image.data_signature.bytes = {0xAB};
  image.metadata.bytes = {0xDE, 0xAD, 0xBE, 0xEF};
  expected.entries.push_back(image);
  pw::Entry other = pw::MakeEntry(pw::Guid::Parse("3D6C3A1E-0B9A-4C1F-8E2D-7A6B5C4D3E2F"), {'h', 'e', 'l', 'l', 'o'});
  other.metadata_signature.bytes = {1, 2};
  expected.entries.push_back(other);
  expected.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList({0x0A1B})));
  expected.entries.push_back(pw::MakeEntry(pw::guids::kOptions, pw::OptionsData({"p", "-s"})));
  // Compares whole files, so a wrong offset, CRC or padding byte fails as surely as wrong data.
  EXPECT_EQ(ReadBytes(out), pw::WriteContainer(expected));
}

TEST_F(Pkgtool, BuildOutputsAndFramingAsInfoSeesThem) {
  Json manifest = {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}};
  // A row names the output kind, the members to add to the manifest, the arguments info needs to
  // read the result, and the part of info's framing that must match. For the flat row, 20000 image
  // bytes plus the container's overhead fit in five pieces of 4096 (20480 bytes) but not in four
  // (16384).
  struct Case {
    const char* output;
    Json extra;
    std::vector<std::string> info_args;
    Json expected_framing;  // members that must match
  } cases[] = {
      {"update_file", {{"update_file", {{"prefix_length", 3072}, {"suffix", {{"text", "tail"}}}, {"compression_level", 1}}}},
       {}, {{"kind", "update_file"}, {"header_offset", 3072}, {"suffix_length", 4}}},
      {"flat", {{"flat", {{"piece_size", 4096}}}}, {"--flat"}, {{"kind", "flat"}, {"records", 5}}},
      {"container", Json::object(), {}, {{"kind", "container"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    Json m = manifest;
    m["output"] = c.output;
    // The extra members go in at the top level of the manifest, beside "output".
    for (const auto& item : c.extra.items()) m[item.key()] = item.value();
    const std::string out = Build(std::string("out-") + c.output, m);
    const Json info = InfoJson(out, c.info_args);
    ASSERT_TRUE(info.is_object());
    // Compares the listed members and ignores others, so info may report more about the framing
    // without breaking a row.
    for (const auto& item : c.expected_framing.items()) EXPECT_EQ(info["framing"][item.key()], item.value()) << item.key();
    EXPECT_TRUE(info["ok"].get<bool>());
    ASSERT_EQ(info["container"]["entries"].size(), 1u);
    EXPECT_EQ(info["container"]["entries"][0]["parts"]["data"]["size"], image_.size());
  }
}

TEST_F(Pkgtool, NestedManifestsForRegionImagesAndSystemPackages) {
  // This manifest is used by file name further down, while the region image's manifest is written
  // inline; the build has to take both forms.
  WriteJson("system.json", {{"entries",
                             {{{"guid", "supported_models"}, {"data", {{"models", {"0C2D"}}}}},
                              {{"guid", "whole_image"}, {"data", {{"text", "system image"}}}}}}});
  const Json manifest = {
      {"output", "container"},
      {"entries",
       {{{"guid", "region_image"},
         {"data", {{"manifest", {{"entries",
                                  {{{"guid", "5A5A5A5A-0000-0000-0000-000000000001"}, {"data", {{"hex", "AABBCCDD"}}},
                                    {"metadata", {{"region", {{"destination", 2}}}}}},
                                   {{"guid", "5A5A5A5A-0000-0000-0000-000000000002"}, {"data", {{"text", "xyz"}}},
                                    {"metadata", {{"region", {{"destination", 0}, {"length", 2}}}}}}}}}}}}},
        {{"guid", "system_package"}, {"metadata", {{"systems", {"0C2D", "0E3F"}}}}, {"data", {{"manifest", "system.json"}}}}}}};
  // The regions are listed with the later one first. They still tile the image: bytes 2 to 5 come
  // from the first entry and bytes 0 and 1 from the second, 4 + 2 = 6 in total.
  const Json info = InfoJson(Build("nested", manifest));
  ASSERT_TRUE(info.is_object());
  const Json& regions = info["container"]["entries"][0]["nested"];
  EXPECT_EQ(regions["framing"]["kind"], "container");
  ASSERT_EQ(regions["container"]["entries"].size(), 2u);
  // No length was given for this region, so its data decides: AABBCCDD is 4 bytes. The next region
  // asks for 2 of its 3 bytes and keeps that number.
  EXPECT_EQ(regions["container"]["entries"][0]["region"], Json({{"destination", 2}, {"length", 4}}));
  EXPECT_EQ(regions["container"]["entries"][1]["region"], Json({{"destination", 0}, {"length", 2}}));
  const Json& system = info["container"]["entries"][1];
  EXPECT_EQ(system["systems"], Json({"0C2D", "0E3F"}));
  // A nested manifest without "output" is framed by its place: a region image holds a bare
  // container, a system package a complete update file.
  EXPECT_EQ(system["nested"]["framing"]["kind"], "update_file");
  EXPECT_EQ(system["nested"]["container"]["entries"][0]["models"], Json({"0C2D"}));
}

TEST_F(Pkgtool, MalformedManifestsNameTheFileAndWriteNothing) {
  const Json image = {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}};
  // Rows sit close to the limits they test. A region of 131073 bytes is one above the scratch
  // area. The gap row has two regions of 2 bytes, a total of 4, with the second placed at 3, so it
  // would end at 5. A prefix of 1 << 30 is far above the 64 MiB cap.
  struct Case {
    const char* name;
    // Kept as text and not as a JSON value, since some rows are broken JSON or give a member
    // twice, which a parsed value cannot express.
    std::string text;     // the manifest as written
    const char* message;  // part of the one-line message
  } cases[] = {
      {"not JSON", "{\"entries\": [", "not valid JSON"},
      {"number too large", "{\"entries\": [], \"n\": 1e999}", "not valid JSON"},
      {"no entries", Json({{"entries", Json::array()}}).dump(), "needs \"entries\""},
      {"unknown member", Json({{"entries", {image}}, {"compresion", 1}}).dump(), "unknown member \"compresion\""},
      {"bad GUID", Json({{"entries", {{{"guid", "whole-image"}}}}}).dump(), "entries[0].guid"},
      {"short version", Json({{"entries", {{{"guid", "options"}, {"version", "0102"}}}}}).dump(), "exactly 8 bytes"},
      {"missing part file", Json({{"entries", {{{"guid", "options"}, {"data", {{"file", "nope.bin"}}}}}}}).dump(), "nope.bin: cannot be read"},
      {"two sources", Json({{"entries", {{{"guid", "options"}, {"data", {{"text", "a"}, {"hex", "00"}}}}}}}).dump(), "exactly one of"},
      {"bad hex", Json({{"entries", {{{"guid", "options"}, {"data", {{"hex", "0g"}}}}}}}).dump(), "not a hex digit"},
      {"format version 3", Json({{"format_version", 3}, {"entries", {image}}}).dump(), "must be 1 or 2"},
      {"key GUID in version 1", Json({{"format_version", 1}, {"entries", {{{"guid", "options"}, {"signing_key_guid", kKeyA}}}}}).dump(), "needs format_version 2"},
      {"key GUID without a signature", Json({{"entries", {{{"guid", "whole_image"}, {"data", {{"text", "a"}}}, {"signing_key_guid", kKeyA}}}}}).dump(), "signing_key_guid: given, but the entry has no signature"},
      {"sign under version 2 without a key GUID", Json({{"entries", {{{"guid", "whole_image"}, {"data", {{"text", "a"}}}, {"sign", {{"key", "keys/a.pem"}}}}}}}).dump(), "sign: needs signing_key_guid under format_version 2"},
      {"duplicate member", R"({"entries": [{"guid": "whole_image", "guid": "options"}]})", "member \"guid\" is given twice"},
      {"number out of range", R"({"format_version": 1e400, "entries": []})", "bad.json: not valid JSON: number overflow"},
      {"version type outside the set", Json({{"entries", {image, {{"guid", "version_map"}, {"data", {{"version_map", {{{"guid", "whole_image"}, {"version", {1, 0, 0, 0}}, {"type", "B"}, {"name", "x"}}}}}}}}}}).dump(), "version type outside the set"},
      {"region larger than the scratch area", Json({{"output", "container"}, {"entries", {{{"guid", "region_image"}, {"data", {{"manifest", {{"entries", {{{"guid", "whole_image"}, {"data", {{"hex", std::string(2 * 131073, '0')}}}, {"metadata", {{"region", {{"destination", 0}}}}}}}}}}}}}}}}).dump(), "more than the 131072 bytes the module moves one region through (\"split\": true"},
      {"regions with a gap", Json({{"output", "container"}, {"entries", {{{"guid", "region_image"}, {"data", {{"manifest", {{"entries", {{{"guid", "whole_image"}, {"data", {{"hex", "0000"}}}, {"metadata", {{"region", {{"destination", 0}}}}}}, {{"guid", "whole_image"}, {"data", {{"hex", "0000"}}}, {"metadata", {{"region", {{"destination", 3}}}}}}}}}}}}}}}}).dump(), "beyond the region total of 4 bytes"},
      {"region without a record", Json({{"output", "container"}, {"entries", {{{"guid", "region_image"}, {"data", {{"manifest", {{"entries", {{{"guid", "whole_image"}, {"data", {{"hex", "0000"}}}}}}}}}}}}}}).dump(), "region entry 0: its region record is empty"},
      {"region of no data", Json({{"output", "container"}, {"entries", {{{"guid", "region_image"}, {"data", {{"manifest", {{"entries", {{{"guid", "whole_image"}, {"data", {{"hex", ""}}}, {"metadata", {{"region", {{"destination", 0}}}}}}}}}}}}}}}}).dump(), "region entry 0: its data is empty"},
      {"prefix not at 1024", Json({{"entries", {image}}, {"update_file", {{"prefix_length", 1000}}}}).dump(), "multiple of 1024"},
      {"missing key", Json({{"entries", {{{"guid", "options"}, {"data", {{"text", "a"}}}, {"sign", {{"key", "keys/none.pem"}}}}}}}).dump(), "none.pem: cannot be read"},
      {"public key for signing", Json({{"entries", {{{"guid", "options"}, {"data", {{"text", "a"}}}, {"sign", {{"key", "keys/a.pub.pem"}}}}}}}).dump(), "no RSA private key"},
      {"sign and signature", Json({{"entries", {{{"guid", "options"}, {"data", {{"text", "a"}}}, {"data_signature", {{"hex", "00"}}}, {"sign", {{"key", "keys/a.pem"}}}}}}}).dump(), "together with data_signature"},
      {"bad digest", Json({{"entries", {{{"guid", "options"}, {"data", {{"text", "a"}}}, {"sign", {{"key", "keys/a.pem"}, {"digest", "md5"}}}}}}}).dump(), "sha1, sha256 or sha512"},
      {"flat framing on update file", Json({{"entries", {image}}, {"flat", {{"piece_size", 1}}}}).dump(), "not a flat package"},
      {"bad model id", Json({{"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"10000"}}}}}}}}).dump(), "16-bit"},
      // Framing sizes are capped at 64 MiB rather than allocated as asked.
      {"huge prefix", Json({{"entries", {image}}, {"update_file", {{"prefix_length", 1 << 30}}}}).dump(), "update_file.prefix_length: is larger than 67108864"},
      {"huge flat padding", Json({{"output", "flat"}, {"entries", {image}}, {"flat", {{"padding", 0xFFFFFFFFu}}}}).dump(), "flat.padding: is larger than 67108864"},
      {"huge piece size", Json({{"output", "flat"}, {"entries", {image}}, {"flat", {{"piece_size", 0xFFFFFFFFu}}}}).dump(), "flat.piece_size: is larger than 67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText("bad.json", c.text);
    const ToolRun run = Tool({"build", Path("bad.json").string(), "-o", Path("bad.out").string()});
    // Exit 2 with one line, and no output file: a refused build must not leave something that
    // looks like a package.
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    // The message has to point to the manifest, because a build can draw on several files.
    EXPECT_NE(run.err.find(".json"), std::string::npos) << run.err;  // names the manifest
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("bad.out")));
  }
}

TEST_F(Pkgtool, UsageErrorsExitWithTwo) {
  // A package that is in order, so that the extract rows fail for their arguments and not for
  // their input.
  const std::string package = Build("p.upd", SignedManifest(1));
  // Parser errors and errors found afterwards must look alike: one line and exit 2. The identifier
  // row reads its digits as hex: 0x12345 is 74565, above the 65535 that 16 bits hold.
  struct Case {
    std::vector<std::string> args;
    const char* message;  // part of the one-line message
  } cases[] = {
      {{}, "A subcommand is required"},
      {{"frobnicate"}, "A subcommand is required"},
      {{"build", "manifest.json"}, "--output is required"},
      {{"build", Path("absent.json").string(), "-o", Path("x").string()}, "absent.json: cannot be read"},
      {{"info"}, "FILE is required"},
      {{"extract"}, "INPUT is required"},
      {{"extract", "--boot-mode", "many", package}, "--boot-mode"},
      {{"extract", "--system-id", "12345", package}, "--system-id 12345: larger than a 16-bit system identifier"},
      {{"ecc", "check", "--guid", "options"}, "--flash is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Standard output stays empty, so a script that reads reports from it is not handed an error
    // text.
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST_F(Pkgtool, OutputThatIsNoPlainFileIsRefusedBeforeAnythingRuns) {
  // A symlink, a FIFO or a folder at -o is refused with exit 2: replacing it
  // by renaming would drop the link (its target unchanged) or the special
  // file. The target of the link keeps its bytes.
  const Json manifest = {{"output", "container"}, {"entries", {{{"guid", "options"}}}}};
  WriteJson("m.json", manifest);
  const std::string package = Build("p.upd", SignedManifest(1));
  WriteJson("platform.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  WriteText("target", "keep me");
  fs::create_symlink(Path("target"), Path("link"));
  // The link's target does not exist. A check that follows links would see nothing here and treat
  // the name as free, so the tool has to look at the link itself.
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  // Opening a FIFO for writing waits for a reader, so a tool that opened it would hang instead of
  // failing.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));
  for (const char* out : {"link", "dangling", "fifo", "folder"}) {
    // Both commands that write an output file are put through the same four names.
    for (const bool extract : {false, true}) {
      SCOPED_TRACE(std::string(out) + (extract ? " extract" : " build"));
      const ToolRun run = extract ? Tool({"extract", "--platform", Path("platform.json").string(), "-o", Path(out).string(), package})
                                  : Tool({"build", Path("m.json").string(), "-o", Path(out).string()});
      EXPECT_EQ(run.exit, 2);
      EXPECT_EQ(LineCount(run.err), 1u) << run.err;
      EXPECT_NE(run.err.find("is not a plain file"), std::string::npos) << run.err;
      EXPECT_TRUE(run.out.empty()) << run.out;  // extract ran nothing
    }
  }
  // symlink_status looks at the name itself and does not follow it. This shows that the links are
  // still links and were not replaced by files.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("link"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("dangling"))));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(Path("fifo"))));
  EXPECT_EQ(ReadText(Path("target")), "keep me");
  for (const auto& item : fs::directory_iterator(dir_)) {
    EXPECT_EQ(item.path().filename().string().find("pkgtool-"), std::string::npos) << item.path();  // no temporary left
  }
  // A plain file is replaced whole.
  WriteText("plain", "old bytes that are longer than the container");
  // The ordinary case after the refusals. The old text is longer than the new container, so
  // leftover bytes at the end would show in the comparison.
  EXPECT_EQ(Tool({"build", Path("m.json").string(), "-o", Path("plain").string()}).exit, 0);
  // The manifest names no format version, and the expected container has version 2: that is the
  // build's default.
  pw::Container options_only;
  options_only.format_version = 2;
  options_only.entries.push_back(pw::MakeEntry(pw::guids::kOptions, {}));
  EXPECT_EQ(ReadBytes(Path("plain")), pw::WriteContainer(options_only));
}

// ---------------------------------------------------------------- info

TEST_F(Pkgtool, InfoReportsEachWrongCrcAndExitsWithOne) {
  const Json manifest = {{"output", "container"},
                         {"entries", {{{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}, {"metadata", {{"text", "meta"}}}}}}};
  const std::string out = Build("c", manifest);
  const Json clean = InfoJson(out);
  ASSERT_TRUE(clean.is_object());
  EXPECT_TRUE(clean["ok"].get<bool>());
  // The output is a bare container without compression, so the offsets info reports are positions
  // in the file and can be used to damage a chosen part.
  const size_t data_at = clean["container"]["entries"][0]["parts"]["data"]["offset"];
  const size_t meta_at = clean["container"]["entries"][0]["parts"]["metadata"]["offset"];

  struct Case {
    const char* name;
    size_t offset;
    const char* part;  // the part whose CRC must fail, or "" for only the footer
  } cases[] = {{"data byte", data_at + 100, "data"}, {"metadata byte", meta_at + 1, "metadata"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the undamaged file, so a row has exactly one wrong bit.
    Bytes bytes = ReadBytes(out);
    bytes[c.offset] ^= 0x01;
    WriteBytes(Path("broken"), bytes);
    const ToolRun run = Tool({"info", Path("broken").string(), "--json"});
    EXPECT_EQ(run.exit, 1) << run.err;
    const Json info = Json::parse(run.out);
    const Json& parts = info["container"]["entries"][0]["parts"];
    // The damaged part must fail and the other parts must still pass: a CRC error is pinned to its
    // part and does not spread.
    for (const auto& part : parts.items()) EXPECT_EQ(part.value()["crc_ok"].get<bool>(), part.key() != c.part) << part.key();
    // The footer's CRC runs over the payload that holds the parts, so it fails along with
    // whichever part was touched.
    EXPECT_FALSE(info["container"]["footer"]["payload_crc_ok"].get<bool>());
    EXPECT_NE(Tool({"info", Path("broken").string()}).out.find(std::string(c.part) + ": "), std::string::npos);
  }
}

TEST_F(Pkgtool, InfoRefusesWhatIsNoPackage) {
  const std::string container = Build("c", {{"output", "container"}, {"entries", {{{"guid", "options"}}}}});
  Bytes truncated = ReadBytes(container);
  // The container header takes 16 bytes, so 40 bytes end 24 bytes into the first entry header.
  truncated.resize(40);  // inside the first entry header
  WriteBytes(Path("truncated"), truncated);
  WriteBytes(Path("random"), Pattern(5000, 3));
  Bytes bad_flat = pw::WriteFlatPackage(ReadBytes(container));
  bad_flat[16] = 0xFF;  // record size past the end
  WriteBytes(Path("bad.flat"), bad_flat);
  Bytes corrupt = pw::WriteUpdateFile({}, ReadBytes(container));
  // The compressed stream starts after the 16-byte header block, as there is no prefix here.
  corrupt[16 + 5] ^= 0xFF;  // inside the compressed payload
  WriteBytes(Path("corrupt.upd"), corrupt);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"info", Path("absent").string()}, "cannot be read"},
      {{"info", Path("random").string()}, "no header and footer marker block"},
      {{"info", Path("truncated").string()}, "header passes the end"},
      {{"info", Path("bad.flat").string(), "--flat"}, "record passes the end"},
      {{"info", Path("corrupt.upd").string()}, "zlib"},
      {{"info", container, "--platform", Path("absent.json").string()}, "absent.json: cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Exit 2, in contrast to the CRC test above: there info could read the package and report on
    // it, here it has nothing to describe.
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(Pkgtool, InfoFailsWhenSomethingInsideCannotBeRead) {
  // A version map, options data or nested package that cannot be read is a
  // failed check (exit 1), not "all checks pass".
  const Json models = {{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}};
  // A row holds the damaged entry in two forms: as manifest JSON for the build, which has to
  // refuse it, and, for hex data, as the plain bytes for the package writer.
  struct Case {
    const char* name;
    Json entry;
    const char* text;  // in the human-readable report
    std::vector<uint8_t> hex_bytes;
  } cases[] = {
      {"version map cut short", {{"guid", "version_map"}, {"data", {{"hex", "01 00 00 00"}}}}, "version map unreadable", {1, 0, 0, 0}},
      {"options shorter than the count", {{"guid", "options"}, {"data", {{"hex", "02"}}}}, "options: shorter", {2}},
      {"system package holding no update file", {{"guid", "system_package"}, {"data", {{"text", "not a package"}}}}, "nested package: holds no header", {}},
      {"region image holding no container", {{"guid", "region_image"}, {"data", {{"text", "PFS.HDR.broken"}}}}, "nested package: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made without build, which refuses what the module cannot read.
    const Json manifest = {{"entries", {models, c.entry}}};
    WriteJson("p.upd.json", manifest);
    // Confirms first that the build turns the entry down. This is why the same entry is then put
    // together through the package writer, which does not object.
    const ToolRun built = Tool({"build", "--strict", Path("p.upd.json").string(), "-o", Path("p.upd").string()});
    ASSERT_EQ(built.exit, 2) << built.out;
    pw::Container container;
    container.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList({0x0A1B})));
    const std::string guid = c.entry["guid"];
    const Json& source = c.entry["data"];
    const std::string source_text = source.contains("text") ? source["text"].get<std::string>() : std::string();
    // Text can be copied from the JSON as it is, but hex would need decoding, so those bytes come
    // from the row.
    const Bytes data = source.contains("hex") ? Bytes(c.hex_bytes) : Bytes(source_text.begin(), source_text.end());
    container.entries.push_back(pw::MakeEntry(guid == "version_map" ? pw::guids::kVersionMap
                                              : guid == "options"   ? pw::guids::kOptions
                                              : guid == "system_package" ? pw::guids::kSystemPackage
                                                                         : pw::guids::kRegionImage, data));
    const std::string package = Path("p.upd").string();
    WriteBytes(package, pw::WriteUpdateFile({}, pw::WriteContainer(container)));
    // The JSON and the text form are both checked, since a failed check has to show in "ok", in
    // the exit code and in the closing line of the text.
    const ToolRun json = Tool({"info", "--json", package});
    EXPECT_EQ(json.exit, 1) << json.err;
    EXPECT_FALSE(Json::parse(json.out)["ok"].get<bool>());
    const ToolRun text = Tool({"info", package});
    EXPECT_EQ(text.exit, 1);
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("CHECKS FAIL"), std::string::npos) << text.out;
  }
}

TEST_F(Pkgtool, JsonOutputCarriesTextThatIsNotUtf8) {
  // Bytes that are not UTF-8 (a model text with 0xFF, a version map name
  // with characters above 127, an input file name with 0xFF) come out as
  // replacement characters instead of ending the command.
  const Json manifest = {
      {"entries",
       {{{"guid", "supported_models"}, {"data", {{"hex", "4D6F64656C3D304131422C454E443B FF"}}}},
        {{"guid", "whole_image"}, {"data", {{"text", "image"}}}},
        {{"guid", "version_map"}, {"data", {{"version_map", {{{"guid", "whole_image"}, {"type", "HX"}, {"name", "Caf\u00e9"}}}}}}}}}};
  const std::string package = Build("p.upd", manifest);
  const Json info = InfoJson(package);
  ASSERT_TRUE(info.is_object());
  // The odd byte after the list does not keep the models from being read. In model_text it turns
  // into U+FFFD, so the output remains valid UTF-8 and can be parsed.
  EXPECT_EQ(info["container"]["entries"][0]["models"], Json({"0A1B"}));
  EXPECT_EQ(info["container"]["entries"][0]["model_text"], "Model=0A1B,END;\uFFFD");
  EXPECT_EQ(info["container"]["entries"][2]["version_map"][0]["name"], "Caf\uFFFD");
  // A Linux file name is a string of bytes, so 0xFF is allowed in it although it can never occur
  // in UTF-8.
  const std::string odd = Path("odd\xFF.upd").string();
  fs::copy_file(package, odd);
  WriteJson("platform.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json").string(), odd});
  EXPECT_EQ(run.exit, 0) << run.err;
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
  // The report shows the replacement character, so "input" cannot be used to open such a file
  // again.
  EXPECT_EQ(lines[0]["input"], Path("odd\uFFFD.upd").string());
  EXPECT_EQ(Tool({"info", "--json", odd}).exit, 0);
}

TEST_F(Pkgtool, InfoRefusesAPackageThatInflatesPastItsLimit) {
  // 300 MiB of zeros compress to a few hundred KiB; info stops at 256 MiB
  // with one line instead of taking all the memory the stream asks for.
  Bytes zeros(300u << 20, 0);
  pw::UpdateFileOptions options;
  options.compression.level = 1;
  WriteBytes(Path("bomb.upd"), pw::WriteUpdateFile(options, zeros));
  // Frees the 300 MiB in this process before the child runs, so that the two do not compete for
  // memory.
  zeros = Bytes();
  const ToolRun run = Tool({"info", Path("bomb.upd").string()});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(LineCount(run.err), 1u) << run.err;
  // 268435456 is 256 << 20. The stream would give 300 << 20 = 314572800 bytes, so the limit is
  // reached well before its end.
  EXPECT_NE(run.err.find("inflates to more than 268435456 bytes"), std::string::npos) << run.err;
}

TEST_F(Pkgtool, InfoShowsEntriesModelsOptionsAndVersionMap) {
  // Uses format version 2, where an entry has a field for the key GUID. The expected values below
  // are those written by SignedManifest.
  const Json info = InfoJson(Build("v2.upd", SignedManifest(2)));
  ASSERT_TRUE(info.is_object());
  EXPECT_TRUE(info["ok"].get<bool>());
  EXPECT_EQ(info["framing"]["header_offset"], 2048);
  const Json& container = info["container"];
  EXPECT_EQ(container["format_version"], 2);
  ASSERT_EQ(container["entries"].size(), 4u);
  // In the order of the manifest, which is the order in the container. Entries 0 to 2 are signed
  // and entry 3 is not, hence the tests for i < 3.
  const char* names[] = {"supported_models", "whole_image", "version_map", "options"};
  for (size_t i = 0; i < 4; ++i) {
    const Json& entry = container["entries"][i];
    EXPECT_EQ(entry["name"], names[i]);
    EXPECT_EQ(entry["signing_key_guid"], i < 3 ? kKeyA : "00000000-0000-0000-0000-000000000000");
    for (const auto& part : entry["parts"]) EXPECT_TRUE(part["crc_ok"].get<bool>());
    // Signed entries carry a signature as long as the 1024-bit modulus.
    EXPECT_EQ(entry["parts"]["data_signature"]["size"], i < 3 ? 128 : 0);
  }
  EXPECT_EQ(container["entries"][1]["version"], "0100000000000000");
  EXPECT_EQ(container["entries"][0]["models"], Json({"0A1B", "0C2D"}));
  // The words are shown as written, the flags as the option they were recognized as: "-keeplogo"
  // becomes "keeplogo", while the first word, "update", gives no flag.
  EXPECT_EQ(container["entries"][3]["options"]["words"], Json({"update", "-keeplogo"}));
  EXPECT_EQ(container["entries"][3]["options"]["flags"], Json({"keeplogo"}));
  const Json& record = container["entries"][2]["version_map"][0];
  EXPECT_EQ(record["entry_name"], "whole_image");
  EXPECT_EQ(record["version"], Json({1, 2, 3, 4}));
  // The type field is four characters wide and is shown with its padding, so "HX" comes back with
  // two spaces.
  EXPECT_EQ(record["type"], "HX  ");
  EXPECT_EQ(record["name"], "Image");

  const ToolRun text = Tool({"info", Path("v2.upd").string()});
  EXPECT_EQ(text.exit, 0);
  // The text form is checked by fragments, so wording around them may change while these values
  // must remain.
  for (const char* line : {"header block at 2048", "container version 2", "(whole_image), version 0100000000000000",
                           "models: 0A1B 0C2D", "words \"update\" \"-keeplogo\"", "version 1.2.3.4 type \"HX  \"",
                           "all checks pass"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
}

TEST_F(Pkgtool, InfoSaysWhichPlatformKeyVerifiesEachEntry) {
  const std::string v2 = Build("v2.upd", SignedManifest(2));
  WriteJson("dir-a.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  // Same key GUID as in dir-a.json, other public key: the slot is found and the signature fails,
  // which is a different case from a key that is not listed.
  WriteJson("dir-b.json", KeyDirectoryPlatform("keys/b.pub.pem"));
  WriteJson("sets.json", KeySetsPlatform());
  struct Case {
    const char* platform;
    bool verified;
  } cases[] = {{"dir-a.json", true}, {"dir-b.json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    const Json info = InfoJson(v2, {"--platform", Path(c.platform).string()});
    ASSERT_TRUE(info.is_object());
    for (const auto& entry : info["container"]["entries"]) {
      const Json& trust = entry["trust"];
      // Options are outside the signature check, so there is no verdict to compare for them.
      if (entry["name"] == "options") {
        EXPECT_FALSE(trust["needs_signature"].get<bool>());
        continue;
      }
      EXPECT_EQ(trust["key_directory"]["verified"].get<bool>(), c.verified) << entry["name"];
      // The slot is the key's place in the directory. It is reported for a failed check too,
      // because the key was found by its GUID.
      EXPECT_EQ(trust["key_directory"]["slot"], 0);
    }
  }
  // Key sets: the image is named by set 0 (key B, fails) and set 1 (key A).
  const Json info = InfoJson(v2, {"--platform", Path("sets.json").string()});
  ASSERT_TRUE(info.is_object());
  const Json& image = info["container"]["entries"][1]["trust"]["key_sets"];
  ASSERT_EQ(image.size(), 2u);
  // The image is record 0 in the first set and record 1 in the second, after the models. Both
  // results are listed, so a reader sees which key failed and which one verified.
  EXPECT_EQ(image[0], Json({{"set", 0}, {"record", 0}, {"result", "signature does not verify"}, {"verified", false}}));
  EXPECT_EQ(image[1], Json({{"set", 1}, {"record", 1}, {"result", "verified"}, {"verified", true}}));
}

// ---------------------------------------------------------------- extract

TEST_F(Pkgtool, RoundTripsVerifiedByKeyDirectoryAndByKeySets) {
  // The rows fall into three groups: signatures that match or miss the key directory or key sets,
  // the policy byte that can waive the check, and refusals that have nothing to do with
  // signatures. Those last rows waive the check, so trust cannot be what stops them.
  struct Case {
    const char* name;
    int format_version;
    const char* padding;
    Json platform;
    const char* status;
  } cases[] = {
      {"key directory, PKCS#1 v1.5", 2, "pkcs1v15", KeyDirectoryPlatform("keys/a.pub.pem"), "EFI_SUCCESS"},
      {"key directory, PSS", 2, "pss", KeyDirectoryPlatform("keys/a.pub.pem", "0x221"), "EFI_SUCCESS"},
      {"key directory, other key", 2, "pkcs1v15", KeyDirectoryPlatform("keys/b.pub.pem"), "EFI_SECURITY_VIOLATION"},
      {"key directory, encoding differs", 2, "pss", KeyDirectoryPlatform("keys/a.pub.pem"), "EFI_SECURITY_VIOLATION"},
      {"key sets, second set verifies", 1, "pkcs1v15", KeySetsPlatform(), "EFI_SUCCESS"},
      {"no keys", 1, "pkcs1v15", {{"system_id", "0A1B"}}, "EFI_SECURITY_VIOLATION"},
      {"policy waives the check", 1, "pkcs1v15", {{"system_id", "0A1B"}, {"verification_policy", 1}}, "EFI_SUCCESS"},
      {"policy byte 2", 1, "pkcs1v15", {{"system_id", "0A1B"}, {"verification_policy", 2}}, "EFI_SECURITY_VIOLATION"},
      {"model not listed", 1, "pkcs1v15", {{"system_id", "0E3F"}, {"verification_policy", 1}}, "EFI_SECURITY_VIOLATION"},
      {"no platform info", 1, "pkcs1v15", {{"verification_policy", 1}}, "EFI_NOT_FOUND"},
      // An installed key directory alone decides, even an empty one beside key sets.
      {"empty key directory beside key sets", 1, "pkcs1v15", [&] { Json p = KeySetsPlatform(); p["key_directory"] = Json::array(); return p; }(), "EFI_SECURITY_VIOLATION"},
      // A policy function that fails does not waive the check, whatever byte it stored.
      {"failing policy status", 1, "pkcs1v15", {{"system_id", "0A1B"}, {"verification_policy", 1}, {"verification_policy_status", "EFI_DEVICE_ERROR"}}, "EFI_SECURITY_VIOLATION"},
      {"failing policy status, key directory", 2, "pkcs1v15", [&] { Json p = KeyDirectoryPlatform("keys/a.pub.pem"); p["verification_policy"] = 2; p["verification_policy_status"] = "EFI_NOT_FOUND"; return p; }(), "EFI_SUCCESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because format version and padding differ; the file name stays the
    // same and the old package is replaced.
    const std::string package = Build("p.upd", SignedManifest(c.format_version, c.padding));
    // info agrees with the file: every CRC checks.
    EXPECT_TRUE(InfoJson(package)["ok"].get<bool>());
    WriteJson("platform.json", c.platform);
    // Removes the image of an earlier row. Otherwise the check that a refused extraction writes no
    // file would find the old one.
    fs::remove(Path("image.out"));
    const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json").string(), "-o",
                          Path("image.out").string(), package});
    const bool success = std::string(c.status) == "EFI_SUCCESS";
    EXPECT_EQ(run.exit, success ? 0 : 1) << run.err;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out << run.err;
    const Json& line = lines[0];
    EXPECT_EQ(line["input"], package);
    EXPECT_EQ(line["status"], c.status);
    if (success) {
      EXPECT_EQ(line["code"], "0x00000000");
      EXPECT_EQ(line["output_length"], image_.size());
      EXPECT_EQ(line["image_sha256"], Sha256(image_));
      EXPECT_EQ(line["version_status"], "EFI_SUCCESS");
      // Four characters of type and then four 16-bit numbers with the low byte first: 48 58 20 20
      // is "HX" with two spaces, and 0100 0200 0300 0400 is version 1.2.3.4.
      EXPECT_EQ(line["version_hex"], "48582020010002000300" "0400");
      EXPECT_EQ(ReadBytes(Path("image.out")), image_);
    } else {
      EXPECT_FALSE(line.contains("image_sha256"));
      // With a refused package no version was stored, and this run had no earlier package that
      // could have left one.
      EXPECT_EQ(line["version_status"], "EFI_NOT_FOUND");
      EXPECT_FALSE(line.contains("version_hex"));
      EXPECT_FALSE(fs::exists(Path("image.out")));
    }
    EXPECT_GT(line["pool_allocations"].get<int>(), 0);
    EXPECT_GE(line["pages"].get<int>(), 32);
    // The members, in the order of the documented line; the digest and the
    // version only when their status is EFI_SUCCESS.
    const auto ordered = nlohmann::ordered_json::parse(run.out);
    // Read through ordered_json, which keeps members in the order they were printed; the usual
    // json type sorts them by name and would hide a change of order.
    std::vector<std::string> members;
    for (const auto& item : ordered.items()) members.push_back(item.key());
    // Builds the expected list in the order of the printed line. Success adds the digest and three
    // version members, refusal adds the cause, and the memory counts close the line in both cases.
    std::vector<std::string> expected = {"input", "status", "code", "output_length"};
    if (success) expected.push_back("image_sha256");
    expected.push_back("version_status");
    if (success) expected.insert(expected.end(), {"version_hex", "version", "version_kept"});
    if (!success) expected.push_back("cause");
    expected.insert(expected.end(), {"pool_bytes", "pool_allocations", "pages"});
    EXPECT_EQ(members, expected);
  }
}

TEST_F(Pkgtool, TamperedPackagesAreRefusedWithExitOne) {
  // Signed with key A, then altered: the image data after signing (every
  // CRC made anew, so only the signature can tell), and one byte of the
  // compressed payload of the genuine file.
  pw::Container container;
  container.format_version = 2;
  // Signs both entries with key A under kKeyA, through the library, because the test needs the
  // container in hand to alter it after signing.
  for (const auto& [guid, data] : std::vector<std::pair<pw::Guid, Bytes>>{
           {pw::guids::kSupportedModels, pw::ModelList({0x0A1B})}, {pw::guids::kWholeImage, image_}}) {
    pw::Entry entry = pw::MakeEntry(guid, data);
    entry.signing_key = pw::Guid::Parse(kKeyA);
    pw::SignData(entry, key_a_);
    container.entries.push_back(entry);
  }
  pw::UpdateFileOptions framing;
  framing.prefix = Bytes(1024, 0xFF);
  const Bytes genuine = pw::WriteUpdateFile(framing, pw::WriteContainer(container));
  WriteBytes(Path("genuine.upd"), genuine);
  // The signature bytes are left as they were. WriteContainer then computes the CRCs over the
  // altered data, so the file is consistent in itself and fails at the signature.
  container.entries[1].data.bytes[5000] ^= 0x10;
  WriteBytes(Path("resigned-crcs.upd"), pw::WriteUpdateFile(framing, pw::WriteContainer(container)));
  Bytes flipped = genuine;
  // Past the 1024-byte prefix and the 16-byte header block, 200 bytes into the compressed stream.
  flipped[1024 + 16 + 200] ^= 0x01;
  WriteBytes(Path("flipped.upd"), flipped);
  WriteJson("platform.json", KeyDirectoryPlatform("keys/a.pub.pem"));

  struct Case {
    const char* file;
    // The two alterations have to fail at different stages: a wrong signature is a security
    // violation, a broken stream is a load error raised before any signature is looked at.
    const char* status;
  } cases[] = {
      {"genuine.upd", "EFI_SUCCESS"},
      {"resigned-crcs.upd", "EFI_SECURITY_VIOLATION"},
      {"flipped.upd", "EFI_LOAD_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(Path("image.out"));
    const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json").string(), "-o",
                              Path("image.out").string(), Path(c.file).string()});
    const bool success = std::string(c.status) == "EFI_SUCCESS";
    EXPECT_EQ(run.exit, success ? 0 : 1) << run.err;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0]["status"], c.status);
    // Here a file proves that the image was released, so it has to be missing for both altered
    // packages.
    EXPECT_EQ(fs::exists(Path("image.out")), success);
  }
  // info sees the same: the altered data verifies with no key, the flipped
  // byte breaks the compressed stream.
  const Json info = InfoJson(Path("resigned-crcs.upd").string(), {"--platform", Path("platform.json").string()});
  ASSERT_TRUE(info.is_object());
  // The platform refuses it, as extract does: info fails the check.
  EXPECT_FALSE(info["ok"].get<bool>());
  EXPECT_FALSE(info["trust"]["accepted"].get<bool>());
  EXPECT_EQ(info["trust"]["policy"], "key directory");
  // The altered byte belongs to the image, so the model list, signed on its own, still verifies.
  // Entries are judged one by one, and the package falls with one of them.
  EXPECT_TRUE(info["container"]["entries"][0]["trust"]["key_directory"]["verified"].get<bool>());
  EXPECT_FALSE(info["container"]["entries"][1]["trust"]["key_directory"]["verified"].get<bool>());
  EXPECT_EQ(Tool({"info", Path("flipped.upd").string()}).exit, 2);
}

TEST_F(Pkgtool, BundledSampleExtractsWithTheSamplePlatform) {
  // The README's main job: the sample manifest with its test key, the
  // sample platform file (flash-update boot mode, key directory).
  const fs::path samples = fs::path(SOURCE_DIR) / "samples";
  // The samples are read from the source tree and the result goes to the temporary folder, so the
  // test leaves the tree as it was.
  const ToolRun build = Tool({"build", (samples / "sample-manifest.json").string(), "-o", Path("sample.upd").string()});
  ASSERT_EQ(build.exit, 0) << build.err;
  const std::string platform = (samples / "sample-platform.json").string();
  const Json info = InfoJson(Path("sample.upd").string(), {"--platform", platform});
  ASSERT_TRUE(info.is_object());
  EXPECT_TRUE(info["ok"].get<bool>());
  // Skips entries that need no signature; the others must verify by the key directory, not merely
  // be accepted by a waived policy.
  for (const auto& entry : info["container"]["entries"]) {
    if (entry["trust"]["needs_signature"].get<bool>()) {
      EXPECT_TRUE(entry["trust"]["key_directory"]["verified"].get<bool>()) << entry["name"];
    }
  }
  const ToolRun run = Tool({"extract", "--json", "--platform", platform, "-o", Path("image.out").string(),
                            Path("sample.upd").string()});
  EXPECT_EQ(run.exit, 0) << run.err;
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  // The sample image as it lies in the tree is the reference for length, hash and bytes alike.
  const Bytes image = ReadBytes(samples / "sample-image.bin");
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
  EXPECT_EQ(lines[0]["output_length"], image.size());
  EXPECT_EQ(lines[0]["image_sha256"], Sha256(image));
  EXPECT_EQ(lines[0]["version_hex"], "48582020010002000300" "0400");
  EXPECT_EQ(ReadBytes(Path("image.out")), image);
}

TEST_F(Pkgtool, OneLoadedModuleServesEveryInputInOrder) {
  // The second package has no version map: the version of the first stays.
  Json unmapped = {{"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                                {{"guid", "whole_image"}, {"data", {{"text", "second image"}}}}}}};
  const std::string first = Build("first.upd", SignedManifest(1));
  const std::string second = Build("second.upd", unmapped);
  WriteJson("platform.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  // The missing file comes last in the list. If inputs were opened one at a time, three reports
  // would be printed before the error.
  const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json").string(), second, first, second,
                        Path("absent-is-checked-first").string()});
  EXPECT_EQ(run.exit, 2);  // an unreadable input stops the command before any extraction
  // Nothing ran: the one line on standard output is the error, as JSON.
  const auto error_lines = JsonLines(run.out);
  ASSERT_EQ(error_lines.size(), 1u) << run.out;
  EXPECT_NE(error_lines[0]["error"].get<std::string>().find("absent-is-checked-first"), std::string::npos);
  EXPECT_NE(run.err.find("absent-is-checked-first: cannot be read"), std::string::npos) << run.err;

  // The package without a version map comes both before and after the one that has it. The first
  // result shows the state before a version was stored, the third that the stored one survives a
  // package that brings none.
  const ToolRun ok = Tool({"extract", "--json", "--platform", Path("platform.json").string(), "-o",
                       Path("image.out").string(), second, first, second});
  EXPECT_EQ(ok.exit, 0) << ok.err;
  const auto lines = JsonLines(ok.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["version_status"], "EFI_NOT_FOUND");
  EXPECT_EQ(lines[1]["version_status"], "EFI_SUCCESS");
  EXPECT_EQ(lines[2]["version_status"], "EFI_SUCCESS");  // kept from the first package
  EXPECT_EQ(lines[2]["version_hex"], lines[1]["version_hex"]);
  // The length of "second image". Three inputs share one output file, and it ends up holding the
  // last image.
  EXPECT_EQ(lines[2]["output_length"], 12);
  const std::string text = "second image";
  EXPECT_EQ(ReadBytes(Path("image.out")), Bytes(text.begin(), text.end()));  // the last one
}

TEST_F(Pkgtool, OverridesFlatPackagesAndOutputSize) {
  // Turns the signed manifest into a flat one: the update file's framing goes and pieces of 1000
  // bytes take its place.
  Json flat = SignedManifest(1);
  flat["output"] = "flat";
  flat.erase("update_file");
  flat["flat"] = {{"piece_size", 1000}};
  const std::string flat_package = Build("p.flat", flat);
  Json force = SignedManifest(1);
  // Index 3 is the options entry of SignedManifest. It is unsigned, and the platforms below waive
  // the check in any case.
  force["entries"][3]["data"] = {{"options", {"update", "-ForceUseSpi"}}};
  const std::string forced = Build("force.upd", force);
  const std::string plain = Build("plain.upd", SignedManifest(1));
  // The small output_size makes the plain run fail, so a row that succeeds shows that the command
  // line overrides the platform file.
  WriteJson("platform.json", {{"system_id", "0C2D"}, {"verification_policy", 1}, {"output_size", 1024}});
  WriteJson("flash-update.json", {{"system_id", "0C2D"}, {"verification_policy", 1}, {"boot_mode", 18}});
  const std::string platform = Path("platform.json").string();
  const std::string flash_update = Path("flash-update.json").string();
  const std::string size = std::to_string(image_.size());
  const std::string one_less = std::to_string(image_.size() - 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* status;
    // The length is known once the image has been found. With a buffer that is too small the line
    // still gives the 20000 bytes needed; after an earlier refusal it is 0.
    size_t output_length;
    std::string platform = "";  // default: platform.json
  } cases[] = {
      {"output_size of the platform file", {plain}, "EFI_NO_MEDIA", image_.size()},
      {"exact output size", {"--output-size", size, plain}, "EFI_SUCCESS", image_.size()},
      {"one byte short", {"--output-size", one_less, plain}, "EFI_NO_MEDIA", image_.size()},
      {"flat package", {"--flat", "--output-size", size, flat_package}, "EFI_SUCCESS", image_.size()},
      {"flat package read as update file", {"--output-size", size, flat_package}, "EFI_NOT_FOUND", 0},
      {"system id override", {"--system-id", "0x0E3F", "--output-size", size, plain}, "EFI_SECURITY_VIOLATION", 0},
      {"ForceUseSpi in full boot", {"--output-size", size, forced}, "EFI_SUCCESS", image_.size()},
      {"ForceUseSpi in flash update", {"--boot-mode", "18", "--output-size", size, forced}, "EFI_ABORTED", 0},
      {"ForceUseSpi, flash update by the platform file", {"--output-size", size, forced}, "EFI_ABORTED", 0, flash_update},
      {"boot mode override of the platform file", {"--boot-mode", "0", "--output-size", size, forced}, "EFI_SUCCESS", image_.size(), flash_update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"extract", "--json", "--platform", c.platform.empty() ? platform : c.platform};
    // The row's arguments go after the platform file; they override its values whether they set
    // the size, the system or the boot mode.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["output_length"], c.output_length);
  }
  // The human-readable line: status, length, version.
  const ToolRun text = Tool({"extract", "--platform", platform, "--output-size", size, plain});
  EXPECT_EQ(text.exit, 0);
  EXPECT_NE(text.out.find("EFI_SUCCESS, output " + size + " bytes, version HX 1.2.3.4"), std::string::npos) << text.out;
}

TEST_F(Pkgtool, PlatformFileErrorsExitWithTwo) {
  const std::string package = Build("p.upd", SignedManifest(1));
  // Faults in the platform file itself, so the package is never at issue. One row lies just above
  // a limit: 2050 hex digits are 1025 bytes, and a key set record holds 1024.
  struct Case {
    const char* name;
    Json platform;
    const char* message;
  } cases[] = {
      {"bad system id", {{"system_id", "XYZ"}}, "system_id"},
      {"bad status name", {{"verification_policy", 1}, {"verification_policy_status", "EFI_MAYBE"}}, "not an EFI status name"},
      {"missing key file", {{"key_directory", {{{"key_guid", kKeyA}, {"flags", "0x121"}, {"public_key_pem", "keys/none.pem"}}}}}, "none.pem"},
      {"key without flags", {{"key_directory", {{{"key_guid", kKeyA}, {"public_key_pem", "keys/a.pub.pem"}}}}}, "needs \"flags\""},
      {"key set record too long", {{"key_sets", {{{{"entry_guid", "whole_image"}, {"flags", 0x121}, {"key_hex", std::string(2050, '0')}}}}}}, "1024"},
      {"huge key_length", {{"key_directory", {{{"key_guid", kKeyA}, {"flags", "0x121"}, {"key_hex", "00"}, {"key_length", 4000000000u}}}}}, "key_directory[0].key_length: is larger than 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJson("platform.json", c.platform);
    const ToolRun run = Tool({"extract", "--platform", Path("platform.json").string(), "-o", Path("out").string(), package});
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    // The platform file is named even when the fault is in a file it refers to, such as a missing
    // key.
    EXPECT_NE(run.err.find("platform.json"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(fs::exists(Path("out")));
  }
}

TEST_F(Pkgtool, KeyHexWithItsOwnLength) {
  // key_hex carries the record's bytes as given; a stored length that
  // disagrees with them makes the key useless, not the tool crash.
  const std::string package = Build("p.upd", SignedManifest(2));
  // The modulus and then the exponent in fields of equal width, which is why the widened form can
  // be made by splitting the hex text in the middle.
  const Bytes key = pw::PublicKeyBytes(key_a_);
  std::string hex;
  for (uint8_t b : key) {
    static const char* digits = "0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  // The same modulus and exponent in fields one byte wider, each with a
  // leading zero byte: the PKCS#1 v1.5 block then spans the wider field, so
  // the signature made over the modulus's own bytes no longer verifies, and
  // the tool warns of the zero byte.
  const std::string wide = "00" + hex.substr(0, hex.size() / 2) + "00" + hex.substr(hex.size() / 2);
  struct Case {
    std::string hex;
    // Left out, the length follows from the key bytes. The second row claims 64 bytes more than
    // are given, and the signature then fails to verify.
    std::optional<uint32_t> key_length;
    const char* status;
    bool warns;
  } cases[] = {{hex, std::nullopt, "EFI_SUCCESS", false},
               {hex, (uint32_t)key.size() + 64, "EFI_SECURITY_VIOLATION", false},
               {wide, std::nullopt, "EFI_SECURITY_VIOLATION", true}};
  for (const auto& c : cases) {
    Json record = {{"key_guid", kKeyA}, {"flags", "0x121"}, {"key_hex", c.hex}};
    if (c.key_length) record["key_length"] = *c.key_length;
    WriteJson("platform.json", {{"system_id", "0A1B"}, {"key_directory", {record}}});
    const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json").string(), package});
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], c.status);
    // Compares "the warning is there" with the row's flag, so a warning where none belongs fails
    // as well.
    EXPECT_EQ(run.err.find("key_directory[0]: the modulus starts with a zero byte") != std::string::npos, c.warns)
        << run.err;
  }
}

TEST_F(Pkgtool, PlatformFileTakesComments) {
  const std::string package = Build("p.upd", SignedManifest(2));
  // Comments of both kinds are placed before, after and between members, which plain JSON does not
  // allow.
  WriteText("platform.json",
            "// system 0A1B with key A\n"
            "{\n"
            "  \"system_id\": \"0A1B\",  // the model list names it\n"
            "  /* one key */ \"key_directory\": [{\"key_guid\": \"" + std::string(kKeyA) +
                "\", \"flags\": \"0x121\", \"public_key_pem\": \"keys/a.pub.pem\"}]\n"
            "}\n");
  const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json").string(), package});
  EXPECT_EQ(run.exit, 0) << run.err;
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
}

TEST_F(Pkgtool, InfoAndExtractAgreeOnKeySets) {
  // The key-sets rule as a whole: every entry but the options entry is
  // named by some record, a set accepts only when all its records that name
  // present entries verify, and every signed entry is verified by an
  // accepting set. Per-record verdicts alone do not show that.
  const std::string package = Build("p.upd", SignedManifest(1));
  auto record = [](const char* entry, const char* pub) {
    return Json{{"entry_guid", entry}, {"flags", "0x121"}, {"public_key_pem", pub}};
  };
  // The second row has a set that accepts and still refuses the package, because no record names
  // the version map. In the third the image's own signature verifies, but its set fails over the
  // models record with key B, so the image has no accepting set.
  struct Case {
    const char* name;
    Json sets;
    // One verdict per key set, in the order of the platform file.
    std::vector<bool> set_accepts;
    std::vector<bool> named;  // models, image, version map
    bool accepted;
  } cases[] = {
      {"second set accepts", KeySetsPlatform()["key_sets"], {false, true}, {true, true, true}, true},
      {"version map named by no record",
       {{record("supported_models", "keys/a.pub.pem"), record("whole_image", "keys/a.pub.pem")}}, {true}, {true, true, false}, false},
      {"image verified only by a set that fails",
       {{record("whole_image", "keys/a.pub.pem"), record("supported_models", "keys/b.pub.pem")},
        {record("supported_models", "keys/a.pub.pem"), record("version_map", "keys/a.pub.pem")}},
       {false, true}, {true, true, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJson("platform.json", {{"system_id", "0A1B"}, {"key_sets", c.sets}});
    const Json info = InfoJson(package, {"--platform", Path("platform.json").string()});
    ASSERT_TRUE(info.is_object());
    const Json& verdict = info["container"].at("key_sets");
    EXPECT_EQ(verdict["accepted"].get<bool>(), c.accepted);
    ASSERT_EQ(verdict["sets"].size(), c.set_accepts.size());
    for (size_t s = 0; s < c.set_accepts.size(); ++s) EXPECT_EQ(verdict["sets"][s]["accepts"].get<bool>(), c.set_accepts[s]) << s;
    // Covers the three signed entries. The options entry, index 3, must not carry the member at
    // all, which is checked right after.
    for (size_t e = 0; e < 3; ++e) {
      EXPECT_EQ(info["container"]["entries"][e]["trust"].at("named_by_key_sets").get<bool>(), c.named[e]) << e;
    }
    EXPECT_FALSE(info["container"]["entries"][3]["trust"].contains("named_by_key_sets"));  // options
    const ToolRun text = Tool({"info", package, "--platform", Path("platform.json").string()});
    EXPECT_NE(text.out.find(c.accepted ? "key sets accept the package" : "key sets refuse the package"), std::string::npos) << text.out;
    const auto lines = JsonLines(Tool({"extract", "--json", "--platform", Path("platform.json").string(), package}).out);
    ASSERT_EQ(lines.size(), 1u);
    // The module's own decision closes the comparison: it has to match both the JSON verdict and
    // the sentence in the text.
    EXPECT_EQ(lines[0]["status"], c.accepted ? "EFI_SUCCESS" : "EFI_SECURITY_VIOLATION");
  }
}

// ---------------------------------------------------------------- ecc check

namespace {

// The address the image is mapped at. The descriptor stores absolute addresses built from it, and
// the tests pass no --base for the good images, so it has to equal the tool's default.
constexpr uint32_t kFlashBase = 0xE0000000u;
// The protected data starts right after the volume, at offset 65536. With one page the whole image
// is 65536 + 4096 = 69632 bytes, the size that the message about a taken range names.
constexpr uint32_t kVolumeSize = 64 * 1024;
// The name of the descriptor's file in the volume, and also the key of its entry in the index.
// Flash takes the second use as a parameter so that a test can make them differ.
constexpr const char* kDescriptorGuid = "0F0E0D0C-0B0A-0908-0706-050403020100";

// Both types hold the 16 bytes of a GUID in the same order, so the bytes can be copied without
// converting the fields.
EFI_GUID ToEfi(const pw::Guid& g) {
  EFI_GUID out;
  std::memcpy(&out, g.bytes.data(), 16);
  return out;
}

// Stores the low byte first: 0xE0010000 becomes 00 00 01 E0. The buffer must already reach to at +
// 4, as nothing is resized here.
void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}

// A flash image: one volume holding the descriptor and the code index, then
// `pages` pages of protected data right after the volume.
Bytes Flash(uint32_t pages, uint32_t table_flags, const char* index_guid) {
  const Bytes data = Pattern(pages * 4096, 11);
  const uint32_t table_offset = 64;
  // Descriptor layout: data address at 32, data length at 36, code table at 64. The table has a
  // 20-byte head with its flags at 8, then twelve 32-bit words, 48 bytes, for each page. For three
  // pages this makes 64 + 20 + 144 = 228 bytes.
  Bytes descriptor(table_offset + 20 + 48 * pages, 0);
  PutU32(descriptor, 32, kFlashBase + kVolumeSize);
  PutU32(descriptor, 36, pages * 4096);
  PutU32(descriptor, table_offset + 8, table_flags);
  for (uint32_t p = 0; p < pages; ++p) {
    // The codes come from the tests' own reference, so the module is checked against a second
    // implementation.
    const auto code = ReferencePageCode(&data[p * 4096]);
    for (int w = 0; w < 12; ++w) PutU32(descriptor, table_offset + 20 + 48 * p + 4 * w, code[w]);
  }
  // The index is a head of 66 bytes with the entry count at 16, followed by entries of 44 bytes.
  // An entry starts with the GUID and holds the offset of the code table at 32. One entry is
  // written, 110 bytes in all.
  Bytes index(66 + 44, 0);
  index[16] = 1;
  const pw::Guid entry = pw::Guid::Parse(index_guid);
  std::memcpy(&index[66], entry.bytes.data(), 16);
  PutU32(index, 66 + 32, table_offset);
  fv::VolumeOptions options;
  options.size = kVolumeSize;
  Bytes flash = fv::BuildVolume(
      {{ToEfi(pw::Guid::Parse(kDescriptorGuid)), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, descriptor}}},
       {ToEfi(pw::Guid::Parse("41218296-CE80-41FC-BDF3-001CBD0395C7")), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, index}}}},
      options);
  // Appended after the volume and not stored in a file, which matches the address written at
  // descriptor offset 32.
  flash.insert(flash.end(), data.begin(), data.end());
  return flash;
}

}  // namespace

TEST_F(Pkgtool, EccCheckRunsReadProtectedDataOnTheMappedFlash) {
  WriteBytes(Path("flash.bin"), Flash(3, 0, kDescriptorGuid));
  WriteBytes(Path("flags.bin"), Flash(3, 1, kDescriptorGuid));
  // The descriptor file is present but the index lists some other GUID, so the search gets past
  // the volume and fails at the index.
  WriteBytes(Path("other.bin"), Flash(3, 0, "00000000-1111-2222-3333-444444444444"));
  // Bit 5 of byte 8 * 70 + 3 of page 1 flipped: the module corrects it in
  // its working copy and still answers success.
  Bytes flipped = Flash(3, 0, kDescriptorGuid);
  // 8 * 70 + 3 is byte 563 of page 1, and 0x20 is its bit 5.
  flipped[kVolumeSize + 4096 + 8 * 70 + 3] ^= 0x20;
  WriteBytes(Path("flipped.bin"), flipped);
  // A second flipped bit in page 2: more than the code can correct.
  flipped[kVolumeSize + 2 * 4096 + 100] ^= 0x01;
  // flipped.bin was written before these two changes, so it keeps a single wrong bit. damaged.bin
  // has that one and, in page 2, one bit in each of the bytes 100 and 900.
  flipped[kVolumeSize + 2 * 4096 + 900] ^= 0x10;
  WriteBytes(Path("damaged.bin"), flipped);
  struct Case {
    const char* name;
    const char* flash;
    const char* guid;
    const char* status;
    // Most rows end in EFI_NOT_FOUND, so its code is the default. In a 32-bit process an error has
    // the top bit set: not found is 14, or 0x8000000E, and a device error is 7, or 0x80000007.
    const char* code = "0x8000000E";
  } cases[] = {
      {"protected data checks", "flash.bin", kDescriptorGuid, "EFI_SUCCESS", "0x00000000"},
      {"one bit flipped", "flipped.bin", kDescriptorGuid, "EFI_SUCCESS", "0x00000000"},
      {"two bits flipped in a later page", "damaged.bin", kDescriptorGuid, "EFI_DEVICE_ERROR",
       "0x80000007"},
      {"no descriptor file of that name", "flash.bin", "00000000-1111-2222-3333-444444444444", "EFI_NOT_FOUND"},
      {"code table flags set", "flags.bin", kDescriptorGuid, "EFI_NOT_FOUND"},
      {"no index entry for the file", "other.bin", kDescriptorGuid, "EFI_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = Tool({"ecc", "check", "--flash", Path(c.flash).string(), "--guid", c.guid, "--json"});
    const bool success = std::string(c.status) == "EFI_SUCCESS";
    EXPECT_EQ(run.exit, success ? 0 : 1) << run.err;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0]["status"], c.status);
    EXPECT_EQ(lines[0]["code"], c.code);
  }
}

TEST_F(Pkgtool, EccCheckRefusesWhatItCannotMap) {
  WriteBytes(Path("flash.bin"), Flash(1, 0, kDescriptorGuid));
  WriteBytes(Path("plain.bin"), Pattern(8192, 5));
  // The base rows fail for different reasons: 0 cannot be mapped, 0xE0000010 is not on a page
  // boundary, and from 0xFFFF0000 there are 65536 bytes left below 4 GiB, too few for the image's
  // 69632.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      // Below the lowest address the kernel maps: refused, but not "taken".
      {{"--flash", Path("flash.bin").string(), "--base", "0"}, "cannot be mapped at 0x00000000: "},
      {{"--flash", Path("flash.bin").string(), "--base", "0xE0000010"}, "multiple of 4096"},
      {{"--flash", Path("flash.bin").string(), "--base", "0xFFFF0000"}, "below 4 GiB"},
      {{"--flash", Path("plain.bin").string()}, "no firmware volume"},
      {{"--flash", Path("absent.bin").string()}, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"ecc", "check", "--guid", kDescriptorGuid};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Applies to the row with base 0. Its address is refused by the kernel, and calling it taken
    // would send the user looking for another mapping.
    if (c.args.size() > 2 && c.args[3] == "0") {
      EXPECT_EQ(run.err.find("taken"), std::string::npos) << run.err;
    }
  }
}

TEST_F(Pkgtool, EccCheckSaysTakenForARangeInUse) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps its shadow memory at 0x20000000 in a 32-bit
  // process, built the same way as this test: a range that is surely taken.
  WriteBytes(Path("flash.bin"), Flash(1, 0, kDescriptorGuid));
  // The base is the one case that needs a range known to be in use, so the test is built on the
  // sanitizer's own mapping.
  const ToolRun run = Tool({"ecc", "check", "--flash", Path("flash.bin").string(), "--guid", kDescriptorGuid, "--base", "0x20000000"});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(LineCount(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("cannot be mapped at 0x20000000: the range of 69632 bytes is taken"), std::string::npos) << run.err;
#else
  // Without such a mapping the outcome would depend on how the process happens to be laid out, so
  // the test is skipped and not passed.
  GTEST_SKIP() << "no address known to be taken without the address sanitizer";
#endif
}

TEST_F(Pkgtool, EccCheckRefusesMalformedVolumes) {
  // Volume header fields that point outside the volume: refused before the
  // module runs.
  struct Case {
    const char* name;
    uint32_t at;  // header offset
    uint32_t value;
    // Two-byte fields are written on their own so that the neighbouring header field stays as it
    // was.
    int width;  // bytes
  } cases[] = {
      {"extension header past the end", 52, 0x8000 - 4, 2},
      {"extension header size past the end", 16 * 4 + 16, 0xFFFFFFF0u, 4},  // with ExtHeaderOffset 64 below
      {"header longer than the volume", 48, 0xFFFF, 2},
      {"header shorter than its fields", 48, 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image for each row; the changes of an earlier one would otherwise be reported first.
    Bytes flash = Flash(1, 0, kDescriptorGuid);
    PutU32(flash, 32, 0x8000);  // FvLength: half the space the files take, so a 0xFFFF header passes it
    if (c.width == 2) {
      flash[c.at] = (uint8_t)c.value;
      flash[c.at + 1] = (uint8_t)(c.value >> 8);
    } else {
      // Points the extension header at offset 64, so that its size field is at 64 + 16 = 80, the
      // offset the row writes. Without this the size would not be looked at.
      flash[52] = 64;
      flash[53] = 0;
      PutU32(flash, c.at, c.value);
    }
    WriteBytes(Path("bad.bin"), flash);
    const ToolRun run = Tool({"ecc", "check", "--flash", Path("bad.bin").string(), "--guid", kDescriptorGuid});
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("bad.bin: the firmware volume at offset 0 is malformed"), std::string::npos) << run.err;
  }
}

// ---------------------------------------------------------------- what the module decides

TEST_F(Pkgtool, InfoTrustVerdictAgreesWithExtract) {
  // Packages x platforms: info --platform accepts exactly what extract
  // extracts, and exits 1 where the platform refuses.
  WriteJson("signed.upd.json", SignedManifest(2));
  ASSERT_EQ(Tool({"build", Path("signed.upd.json").string(), "-o", Path("signed.upd").string()}).exit, 0);
  WriteJson("v1.upd.json", SignedManifest(1));
  ASSERT_EQ(Tool({"build", Path("v1.upd.json").string(), "-o", Path("v1.upd").string()}).exit, 0);
  Json other = SignedManifest(2);
  // The signatures are still made with key A, but the entries now ask for kKeyB, which dir-a.json
  // and dir-b.json do not list.
  for (auto& entry : other["entries"]) {
    if (entry.contains("sign")) entry["signing_key_guid"] = kKeyB;
  }
  WriteJson("other-guid.upd.json", other);
  ASSERT_EQ(Tool({"build", Path("other-guid.upd.json").string(), "-o", Path("other-guid.upd").string()}).exit, 0);
  Build("unsigned.upd", {{"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                                      {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
  WriteJson("dir-a.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  WriteJson("dir-b.json", KeyDirectoryPlatform("keys/b.pub.pem"));
  WriteJson("sets.json", KeySetsPlatform());
  WriteJson("no-keys.json", {{"system_id", "0A1B"}});
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  // Four packages on five platforms give 20 pairs. They cover a fitting key, a wrong key, an
  // unlisted key GUID, entries without signatures, key sets, no keys at all and a waived check.
  const char* packages[] = {"signed.upd", "v1.upd", "other-guid.upd", "unsigned.upd"};
  const char* platforms[] = {"dir-a.json", "dir-b.json", "sets.json", "no-keys.json", "waived.json"};
  int accepted = 0, refused = 0;
  for (const char* package : packages) {
    for (const char* platform : platforms) {
      SCOPED_TRACE(std::string(package) + " on " + platform);
      const ToolRun info = Tool({"info", "--json", "--platform", Path(platform).string(), Path(package).string()});
      ASSERT_LE(info.exit, 1) << info.err;
      const Json report = Json::parse(info.out);
      const ToolRun extract = Tool({"extract", "--json", "--platform", Path(platform).string(), Path(package).string()});
      const Json line = Json::parse(extract.out);
      const bool extracted = line["status"] == "EFI_SUCCESS";
      // The heart of the test: info reaches its verdict by its own analysis, extract by running
      // the module, and the two must not differ for any pair.
      EXPECT_EQ(report["trust"]["accepted"].get<bool>(), extracted) << info.out << extract.out;
      EXPECT_EQ(info.exit, extracted ? 0 : 1);
      if (!extracted) {
        // The packages list system 0A1B and are otherwise in order, so a refusal can come from the
        // trust stage and no other.
        EXPECT_EQ(line["status"], "EFI_SECURITY_VIOLATION");
        EXPECT_EQ(line["cause"]["stage"], "trust") << extract.out;
        EXPECT_FALSE(report["trust"]["reasons"].empty());
      }
      (extracted ? accepted : refused)++;
    }
  }
  // Guards against an agreement that means little: with verdicts that all went the same way, the
  // comparison above would pass without telling anything.
  EXPECT_GT(accepted, 3);
  EXPECT_GT(refused, 3);
  // Without a platform the report says that signatures were not checked.
  const ToolRun plain = Tool({"info", Path("signed.upd").string()});
  EXPECT_EQ(plain.exit, 0);
  EXPECT_NE(plain.out.find("signatures not checked"), std::string::npos) << plain.out;
}

TEST_F(Pkgtool, InfoListsWhatTheModuleMatches) {
  // The same model lists and system lists to info --json and to the module
  // through extract with each candidate system id: info lists an id exactly
  // when the module matches it.
  struct Case {
    const char* name;
    const char* models;   // model list text (nullptr: "Model=<candidates>,END;")
    const char* systems;  // system list of a system package entry (nullptr: none)
  } cases[] = {
      {"system list with a bad item first", nullptr, "ZZZZ,0A1B,END"},
      {"system list in lower case", nullptr, "0a1b,END"},
      {"model item of one digit", "Model=1,2222,END;", nullptr},
      {"model list without its end", "Model=0A1B,END", nullptr},
      {"lower-case model digits", "Model=0a1b,0C2D,END;", nullptr},
      {"setting before the models", "Name=x;Model=0C2D,END;", nullptr},
      {"model named in lower case", "model=0A1B,END;", nullptr},
      {"value ended by NUL", "Model=0A1B,END\0", nullptr},
      {"system list without END", nullptr, "0A1B,0C2D,"},
  };
  // Includes identifiers that a loose parser might produce by mistake from short or broken items,
  // such as 0001 and 0000, beside those the lists name.
  const std::vector<uint16_t> candidates = {0x0A1B, 0x0C2D, 0x0001, 0x0002, 0x2222, 0x0000};
  WriteJson("waived.json", {{"verification_policy", 1}});
  // Differs from the fixture's image, so the hash of the extracted image tells whether the nested
  // or the outer package was used.
  const Bytes nested_image = Pattern(300, 99);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pw::Container package;
    package.format_version = 2;
    if (c.systems != nullptr) {
      pw::Container nested;
      // Both the nested and the outer package accept all the candidates. Extraction then succeeds
      // in either case, and the system list alone decides which image comes out.
      nested.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList(candidates)));
      nested.entries.push_back(pw::MakeEntry(pw::guids::kWholeImage, nested_image));
      pw::Entry system = pw::MakeEntry(pw::guids::kSystemPackage, pw::WriteUpdateFile({}, pw::WriteContainer(nested)));
      system.metadata.bytes.assign(c.systems, c.systems + std::strlen(c.systems));
      package.entries.push_back(system);
      package.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList(candidates)));
    } else {
      // This text contains a NUL that has to reach the package. Converting the literal would stop
      // there, so the row is built with its full length: 14 characters and the NUL make 15.
      const std::string text = c.name == std::string("value ended by NUL") ? std::string("Model=0A1B,END\0", 15) : c.models;
      package.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, Bytes(text.begin(), text.end())));
    }
    package.entries.push_back(pw::MakeEntry(pw::guids::kWholeImage, image_));
    WriteBytes(Path("list.upd"), pw::WriteUpdateFile({}, pw::WriteContainer(package)));
    const Json info = InfoJson(Path("list.upd").string());
    ASSERT_TRUE(info.is_object());
    const Json& listing = c.systems != nullptr ? info["container"]["entries"][0]["systems"] : info["container"]["entries"][0]["models"];
    for (uint16_t id : candidates) {
      char text[5];
      std::snprintf(text, sizeof text, "%04X", id);
      SCOPED_TRACE(text);
      const ToolRun run = Tool({"extract", "--json", "--platform", Path("waived.json").string(), "--system-id", text, Path("list.upd").string()});
      const Json line = Json::parse(run.out);
      // The identifier is written as four upper-case hex digits, the form info uses, so lower-case
      // items of a list are found as well.
      const bool listed = std::find(listing.begin(), listing.end(), Json(text)) != listing.end();
      if (c.systems != nullptr) {
        ASSERT_EQ(line["status"], "EFI_SUCCESS");
        // Compares two truths: the nested image came out exactly when info listed the identifier.
        EXPECT_EQ(line["image_sha256"] == Sha256(nested_image), listed) << info.dump();
      } else {
        // For a model list there is nothing to fall back on, so an unlisted system has to be
        // refused, at the model list stage.
        EXPECT_EQ(line["status"] == "EFI_SUCCESS", listed) << info.dump() << run.out;
        if (!listed) {
          EXPECT_EQ(line["cause"]["stage"], "model list");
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
  // 600 characters of 16 bits are 1200 bytes for the name alone, more than the window of 1024.
  record.name = std::u16string(600, u'n');
  package.entries.push_back(pw::MakeEntry(pw::guids::kVersionMap, pw::VersionMap({record})));
  WriteBytes(Path("map.upd"), pw::WriteUpdateFile({}, pw::WriteContainer(package)));
  const Json info = InfoJson(Path("map.upd").string());
  EXPECT_TRUE(info["container"]["entries"][2].contains("version_map_error")) << info.dump();
  const Json line = Json::parse(Tool({"extract", "--json", "--platform", Path("waived.json").string(), "--system-id", "0A1B", Path("map.upd").string()}).out);
  EXPECT_EQ(line["status"], "EFI_SUCCESS");
  // The image is extracted in spite of the unreadable map: a missing version does not make the
  // extraction fail.
  EXPECT_NE(line["version_status"], "EFI_SUCCESS");
}

TEST_F(Pkgtool, ExtractSaysWhyItRefused) {
  const Json models = {{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}};
  const Json image = {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}};
  Build("plain.upd", {{"entries", {models, image}}});
  Build("plain.flat", {{"output", "flat"}, {"entries", {models, image}}});
  Build("spi.upd", {{"entries", {models, image, {{"guid", "options"}, {"data", {{"options", {"p", "-ForceUseSpi"}}}}}}}});
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const std::string waived = Path("waived.json").string();
  // Rows with the stage and a part of the detail that a user could act on, such as the switch to
  // try or the size needed. The platform that waives signatures is used unless a row brings its
  // own.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* status;
    const char* stage;
    const char* detail;
  } cases[] = {
      {"flat package without --flat", {Path("plain.flat").string()}, "EFI_NOT_FOUND", "locate", "use --flat"},
      {"system not listed", {"--system-id", "1234", Path("plain.upd").string()}, "EFI_SECURITY_VIOLATION", "model list", "system 1234 is not in the model list"},
      {"no keys", {"--platform", Path("no-keys.json").string(), Path("plain.upd").string()}, "EFI_SECURITY_VIOLATION", "trust", "neither a key directory nor key sets"},
      {"ForceUseSpi in boot mode 18", {"--boot-mode", "18", Path("spi.upd").string()}, "EFI_ABORTED", "options", "ForceUseSpi"},
      {"output buffer too small", {"--output-size", "100", Path("plain.upd").string()}, "EFI_NO_MEDIA", "output size", "the image is 20000 bytes"},
  };
  WriteJson("no-keys.json", {{"system_id", "0A1B"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"extract", "--json", "--platform", waived};
    // The row about missing keys names its own platform file; with the waived one left in place,
    // trust would not be checked.
    if (c.args[0] == "--platform") args = {"extract", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit, 1) << run.err;
    const Json line = Json::parse(run.out);
    EXPECT_EQ(line["status"], c.status);
    EXPECT_EQ(line["cause"]["stage"], c.stage) << run.out;
    EXPECT_NE(line["cause"]["detail"].get<std::string>().find(c.detail), std::string::npos) << run.out;
    // Removes "--json", the second argument, and repeats the same run for the text form.
    args.erase(args.begin() + 1);  // the text report: a cause line
    const ToolRun text = Tool(args);
    EXPECT_NE(text.out.find(std::string("cause: ") + c.stage + ": "), std::string::npos) << text.out;
  }
}

TEST_F(Pkgtool, RegionsAreSplitAndCheckedAtBuild) {
  // A region above 131072 bytes is refused with the offer of "split", which
  // makes entries the module can move and the same image.
  const Bytes big = Pattern(300000, 5);
  WriteBytes(Path("big.bin"), big);
  auto manifest = [](Json region) {
    return Json{{"entries",
                 {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                  {{"guid", "region_image"},
                   {"data", {{"manifest", {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "big.bin"}}}, {"metadata", {{"region", region}}}}}}}}}}}}}};
  };
  // The same region without and with "split". The first must be refused with a hint at the second,
  // and must leave no package.
  WriteJson("big.json", manifest({{"destination", 0}}));
  const ToolRun refused = Tool({"build", Path("big.json").string(), "-o", Path("big.upd").string()});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_NE(refused.err.find("\"split\": true"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(Path("big.upd")));
  Build("split.upd", manifest({{"destination", 0}, {"split", true}}));
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const ToolRun run = Tool({"extract", "--json", "--platform", Path("waived.json").string(), Path("split.upd").string(), "-o", Path("out.bin").string()});
  EXPECT_EQ(Json::parse(run.out)["status"], "EFI_SUCCESS") << run.out;
  // The pieces have to come together again without a seam: the module's output equals the original
  // file byte for byte.
  EXPECT_EQ(ReadBytes(Path("out.bin")), big);
  const Json info = InfoJson(Path("split.upd").string());
  EXPECT_EQ(info["container"]["entries"][1]["nested"]["container"]["entries"].size(), 3u);
}

TEST_F(Pkgtool, OptionWordsAreDecodedAndCheckedAtBuild) {
  // A row gives the words, the warning the build prints and what info foretells for boot mode 18.
  // Word 0 counts as the program name, so "-ForceUseSpi" in that place draws a warning but has no
  // effect. The last row has 65 words, one above the limit.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* warning;  // nullptr: none
    const char* boot_mode_18;
  } cases[] = {
      {"known words", {"update", "-keeplogo", "/PMx"}, nullptr, "extracts"},
      {"a typo", {"update", "-ForceUseSPl"}, "is no option the module knows", "extracts"},
      {"no program name", {"-econly"}, "looks like an option", "extracts"},
      {"refused combination", {"p", "-econly", "/BASEONLY"}, "econly and baseonly", "refused: econly and baseonly"},
      {"twice econly", {"p", "-econly", "-ECONLY"}, "econly and baseonly", "refused: econly and baseonly"},
      {"ForceUseSpi", {"p", "-ForceUseSpi"}, "ForceUseSpi", "refused: ForceUseSpi"},
      {"ForceUseSpi as word 0", {"-ForceUseSpi"}, "looks like an option", "extracts"},
      {"more than 64 words", std::vector<std::string>(65, "-s"), "above 64", "refused: the word count 65"},
  };
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJson("o.json", {{"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                                      {{"guid", "options"}, {"data", {{"options", c.words}}}}}}});
    const ToolRun built = Tool({"build", Path("o.json").string(), "-o", Path("o.upd").string()});
    EXPECT_EQ(built.exit, 0) << built.err;
    // Checks both ways: a row without an expected warning must produce none.
    EXPECT_EQ(built.err.find("warning") != std::string::npos, c.warning != nullptr) << built.err;
    if (c.warning != nullptr) {
      EXPECT_NE(built.err.find(c.warning), std::string::npos) << built.err;
      // What is a warning by default becomes a refusal under --strict, with exit 2.
      EXPECT_EQ(Tool({"build", "--strict", Path("o.json").string(), "-o", Path("o2.upd").string()}).exit, 2);
    }
    const Json info = InfoJson(Path("o.upd").string());
    const std::string verdict = info["container"]["entries"][1]["options"]["boot_mode_18"];
    EXPECT_EQ(verdict.rfind(c.boot_mode_18, 0), 0u) << verdict;
    // The module in boot mode 18 agrees (the package has no image: past the
    // options it stops at EFI_NO_MEDIA).
    const Json line = Json::parse(Tool({"extract", "--json", "--platform", Path("waived.json").string(), "--boot-mode", "18", Path("o.upd").string()}).out);
    // The package lists the system but holds no image, so success is impossible. EFI_NO_MEDIA
    // means that the module got past the options, EFI_ABORTED that it stopped at them.
    EXPECT_EQ(line["status"], verdict == "extracts" ? "EFI_NO_MEDIA" : "EFI_ABORTED") << line.dump();
  }
}

TEST_F(Pkgtool, ConventionsVersionStandardStreamsQuiet) {
  const ToolRun version = Tool({"--version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_NE(version.out.find("pkgtool "), std::string::npos);
  EXPECT_NE(version.out.find("module: built from"), std::string::npos) << version.out;
  // "-o -" writes the image to standard output; "-" reads standard input.
  const std::string package = Build("p.upd", {{"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                                                           {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const std::string waived = Path("waived.json").string();
  const ToolRun to_stdout = Tool({"extract", "--platform", waived, "-o", "-", package});
  EXPECT_EQ(to_stdout.exit, 0) << to_stdout.err;
  // Standard output holds the image and nothing else; a status line mixed in would corrupt it for
  // whoever reads the pipe.
  EXPECT_EQ(to_stdout.out, std::string(image_.begin(), image_.end()));
  EXPECT_FALSE(fs::exists(Path("-")));
  // Goes through the shell because Tool passes arguments and offers no way to feed standard input.
  const std::string command = Quote(PKGTOOL_PATH) + " info --json - <" + Quote(package) + " >" + Quote(Path("stdin.out").string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Json::parse(ReadText(Path("stdin.out")))["container"]["entries"].size(), 2u);
  const ToolRun quiet = Tool({"-q", "extract", "--platform", waived, package});
  EXPECT_EQ(quiet.exit, 0);
  EXPECT_TRUE(quiet.out.empty()) << quiet.out;
  const ToolRun verbose = Tool({"-v", "extract", "--platform", waived, package});
  EXPECT_NE(verbose.err.find("pkgtool: extracting"), std::string::npos) << verbose.err;
  // A failed input after a good one: the version is marked as kept.
  Build("mapped.upd", SignedManifest(2));
  // image.bin holds no package, so the second input is refused. The module stays loaded and still
  // has the first package's version, which the report must mark as kept and not as the second
  // input's own.
  const auto lines = JsonLines(Tool({"extract", "--json", "--platform", waived, Path("mapped.upd").string(), Path("image.bin").string()}).out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["version"], Json({{"type", "HX  "}, {"numbers", {1, 2, 3, 4}}}));
  EXPECT_FALSE(lines[0]["version_kept"].get<bool>());
  EXPECT_TRUE(lines[1]["version_kept"].get<bool>());
  // System error reasons.
  EXPECT_NE(Tool({"info", Path("missing").string()}).err.find("No such file or directory"), std::string::npos);
}

TEST_F(Pkgtool, EccCheckRefusesWhatTheModuleWouldReadOutsideTheImage) {
  // Each malformed field would make the module read outside the mapped
  // image; pkgtool refuses with one line and exit 2 before it runs.
  struct Case {
    // The offsets refer to the layouts that Flash writes: 32 and 36 are the data's address and
    // length in the descriptor, 16 is the index's entry count, and 66 + 32 is the code table's
    // offset in its first entry.
    const char* name;
    size_t offset;  // in the descriptor's raw section data (or the index's with index set)
    bool index;
    uint32_t value;
    const char* message;
  } cases[] = {
      {"data address outside", 32, false, 0x10000000u, "is not inside the mapped image"},
      {"data length past the end", 36, false, 0x7FFFF000u, "is not inside the mapped image"},
      {"code table offset outside", 66 + 32, true, 0x40000000u, "leads outside the flash image"},
      {"index count past its section", 16, true, 200, "entries, which need"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes flash = Flash(3, 0, kDescriptorGuid);
    // The sections' data: found by their contents (the descriptor's length
    // field, the index's GUID).
    const pw::Guid descriptor_guid = pw::Guid::Parse(kDescriptorGuid);
    size_t index_at = 0;
    // The GUID occurs as the descriptor's file name and again in the index, which comes later in
    // the volume. The loop does not stop at the first match, so the last one counts; the index
    // data starts 66 bytes before it.
    for (size_t i = 0; i + 16 <= flash.size(); ++i) {
      if (std::memcmp(&flash[i], descriptor_guid.bytes.data(), 16) == 0) index_at = i - 66;  // the index entry
    }
    ASSERT_GT(index_at, 0u);
    size_t descriptor_at = 0;
    // The descriptor is recognized by its address and length fields side by side, and the first
    // match ends the search. Zero stands for "not found", since no section begins at the start of
    // the volume.
    for (size_t i = 0; i + 8 <= flash.size() && descriptor_at == 0; ++i) {
      uint32_t address, length;
      std::memcpy(&address, &flash[i + 32], 4);
      std::memcpy(&length, &flash[i + 36], 4);
      if (i + 40 <= flash.size() && address == kFlashBase + kVolumeSize && length == 3 * 4096) descriptor_at = i;
    }
    ASSERT_GT(descriptor_at, 0u);
    const size_t at = (c.index ? index_at : descriptor_at) + c.offset;
    // The count is changed as a single byte. 200 entries of 44 bytes would need 8800 bytes, and
    // the section has room for one entry.
    if (c.offset == 16) {
      flash[at] = (uint8_t)c.value;
    } else {
      std::memcpy(&flash[at], &c.value, 4);
    }
    WriteBytes(Path("bad.bin"), flash);
    const ToolRun run = Tool({"ecc", "check", "--flash", Path("bad.bin").string(), "--guid", kDescriptorGuid});
    EXPECT_EQ(run.exit, 2) << run.out << run.err;
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(Pkgtool, HostileInputsEndWithOneLineAndExitTwo) {
  // A container of very many empty entries: info's memory stays bounded.
  Bytes many;
  const std::string header = "PFS.HDR.";
  many.insert(many.end(), header.begin(), header.end());
  // 200000 entries of 72 bytes give a payload of 14400000 bytes: a small file whose description
  // would take far more memory than the file itself.
  const uint32_t entries = 200000, entry_size = 72;
  const uint32_t payload = entries * entry_size;
  // The second half of the 16-byte header: the format version and the payload size, both with the
  // low byte first.
  const uint8_t fields[8] = {1, 0, 0, 0, (uint8_t)payload, (uint8_t)(payload >> 8), (uint8_t)(payload >> 16), (uint8_t)(payload >> 24)};
  many.insert(many.end(), fields, fields + 8);
  many.resize(16 + payload, 0);
  WriteBytes(Path("many.bin"), many);
  const ToolRun info = Tool({"info", Path("many.bin").string()});
  EXPECT_EQ(info.exit, 2);
  EXPECT_NE(info.err.find("more than 100000 entries"), std::string::npos) << info.err;
  // Fewer: every entry is checked, the first 4096 are described.
  pw::Container several;
  for (int i = 0; i < 5000; ++i) several.entries.push_back(pw::MakeEntry(pw::guids::kWholeImage, {}));
  WriteBytes(Path("several.bin"), pw::WriteContainer(several));
  const Json report = InfoJson(Path("several.bin").string());
  // The description stops at 4096 entries and the rest is counted: 5000 - 4096 = 904. A reader of
  // the JSON can tell that the list is cut.
  EXPECT_EQ(report["container"]["entries"].size(), 4096u);
  EXPECT_EQ(report["container"]["entries_not_shown"], 904);
  // A file larger than the process can hold: refused from its size, with
  // the file and place named (a sparse file, it takes no disk).
  {
    std::ofstream(Path("huge.bin")).close();
    // 3 GiB by size alone. The refusal has to come from the size, before an attempt to read the
    // content.
    fs::resize_file(Path("huge.bin"), 3ull << 30);
    WriteJson("huge.json", {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "huge.bin"}}}}}}});
    const ToolRun run = Tool({"build", Path("huge.json").string(), "-o", Path("huge.upd").string()});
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
      children.push_back(level == 0 ? Json{{"guid", "whole_image"}, {"data", {{"text", "x"}}}}
                                    : Json{{"guid", "system_package"}, {"metadata", {{"systems", {"0A1B"}}}},
                                           {"data", {{"manifest", "m" + std::to_string(level - 1) + ".json"}}}});
    }
    WriteJson("m" + std::to_string(level) + ".json", {{"entries", children}});
  }
  const ToolRun built = Tool({"build", Path("m7.json").string(), "-o", Path("m.upd").string()});
  EXPECT_EQ(built.exit, 2);
  EXPECT_NE(built.err.find("manifests in one build"), std::string::npos) << built.err;
  EXPECT_FALSE(fs::exists(Path("m.upd")));
  // Platform keys whose flags verify nothing are refused with the reason.
  struct FlagCase {
    const char* flags;
    // In 0x120 the lowest four bits are 0, in 0x321 bits 8 to 11 are 3. The other parts equal
    // those of the usable 0x121, so one field is wrong per row.
    const char* message;
  } flag_cases[] = {{"0x120", "key mode (bits 0-3) is not 1"}, {"0x321", "encoding (bits 8-11)"}};
  for (const auto& c : flag_cases) {
    SCOPED_TRACE(c.flags);
    WriteJson("flags.json", KeyDirectoryPlatform("keys/a.pub.pem", c.flags));
    // many.bin is no package that could be extracted. The message about the flags shows that the
    // platform file is judged first.
    const ToolRun run = Tool({"extract", "--platform", Path("flags.json").string(), Path("many.bin").string()});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(Pkgtool, EncryptedKeysTakeTheirPassphraseFromEnvironmentOrFile) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no key string and no callback, OpenSSL takes the last argument as the passphrase, a
  // string ended by NUL.
  PEM_write_bio_PrivateKey(bio, key_a_, EVP_aes_256_cbc(), nullptr, 0, nullptr, (void*)"TEST-ONLY passphrase");
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text has to be copied before BIO_free.
  const long length = BIO_get_mem_data(bio, &data);
  WriteText("keys/a.enc.pem", std::string(data, (size_t)length));
  BIO_free(bio);
  // Ends with a newline, as an editor leaves it. The newline must not count as part of the
  // passphrase, or the first row fails.
  WriteText("pass.txt", "TEST-ONLY passphrase\n");
  // Child processes inherit the environment, which is how the tool gets to see the variable.
  setenv("PKGTOOL_TEST_PASSPHRASE", "TEST-ONLY passphrase", 1);
  struct Case {
    const char* name;
    Json sign;
    int exit;
    const char* message;
  } cases[] = {
      {"from a file", {{"key", "keys/a.enc.pem"}, {"passphrase_file", "pass.txt"}}, 0, ""},
      {"from the environment", {{"key", "keys/a.enc.pem"}, {"passphrase_env", "PKGTOOL_TEST_PASSPHRASE"}}, 0, ""},
      {"none given", {{"key", "keys/a.enc.pem"}}, 2, "the key is encrypted: give sign.passphrase_env or sign.passphrase_file"},
      {"wrong one", {{"key", "keys/a.enc.pem"}, {"passphrase_env", "HOME"}}, 2, "cannot be decrypted"},
  };
  WriteJson("platform.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entries are signed with the encrypted key, so the build has to unlock it for more than
    // one entry.
    WriteJson("enc.json", {{"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}, {"signing_key_guid", kKeyA}, {"sign", c.sign}},
                                        {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}, {"signing_key_guid", kKeyA}, {"sign", c.sign}}}}});
    const ToolRun run = Tool({"build", Path("enc.json").string(), "-o", Path("enc.upd").string()});
    EXPECT_EQ(run.exit, c.exit) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.exit == 0) {
      // Exit 0 with a key directory means that the signatures verify, so the key was decrypted
      // correctly and not merely accepted.
      EXPECT_EQ(Tool({"info", "--platform", Path("platform.json").string(), Path("enc.upd").string()}).exit, 0);
    }
  }
}

TEST_F(Pkgtool, InterruptedBuildLeavesNoTemporaryFile) {
  // SIGTERM while the output is being written: the temporary file beside
  // the target is removed and the target is not made.
  {
    std::ofstream(Path("large.bin")).close();
    // A sparse file of 96 MiB: it takes no disk space, but writing the package from it lasts long
    // enough for the temporary file to be seen.
    fs::resize_file(Path("large.bin"), 96u << 20);
  }
  WriteJson("large.json", {{"output", "container"}, {"entries", {{{"guid", "whole_image"}, {"data", {{"file", "large.bin"}}}}}}});
  // Looks for the temporary file by a part of its name, beside the target. This is the same
  // folder, since a rename puts the finished file in place.
  auto temporary_present = [&] {
    for (const auto& item : fs::directory_iterator(dir_)) {
      if (item.path().filename().string().find(".pkgtool-") != std::string::npos) return true;
    }
    return false;
  };
  // Running, and not a zombie waiting to be reaped by whoever adopted it.
  auto alive = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The process name in this line stands in parentheses and may contain some itself, so the last
    // one is taken; the state letter follows after a space, as in "123 (pkgtool) S". For a process
    // that is gone the text is empty and the answer is false.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  bool caught = false;
  // Catching the file is a race: the build may finish between two looks. Up to three attempts make
  // a miss unlikely.
  for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
    fs::remove(Path("large.out"));
    // The inner shell starts the build in the background and prints its process number, so the
    // signal can go to the tool itself. The tool's output is sent elsewhere, which leaves the
    // number alone on the pipe.
    const std::string command = "sh -c " + Quote(Quote(PKGTOOL_PATH) + " build " + Quote(Path("large.json").string()) +
                                                 " -o " + Quote(Path("large.out").string()) + " >/dev/null 2>&1 & echo $!");
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int pid = 0;
    ASSERT_EQ(std::fscanf(pipe, "%d", &pid), 1);
    pclose(pipe);
    // Looks every half millisecond, for about 30 seconds at most, and ends early when the build is
    // over.
    for (int i = 0; i < 60000 && alive(pid); ++i) {
      if (temporary_present()) {
        kill(pid, SIGTERM);
        caught = true;
        break;
      }
      usleep(500);
    }
    // Waits up to about 10 seconds for the process to end. Looking for leftovers while it is still
    // cleaning up would give false failures.
    for (int i = 0; i < 20000 && alive(pid); ++i) usleep(500);
    if (caught) {
      EXPECT_FALSE(temporary_present());
      EXPECT_FALSE(fs::exists(Path("large.out")));
    }
  }
  // Without this a test that never caught the file would pass although it had checked nothing.
  EXPECT_TRUE(caught) << "the build never showed its temporary file";
}

// ---------------------------------------------------------------- stages, region records, JSON beside text

TEST_F(Pkgtool, VerboseSaysEachStageOnStandardErrorOnly) {
  const std::string package = Build("p.upd", SignedManifest(2));
  const std::string flat = Build("p.flat", {{"output", "flat"}, {"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}}}}});
  WriteJson("dir-a.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  WriteBytes(Path("flash.bin"), Flash(2, 0, kDescriptorGuid));
  const std::string platform = Path("dir-a.json").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Beginnings of the lines that -v prints. Further lines may stand between them.
    std::vector<std::string> stages;  // in this order
  } cases[] = {
      {"info", {"info", package}, {"reading " + package, "inflating", "reading the container", "checking the package", "hashing"}},
      {"info with a platform", {"info", "--platform", platform, package}, {"reading the platform file", "inflating", "deciding trust"}},
      {"info of a flat package", {"info", "--flat", flat}, {"reading " + flat, "joining the flat package's records", "reading the container"}},
      {"extract", {"extract", "--platform", platform, package}, {"reading " + package, "extracting " + package}},
      {"extract refused", {"extract", "--platform", platform, "--output-size", "10", package}, {"extracting", "explaining EFI_NO_MEDIA"}},
      {"ecc check", {"ecc", "check", "--flash", Path("flash.bin").string(), "--guid", kDescriptorGuid},
       {"reading", "mapping", "running the module's entry point", "validating", "running ReadProtectedData", "classifying"}},
      {"diff", {"diff", package, package}, {"reading", "comparing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run without -v is the reference: same exit code, same report, and nothing on standard
    // error, even for the refused row.
    const ToolRun plain = Tool(c.args);
    std::vector<std::string> verbose_args = {"-v"};
    verbose_args.insert(verbose_args.end(), c.args.begin(), c.args.end());
    const ToolRun verbose = Tool(verbose_args);
    EXPECT_EQ(verbose.exit, plain.exit);
    EXPECT_EQ(verbose.out, plain.out);  // the report itself is unchanged
    EXPECT_TRUE(plain.err.empty()) << plain.err;
    size_t at = 0;
    for (const auto& stage : c.stages) {
      // The search starts where the previous stage was found, so a stage that is printed too early
      // does not count.
      const size_t found = verbose.err.find("pkgtool: " + stage, at);
      EXPECT_NE(found, std::string::npos) << stage << " in order in:\n" << verbose.err;
      if (found != std::string::npos) at = found;
    }
  }
}

TEST_F(Pkgtool, InfoReadsRegionRecordsAsTheModuleDoes) {
  // Region images to info --json and to the module through extract: the
  // records info shows add up to the output length, assemble the image the
  // module writes, and info names a region the module refuses exactly when
  // the module refuses the image.
  struct Region {
    // A region as its record states it. The two sizes allow for records that are cut short or too
    // long, and for data that is longer or shorter than the record claims.
    uint32_t destination, length;
    size_t record_size = 16;  // bytes of the record kept (zeros to 16, 0xEE after)
    size_t data_size = 0;     // 0: the length
  };
  struct Case {
    const char* name;
    // The module takes the sum of the lengths as the size of the image. The row with a region
    // beyond the total has 16 + 16 = 32 bytes, and its second region starts at 32, so it lies
    // wholly outside.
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
      // The seed changes with the region, so a piece that lands in the wrong place has the wrong
      // bytes.
      data.push_back(Pattern(region.data_size != 0 ? region.data_size : region.length, (uint32_t)(r + 1)));
      pw::Entry entry = pw::MakeEntry(pw::guids::kWholeImage, data.back());
      // At least 16 bytes, so that both numbers can be written before the record is cut to size.
      // Bytes beyond the known fields are 0xEE, which would show if they were read as something.
      Bytes record(std::max<size_t>(region.record_size, 16), 0xEE);
      for (int i = 0; i < 8; ++i) record[i] = 0;
      for (int i = 0; i < 4; ++i) {
        // Destination at 8, length at 12, low byte first. Cut to 14 bytes, a record keeps the
        // lower half of its length: 200 is C8 00 and survives. Cut to 10 bytes, it keeps half of
        // the destination and no length.
        record[8 + i] = (uint8_t)(region.destination >> 8 * i);
        record[12 + i] = (uint8_t)(region.length >> 8 * i);
      }
      record.resize(region.record_size);
      entry.metadata.bytes = record;
      regions.entries.push_back(entry);
    }
    pw::Container package;
    package.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList({0x0A1B})));
    package.entries.push_back(pw::MakeEntry(pw::guids::kRegionImage, pw::WriteContainer(regions)));
    WriteBytes(Path("regions.upd"), pw::WriteUpdateFile({}, pw::WriteContainer(package)));
    // A file from an earlier row would otherwise be compared with this row's image.
    fs::remove(Path("out.bin"));
    const Json info = InfoJson(Path("regions.upd").string());
    ASSERT_TRUE(info.is_object());
    const Json line = Json::parse(Tool({"extract", "--json", "--platform", Path("waived.json").string(),
                                        Path("regions.upd").string(), "-o", Path("out.bin").string()}).out);
    const bool extracted = line["status"] == "EFI_SUCCESS";
    EXPECT_EQ(extracted, c.extracts) << line.dump();

    bool refused = false;
    // Findings can also be mere warnings, as with an overlap. Those marked module_refuses foretell
    // a refusal, and one is enough.
    for (const auto& finding : info["findings"]) refused = refused || finding["module_refuses"].get<bool>();
    EXPECT_EQ(refused, !extracted) << info["findings"].dump() << line.dump();
    EXPECT_EQ(info["ok"].get<bool>(), extracted) << info["findings"].dump();
    if (!extracted) {
      EXPECT_EQ(line["status"], "EFI_NO_MEDIA");
      EXPECT_EQ(line["cause"]["stage"], "regions") << line.dump();
    }
    // The records as info reads them: an unreadable one leaves the module
    // without a total (output length 0).
    const Json& entries = info["container"]["entries"][1]["nested"]["container"]["entries"];
    ASSERT_EQ(entries.size(), c.regions.size());
    uint64_t total = 0;
    bool readable = true;
    for (const auto& entry : entries) {
      // Once a record cannot be read, the flag stays false and nothing more is added; the module
      // then reports an output length of 0.
      readable = readable && !entry["region"].contains("error");
      if (readable) total += entry["region"]["length"].get<uint64_t>();
    }
    EXPECT_EQ(line["output_length"].get<uint64_t>(), readable ? total : 0) << info.dump();
    if (!extracted) continue;
    // Starts as zeros because regions may overlap and leave bytes uncovered. With 16 bytes at 0
    // and 16 at 8 the total is 32, the regions reach to 24, and the last 8 bytes stay zero.
    Bytes image(total, 0);
    for (size_t r = 0; r < entries.size(); ++r) {
      const uint32_t destination = entries[r]["region"]["destination"], length = entries[r]["region"]["length"];
      ASSERT_LE(length, data[r].size());
      ASSERT_LE(destination + (uint64_t)length, image.size());
      // Takes the end of the data, not its beginning: for a length of 60 in 100 bytes, bytes 40 to
      // 99 are copied. Entries are copied in order, so a later region wins where two overlap.
      std::copy(data[r].end() - length, data[r].end(), image.begin() + destination);
    }
    EXPECT_EQ(ReadBytes(Path("out.bin")), image);
  }
}

TEST_F(Pkgtool, InfoAndExtractAgreeWhereTheModuleReadsNothing) {
  // Empty parts read as the end of their stream, a zlib stream that stops
  // short gives what it inflated, and entries that run past the payload
  // refuse the container: the module's status and step, and what info says.
  const Bytes models = pw::ModelList({0x0A1B});
  const Bytes image = Pattern(64, 7);
  // A bare container; the framing is added by each row, since some rows need it to be unusual.
  auto package_of = [](std::vector<pw::Entry> entries) {
    pw::Container container;
    container.entries = std::move(entries);
    return pw::WriteContainer(container);
  };
  const Bytes plain = package_of({pw::MakeEntry(pw::guids::kSupportedModels, models),
                                  pw::MakeEntry(pw::guids::kWholeImage, image)});
  // Stored means that the payload is framed as it is. This lets the test supply a zlib stream of
  // its own, shortened, where the writer would otherwise make a complete one.
  pw::UpdateFileOptions stored;
  stored.compression.format = pw::Compression::kStored;
  Bytes cut = pw::Compress(plain);
  cut.resize(cut.size() - 4);  // no Adler-32 check
  // Its metadata is left empty, so the package has a system package entry with no system list.
  pw::Entry unlisted = pw::MakeEntry(pw::guids::kSystemPackage, pw::WriteUpdateFile({}, plain));
  pw::Container past;
  past.entries = {pw::MakeEntry(pw::guids::kSupportedModels, models), pw::MakeEntry(pw::guids::kWholeImage, image)};
  pw::ContainerLayout layout;
  const Bytes whole = pw::WriteContainer(past, &layout);
  // Header and footer both claim one byte less than the entries take, and the CRC is made for the
  // shortened range. The sizes and the checksum agree, so the last entry's end is the one thing
  // left to object to.
  past.header_payload_size = past.footer_payload_size = (uint32_t)layout.payload.size - 1;
  past.payload_crc = pw::Crc32(&whole[layout.payload.offset], layout.payload.size - 1);
  struct Case {
    const char* name;
    Bytes file;
    const char* status;
    const char* stage;  // of the refusal
    const char* said;   // in info's text
  } cases[] = {
      {"empty whole image",
       pw::WriteUpdateFile({}, package_of({pw::MakeEntry(pw::guids::kSupportedModels, models),
                                           pw::MakeEntry(pw::guids::kWholeImage, {})})),
       "EFI_NO_MEDIA", "image", "entry 1 (whole_image): the image is empty (the module refuses it)"},
      {"empty system list",
       pw::WriteUpdateFile({}, package_of({unlisted, pw::MakeEntry(pw::guids::kSupportedModels, models),
                                           pw::MakeEntry(pw::guids::kWholeImage, image)})),
       "EFI_NOT_FOUND", "system package", "entry 0 (system_package): its system list is empty (the module refuses it)"},
      {"zlib stream without its check", pw::WriteUpdateFile(stored, cut), "EFI_SUCCESS", "",
       "(the zlib stream ends early: the module takes what it inflates)"},
      {"entries past the payload", pw::WriteUpdateFile({}, pw::WriteContainer(past)), "EFI_LOAD_ERROR", "container",
       "WRONG place: the entries end past the payload's end"},
  };
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("odd.upd"), c.file);
    const Json line = Json::parse(Tool({"extract", "--json", "--platform", Path("waived.json").string(),
                                        Path("odd.upd").string()}).out);
    EXPECT_EQ(line["status"], c.status) << line.dump();
    const bool extracted = line["status"] == "EFI_SUCCESS";
    if (!extracted) {
      EXPECT_EQ(line["cause"]["stage"], c.stage) << line.dump();
    }
    const ToolRun info = Tool({"info", Path("odd.upd").string()});
    EXPECT_EQ(info.exit, extracted ? 0 : 1) << info.out << info.err;
    // The notice may stand in the report or on standard error, so both are searched.
    EXPECT_NE((info.out + info.err).find(c.said), std::string::npos) << info.out << info.err;
  }
}

namespace {

// The scalar values of a JSON document as text (numbers in decimal), with
// the sizes of its arrays.
void JsonValues(const Json& json, std::set<std::string>& numbers, std::vector<std::string>& strings) {
  if (json.is_object()) {
    for (const auto& item : json.items()) JsonValues(item.value(), numbers, strings);
  } else if (json.is_array()) {
    // A text report often gives a count, such as the number of entries, where the JSON just has
    // the array.
    numbers.insert(std::to_string(json.size()));
    for (const auto& item : json) JsonValues(item, numbers, strings);
  } else if (json.is_string()) {
    strings.push_back(json.get<std::string>());
    // Strings are kept for searching and are also put among the exact values, so a word that
    // equals a whole string is found at once.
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
    // A label contains digits that are no value of the report, so it is blanked out. The space
    // keeps the words on both sides apart.
    for (size_t at; (at = cleaned.find(label)) != std::string::npos;) cleaned.replace(at, label.size(), " ");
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
    const bool decimal = std::all_of(word.begin(), word.end(), [](char ch) { return std::isdigit((unsigned char)ch); });
    const bool has_digit = std::any_of(word.begin(), word.end(), [](char ch) { return std::isdigit((unsigned char)ch); });
    // Plain words are prose and need no counterpart; statuses are the exception, as they are
    // values without digits.
    if (!has_digit && word.rfind("EFI_", 0) != 0) continue;
    // A decimal word may also be a whole run of digits inside a string
    // (a GUID's first group, a path).
    bool found = numbers.count(word) > 0;
    for (size_t i = 0; i < strings.size() && !found; ++i) {
      for (size_t at = strings[i].find(word); at != std::string::npos && !found; at = strings[i].find(word, at + 1)) {
        const size_t after = at + word.size();
        // A decimal number must not be part of a longer one: 12 is found in "a12b" but not in
        // "3128". Words with letters, such as hex digits, may match anywhere inside a string.
        found = !decimal || ((at == 0 || !std::isdigit((unsigned char)strings[i][at - 1])) &&
                             (after == strings[i].size() || !std::isdigit((unsigned char)strings[i][after])));
      }
    }
    EXPECT_TRUE(found) << "\"" << word << "\" of the text is not in the JSON; text:\n" << text;
  }
}

}  // namespace

TEST_F(Pkgtool, JsonCarriesWhatTheTextShows) {
  const std::string signed_package = Build("signed.upd", SignedManifest(2));
  const std::string flat = Build("plain.flat", {{"output", "flat"}, {"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                                                                             {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
  // A region image with an overlap and the gap it leaves (a warning and an
  // error in info's findings).
  pw::Container regions;
  // Two regions of 16 bytes at 0 and 8. They overlap from 8 to 15, and of the total of 32 bytes
  // the last 8 are covered by neither.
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
  const std::string region_package = Path("regions.upd").string();
  WriteJson("dir-a.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  WriteJson("dir-b.json", KeyDirectoryPlatform("keys/b.pub.pem"));
  WriteJson("sets.json", KeySetsPlatform());
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const std::string dir_a = Path("dir-a.json").string(), dir_b = Path("dir-b.json").string();
  // Covers reports that were accepted and refused, for each framing and for both ways of trust,
  // because a refusal prints values that a success does not.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // without --json
  } cases[] = {
      {"info, accepted", {"info", "--platform", dir_a, signed_package}},
      {"info, refused by trust", {"info", "--platform", dir_b, signed_package}},
      {"info, key sets", {"info", "--platform", Path("sets.json").string(), signed_package}},
      {"info, no platform", {"info", signed_package}},
      {"info, region findings", {"info", region_package}},
      {"info, flat", {"info", "--flat", flat}},
      {"extract, success", {"extract", "--platform", dir_a, signed_package}},
      {"extract, refused by trust", {"extract", "--platform", dir_b, signed_package}},
      {"extract, output too small", {"extract", "--platform", dir_a, "--output-size", "100", signed_package}},
      {"extract, flat without --flat", {"extract", "--platform", dir_a, flat}},
      {"extract, regions", {"extract", "--platform", Path("waived.json").string(), region_package}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun text = Tool(c.args);
    std::vector<std::string> json_args = c.args;
    // Goes right after the command's name, so the two runs differ in this one argument.
    json_args.insert(json_args.begin() + 1, "--json");
    const ToolRun json = Tool(json_args);
    // Exit 2 would mean that there is no report to compare.
    ASSERT_LE(text.exit, 1) << text.err;
    EXPECT_EQ(json.exit, text.exit);
    // info prints one indented object, extract one object per line.
    ExpectTextValuesInJson(text.out, c.args[0] == "info" ? std::vector<Json>{Json::parse(json.out)} : JsonLines(json.out));
  }
}
