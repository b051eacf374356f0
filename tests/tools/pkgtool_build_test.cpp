// pkgtool build through its built binary: manifests and their errors, the
// output file, regions and option words checked at build, encrypted keys,
// an interrupted build, and signing through a command (a PKCS#11 token end
// to end, and every way a signer can fail).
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

// Adds nothing to the shared fixture but a name for this group of tests.
class PkgtoolBuild : public PkgtoolTest {};

// Signatures as long as a platform's.
class PkgtoolBuildSign : public PkgtoolTest {
 protected:
  // The longer keys give signatures of 256 bytes, the size that the short-signature case further
  // down expects in its message.
  PkgtoolBuildSign() : PkgtoolTest(kLongKeys) {}
};

TEST_F(PkgtoolBuild, BuildContainerMatchesThePackageWriter) {
  // Without signatures the output is deterministic: the bytes must be the
  // package writer's for the same entries.
  const Json manifest = {{"output", "container"},
                         {"format_version", 2},
                         {"entries",
                          {{{"guid", "whole_image"},
                            {"version", "01 02 03 04 05 06 07 08"},
                            {"data", {{"file", "image.bin"}}},
                            {"signing_key_guid", kKeyB},
                            {"data_signature", {{"hex", "AB"}}},
                            {"metadata", {{"hex", "0xDEADBEEF"}}}},
                           {{"guid", "3D6C3A1E-0B9A-4C1F-8E2D-7A6B5C4D3E2F"},
                            {"data", {{"text", "hello"}}},
                            {"metadata_signature", {{"hex", "01 02"}}}},
                           {{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                           {{"guid", "options"}, {"data", {{"options", {"p", "-s"}}}}}}}};
  const std::string out = Build("package", manifest);

  // The same four entries built by hand, in the same order. The comparison covers the whole file,
  // so a wrong default in a part the manifest leaves out shows up as well.
  pw::Container expected;
  expected.format_version = 2;
  pw::Entry image = pw::MakeEntry(pw::guids::kWholeImage, image_, {1, 2, 3, 4, 5, 6, 7, 8});
  image.signing_key = pw::Guid::Parse(kKeyB);
  image.data_signature.bytes = {0xAB};
  image.metadata.bytes = {0xDE, 0xAD, 0xBE, 0xEF};
  expected.entries.push_back(image);
  pw::Entry other = pw::MakeEntry(pw::Guid::Parse("3D6C3A1E-0B9A-4C1F-8E2D-7A6B5C4D3E2F"),
                                  {'h', 'e', 'l', 'l', 'o'});
  other.metadata_signature.bytes = {1, 2};
  expected.entries.push_back(other);
  expected.entries.push_back(pw::MakeEntry(pw::guids::kSupportedModels, pw::ModelList({0x0A1B})));
  expected.entries.push_back(pw::MakeEntry(pw::guids::kOptions, pw::OptionsData({"p", "-s"})));
  EXPECT_EQ(ReadBytes(out), pw::WriteContainer(expected));
}

TEST_F(PkgtoolBuild, BuildOutputsAndFramingAsInfoSeesThem) {
  Json manifest = {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}};
  // Each row sets one kind of output, the manifest members that go with it and the arguments info
  // needs to read it back. Only the flat package has to be announced, with --flat.
  struct Case {
    const char* output;
    Json extra;
    std::vector<std::string> info_args;
    Json expected_framing;  // members that must match
  } cases[] = {
      {"update_file",
       {{"update_file",
         {{"prefix_length", 3072}, {"suffix", {{"text", "tail"}}}, {"compression_level", 1}}}},
       {},
       {{"kind", "update_file"}, {"header_offset", 3072}, {"suffix_length", 4}}},
      {"flat", {{"flat", {{"piece_size", 4096}}}}, {"--flat"}, {{"kind", "flat"}, {"records", 5}}},
      {"container", Json::object(), {}, {{"kind", "container"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    Json m = manifest;
    m["output"] = c.output;
    for (const auto& item : c.extra.items()) m[item.key()] = item.value();
    const std::string out = Build(std::string("out-") + c.output, m);
    const Json info = InfoJson(out, c.info_args);
    ASSERT_TRUE(info.is_object());
    // Just the listed members are compared, so info may report more. Five records of 4096 bytes
    // also tell the size of the container: more than 16384 bytes and at most 20480.
    for (const auto& item : c.expected_framing.items())
      EXPECT_EQ(info["framing"][item.key()], item.value()) << item.key();
    EXPECT_TRUE(info["ok"].get<bool>());
    ASSERT_EQ(info["container"]["entries"].size(), 1u);
    EXPECT_EQ(info["container"]["entries"][0]["parts"]["data"]["size"], image_.size());
  }
}

TEST_F(PkgtoolBuild, NestedManifestsForRegionImagesAndSystemPackages) {
  // Nested manifests come in two forms, and this test uses both: the region image carries its
  // manifest inline, the system package names this file.
  WriteJson("system.json", {{"entries",
                             {{{"guid", "supported_models"}, {"data", {{"models", {"0C2D"}}}}},
                              {{"guid", "whole_image"}, {"data", {{"text", "system image"}}}}}}});
  const Json manifest = {
      {"output", "container"},
      {"entries",
       {{{"guid", "region_image"},
         {"data",
          {{"manifest",
            {{"entries",
              {{{"guid", "5A5A5A5A-0000-0000-0000-000000000001"},
                {"data", {{"hex", "AABBCCDD"}}},
                {"metadata", {{"region", {{"destination", 2}}}}}},
               {{"guid", "5A5A5A5A-0000-0000-0000-000000000002"},
                {"data", {{"text", "xyz"}}},
                {"metadata", {{"region", {{"destination", 0}, {"length", 2}}}}}}}}}}}}},
        {{"guid", "system_package"},
         {"metadata", {{"systems", {"0C2D", "0E3F"}}}},
         {"data", {{"manifest", "system.json"}}}}}}};
  const Json info = InfoJson(Build("nested", manifest));
  ASSERT_TRUE(info.is_object());
  // The regions are listed out of order but leave no hole: the second covers 0 to 2, the first 2
  // to 6. The first gives no length and gets the 4 bytes of its data; the second asks for 2 of its
  // 3 bytes and keeps that.
  const Json& regions = info["container"]["entries"][0]["nested"];
  EXPECT_EQ(regions["framing"]["kind"], "container");
  ASSERT_EQ(regions["container"]["entries"].size(), 2u);
  EXPECT_EQ(regions["container"]["entries"][0]["region"],
            Json({{"destination", 2}, {"length", 4}}));
  EXPECT_EQ(regions["container"]["entries"][1]["region"],
            Json({{"destination", 0}, {"length", 2}}));
  const Json& system = info["container"]["entries"][1];
  EXPECT_EQ(system["systems"], Json({"0C2D", "0E3F"}));
  // system.json names no output, and as a nested package it comes out as an update file. The
  // region image is built as a bare container.
  EXPECT_EQ(system["nested"]["framing"]["kind"], "update_file");
  EXPECT_EQ(system["nested"]["container"]["entries"][0]["models"], Json({"0C2D"}));
}

TEST_F(PkgtoolBuild, MalformedManifestsNameTheFileAndWriteNothing) {
  const Json image = {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}};
  // The manifest is kept as text because some rows cannot be made as a Json value: a member given
  // twice, a number like 1e400 that overflows a double, an array that is never closed.
  struct Case {
    const char* name;
    std::string text;     // the manifest as written
    // Some limits are hit by the smallest step. The large region has 131073 bytes (two hex digits
    // each), one more than allowed. In the gap row, 2 bytes at 0 and 2 at 3 end at 5, beyond the
    // total of 4. The framing sizes are compared with 67108864, which is 64 MiB.
    const char* message;  // part of the one-line message
  } cases[] = {
      {"not JSON", "{\"entries\": [", "not valid JSON"},
      {"number too large", "{\"entries\": [], \"n\": 1e999}", "not valid JSON"},
      {"no entries", Json({{"entries", Json::array()}}).dump(), "needs \"entries\""},
      {"unknown member", Json({{"entries", {image}}, {"compresion", 1}}).dump(),
       "unknown member \"compresion\""},
      {"bad GUID", Json({{"entries", {{{"guid", "whole-image"}}}}}).dump(), "entries[0].guid"},
      {"short version", Json({{"entries", {{{"guid", "options"}, {"version", "0102"}}}}}).dump(),
       "exactly 8 bytes"},
      {"missing part file",
       Json({{"entries", {{{"guid", "options"}, {"data", {{"file", "nope.bin"}}}}}}}).dump(),
       "nope.bin: cannot be read"},
      {"two sources",
       Json({{"entries", {{{"guid", "options"}, {"data", {{"text", "a"}, {"hex", "00"}}}}}}})
           .dump(),
       "exactly one of"},
      {"bad hex", Json({{"entries", {{{"guid", "options"}, {"data", {{"hex", "0g"}}}}}}}).dump(),
       "not a hex digit"},
      {"format version 3", Json({{"format_version", 3}, {"entries", {image}}}).dump(),
       "must be 1 or 2"},
      {"key GUID in version 1",
       Json({{"format_version", 1},
             {"entries", {{{"guid", "options"}, {"signing_key_guid", kKeyA}}}}})
           .dump(),
       "needs format_version 2"},
      {"key GUID without a signature",
       Json({{"entries",
              {{{"guid", "whole_image"}, {"data", {{"text", "a"}}}, {"signing_key_guid", kKeyA}}}}})
           .dump(),
       "signing_key_guid: given, but the entry has no signature"},
      {"sign under version 2 without a key GUID",
       Json({{"entries",
              {{{"guid", "whole_image"},
                {"data", {{"text", "a"}}},
                {"sign", {{"key", "keys/a.pem"}}}}}}})
           .dump(),
       "sign: needs signing_key_guid under format_version 2"},
      {"duplicate member", R"({"entries": [{"guid": "whole_image", "guid": "options"}]})",
       "bad.json: entries[0].guid: the member is given twice"},
      {"duplicate member in an array",
       R"({"entries": [{"guid": "options"}, {"guid": "options", "data": {"text": "a", "text": "b"}}]})",
       "bad.json: entries[1].data.text: the member is given twice"},
      {"number out of range", R"({"format_version": 1e400, "entries": []})",
       "bad.json: format_version: not valid JSON: number overflow"},
      {"number out of range in an entry",
       R"({"entries": [{"guid": "options"}, {"guid": "options", "version": 1e400}]})",
       "bad.json: entries[1].version: not valid JSON"},
      {"number with a fraction",
       Json({{"entries", {image}}, {"update_file", {{"prefix_length", 1024.5}}}}).dump(),
       "update_file.prefix_length: must be a whole number"},
      {"number as a word",
       Json({{"entries", {image}}, {"update_file", {{"prefix_length", "1k"}}}}).dump(),
       "update_file.prefix_length: \"1k\" is not a whole number"},
      {"version type outside the set",
       Json({{"entries",
              {image,
               {{"guid", "version_map"},
                {"data",
                 {{"version_map",
                   {{{"guid", "whole_image"},
                     {"version", {1, 0, 0, 0}},
                     {"type", "B"},
                     {"name", "x"}}}}}}}}}})
           .dump(),
       "version type outside the set"},
      {"region larger than the scratch area",
       Json({{"output", "container"},
             {"entries",
              {{{"guid", "region_image"},
                {"data",
                 {{"manifest",
                   {{"entries",
                     {{{"guid", "whole_image"},
                       {"data", {{"hex", std::string(2 * 131073, '0')}}},
                       {"metadata", {{"region", {{"destination", 0}}}}}}}}}}}}}}}})
           .dump(),
       "more than the 131072 bytes the module moves one region through (\"split\": true"},
      {"regions with a gap",
       Json({{"output", "container"},
             {"entries",
              {{{"guid", "region_image"},
                {"data",
                 {{"manifest",
                   {{"entries",
                     {{{"guid", "whole_image"},
                       {"data", {{"hex", "0000"}}},
                       {"metadata", {{"region", {{"destination", 0}}}}}},
                      {{"guid", "whole_image"},
                       {"data", {{"hex", "0000"}}},
                       {"metadata", {{"region", {{"destination", 3}}}}}}}}}}}}}}}})
           .dump(),
       "beyond the region total of 4 bytes"},
      {"region without a record",
       Json({{"output", "container"},
             {"entries",
              {{{"guid", "region_image"},
                {"data",
                 {{"manifest",
                   {{"entries", {{{"guid", "whole_image"}, {"data", {{"hex", "0000"}}}}}}}}}}}}}})
           .dump(),
       "region entry 0: its region record is empty"},
      {"region of no data",
       Json({{"output", "container"},
             {"entries",
              {{{"guid", "region_image"},
                {"data",
                 {{"manifest",
                   {{"entries",
                     {{{"guid", "whole_image"},
                       {"data", {{"hex", ""}}},
                       {"metadata", {{"region", {{"destination", 0}}}}}}}}}}}}}}}})
           .dump(),
       "region entry 0: its data is empty"},
      {"prefix not at 1024",
       Json({{"entries", {image}}, {"update_file", {{"prefix_length", 1000}}}}).dump(),
       "multiple of 1024"},
      {"missing key",
       Json({{"entries",
              {{{"guid", "options"},
                {"data", {{"text", "a"}}},
                {"sign", {{"key", "keys/none.pem"}}}}}}})
           .dump(),
       "none.pem: cannot be read"},
      {"public key for signing",
       Json({{"entries",
              {{{"guid", "options"},
                {"data", {{"text", "a"}}},
                {"sign", {{"key", "keys/a.pub.pem"}}}}}}})
           .dump(),
       "no RSA private key"},
      {"sign and signature",
       Json({{"entries",
              {{{"guid", "options"},
                {"data", {{"text", "a"}}},
                {"data_signature", {{"hex", "00"}}},
                {"sign", {{"key", "keys/a.pem"}}}}}}})
           .dump(),
       "together with data_signature"},
      {"bad digest",
       Json({{"entries",
              {{{"guid", "options"},
                {"data", {{"text", "a"}}},
                {"sign", {{"key", "keys/a.pem"}, {"digest", "md5"}}}}}}})
           .dump(),
       "sha1, sha256 or sha512"},
      {"flat framing on update file",
       Json({{"entries", {image}}, {"flat", {{"piece_size", 1}}}}).dump(), "not a flat package"},
      {"bad model id",
       Json({{"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"10000"}}}}}}}})
           .dump(),
       "16-bit"},
      // Framing sizes are capped at 64 MiB rather than allocated as asked.
      {"huge prefix",
       Json({{"entries", {image}}, {"update_file", {{"prefix_length", 1 << 30}}}}).dump(),
       "update_file.prefix_length: is larger than 67108864"},
      {"huge flat padding",
       Json({{"output", "flat"}, {"entries", {image}}, {"flat", {{"padding", 0xFFFFFFFFu}}}})
           .dump(),
       "flat.padding: is larger than 67108864"},
      {"huge piece size",
       Json({{"output", "flat"}, {"entries", {image}}, {"flat", {{"piece_size", 0xFFFFFFFFu}}}})
           .dump(),
       "flat.piece_size: is larger than 67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText("bad.json", c.text);
    const ToolRun run = Tool({"build", Path("bad.json"), "-o", Path("bad.out")});
    // Exit code 2 with one line on stderr is how a bad manifest is reported, whether the fault
    // lies in the JSON, a member, a part file or a key.
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(".json"), std::string::npos) << run.err;  // names the manifest
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The output name is the same in each row, so a file left by one of them would be noticed
    // here.
    EXPECT_FALSE(fs::exists(Path("bad.out")));
  }
}

TEST_F(PkgtoolBuild, OutputThatIsNoPlainFileIsRefusedBeforeAnythingRuns) {
  // A symlink, a FIFO or a folder at -o is refused with exit 2: replacing it
  // by renaming would drop the link (its target unchanged) or the special
  // file. The target of the link keeps its bytes.
  const Json manifest = {{"output", "container"}, {"entries", {{{"guid", "options"}}}}};
  WriteJson("m.json", manifest);
  // extract needs a real package and a usable platform file, so that the output path is the one
  // thing left to refuse.
  const std::string package = Build("p.upd", SignedManifest(1));
  WriteJson("platform.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  WriteText("target", "keep me");
  fs::create_symlink(Path("target"), Path("link"));
  // This link points at nothing. A check that follows links would take the path for a free name,
  // and the link would be replaced without notice.
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  // Opening a FIFO for writing blocks until a reader comes, so a tool that simply opened its
  // output would hang here instead of failing.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("folder"));
  for (const char* out : {"link", "dangling", "fifo", "folder"}) {
    for (const bool extract : {false, true}) {
      SCOPED_TRACE(std::string(out) + (extract ? " extract" : " build"));
      const ToolRun run =
          extract ? Tool({"extract", "--platform", Path("platform.json"), "-o", Path(out), package})
                  : Tool({"build", Path("m.json"), "-o", Path(out)});
      EXPECT_EQ(run.exit, 2);
      EXPECT_EQ(LineCount(run.err), 1u) << run.err;
      EXPECT_NE(run.err.find("is not a plain file"), std::string::npos) << run.err;
      EXPECT_TRUE(run.out.empty()) << run.out;  // extract ran nothing
    }
  }
  // symlink_status looks at the link itself. fs::exists would follow it, and would call the
  // dangling one missing even when it is still there.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("link"))));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("dangling"))));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(Path("fifo"))));
  EXPECT_EQ(ReadText(Path("target")), "keep me");
  // Temporary files are made in the output's own folder with "pkgtool-" in their name, so a search
  // of the test folder finds what a refused run left behind.
  for (const auto& item : fs::directory_iterator(dir_)) {
    EXPECT_EQ(item.path().filename().string().find("pkgtool-"), std::string::npos)
        << item.path();  // no temporary left
  }
  // A plain file is replaced whole.
  WriteText("plain", "old bytes that are longer than the container");
  EXPECT_EQ(Tool({"build", Path("m.json"), "-o", Path("plain")}).exit, 0);
  // The manifest gives neither a format version nor data for its entry. The result must be version
  // 2 with one empty options entry.
  pw::Container options_only;
  options_only.format_version = 2;
  options_only.entries.push_back(pw::MakeEntry(pw::guids::kOptions, {}));
  EXPECT_EQ(ReadBytes(Path("plain")), pw::WriteContainer(options_only));
}

TEST_F(PkgtoolBuild, RegionsAreSplitAndCheckedAtBuild) {
  // A region above 131072 bytes is refused with the offer of "split", which
  // makes entries the module can move and the same image.
  const Bytes big = Pattern(300000, 5);
  WriteBytes(Path("big.bin"), big);
  // Builds the same manifest around a given region record, so the refused and the accepted build
  // differ in "split" alone.
  auto manifest = [](Json region) {
    return Json{{"entries",
                 {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                  {{"guid", "region_image"},
                   {"data",
                    {{"manifest",
                      {{"entries",
                        {{{"guid", "whole_image"},
                          {"data", {{"file", "big.bin"}}},
                          {"metadata", {{"region", region}}}}}}}}}}}}}};
  };
  WriteJson("big.json", manifest({{"destination", 0}}));
  const ToolRun refused = Tool({"build", Path("big.json"), "-o", Path("big.upd")});
  EXPECT_EQ(refused.exit, 2);
  // The refusal has to name the member that solves the problem, not just the limit.
  EXPECT_NE(refused.err.find("\"split\": true"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(Path("big.upd")));
  Build("split.upd", manifest({{"destination", 0}, {"split", true}}));
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const ToolRun run = Tool({"extract", "--json", "--platform", Path("waived.json"),
                            Path("split.upd"), "-o", Path("out.bin")});
  EXPECT_EQ(Json::parse(run.out)["status"], "EFI_SUCCESS") << run.out;
  // The module puts the split regions back together, and the result must equal the source file
  // byte for byte.
  EXPECT_EQ(ReadBytes(Path("out.bin")), big);
  const Json info = InfoJson(Path("split.upd"));
  // 131072 + 131072 + 37856 = 300000, hence three entries.
  EXPECT_EQ(info["container"]["entries"][1]["nested"]["container"]["entries"].size(), 3u);
}

TEST_F(PkgtoolBuild, OptionWordsAreDecodedAndCheckedAtBuild) {
  // Word 0 counts as the program name. "-ForceUseSpi" in that place gets a warning but sets no
  // flag, so the verdict stays "extracts", while the same word in second place is refused in boot
  // mode 18.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* warning;  // nullptr: none
    const char* boot_mode_18;
  } cases[] = {
      {"known words", {"update", "-keeplogo", "/PMx"}, nullptr, "extracts"},
      {"a typo", {"update", "-ForceUseSPl"}, "is no option the module knows", "extracts"},
      {"no program name", {"-econly"}, "looks like an option", "extracts"},
      {"refused combination",
       {"p", "-econly", "/BASEONLY"},
       "econly and baseonly",
       "refused: econly and baseonly"},
      {"twice econly",
       {"p", "-econly", "-ECONLY"},
       "econly is given twice",
       "refused: econly is given twice"},
      {"ForceUseSpi", {"p", "-ForceUseSpi"}, "ForceUseSpi", "refused: ForceUseSpi"},
      {"ForceUseSpi as word 0", {"-ForceUseSpi"}, "looks like an option", "extracts"},
      {"more than 64 words", std::vector<std::string>(65, "-s"), "above 64",
       "refused: the word count 65"},
  };
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJson("o.json", {{"entries",
                          {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                           {{"guid", "options"}, {"data", {{"options", c.words}}}}}}});
    const ToolRun built = Tool({"build", Path("o.json"), "-o", Path("o.upd")});
    EXPECT_EQ(built.exit, 0) << built.err;
    // A warning does not stop a normal build: the exit code above is 0 in each row, whether or not
    // one is printed.
    EXPECT_EQ(built.err.find("warning") != std::string::npos, c.warning != nullptr) << built.err;
    if (c.warning != nullptr) {
      EXPECT_NE(built.err.find(c.warning), std::string::npos) << built.err;
      // --strict turns the warning into a failure. It is given another output name so that o.upd
      // from the normal build stays in place for the checks below.
      EXPECT_EQ(Tool({"build", "--strict", Path("o.json"), "-o", Path("o2.upd")}).exit, 2);
    }
    const Json info = InfoJson(Path("o.upd"));
    const std::string verdict = info["container"]["entries"][1]["options"]["boot_mode_18"];
    // The verdict may go on after the expected words, for example with a reason, so just its start
    // is compared.
    EXPECT_EQ(verdict.rfind(c.boot_mode_18, 0), 0u) << verdict;
    // The module in boot mode 18 agrees (the package has no image: past the
    // options it stops at EFI_NO_MEDIA).
    const Json line = Json::parse(Tool({"extract", "--json", "--platform", Path("waived.json"),
                                        "--boot-mode", "18", Path("o.upd")})
                                      .out);
    // info's prediction is held against a real run. EFI_NO_MEDIA means the options were accepted
    // and the missing image stopped the module afterwards; EFI_ABORTED means the options
    // themselves stopped it.
    EXPECT_EQ(line["status"], verdict == "extracts" ? "EFI_NO_MEDIA" : "EFI_ABORTED")
        << line.dump();
  }
}

TEST_F(PkgtoolBuild, EncryptedKeysTakeTheirPassphraseFromEnvironmentOrFile) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no passphrase buffer and no callback, OpenSSL takes the last argument as a
  // zero-terminated passphrase. The key is written encrypted with AES-256-CBC.
  PEM_write_bio_PrivateKey(bio, key_a_, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                           (void*)"TEST-ONLY passphrase");
  char* data = nullptr;
  // data points into memory the BIO owns, so the text has to be copied out before BIO_free.
  const long length = BIO_get_mem_data(bio, &data);
  WriteText("keys/a.enc.pem", std::string(data, (size_t)length));
  BIO_free(bio);
  // The file ends in a newline, as an editor would leave it. The first row succeeds, so the
  // newline must not be taken as part of the passphrase.
  WriteText("pass.txt", "TEST-ONLY passphrase\n");
  // Set in this process, and inherited by the pkgtool it starts.
  setenv("PKGTOOL_TEST_PASSPHRASE", "TEST-ONLY passphrase", 1);
  struct Case {
    const char* name;
    Json sign;
    int exit;
    const char* message;
  } cases[] = {
      {"from a file", {{"key", "keys/a.enc.pem"}, {"passphrase_file", "pass.txt"}}, 0, ""},
      {"from the environment",
       {{"key", "keys/a.enc.pem"}, {"passphrase_env", "PKGTOOL_TEST_PASSPHRASE"}},
       0,
       ""},
      {"none given",
       {{"key", "keys/a.enc.pem"}},
       2,
       "the key is encrypted: give sign.passphrase_env or sign.passphrase_file"},
      {"wrong one",
       {{"key", "keys/a.enc.pem"}, {"passphrase_env", "HOME"}},
       2,
       "cannot be decrypted"},
  };
  // The platform trusts the public half of the key that was encrypted, so a good signature by it
  // verifies.
  WriteJson("platform.json", KeyDirectoryPlatform("keys/a.pub.pem"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJson("enc.json", {{"entries",
                            {{{"guid", "supported_models"},
                              {"data", {{"models", {"0A1B"}}}},
                              {"signing_key_guid", kKeyA},
                              {"sign", c.sign}},
                             {{"guid", "whole_image"},
                              {"data", {{"file", "image.bin"}}},
                              {"signing_key_guid", kKeyA},
                              {"sign", c.sign}}}}});
    const ToolRun run = Tool({"build", Path("enc.json"), "-o", Path("enc.upd")});
    EXPECT_EQ(run.exit, c.exit) << run.err;
    // The successful rows have an empty message, which find locates at position 0, so this check
    // holds for them whatever stderr says.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.exit == 0) {
      // A zero exit from info under the platform shows that the signatures verify, and so that the
      // decrypted key was the right one.
      EXPECT_EQ(Tool({"info", "--platform", Path("platform.json"), Path("enc.upd")}).exit, 0);
    }
  }
}

TEST_F(PkgtoolBuild, InterruptedBuildLeavesNoTemporaryFile) {
  // SIGTERM while the output is being written: the temporary file beside
  // the target is removed and the target is not made.
  {
    // An empty file stretched to 96 MiB costs next to nothing to make, yet reads as 96 MiB of
    // zeros. Writing that much takes the build long enough for the loop below to see its temporary
    // file.
    std::ofstream(Path("large.bin")).close();
    fs::resize_file(Path("large.bin"), 96u << 20);
  }
  WriteJson("large.json",
            {{"output", "container"},
             {"entries", {{{"guid", "whole_image"}, {"data", {{"file", "large.bin"}}}}}}});
  auto temporary_present = [&] {
    for (const auto& item : fs::directory_iterator(dir_)) {
      if (item.path().filename().string().find(".pkgtool-") != std::string::npos) return true;
    }
    return false;
  };
  // Running, and not a zombie waiting to be reaped by whoever adopted it.
  auto alive = [](int pid) {
    // The line reads like "123 (pkgtool) S 1 ...". The name in brackets may itself contain spaces
    // or brackets, so the last ')' is searched, and the state letter stands two characters behind
    // it. For a process that is gone the file cannot be read, the text stays empty and the answer
    // is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  bool caught = false;
  // The build may finish between two looks at the folder, so a missed moment is tried again, up to
  // three times.
  for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
    fs::remove(Path("large.out"));
    // The shell starts the build in the background, prints its process id and exits. The build is
    // then no child of this test and cannot be waited for, which is why its end is polled through
    // /proc. Its own output goes to /dev/null, so the pipe carries the id alone.
    const std::string command =
        "sh -c " + Quote(Quote(PKGTOOL_PATH) + " build " + Quote(Path("large.json")) + " -o " +
                         Quote(Path("large.out")) + " >/dev/null 2>&1 & echo $!");
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int pid = 0;
    ASSERT_EQ(std::fscanf(pipe, "%d", &pid), 1);
    pclose(pipe);
    // Looks twice per millisecond at most, for about 30 seconds, and gives up early when the build
    // has ended by itself.
    for (int i = 0; i < 60000 && alive(pid); ++i) {
      if (temporary_present()) {
        kill(pid, SIGTERM);
        caught = true;
        break;
      }
      usleep(500);
    }
    // Removing the temporary file is part of how the build ends, so the folder is checked after
    // the process has gone, with about 10 seconds allowed for it.
    for (int i = 0; i < 20000 && alive(pid); ++i) usleep(500);
    if (caught) {
      EXPECT_FALSE(temporary_present());
      EXPECT_FALSE(fs::exists(Path("large.out")));
    }
  }
  // Without this line the test would pass without having interrupted anything.
  EXPECT_TRUE(caught) << "the build never showed its temporary file";
}

TEST_F(PkgtoolBuild, NumbersAreWholeNumbersInEveryForm) {
  // 1024, 1024.0, "1024" and "0x400" are the same whole number.
  Bytes first;
  // 1024.0 is a floating-point number in the JSON but has no fraction, so it is accepted. 1024.5
  // is refused in the malformed manifests above.
  for (const Json& prefix : {Json(1024), Json(1024.0), Json("1024"), Json("0x400")}) {
    SCOPED_TRACE(prefix.dump());
    const std::string built =
        Build("n.upd", {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}},
                        {"update_file", {{"prefix_length", prefix}}}});
    const Bytes bytes = ReadBytes(built);
    // The first form sets the reference and the three others are compared with it.
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first);
  }
}

TEST_F(PkgtoolBuild, CheckBuildsAManifestAndWritesNothing) {
  WriteJson("m.json",
            {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
  const ToolRun check = Tool({"build", Path("m.json"), "--check"});
  EXPECT_EQ(check.exit, 0) << check.err;
  EXPECT_NE(check.out.find("not written"), std::string::npos) << check.out;
  for (const auto& item : fs::directory_iterator(dir_)) {
    const std::string name = item.path().filename().string();
    // These are the fixture's own files, the manifest written above and the captured output of the
    // tool. A name outside this list would be something --check left behind.
    EXPECT_TRUE(name == "keys" || name == "image.bin" || name == "m.json" || name == "stdout" ||
                name == "stderr")
        << name;
  }
  // A manifest that fails its checks fails the same way with --check.
  WriteJson("bad.json",
            {{"entries", {{{"guid", "whole_image"}, {"data", {{"file", "absent.bin"}}}}}}});
  // --check goes through the real build steps: a missing part file ends it with the same exit code
  // as a normal build.
  EXPECT_EQ(Tool({"build", Path("bad.json"), "--check"}).exit, 2);
  EXPECT_EQ(Tool({"build", Path("m.json"), "--check", "-o", Path("x")}).exit,
            2);  // one or the other
  // A device is no output: /dev/null is refused as any, pointing to --check.
  const ToolRun null = Tool({"build", Path("m.json"), "-o", "/dev/null"});
  EXPECT_EQ(null.exit, 2);
  EXPECT_EQ(LineCount(null.err), 1u) << null.err;
  EXPECT_NE(null.err.find("/dev/null: is not a plain file"), std::string::npos) << null.err;
  // A user who names /dev/null wants a trial run, so the refusal points to the option that does
  // one.
  EXPECT_NE(null.err.find("--check"), std::string::npos) << null.err;
}

// An array longer than a package can hold entries is refused while the JSON
// is read, at its first element too many, before any entry is built; in a
// manifest and in a platform file alike.
TEST_F(PkgtoolBuild, ArraysLongerThanAPackageHoldsAreRefusedWhileRead) {
  std::string entries;
  // Indexes run from 0 to 100000, one element more than the limit, so the message must name
  // entries[100000]. The comma goes before each element but the first.
  for (int i = 0; i < 100001; ++i) entries += std::string(i ? "," : "") + R"({"guid":"options"})";
  WriteText("many.json", R"({"output": "container", "entries": [)" + entries + "]}");
  std::string keys;
  // These objects have no members at all. The message must still be about the length of the array,
  // not about what an element lacks.
  for (int i = 0; i < 100001; ++i) keys += std::string(i ? "," : "") + "{}";
  WriteText("many-platform.json", R"({"system_id": "0A1B", "key_directory": [)" + keys + "]}");
  // A good package for the extract row, so that the platform file is the one fault in it.
  const std::string package = Build("p.upd", SignedManifest(1));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"manifest",
       {"build", Path("many.json"), "-o", Path("many.bin")},
       "many.json: entries[100000]: an array of more than 100000 elements"},
      {"platform file",
       {"extract", "--platform", Path("many-platform.json"), package},
       "many-platform.json: key_directory[100000]: an array of more than 100000 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(Path("many.bin")));
}

TEST_F(PkgtoolBuild, AWriteThatPassesTheFileSizeLimitLeavesNoTemporaryFile) {
  // Under ulimit -f a write past the limit fails with EFBIG instead of
  // killing pkgtool: the clean write-error path, no temporary file left.
  WriteJson("m.json",
            {{"output", "container"},
             {"entries", {{{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}}}}});
  // In a POSIX shell the limit counts blocks of 512 bytes, so 8 means 4096 bytes, less than the
  // container needs. It is set in a shell of its own and does not reach the test process.
  const std::string command = "ulimit -f 8; " + Quote(PKGTOOL_PATH) + " build " +
                              Quote(Path("m.json")) + " -o " + Quote(Path("out.bin")) + " 2>" +
                              Quote(Path("err"));
  const int status = std::system(("sh -c " + Quote(command)).c_str());
  // system() returns a wait status, not an exit code, so it has to be taken apart. A pkgtool
  // killed by the signal for exceeding the limit would not give exit code 2.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
      << status << " " << ReadText(Path("err"));
  EXPECT_NE(ReadText(Path("err")).find("out.bin: write error"), std::string::npos)
      << ReadText(Path("err"));
  EXPECT_FALSE(fs::exists(Path("out.bin")));
  for (const auto& item : fs::directory_iterator(dir_)) {
    EXPECT_EQ(item.path().filename().string().find(".pkgtool-"), std::string::npos) << item.path();
  }
}

// ---------------------------------------------------------------- sign through a command

TEST_F(PkgtoolBuildSign, SignsWithAKeyInAPkcs11Token) {
  // A token made now, its key generated inside it; pkgtool never sees the
  // private key. One command signs the entries of the nested system
  // package and of the outer package in the same run.
  const std::string token = Path("token");
  // The script makes the token and its key. Its output is kept in a log, which is shown when the
  // set-up fails.
  ASSERT_EQ(std::system((Quote(std::string(SOURCE_DIR) + "/tests/tools/pkcs11_token.sh") + " " +
                         Quote(token) + " >" + Quote(Path("token.log")) + " 2>&1")
                            .c_str()),
            0)
      << ReadText(Path("token.log"));
  // These variables are set for the build command. pkgtool hands them on to openssl, which finds
  // the token through the first and the PKCS#11 library through the second.
  const std::string env = "SOFTHSM2_CONF=" + Quote(token + "/softhsm2.conf") +
                          " PKCS11_MODULE_PATH=/usr/lib/softhsm/libsofthsm2.so";
  // {digest} is filled in by pkgtool with the digest's name. Padding and salt length are stated
  // twice, once for openssl and once for pkgtool, and must agree: pkgtool checks the returned
  // signature under public_key_pem and would refuse one made with other settings.
  const Json sign = {
      {"command",
       {"openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-sign", "-inkey",
        "pkcs11:token=pkgtool-test;object=signer;type=private;pin-value=1234", "-pkeyopt",
        "digest:{digest}", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"}},
      {"public_key_pem", "token/signer.pub.pem"},
      {"digest", "sha256"},
      {"padding", "pss"},
      {"salt_length", 32}};
  Json system = Manifest(sign);
  // The nested package is the normal signed manifest with its model list changed to 0C2D. The
  // outer list does not name that system, so it can be served through the system package alone.
  system["entries"][0]["data"] = {{"models", {"0C2D"}}};
  // The extra entry has the nested manifest as its data and is signed itself, so the command runs
  // for the entries inside it as well as for the entry that holds them.
  const Json outer = Manifest(sign, {{{"guid", "system_package"},
                                      {"metadata", {{"systems", {"0C2D"}}}},
                                      {"data", {{"manifest", system}}},
                                      {"sign", sign},
                                      {"signing_key_guid", kKeyGuid}}});
  const std::string package = Build("hsm.upd", outer, env);
  WriteJson("platform.json", Platform("token/signer.pub.pem", "0x221"));
  EXPECT_EQ(ExtractStatus(package, Path("platform.json")), "EFI_SUCCESS");
  // The system package, signed by the same command, extracts on its system.
  Json other = Platform("token/signer.pub.pem", "0x221");
  // Same key and flags, another system: the module has to go through the system package and verify
  // its signatures too.
  other["system_id"] = "0C2D";
  WriteJson("other.json", other);
  EXPECT_EQ(ExtractStatus(package, Path("other.json")), "EFI_SUCCESS");
  // A platform with another key refuses it.
  WriteText("b.pub.pem", pw::KeyPem(key_b_, false));
  // The system and the flags stay as in the accepted case, so the refusal comes from the key.
  WriteJson("wrong.json", Platform("b.pub.pem", "0x221"));
  EXPECT_EQ(ExtractStatus(package, Path("wrong.json")), "EFI_SECURITY_VIOLATION");
}

TEST_F(PkgtoolBuildSign, SignCommandsThatHandBackBytesInEveryWay) {
  // openssl with the PEM key stands in for a token: the digest on stdin or
  // in {in}, the signature on stdout or in {out}, or the data itself.
  const std::vector<std::string> key = {"-inkey", Path("a.pem")};
  // Puts together an openssl command from a fixed start, the key and the arguments that differ
  // between the rows.
  auto pkeyutl = [&](std::vector<std::string> tail) {
    std::vector<std::string> argv = {"openssl", "pkeyutl", "-sign", "-pkeyopt", "digest:{digest}"};
    argv.insert(argv.end(), key.begin(), key.end());
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  struct Case {
    const char* name;
    std::vector<std::string> command;
    // With "digest" the command gets the finished hash and just signs it. "openssl dgst" hashes
    // its input itself, so that row needs "data"; given the digest it would sign the hash of a
    // hash.
    const char* input;
    const char* padding;
    const char* digest;
  } cases[] = {
      {"stdin to stdout, PKCS#1 v1.5", pkeyutl({}), "digest", "pkcs1v15", "sha256"},
      {"files {in} and {out}, SHA-512", pkeyutl({"-in", "{in}", "-out", "{out}"}), "digest",
       "pkcs1v15", "sha512"},
      {"PSS", pkeyutl({"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"}),
       "digest", "pss", "sha256"},
      {"the data, hashed by the signer",
       {"openssl", "dgst", "-sha256", "-sign", Path("a.pem")},
       "data",
       "pkcs1v15",
       "sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json sign = {{"command", c.command},
                 {"public_key_pem", "a.pub.pem"},
                 {"input", c.input},
                 {"padding", c.padding},
                 {"digest", c.digest}};
    // The salt length belongs to PSS. It repeats the 32 of rsa_pss_saltlen in the command, and the
    // two have to match.
    if (std::string(c.padding) == "pss") sign["salt_length"] = 32;
    const std::string package = Build("p.upd", Manifest(sign));
    // The flags tell the platform which padding and digest to verify with, so they follow the row:
    // 0x221 for PSS with SHA-256, 0x141 for PKCS#1 v1.5 with SHA-512 and 0x121 for it with
    // SHA-256.
    const char* flags = std::string(c.padding) == "pss"     ? "0x221"
                        : std::string(c.digest) == "sha512" ? "0x141"
                                                            : "0x121";
    WriteJson("platform.json", Platform("a.pub.pem", flags));
    EXPECT_EQ(ExtractStatus(package, Path("platform.json")), "EFI_SUCCESS");
  }
}

TEST_F(PkgtoolBuildSign, SignCommandFaultsEndTheBuildWithItsStderrAndWriteNothing) {
  // Each script writes a line of its own to stderr before it fails, so the messages below can show
  // that pkgtool passes on what the signer said. silent.sh is the exception and says nothing.
  WriteText("fail.sh", "echo 'token is locked' >&2; exit 3\n");
  // Reads all of its input first, so pkgtool can hand over the digest undisturbed. The fault is
  // then just the three bytes "abc" that come back as a signature.
  WriteText("short.sh", "cat >/dev/null; echo 'short one' >&2; printf abc\n");
  // Sleeps much longer than the timeout of 1 second in its row. The line written before the sleep
  // has to survive the forced end and appear in the message.
  WriteText("hang.sh", "echo 'waiting for a PIN' >&2; sleep 30\n");
  WriteText("silent.sh", "cat >/dev/null\n");
  const std::string b_sign = "openssl pkeyutl -sign -pkeyopt digest:sha256 -inkey " + Path("b.pem");
  // A proper signature of the right length, made with key b while the manifest gives the public
  // key of a. A length check lets it through; verifying it under public_key_pem is what finds it.
  WriteText("other.sh", "echo 'signed with b' >&2; " + b_sign + "\n");
  struct Case {
    const char* name;
    Json sign;
    const char* message;
  } cases[] = {
      {"fails",
       {{"command", {"sh", Path("fail.sh")}}},
       "failed with exit status 3; its standard error:\ntoken is locked"},
      {"times out",
       {{"command", {"sh", Path("hang.sh")}}, {"timeout", 1}},
       "did not finish within 1 s and was ended; its standard error:\nwaiting for a PIN"},
      {"wrong size",
       {{"command", {"sh", Path("short.sh")}}},
       "returned 3 bytes of signature; the public key needs 256; its standard error:\nshort one"},
      {"empty", {{"command", {"sh", Path("silent.sh")}}}, "returned 0 bytes of signature"},
      {"another key",
       {{"command", {"sh", Path("other.sh")}}},
       "a signature that does not verify under public_key_pem; its standard error:\nsigned with b"},
      {"no such program", {{"command", {"/nonexistent/signer"}}}, "signer"},
      {"no public key",
       {{"command", {"true"}}, {"public_key_pem", nullptr}},
       "needs \"public_key_pem\" with \"command\""},
      {"key and command", {{"command", {"true"}}, {"key", "a.pem"}}, "exactly one of \"key\""},
      {"timeout with a key",
       {{"key", "a.pem"}, {"timeout", 5}, {"public_key_pem", nullptr}},
       "applies to \"command\" only"},
      {"bad input", {{"command", {"true"}}, {"input", "hash"}}, "must be digest or data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json sign = c.sign;
    // Rows that do not mention a public key get the matching one. A row that needs none sets it to
    // null, and the next line removes the member; the default has to be filled in first, since it
    // would put the member back.
    if (!sign.contains("public_key_pem")) sign["public_key_pem"] = "a.pub.pem";
    if (sign["public_key_pem"].is_null()) sign.erase("public_key_pem");
    WriteJson("bad.json", Manifest(sign));
    const ToolRun run = Tool({"build", Path("bad.json"), "-o", Path("bad.upd")});
    EXPECT_EQ(run.exit, 2);
    // The signer's stderr follows on lines of its own, so unlike for malformed manifests the
    // message is not held to a single line.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("bad.json: entries[0].sign"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("bad.upd")));
  }
}

TEST_F(PkgtoolBuildSign, AnInterruptedBuildEndsItsSignerAndItsChildren) {
  // The signer starts a child and waits; SIGTERM (or SIGINT) to pkgtool
  // ends both, as a timeout does.
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    // The loop below takes the two files as the sign that the signer is running. Files left from
    // the first signal would make it read the ids of processes that have already ended.
    fs::remove(Path("signer.pid"));
    fs::remove(Path("child.pid"));
    // The child's id is written first, then the shell's own, and "wait" keeps the shell running.
    // Sleep and timeout, 300 and 120 seconds, are far longer than the test waits, so neither can
    // be what ends the processes.
    WriteText("hang.sh", "sleep 300 & echo $! > " + Quote(Path("child.pid")) + "\necho $$ > " +
                             Quote(Path("signer.pid")) + "\nwait\n");
    const Json sign = {
        {"command", {"sh", Path("hang.sh")}}, {"public_key_pem", "a.pub.pem"}, {"timeout", 120}};
    WriteJson("m.json", Manifest(sign));
    const std::string command = Quote(PKGTOOL_PATH) + " build " + Quote(Path("m.json")) + " -o " +
                                Quote(Path("m.upd")) + " >/dev/null 2>&1 & echo $!";
    FILE* pipe = popen(("sh -c " + Quote(command)).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    int pkgtool = 0;
    ASSERT_EQ(std::fscanf(pipe, "%d", &pkgtool), 1);
    pclose(pipe);
    // Up to 10 seconds for both files to appear, in steps of 5 ms.
    for (int i = 0; i < 2000 && !(fs::exists(Path("child.pid")) && fs::exists(Path("signer.pid")));
         ++i)
      usleep(5000);
    // The shell creates a file before echo fills it, so a file may exist and still be empty. The
    // pause gives the ids time to arrive.
    usleep(50000);
    const int signer = std::atoi(ReadText(Path("signer.pid")).c_str());
    const int child = std::atoi(ReadText(Path("child.pid")).c_str());
    // atoi gives 0 for an empty file. The test must not go on with that, because kill with 0 as
    // the id signals the test's whole process group.
    ASSERT_GT(signer, 0);
    ASSERT_GT(child, 0);
    // Only pkgtool gets the signal. That the signer and its child end too has to be pkgtool's
    // doing.
    kill(pkgtool, signal_number);
    // Running, and not a zombie waiting to be reaped.
    auto alive = [](int pid) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      const size_t close = text.rfind(')');
      return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    };
    // Waits until all three are gone, about 5 seconds at most. The checks that follow then tell
    // which of them is still running.
    for (int i = 0; i < 1000 && (alive(pkgtool) || alive(signer) || alive(child)); ++i)
      usleep(5000);
    EXPECT_FALSE(alive(pkgtool));
    EXPECT_FALSE(alive(signer));
    EXPECT_FALSE(alive(child));
    // When the check above fails, the sleeping child is ended here so that it does not outlive the
    // test by minutes.
    if (alive(child)) kill(child, SIGKILL);
    EXPECT_FALSE(fs::exists(Path("m.upd")));
  }
}

}  // namespace
