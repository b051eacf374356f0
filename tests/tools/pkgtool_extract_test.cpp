// pkgtool extract through its built binary: build -> extract round trips
// whose signatures are checked by a platform key directory and by key sets,
// tampered packages, platform files and overrides, and the causes it gives.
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

// Gives the extract tests a group name over PkgtoolTest and adds no state of its own; image_,
// key_a_ and helpers such as Build, Path and Tool come from the base class and tool_run. The tests
// write a package and usually a platform JSON file, run the binary, then compare its exit code,
// output streams and image file with the case. Exit 0 means the image was extracted, 1 that the
// module refused the package, 2 that an input or the platform file could not be used.
class PkgtoolExtract : public PkgtoolTest {};

// One loop handles both outcomes: the expected status of a case decides the exit code, the members
// its JSON line must have and whether image.out may exist.
TEST_F(PkgtoolExtract, RoundTripsVerifiedByKeyDirectoryAndByKeySets) {
  struct Case {
    const char* name;
    // Format version and padding shape the package, while the platform decides which rule judges
    // it. A case tests one rule only while the two fit: PSS, for example, passes with flags 0x221
    // and fails with the default flags of KeyDirectoryPlatform.
    int format_version;
    const char* padding;
    Json platform;
    // EFI_SUCCESS also stands for exit code 0 and a written image; a different name means exit
    // code 1 and no image.
    const char* status;
  } cases[] = {
      {"key directory, PKCS#1 v1.5", 2, "pkcs1v15", KeyDirectoryPlatform("keys/a.pub.pem"),
       "EFI_SUCCESS"},
      {"key directory, PSS", 2, "pss", KeyDirectoryPlatform("keys/a.pub.pem", "0x221"),
       "EFI_SUCCESS"},
      {"key directory, other key", 2, "pkcs1v15", KeyDirectoryPlatform("keys/b.pub.pem"),
       "EFI_SECURITY_VIOLATION"},
      {"key directory, encoding differs", 2, "pss", KeyDirectoryPlatform("keys/a.pub.pem"),
       "EFI_SECURITY_VIOLATION"},
      {"key sets, second set verifies", 1, "pkcs1v15", KeySetsPlatform(), "EFI_SUCCESS"},
      {"no keys", 1, "pkcs1v15", {{"system_id", "0A1B"}}, "EFI_SECURITY_VIOLATION"},
      {"policy waives the check",
       1,
       "pkcs1v15",
       {{"system_id", "0A1B"}, {"verification_policy", 1}},
       "EFI_SUCCESS"},
      {"policy byte 2",
       1,
       "pkcs1v15",
       {{"system_id", "0A1B"}, {"verification_policy", 2}},
       "EFI_SECURITY_VIOLATION"},
      {"model not listed",
       1,
       "pkcs1v15",
       {{"system_id", "0E3F"}, {"verification_policy", 1}},
       "EFI_SECURITY_VIOLATION"},
      {"no platform info", 1, "pkcs1v15", {{"verification_policy", 1}}, "EFI_NOT_FOUND"},
      // An installed key directory alone decides, even an empty one beside key sets.
      {"empty key directory beside key sets", 1, "pkcs1v15",
       [&] {
         // The same package and key sets succeed in the case "key sets, second set verifies", so
         // the empty array alone accounts for the refusal.
         Json p = KeySetsPlatform();
         p["key_directory"] = Json::array();
         return p;
       }(),
       "EFI_SECURITY_VIOLATION"},
      // A policy function that fails does not waive the check, whatever byte it stored.
      {"failing policy status",
       1,
       "pkcs1v15",
       {{"system_id", "0A1B"},
        {"verification_policy", 1},
        {"verification_policy_status", "EFI_DEVICE_ERROR"}},
       "EFI_SECURITY_VIOLATION"},
      {"failing policy status, key directory", 2, "pkcs1v15",
       [&] {
         // The directory key verifies this package, so the case shows that a failed policy call
         // takes nothing away either: a good signature still leads to EFI_SUCCESS.
         Json p = KeyDirectoryPlatform("keys/a.pub.pem");
         p["verification_policy"] = 2;
         p["verification_policy_status"] = "EFI_NOT_FOUND";
         return p;
       }(),
       "EFI_SUCCESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = Build("p.upd", SignedManifest(c.format_version, c.padding));
    // info agrees with the file: every CRC checks.
    EXPECT_TRUE(InfoJson(package)["ok"].get<bool>());
    WriteJson("platform.json", c.platform);
    // An image left by an earlier successful case would fail the check that a refusal writes no
    // file, and could hide a success that wrote nothing. Removing an absent file is no error.
    fs::remove(Path("image.out"));
    const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json"), "-o",
                              Path("image.out"), package});
    // The conversion to std::string makes this a comparison of characters; two const char pointers
    // would be compared by address.
    const bool success = std::string(c.status) == "EFI_SUCCESS";
    EXPECT_EQ(run.exit, success ? 0 : 1) << run.err;
    const auto lines = JsonLines(run.out);
    // This has to be an ASSERT, because lines[0] is read next and would be out of range on empty
    // output.
    ASSERT_EQ(lines.size(), 1u) << run.out << run.err;
    const Json& line = lines[0];
    EXPECT_EQ(line["input"], package);
    EXPECT_EQ(line["status"], c.status);
    if (success) {
      EXPECT_EQ(line["code"], "0x00000000");
      EXPECT_EQ(line["output_length"], image_.size());
      EXPECT_EQ(line["image_sha256"], Sha256(image_));
      // The signed manifest carries a version map, so a successful run also records a version, and
      // the bytes expected below are fixed by that manifest.
      EXPECT_EQ(line["version_status"], "EFI_SUCCESS");
      EXPECT_EQ(line["version_hex"],
                "48582020010002000300"
                "0400");
      EXPECT_EQ(ReadBytes(Path("image.out")), image_);
    } else {
      EXPECT_FALSE(line.contains("image_sha256"));
      // A refused package leaves no version behind. This is a separate status from the one of the
      // extraction: under "key directory, other key" the line has EFI_SECURITY_VIOLATION there and
      // EFI_NOT_FOUND here.
      EXPECT_EQ(line["version_status"], "EFI_NOT_FOUND");
      EXPECT_FALSE(line.contains("version_hex"));
      EXPECT_FALSE(fs::exists(Path("image.out")));
    }
    // Both resource figures are checked by lower bounds, and for refusals as well, so the module
    // may change how much it allocates without breaking the test.
    EXPECT_GT(line["pool_allocations"].get<int>(), 0);
    EXPECT_GE(line["pages"].get<int>(), 32);
    // The members, in the order of the documented line; the digest and the
    // version only when their status is EFI_SUCCESS.
    const auto ordered = nlohmann::ordered_json::parse(run.out);
    // The default nlohmann::json sorts its keys, which would hide the printed order; ordered_json
    // keeps it. Parsing the whole of run.out works because exactly one line was asserted above.
    std::vector<std::string> members;
    for (const auto& item : ordered.items()) members.push_back(item.key());
    // Success gives 12 members: these 4, the digest, version_status, 3 version members and 3
    // resource figures. A refusal gives 9: the digest and version members drop out and cause comes
    // in after version_status.
    std::vector<std::string> expected = {"input", "status", "code", "output_length"};
    if (success) expected.push_back("image_sha256");
    expected.push_back("version_status");
    if (success) expected.insert(expected.end(), {"version_hex", "version", "version_kept"});
    if (!success) expected.push_back("cause");
    expected.insert(expected.end(), {"pool_bytes", "pool_allocations", "pages"});
    EXPECT_EQ(members, expected);
  }
}

// Three files come from one container: as signed, changed before compression, and changed after
// compression. The first change reaches the signature check, the second already stops the module
// while it loads the package, hence the two different refusals.
TEST_F(PkgtoolExtract, TamperedPackagesAreRefusedWithExitOne) {
  // Signed with key A, then altered: the image data after signing (every
  // CRC made anew, so only the signature can tell), and one byte of the
  // compressed payload of the genuine file.
  pw::Container container;
  container.format_version = 2;
  for (const auto& [guid, data] : std::vector<std::pair<pw::Guid, Bytes>>{
           {pw::guids::kSupportedModels, pw::ModelList({0x0A1B})},
           {pw::guids::kWholeImage, image_}}) {
    pw::Entry entry = pw::MakeEntry(guid, data);
    // Names the key under which the platform's directory is searched for this entry; kKeyA goes
    // with the private key used on the next line.
    entry.signing_key = pw::Guid::Parse(kKeyA);
    pw::SignData(entry, key_a_);
    // The container gets a copy with its signature already in it, so a later change to the data in
    // the container leaves the old signature in place.
    container.entries.push_back(entry);
  }
  pw::UpdateFileOptions framing;
  // The filler before the header block moves everything behind it by 1024 bytes, which the offset
  // of the flipped byte below has to count in.
  framing.prefix = Bytes(1024, 0xFF);
  const Bytes genuine = pw::WriteUpdateFile(framing, pw::WriteContainer(container));
  WriteBytes(Path("genuine.upd"), genuine);
  // Index 1 is the whole image; index 0, the model list, stays as signed. The genuine file is
  // already serialized at this point, so the change reaches only the container written next, whose
  // CRCs are computed over the altered byte.
  container.entries[1].data.bytes[5000] ^= 0x10;
  WriteBytes(Path("resigned-crcs.upd"),
             pw::WriteUpdateFile(framing, pw::WriteContainer(container)));
  Bytes flipped = genuine;
  // The 1024 bytes of filler and 16 bytes ahead of the compressed payload put its start at 1040,
  // so this changes byte 200 of the payload, at file offset 1240. A different prefix length needs
  // a different sum.
  flipped[1024 + 16 + 200] ^= 0x01;
  WriteBytes(Path("flipped.upd"), flipped);
  WriteJson("platform.json", KeyDirectoryPlatform("keys/a.pub.pem"));

  struct Case {
    const char* file;
    const char* status;
  } cases[] = {
      {"genuine.upd", "EFI_SUCCESS"},
      {"resigned-crcs.upd", "EFI_SECURITY_VIOLATION"},
      {"flipped.upd", "EFI_LOAD_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(Path("image.out"));
    const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json"), "-o",
                              Path("image.out"), Path(c.file)});
    const bool success = std::string(c.status) == "EFI_SUCCESS";
    EXPECT_EQ(run.exit, success ? 0 : 1) << run.err;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0]["status"], c.status);
    // One comparison covers both directions: the genuine file must produce an image and the two
    // altered ones must not.
    EXPECT_EQ(fs::exists(Path("image.out")), success);
  }
  // info sees the same: the altered data verifies with no key, the flipped
  // byte breaks the compressed stream.
  const Json info = InfoJson(Path("resigned-crcs.upd"), {"--platform", Path("platform.json")});
  // The lines below index a const Json, where a wrong type or missing member is not turned into a
  // null value, so the test stops here if info gave no report.
  ASSERT_TRUE(info.is_object());
  // The platform refuses it, as extract does: info fails the check.
  EXPECT_FALSE(info["ok"].get<bool>());
  EXPECT_EQ(info["module"]["status"], "EFI_SECURITY_VIOLATION");
  // Trust is judged entry by entry: the untouched model list still verifies with key A although
  // the package as a whole is refused because of entry 1.
  EXPECT_TRUE(info["container"]["entries"][0]["trust"]["key_directory"]["verified"].get<bool>());
  EXPECT_FALSE(info["container"]["entries"][1]["trust"]["key_directory"]["verified"].get<bool>());
  // The two commands answer the same file differently: extract reports the module's EFI_LOAD_ERROR
  // with exit code 1, while info cannot read the payload at all and exits with 2.
  EXPECT_EQ(Tool({"info", Path("flipped.upd")}).exit, 2);
}

// Works on the files under SOURCE_DIR/samples instead of generated ones, so an edit to the sample
// manifest, image or platform file that breaks their fit shows up here.
TEST_F(PkgtoolExtract, BundledSampleExtractsWithTheSamplePlatform) {
  // The README's main job: the sample manifest with its test key, the
  // sample platform file (flash-update boot mode, key directory).
  const fs::path samples = fs::path(SOURCE_DIR) / "samples";
  const ToolRun build =
      Tool({"build", (samples / "sample-manifest.json").string(), "-o", Path("sample.upd")});
  ASSERT_EQ(build.exit, 0) << build.err;
  const std::string platform = (samples / "sample-platform.json").string();
  const Json info = InfoJson(Path("sample.upd"), {"--platform", platform});
  ASSERT_TRUE(info.is_object());
  EXPECT_TRUE(info["ok"].get<bool>());
  for (const auto& entry : info["container"]["entries"]) {
    // Entries that need no signature are passed over, since a missing verification is no failure
    // for them.
    if (entry["trust"]["needs_signature"].get<bool>()) {
      EXPECT_TRUE(entry["trust"]["key_directory"]["verified"].get<bool>()) << entry["name"];
    }
  }
  const ToolRun run = Tool(
      {"extract", "--json", "--platform", platform, "-o", Path("image.out"), Path("sample.upd")});
  EXPECT_EQ(run.exit, 0) << run.err;
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  // Length and digest are worked out from the sample image itself, so its content may change
  // freely. The version bytes below are literal and must follow the sample manifest.
  const Bytes image = ReadBytes(samples / "sample-image.bin");
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
  EXPECT_EQ(lines[0]["output_length"], image.size());
  EXPECT_EQ(lines[0]["image_sha256"], Sha256(image));
  EXPECT_EQ(lines[0]["version_hex"],
            "48582020010002000300"
            "0400");
  EXPECT_EQ(ReadBytes(Path("image.out")), image);
}

// The version recorded by the module outlives a single package, so the order of the inputs decides
// what the later lines report.
TEST_F(PkgtoolExtract, OneLoadedModuleServesEveryInputInOrder) {
  // The second package has no version map: the version of the first stays.
  Json unmapped = {{"entries",
                    {{{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}},
                     {{"guid", "whole_image"}, {"data", {{"text", "second image"}}}}}}};
  const std::string first = Build("first.upd", SignedManifest(1));
  const std::string second = Build("second.upd", unmapped);
  // The policy byte waives the signature check, which the unsigned second package needs; both
  // packages list system 0A1B.
  WriteJson("platform.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  // The absent file stands last, behind three good packages, so a tool that read its inputs one at
  // a time would already have printed lines for those.
  const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json"), second, first,
                            second, Path("absent-is-checked-first")});
  EXPECT_EQ(run.exit, 2);  // an unreadable input stops the command before any extraction
  // Nothing ran: the one line on standard output is the error, as JSON.
  const auto error_lines = JsonLines(run.out);
  ASSERT_EQ(error_lines.size(), 1u) << run.out;
  EXPECT_NE(error_lines[0]["error"].get<std::string>().find("absent-is-checked-first"),
            std::string::npos);
  // With --json the error appears twice: as an object on standard output and as plain text on
  // standard error.
  EXPECT_NE(run.err.find("absent-is-checked-first: cannot be read"), std::string::npos) << run.err;

  // The same unmapped package runs before and after the mapped one. Any difference in version
  // between its two lines therefore comes from the state the module kept, not from the file.
  const ToolRun ok = Tool({"extract", "--json", "--platform", Path("platform.json"), "-o",
                           Path("image.out"), second, first, second});
  EXPECT_EQ(ok.exit, 0) << ok.err;
  const auto lines = JsonLines(ok.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["version_status"], "EFI_NOT_FOUND");
  EXPECT_EQ(lines[1]["version_status"], "EFI_SUCCESS");
  EXPECT_EQ(lines[2]["version_status"], "EFI_SUCCESS");  // kept from the first package
  EXPECT_EQ(lines[2]["version_hex"], lines[1]["version_hex"]);
  // The text "second image" has 12 characters, and they are the whole image.
  EXPECT_EQ(lines[2]["output_length"], 12);
  const std::string text = "second image";
  // All three inputs share one output path. The image of the first package is longer, so an exact
  // match also shows that no tail of it is left in the file.
  EXPECT_EQ(ReadBytes(Path("image.out")), Bytes(text.begin(), text.end()));  // the last one
}

// Runs options that override the platform file, the flat form of a package and the output buffer
// limit through one table; the policy byte is set in both platform files so that signatures play
// no part.
TEST_F(PkgtoolExtract, OverridesFlatPackagesAndOutputSize) {
  Json flat = SignedManifest(1);
  flat["output"] = "flat";
  // The update_file settings belong to the other output form, so they are taken out when the
  // manifest is switched to flat.
  flat.erase("update_file");
  flat["flat"] = {{"piece_size", 1000}};
  const std::string flat_package = Build("p.flat", flat);
  Json force = SignedManifest(1);
  // Entry 3 of the signed manifest is its options entry; the index depends on the order in which
  // SignedManifest lists the entries.
  force["entries"][3]["data"] = {{"options", {"update", "-ForceUseSpi"}}};
  const std::string forced = Build("force.upd", force);
  const std::string plain = Build("plain.upd", SignedManifest(1));
  // An output_size of 1024 is too small for the image, so the cases that are to succeed must raise
  // it with --output-size.
  WriteJson("platform.json",
            {{"system_id", "0C2D"}, {"verification_policy", 1}, {"output_size", 1024}});
  WriteJson("flash-update.json",
            {{"system_id", "0C2D"}, {"verification_policy", 1}, {"boot_mode", 18}});
  const std::string platform = Path("platform.json");
  const std::string flash_update = Path("flash-update.json");
  const std::string size = std::to_string(image_.size());
  // The exact size and one byte less mark both sides of the limit: a buffer of image_.size() bytes
  // is enough, one byte less gives EFI_NO_MEDIA.
  const std::string one_less = std::to_string(image_.size() - 1);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* status;
    // A refusal over the buffer size still reports the length that was needed; the cases refused
    // at an earlier step report 0.
    size_t output_length;
    std::string platform = "";  // default: platform.json
  } cases[] = {
      {"output_size of the platform file", {plain}, "EFI_NO_MEDIA", image_.size()},
      {"exact output size", {"--output-size", size, plain}, "EFI_SUCCESS", image_.size()},
      {"one byte short", {"--output-size", one_less, plain}, "EFI_NO_MEDIA", image_.size()},
      {"flat package",
       {"--flat", "--output-size", size, flat_package},
       "EFI_SUCCESS",
       image_.size()},
      {"flat package read as update file",
       {"--output-size", size, flat_package},
       "EFI_NOT_FOUND",
       0},
      {"system id override",
       {"--system-id", "0x0E3F", "--output-size", size, plain},
       "EFI_SECURITY_VIOLATION",
       0},
      {"ForceUseSpi in full boot", {"--output-size", size, forced}, "EFI_SUCCESS", image_.size()},
      {"ForceUseSpi in flash update",
       {"--boot-mode", "18", "--output-size", size, forced},
       "EFI_ABORTED",
       0},
      {"ForceUseSpi, flash update by the platform file",
       {"--output-size", size, forced},
       "EFI_ABORTED",
       0,
       flash_update},
      {"boot mode override of the platform file",
       {"--boot-mode", "0", "--output-size", size, forced},
       "EFI_SUCCESS",
       image_.size(),
       flash_update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"extract", "--json", "--platform",
                                     c.platform.empty() ? platform : c.platform};
    // The options of the case follow --platform on the command line and win over the values in
    // that file, such as boot mode 0 over the 18 stored in flash-update.json.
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
  EXPECT_NE(text.out.find("EFI_SUCCESS, output " + size + " bytes, version HX 1.2.3.4"),
            std::string::npos)
      << text.out;
}

// A platform file that cannot be used ends the command before extraction, with one line on
// standard error that names the file and the offending member or value.
TEST_F(PkgtoolExtract, PlatformFileErrorsExitWithTwo) {
  const std::string package = Build("p.upd", SignedManifest(1));
  struct Case {
    const char* name;
    Json platform;
    // A part of the expected error text. Two cases pass a limit: 2050 hex digits are 1025 bytes,
    // one more than 1024, and a key_length of 4000000000 still fits in 32 bits but is above 65536.
    const char* message;
  } cases[] = {
      {"bad system id", {{"system_id", "XYZ"}}, "system_id"},
      {"bad status name",
       {{"verification_policy", 1}, {"verification_policy_status", "EFI_MAYBE"}},
       "not an EFI status name"},
      {"missing key file",
       {{"key_directory",
         {{{"key_guid", kKeyA}, {"flags", "0x121"}, {"public_key_pem", "keys/none.pem"}}}}},
       "none.pem"},
      {"key without flags",
       {{"key_directory", {{{"key_guid", kKeyA}, {"public_key_pem", "keys/a.pub.pem"}}}}},
       "needs \"flags\""},
      {"key set record too long",
       {{"key_sets",
         {{{{"entry_guid", "whole_image"},
            {"flags", 0x121},
            {"key_hex", std::string(2050, '0')}}}}}},
       "1024"},
      {"huge key_length",
       {{"key_directory",
         {{{"key_guid", kKeyA},
           {"flags", "0x121"},
           {"key_hex", "00"},
           {"key_length", 4000000000u}}}}},
       "key_directory[0].key_length: is larger than 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJson("platform.json", c.platform);
    const ToolRun run =
        Tool({"extract", "--platform", Path("platform.json"), "-o", Path("out"), package});
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("platform.json"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Without --json the error goes to standard error alone, so nothing may appear here.
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(fs::exists(Path("out")));
  }
}

// Three forms of key A are tried on one package: as exported, with a stored length that is too
// large, and with widened fields. No policy is set, so the signature check decides the result.
TEST_F(PkgtoolExtract, KeyHexWithItsOwnLength) {
  // key_hex carries the record's bytes as given; a stored length that
  // disagrees with them makes the key useless, not the tool crash.
  const std::string package = Build("p.upd", SignedManifest(2));
  // The bytes hold the modulus followed by the exponent in a field of the same width, which is why
  // the hex text can be split in the middle below.
  const Bytes key = pw::PublicKeyBytes(key_a_);
  std::string hex;
  for (uint8_t b : key) {
    static const char* digits = "0123456789ABCDEF";
    // The high half of the byte is written first, so 0x3C becomes "3C".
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
    // Left empty, the member key_length is omitted from the record; the second case stores 64 more
    // than the number of bytes that key_hex supplies.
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
    const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json"), package});
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], c.status);
    // The search result is compared with the flag, so the two cases without a leading zero byte
    // fail if the warning appears.
    EXPECT_EQ(
        run.err.find("key_directory[0]: the modulus starts with a zero byte") != std::string::npos,
        c.warns)
        << run.err;
  }
}

// Comments are placed before the opening brace, at the end of a line and ahead of a member, the
// positions where a strict JSON parser would stop.
TEST_F(PkgtoolExtract, PlatformFileTakesComments) {
  const std::string package = Build("p.upd", SignedManifest(2));
  // The text is put together by hand because a Json value cannot carry comments.
  WriteText("platform.json",
            "// system 0A1B with key A\n"
            "{\n"
            "  \"system_id\": \"0A1B\",  // the model list names it\n"
            "  /* one key */ \"key_directory\": [{\"key_guid\": \"" +
                std::string(kKeyA) +
                "\", \"flags\": \"0x121\", \"public_key_pem\": \"keys/a.pub.pem\"}]\n"
                "}\n");
  const ToolRun run = Tool({"extract", "--json", "--platform", Path("platform.json"), package});
  EXPECT_EQ(run.exit, 0) << run.err;
  const auto lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  // Without a policy byte the success rests on the key, so the key_directory member behind the
  // block comment must have been read.
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
}

// For each step that can refuse a package, checks that the JSON line names the step and the
// reason, and that the text report names the same step.
TEST_F(PkgtoolExtract, ExtractSaysWhyItRefused) {
  const Json models = {{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}};
  const Json image = {{"guid", "whole_image"}, {"data", {{"file", "image.bin"}}}};
  Build("plain.upd", {{"entries", {models, image}}});
  Build("plain.flat", {{"output", "flat"}, {"entries", {models, image}}});
  Build("spi.upd",
        {{"entries",
          {models, image, {{"guid", "options"}, {"data", {{"options", {"p", "-ForceUseSpi"}}}}}}}});
  // Waiving the signature check lets the unsigned packages get as far as the model list, options
  // and output size steps, so those can be the cause.
  WriteJson("waived.json", {{"system_id", "0A1B"}, {"verification_policy", 1}});
  const std::string waived = Path("waived.json");
  struct Case {
    const char* name;
    // A case that brings its own platform file must put --platform first, since the loop looks
    // only at args[0] to decide whether to add waived.json.
    std::vector<std::string> args;
    const char* status;
    const char* stage;
    const char* detail;
  } cases[] = {
      {"flat package without --flat",
       {Path("plain.flat")},
       "EFI_NOT_FOUND",
       "locate",
       "use --flat"},
      {"system not listed",
       {"--system-id", "1234", Path("plain.upd")},
       "EFI_SECURITY_VIOLATION",
       "model list",
       "lists 0A1B; the platform is system 1234"},
      {"no keys",
       {"--platform", Path("no-keys.json"), Path("plain.upd")},
       "EFI_SECURITY_VIOLATION",
       "trust",
       "neither a key directory nor key sets"},
      {"ForceUseSpi in boot mode 18",
       {"--boot-mode", "18", Path("spi.upd")},
       "EFI_ABORTED",
       "options",
       "ForceUseSpi"},
      {"output buffer too small",
       {"--output-size", "100", Path("plain.upd")},
       "EFI_NO_MEDIA",
       "output size",
       "the image needs 20000 bytes"},
  };
  // The table above only forms the path of this file; it has to exist by the time the loop runs
  // the tool.
  WriteJson("no-keys.json", {{"system_id", "0A1B"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"extract", "--json", "--platform", waived};
    // Starts the command again without waived.json, so that --platform is given once.
    if (c.args[0] == "--platform") args = {"extract", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit, 1) << run.err;
    // Parsing the whole output also checks that it is a single JSON document; a second line would
    // make parse throw.
    const Json line = Json::parse(run.out);
    EXPECT_EQ(line["status"], c.status);
    EXPECT_EQ(line["cause"]["step"], c.stage) << run.out;
    EXPECT_NE(line["cause"]["detail"].get<std::string>().find(c.detail), std::string::npos)
        << run.out;
    // Both ways of starting args have --json at index 1, and this erase relies on that position.
    args.erase(args.begin() + 1);  // the text report: a cause line
    const ToolRun text = Tool(args);
    EXPECT_NE(text.out.find(std::string("cause: ") + c.stage + ": "), std::string::npos)
        << text.out;
  }
}

}  // namespace
