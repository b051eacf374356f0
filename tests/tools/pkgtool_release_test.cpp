// pkgtool's release commands through the built binary: signing through a
// command (a PKCS#11 token end to end, and every way a signer can fail),
// key export installed in the host PEI environment, diff, dump and the
// content digest, ecc build and the per-page report of ecc check, and the
// fleet matrix with slices.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "host/fv_builder.h"
#include "host/host_pei.h"
#include "tests/common/platform_ppis.h"
#include "tests/tools/tool_run.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace fs = std::filesystem;
namespace pw = pkgwriter;
using Json = nlohmann::json;
using pw::Bytes;

namespace {

using namespace tool_run;

// The manifests' signing_key_guid, the key directory in Platform and the exported key-directory
// records all carry this GUID, which ties a signed entry to the platform's key.
constexpr const char* kKeyGuid = "11111111-2222-3333-4444-555555555555";

// Gives each test a fresh directory with key a (both halves), the private half of key b and a
// 30000-byte image.bin. Manifests and platform files are written into the same directory, so they
// can name these files by relative path. The two RSA keys are shared by the whole suite and are
// only read.
class Release : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Generating RSA keys is slow, so it happens once per suite. release() takes the key out of
    // its smart pointer, and from then on TearDownTestSuite owns the job of freeing it.
    key_a_ = pw::GenerateRsaKey(2048).release();
    key_b_ = pw::GenerateRsaKey(2048).release();
  }
  static void TearDownTestSuite() {
    pw::PKeyDeleter()(key_a_);
    pw::PKeyDeleter()(key_b_);
  }
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/pkgtool-release-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    WriteText("a.pem", pw::KeyPem(key_a_, true));
    WriteText("a.pub.pem", pw::KeyPem(key_a_, false));
    WriteText("b.pem", pw::KeyPem(key_b_, true));
    image_ = Pattern(30000, 3);
    WriteBytes(Path("image.bin"), image_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream f(dir_ / name, std::ios::binary);
    f << text;
  }
  void WriteJson(const std::string& name, const Json& json) const { WriteText(name, json.dump(2)); }

  // env holds NAME=value assignments in one string; callers quote the values themselves with
  // Quote.
  ToolRun Tool(const std::vector<std::string>& args, const std::string& env = "") const {
    return RunPkgtool(dir_, args, env);
  }

  // Writes the manifest next to the output, builds it and returns the output path. A failed build
  // is recorded but does not stop the caller, since a fatal gtest assertion cannot be used in a
  // function that returns a value. Building the same name again replaces both files.
  std::string Build(const std::string& name, const Json& manifest, const std::string& env = "") const {
    WriteJson(name + ".json", manifest);
    const ToolRun run = Tool({"build", Path(name + ".json"), "-o", Path(name)}, env);
    EXPECT_EQ(run.exit, 0) << run.err;
    return Path(name);
  }

  // A version 2 package for system 0A1B: models and image signed as sign
  // says, options unsigned.
  static Json Manifest(const Json& sign, const Json& extra_entries = Json::array()) {
    // Takes the entry by value and adds the signing fields to the copy. Only the model list and
    // the image go through it; extra entries bring their own sign block if they need one.
    auto signed_entry = [&](Json e) {
      e["sign"] = sign;
      e["signing_key_guid"] = kKeyGuid;
      return e;
    };
    // Other tests change entries by index and depend on this order: 0 is the model list, 1 the
    // image, and the options come last, which is index 3 when one extra entry is passed.
    Json entries = {signed_entry({{"guid", "supported_models"}, {"data", {{"models", {"0A1B"}}}}}),
                    signed_entry({{"guid", "whole_image"}, {"version", "0100000000000000"}, {"data", {{"file", "image.bin"}}}})};
    // Extra entries before the options entry: a system package that is the
    // last entry and does not list the system ends the extraction.
    for (const auto& e : extra_entries) entries.push_back(e);
    entries.push_back({{"guid", "options"}, {"data", {{"options", {"update", "-keeplogo"}}}}});
    return {{"format_version", 2}, {"entries", entries}};
  }

  // flags must match the way the package was signed, or extraction refuses it. The tests pair
  // 0x121 with PKCS#1 v1.5 and SHA-256, 0x141 with PKCS#1 v1.5 and SHA-512, and 0x221 with PSS and
  // SHA-256.
  Json Platform(const std::string& pub, const std::string& flags) const {
    return {{"system_id", "0A1B"},
            {"key_directory", {{{"key_guid", kKeyGuid}, {"flags", flags}, {"public_key_pem", pub}}}}};
  }

  std::string ExtractStatus(const std::string& package, const std::string& platform) const {
    // Exit status 0 and 1 both come with a JSON report, so a refused package still yields its EFI
    // status. On a higher status there is nothing to parse, and the empty string returned makes
    // the caller's comparison fail as well.
    const ToolRun run = Tool({"extract", "--json", "--platform", platform, package});
    EXPECT_LE(run.exit, 1) << run.err;
    return run.exit <= 1 ? Json::parse(run.out)["status"].get<std::string>() : "";
  }

  fs::path dir_;
  Bytes image_;
  static EVP_PKEY* key_a_;
  static EVP_PKEY* key_b_;
};

EVP_PKEY* Release::key_a_ = nullptr;
EVP_PKEY* Release::key_b_ = nullptr;

// ---------------------------------------------------------------- sign through a command

TEST_F(Release, SignsWithAKeyInAPkcs11Token) {
  // A token made now, its key generated inside it; pkgtool never sees the
  // private key. One command signs the entries of the nested system
  // package and of the outer package in the same run.
  const std::string token = Path("token");
  // The script leaves the token configuration and the public key under the token directory, where
  // the lines below pick them up. Its output goes to a log so that a failed setup can print the
  // cause.
  ASSERT_EQ(std::system((Quote(std::string(SOURCE_DIR) + "/tests/tools/pkcs11_token.sh") + " " + Quote(token) +
                         " >" + Quote(Path("token.log")) + " 2>&1").c_str()), 0)
      << ReadText(Path("token.log"));
  // The openssl process that the build starts needs both variables: the first points SoftHSM at
  // the token of this test instead of the machine's own configuration, the second tells the engine
  // which PKCS#11 module to load.
  const std::string env = "SOFTHSM2_CONF=" + Quote(token + "/softhsm2.conf") +
                          " PKCS11_MODULE_PATH=/usr/lib/softhsm/libsofthsm2.so";
  // Padding and salt length appear twice, as openssl options and as manifest fields, and must
  // agree: the build checks the returned signature against public_key_pem. pkgtool fills in
  // {digest}. Without an input field the command receives the digest, which is what pkeyutl signs.
  const Json sign = {{"command", {"openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-sign",
                                  "-inkey", "pkcs11:token=pkgtool-test;object=signer;type=private;pin-value=1234",
                                  "-pkeyopt", "digest:{digest}", "-pkeyopt", "rsa_padding_mode:pss",
                                  "-pkeyopt", "rsa_pss_saltlen:32"}},
                     {"public_key_pem", "token/signer.pub.pem"},
                     {"digest", "sha256"}, {"padding", "pss"}, {"salt_length", 32}};
  Json system = Manifest(sign);
  // The inner package lists system 0C2D while the outer model list keeps 0A1B. The outer package
  // reaches 0C2D only through the systems metadata of its system_package entry, so the two
  // extractions below take different routes through one file.
  system["entries"][0]["data"] = {{"models", {"0C2D"}}};
  const Json outer = Manifest(sign, {{{"guid", "system_package"}, {"metadata", {{"systems", {"0C2D"}}}},
                                      {"data", {{"manifest", system}}}, {"sign", sign}, {"signing_key_guid", kKeyGuid}}});
  const std::string package = Build("hsm.upd", outer, env);
  WriteJson("platform.json", Platform("token/signer.pub.pem", "0x221"));
  EXPECT_EQ(ExtractStatus(package, Path("platform.json")), "EFI_SUCCESS");
  // The system package, signed by the same command, extracts on its system.
  Json other = Platform("token/signer.pub.pem", "0x221");
  other["system_id"] = "0C2D";
  WriteJson("other.json", other);
  EXPECT_EQ(ExtractStatus(package, Path("other.json")), "EFI_SUCCESS");
  // A platform with another key refuses it.
  WriteText("b.pub.pem", pw::KeyPem(key_b_, false));
  WriteJson("wrong.json", Platform("b.pub.pem", "0x221"));
  EXPECT_EQ(ExtractStatus(package, Path("wrong.json")), "EFI_SECURITY_VIOLATION");
}

TEST_F(Release, SignCommandsThatHandBackBytesInEveryWay) {
  // openssl with the PEM key stands in for a token: the digest on stdin or
  // in {in}, the signature on stdout or in {out}, or the data itself.
  const std::vector<std::string> key = {"-inkey", Path("a.pem")};
  // Puts the case's own options after the common ones. With an empty tail the command has neither
  // -in nor -out, so pkeyutl reads the digest from stdin and writes the signature to stdout.
  auto pkeyutl = [&](std::vector<std::string> tail) {
    std::vector<std::string> argv = {"openssl", "pkeyutl", "-sign", "-pkeyopt", "digest:{digest}"};
    argv.insert(argv.end(), key.begin(), key.end());
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  // input chooses what the command is given. openssl dgst hashes whatever it reads, so its case
  // needs the data; given the digest it would hash a second time and the signature would not
  // verify. The other cases use pkeyutl, which takes a finished digest.
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* input;
    const char* padding;
    const char* digest;
  } cases[] = {
      {"stdin to stdout, PKCS#1 v1.5", pkeyutl({}), "digest", "pkcs1v15", "sha256"},
      {"files {in} and {out}, SHA-512", pkeyutl({"-in", "{in}", "-out", "{out}"}), "digest", "pkcs1v15", "sha512"},
      {"PSS", pkeyutl({"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"}), "digest", "pss", "sha256"},
      {"the data, hashed by the signer", {"openssl", "dgst", "-sha256", "-sign", Path("a.pem")}, "data", "pkcs1v15", "sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json sign = {{"command", c.command}, {"public_key_pem", "a.pub.pem"}, {"input", c.input},
                 {"padding", c.padding}, {"digest", c.digest}};
    // The value has to equal the rsa_pss_saltlen:32 in the command. The field is left out for
    // PKCS#1 v1.5, which has no salt.
    if (std::string(c.padding) == "pss") sign["salt_length"] = 32;
    const std::string package = Build("p.upd", Manifest(sign));
    // Derives the key flags from the case: PSS gives 0x221, PKCS#1 v1.5 gives 0x141 with SHA-512
    // and 0x121 with SHA-256. The digest is not looked at for PSS, which works because the one PSS
    // case uses SHA-256.
    const char* flags = std::string(c.padding) == "pss" ? "0x221" : std::string(c.digest) == "sha512" ? "0x141" : "0x121";
    WriteJson("platform.json", Platform("a.pub.pem", flags));
    EXPECT_EQ(ExtractStatus(package, Path("platform.json")), "EFI_SUCCESS");
  }
}

TEST_F(Release, SignCommandFaultsEndTheBuildWithItsStderrAndWriteNothing) {
  // The scripts with a message print it before anything goes wrong, so the test can demand it in
  // pkgtool's error. short.sh and silent.sh first read all of stdin, so pkgtool can finish writing
  // before they exit. hang.sh sleeps 30 s against a limit of 1 s in its case.
  WriteText("fail.sh", "echo 'token is locked' >&2; exit 3\n");
  WriteText("short.sh", "cat >/dev/null; echo 'short one' >&2; printf abc\n");
  WriteText("hang.sh", "echo 'waiting for a PIN' >&2; sleep 30\n");
  WriteText("silent.sh", "cat >/dev/null\n");
  const std::string b_sign = "openssl pkeyutl -sign -pkeyopt digest:sha256 -inkey " + Path("b.pem");
  // echo leaves stdin alone, so openssl still gets the digest. The result is a well-formed
  // signature of the right 256 bytes made with key b, which only verification under the public key
  // of a can reject.
  WriteText("other.sh", "echo 'signed with b' >&2; " + b_sign + "\n");
  struct Case {
    const char* name;
    Json sign;
    const char* message;
  } cases[] = {
      {"fails", {{"command", {"sh", Path("fail.sh")}}}, "failed with exit status 3; its standard error:\ntoken is locked"},
      {"times out", {{"command", {"sh", Path("hang.sh")}}, {"timeout", 1}}, "did not finish within 1 s and was ended; its standard error:\nwaiting for a PIN"},
      {"wrong size", {{"command", {"sh", Path("short.sh")}}}, "returned 3 bytes of signature; the public key needs 256; its standard error:\nshort one"},
      {"empty", {{"command", {"sh", Path("silent.sh")}}}, "returned 0 bytes of signature"},
      {"another key", {{"command", {"sh", Path("other.sh")}}}, "a signature that does not verify under public_key_pem; its standard error:\nsigned with b"},
      {"no such program", {{"command", {"/nonexistent/signer"}}}, "signer"},
      {"no public key", {{"command", {"true"}}, {"public_key_pem", nullptr}}, "needs \"public_key_pem\" with \"command\""},
      {"key and command", {{"command", {"true"}}, {"key", "a.pem"}}, "exactly one of \"key\""},
      {"timeout with a key", {{"key", "a.pem"}, {"timeout", 5}, {"public_key_pem", nullptr}}, "applies to \"command\" only"},
      {"bad input", {{"command", {"true"}}, {"input", "hash"}}, "must be digest or data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json sign = c.sign;
    // A case that says nothing about the public key gets a.pub.pem, while null means the field
    // must be absent. The default has to come first: if null were erased before it, this line
    // would put the key back.
    if (!sign.contains("public_key_pem")) sign["public_key_pem"] = "a.pub.pem";
    if (sign["public_key_pem"].is_null()) sign.erase("public_key_pem");
    WriteJson("bad.json", Manifest(sign));
    const ToolRun run = Tool({"build", Path("bad.json"), "-o", Path("bad.upd")});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Both signed entries carry the faulty block, and the message must point at the first of them.
    EXPECT_NE(run.err.find("bad.json: entries[0].sign"), std::string::npos) << run.err;
    // All cases share this output name, so a file left behind by one case would also fail the ones
    // after it.
    EXPECT_FALSE(fs::exists(Path("bad.upd")));
  }
}

// ---------------------------------------------------------------- key export

// The module in the host PEI environment with platform records installed
// from exported bytes.
EFI_STATUS ExtractWithRecords(const Bytes& update_file, const Bytes* descriptor, const Bytes* key_set_record) {
  HostPei pei;
  static uint8_t file_header[24] = {};
  // The entry point runs before the platform's PPIs are installed; they are in place by the time
  // the extraction is called below.
  ModuleEntry(file_header, pei.Services());
  platform_ppis::PlatformRecord record;
  record.system_id = 0x0A1B;
  platform_ppis::PlatformInfo info;
  info.record = &record;
  pei.InstallPpi(platform_ppis::kPlatformInfoPpiGuid, &info);
  // The descriptor's key pointer holds the offset of the key material in
  // the exported bytes: a platform that maps the record adds its address.
  Bytes descriptor_copy;
  // These objects live as long as the function, not just the if block, because the installed PPI
  // points at them until the extraction call returns.
  platform_ppis::KeySlot slot;
  platform_ppis::KeyDirectory directory;
  if (descriptor != nullptr) {
    descriptor_copy = *descriptor;
    uint32_t offset;
    // The first four bytes are read as an offset and then overwritten with the address it stands
    // for inside the copy. The field has room for four bytes, so this needs a build with 32-bit
    // pointers. Working on a copy leaves the caller's record reusable.
    std::memcpy(&offset, descriptor_copy.data(), 4);
    const uint8_t* key = descriptor_copy.data() + offset;
    std::memcpy(descriptor_copy.data(), &key, 4);
    slot.descriptor = reinterpret_cast<platform_ppis::KeyDescriptor*>(descriptor_copy.data());
    directory.key_count = 1;
    directory.slots = &slot;
    pei.InstallPpi(platform_ppis::kKeyDirectoryPpiGuid, &directory);
  }
  Bytes set;
  const uint8_t* sets[2] = {nullptr, nullptr};
  if (key_set_record != nullptr) {
    // Doubling the size appends at least one whole zero record: 1048 zero bytes after a single
    // record, 2096 after a pair.
    set = *key_set_record;
    set.resize(set.size() * 2, 0);  // the all-zero record ends the set
    // Taken after the resize, which may move the buffer and would leave an earlier pointer
    // dangling. The second element of sets stays null.
    sets[0] = set.data();
    static const EFI_GUID kEntryKeySets = {0xD7AAE6A1, 0xFA3E, 0x410F, {0xAC, 0xD6, 0xD1, 0xA1, 0x0F, 0x9C, 0x59, 0x3E}};
    pei.InstallPpi(kEntryKeySets, sets);
  }
  const EFI_GUID extraction_guid = EXTRACTION_PPI_GUID;
  const auto* extraction = static_cast<const EXTRACTION_PPI*>(pei.LocatePpi(extraction_guid));
  // A status of its own, so a module that did not offer its interface is not mistaken for a
  // refused package.
  if (extraction == nullptr) return EFI_NOT_FOUND;
  // 1 MiB leaves ample room for the 30000-byte image, so a failing status does not come from a
  // short buffer. The returned length is dropped because callers compare the status only.
  Bytes output(1 << 20);
  UINT32 length = 0;
  return extraction->ExtractFromUpdateFile(pei.Services(), update_file.data(), (UINT32)update_file.size(),
                                           output.data(), (UINT32)output.size(), &length);
}

// The raw section of an FFS file made by key export.
Bytes FfsRawSection(const Bytes& ffs) {
  // An FFS file header takes 24 bytes with the file type at byte 18. The section header after it
  // takes four: three size bytes, then the section type at 24 + 3. The payload therefore starts at
  // 28.
  EXPECT_GE(ffs.size(), 28u);
  EXPECT_EQ(ffs[18], EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ(ffs[24 + 3], EFI_SECTION_RAW);
  return Bytes(ffs.begin() + 28, ffs.end());
}

TEST_F(Release, ExportedKeyRecordsVerifyPackagesInTheModule) {
  const Json pss = {{"key", "a.pem"}, {"digest", "sha256"}, {"padding", "pss"}};
  const std::string package = Build("p.upd", Manifest(pss));
  // extra and value form one option with its argument: a key-directory record is named by the
  // key's GUID, a key-set record by the entry it serves.
  struct Case {
    const char* as;
    const char* format;
    const char* extra;
    const char* value;
  } cases[] = {
      {"key-directory", "raw", "--guid", kKeyGuid},
      {"key-directory", "ffs", "--guid", kKeyGuid},
      {"key-set-record", "raw", "--entry", "whole_image"},
      {"key-set-record", "ffs", "--entry", "whole_image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.as) + " " + c.format);
    const ToolRun run = Tool({"key", "export", Path("a.pub.pem"), "--flags", "0x221", c.extra, c.value, "--as", c.as,
                          "--format", c.format, "-o", Path("record")});
    ASSERT_EQ(run.exit, 0) << run.err;
    Bytes record = ReadBytes(Path("record"));
    // Once the file and section headers are removed, the FFS export must pass the same size and
    // extraction checks as the raw one.
    if (std::string(c.format) == "ffs") record = FfsRawSection(record);
    const bool directory = std::string(c.as) == "key-directory";
    // A directory record is a 28-byte descriptor followed by 512 bytes of key material, 540 in
    // all. A key-set record has the fixed size 1048 here, which also lets two of them be joined
    // below without any separator.
    EXPECT_EQ(record.size(), directory ? 28u + 512u : 1048u);
    if (directory) {
      EXPECT_EQ(ExtractWithRecords(ReadBytes(package), &record, nullptr), EFI_SUCCESS);
    } else {
      // One record names the image; the model list has a record of its own.
      Bytes models = record;
      const pw::Guid guid = pw::guids::kSupportedModels;
      // A key-set record begins with the GUID of its entry, so replacing the first 16 bytes of the
      // copy turns the image's record into one for the model list with the same key.
      std::memcpy(models.data(), guid.bytes.data(), 16);
      Bytes both = record;
      both.insert(both.end(), models.begin(), models.end());
      EXPECT_EQ(ExtractWithRecords(ReadBytes(package), nullptr, &both), EFI_SUCCESS);
      // With only the image's record the signed model list has no key to be checked with, and the
      // package is refused. This shows that the success above needed both records.
      EXPECT_EQ(ExtractWithRecords(ReadBytes(package), nullptr, &record), EFI_SECURITY_VIOLATION);
    }
  }
  // The same record with other flags (PKCS#1 v1.5) refuses the PSS package.
  ASSERT_EQ(Tool({"key", "export", Path("a.pub.pem"), "--flags", "0x121", "--guid", kKeyGuid, "--as", "key-directory",
                  "-o", Path("v15")}).exit, 0);
  // The export names no --format and its bytes go to the module without unwrapping, so the default
  // has to be raw.
  const Bytes v15 = ReadBytes(Path("v15"));
  EXPECT_EQ(ExtractWithRecords(ReadBytes(package), &v15, nullptr), EFI_SECURITY_VIOLATION);
}

TEST_F(Release, KeyExportAsCSourceAndItsErrors) {
  const ToolRun c = Tool({"key", "export", Path("a.pub.pem"), "--flags", "0x221", "--guid", kKeyGuid, "--as",
                      "key-directory", "--format", "c", "--symbol", "mReleaseKey", "-o", Path("key.c")});
  ASSERT_EQ(c.exit, 0) << c.err;
  const std::string text = ReadText(Path("key.c"));
  EXPECT_NE(text.find("CONST KEY_DIRECTORY_KEY_DESCRIPTOR mReleaseKey = {"), std::string::npos) << text;
  EXPECT_NE(text.find("sizeof (mReleaseKeyData)"), std::string::npos);
  // The first three GUID groups become integer fields and the last two are split into eight bytes:
  // 4444 gives two of 0x44, and 555555555555 gives six of 0x55.
  EXPECT_NE(text.find("{ 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } }"), std::string::npos);
  size_t hex = 0;
  // Counting the 0x prefixes checks the length of the emitted array without compiling it: 512 + 2
  // + 11 = 525, where 11 is three GUID fields and eight GUID bytes. A dropped or repeated key byte
  // changes the sum.
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) ++hex;
  EXPECT_EQ(hex, 512u + 2 + 11);  // the key bytes, the flags (comment and field), the GUID's fields
  const ToolRun set = Tool({"key", "export", Path("a.pub.pem"), "--flags", "0x121", "--entry", "whole_image", "--as",
                        "key-set-record", "--format", "c", "-o", Path("set.c")});
  ASSERT_EQ(set.exit, 0) << set.err;
  // No --symbol is given here, so the declaration carries the default name mPlatformKey.
  EXPECT_NE(ReadText(Path("set.c")).find("CONST ENTRY_KEY_RECORD mPlatformKey = {"), std::string::npos);

  // Each case breaks one rule. The first three change a single hex digit of the accepted 0x221,
  // each in a different group of four bits: 0x220 in bits 0-3, 0x231 in bits 4-7 and 0x021 in bits
  // 8-11.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--flags", "0x220", "--guid", kKeyGuid, "--as", "key-directory"}, "bits 0-3 must be 1"},
      {{"--flags", "0x231", "--guid", kKeyGuid, "--as", "key-directory"}, "bits 4-7"},
      {{"--flags", "0x021", "--guid", kKeyGuid, "--as", "key-directory"}, "bits 8-11"},
      {{"--flags", "0x221", "--as", "key-directory"}, "needs --guid"},
      {{"--flags", "0x221", "--as", "key-set-record"}, "needs --entry"},
      {{"--flags", "0x221", "--entry", "00000000-0000-0000-0000-000000000000", "--as", "key-set-record"}, "all-zero"},
      {{"--flags", "0x221", "--guid", kKeyGuid, "--as", "key-bundle"}, "must be key-directory or key-set-record"},
      {{"--flags", "0x221", "--guid", kKeyGuid, "--as", "key-directory", "--format", "hex"}, "must be raw, c or ffs"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    std::vector<std::string> args = {"key", "export", Path("a.pub.pem"), "-o", Path("bad")};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(k.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("bad")));
  }
}

// ---------------------------------------------------------------- diff, dump, content digest

TEST_F(Release, DiffNamesWhatChanged) {
  const Json pss = {{"key", "a.pem"}, {"padding", "pss"}};
  // Only the text of the nested image varies between calls. The inner package is unsigned, so the
  // fresh PSS salts that differ between two builds belong to the outer model list and image.
  auto with_system = [&](const std::string& image) {
    Json system = {{"entries", {{{"guid", "supported_models"}, {"data", {{"models", {"0C2D"}}}}},
                                {{"guid", "whole_image"}, {"data", {{"text", image}}}}}}};
    return Manifest(pss, {{{"guid", "system_package"}, {"metadata", {{"systems", {"0C2D"}}}}, {"data", {{"manifest", system}}}}});
  };
  const std::string base = Build("base.upd", with_system("system image"));
  // An expected string is the path of a change, followed by a space and the field if there is one.
  // Changed options or models are reported twice, as data and in decoded form. A nested change
  // appears at the outer entry, whose data differs, and again at the inner entry. A removed entry
  // has a path alone.
  struct Case {
    const char* name;
    Json manifest;
    std::vector<std::string> paths;  // path and field of each change, in order
  } cases[] = {
      {"same content, other PSS salts", with_system("system image"), {}},
      {"version", [&] { Json m = with_system("system image"); m["entries"][1]["version"] = "0200000000000000"; return m; }(),
       {"whole_image version"}},
      {"options", [&] { Json m = with_system("system image"); m["entries"][3]["data"] = {{"options", {"update"}}}; return m; }(),
       {"options data", "options options"}},
      {"model list", [&] { Json m = with_system("system image"); m["entries"][0]["data"] = {{"models", {"0A1B", "0E3F"}}}; return m; }(),
       {"supported_models data", "supported_models models"}},
      {"nested image", with_system("new system image"),
       {"system_package data", "system_package > whole_image data"}},
      {"entry removed", [&] { Json m = with_system("system image"); m["entries"].erase(3); return m; }(), {"options"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = Build("other.upd", c.manifest);
    const ToolRun run = Tool({"diff", "--content", base, other, "--json"});
    // Exit status 0 means equal and 1 means different. With --content the signatures are left out
    // of the comparison, which is why the first case is equal although its salts are new.
    ASSERT_EQ(run.exit, c.paths.empty() ? 0 : 1) << run.err << run.out;
    const Json report = Json::parse(run.out);
    EXPECT_EQ(report["equal"], c.paths.empty());
    std::vector<std::string> got;
    for (const auto& change : report["changes"]) {
      got.push_back(change["path"].get<std::string>() + (change.contains("field") ? " " + change["field"].get<std::string>() : ""));
    }
    EXPECT_EQ(got, c.paths);
    const ToolRun text = Tool({"diff", "--content", base, other});
    EXPECT_EQ(text.exit, run.exit);
    if (!c.paths.empty()) {
      // The text report is only checked for the entry of the first change. Cutting at the first
      // space turns "whole_image version" into "whole_image"; for "options" find returns npos and
      // substr keeps the whole string.
      EXPECT_NE(text.out.find(c.paths[0].substr(0, c.paths[0].find(' '))), std::string::npos) << text.out;
    }
  }
  // Two builds with fresh PSS salts: other bytes (diff without --content
  // shows the signatures), the same content digest.
  const std::string again = Build("again.upd", with_system("system image"));
  const Json salts = Json::parse(Tool({"diff", base, again, "--json"}).out);
  // The model list is the first signed entry, so its signature is the first difference once
  // signatures count.
  EXPECT_EQ(salts["changes"][0]["path"], "supported_models");
  EXPECT_EQ(salts["changes"][0]["field"], "data_signature");
  EXPECT_NE(ReadBytes(base), ReadBytes(again));
  const ToolRun info_a = Tool({"info", base, "--json"}), info_b = Tool({"info", again, "--json"});
  const Json digest_a = Json::parse(info_a.out)["content_sha256"], digest_b = Json::parse(info_b.out)["content_sha256"];
  // A missing key reads as null, and two nulls would compare equal, so the digest must be shown to
  // be a string before the comparison means anything.
  EXPECT_TRUE(digest_a.is_string());
  EXPECT_EQ(digest_a, digest_b);
  const std::string changed = Build("changed.upd", with_system("new system image"));
  // The counterpart to the equality above: a change made only in the nested image must still reach
  // the digest of the outer package.
  EXPECT_NE(Json::parse(Tool({"info", changed, "--json"}).out)["content_sha256"], digest_a);
  EXPECT_NE(Tool({"info", base}).out.find("content SHA-256 " + digest_a.get<std::string>()), std::string::npos);
}

TEST_F(Release, DumpWritesOnePartFromAnyLevel) {
  // Both entries have the same GUID, so only --index can tell them apart; index 1 is the one
  // holding "second".
  Json region = {{"entries", {{{"guid", "5A5A5A5A-0000-0000-0000-000000000001"}, {"data", {{"hex", "AABBCCDD"}}},
                               {"metadata", {{"region", {{"destination", 0}}}}}},
                              {{"guid", "5A5A5A5A-0000-0000-0000-000000000001"}, {"data", {{"text", "second"}}},
                               {"metadata", {{"region", {{"destination", 4}}}}}}}}};
  // Puts the region package inside the system package, which itself sits in the outer one.
  // Reaching it takes two steps, written with a slash as system_package/region_image.
  Json system = {{"entries", {{{"guid", "whole_image"}, {"data", {{"text", "system image"}}}},
                              {{"guid", "region_image"}, {"data", {{"manifest", region}}}}}}};
  const Json manifest = Manifest({{"key", "a.pem"}}, {{{"guid", "system_package"}, {"metadata", {{"systems", {"0C2D"}}}},
                                                       {"data", {{"manifest", system}}}}});
  const std::string package = Build("p.upd", manifest);
  // The expected values are the stored bytes, not the manifest's notation: the model list comes
  // back as Model=0A1B,END; and the systems metadata as 0C2D,END. The nested case names
  // whole_image too, and has to return the inner image rather than the outer one.
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"--entry", "whole_image", "--part", "data"}, std::string(image_.begin(), image_.end())},
      {{"--entry", "supported_models", "--part", "data"}, "Model=0A1B,END;"},
      {{"--entry", "system_package", "--part", "metadata"}, "0C2D,END"},
      {{"--entry", "whole_image", "--part", "data", "--nested", "system_package"}, "system image"},
      {{"--entry", "5A5A5A5A-0000-0000-0000-000000000001", "--index", "1", "--part", "data", "--nested",
        "system_package/region_image"}, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"dump", package, "-o", Path("part")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Tool(args);
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ReadText(Path("part")), c.expected);
  }
  const ToolRun sig = Tool({"dump", package, "--entry", "whole_image", "--part", "data_signature", "-o", Path("sig")});
  ASSERT_EQ(sig.exit, 0);
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(ReadBytes(Path("sig")).size(), 256u);
  // Indexes count from 0, so #1 asks for a second image that is not there. region_image exists
  // only inside the system package and is not found from the top level. The options entry is
  // found, but its data cannot be opened as a package.
  struct Bad {
    std::vector<std::string> args;
    const char* message;
  } errors[] = {
      {{"--entry", "whole_image", "--part", "payload"}, "must be data, data_signature"},
      {{"--entry", "whole_image", "--index", "1", "--part", "data"}, "no entry 7EC6C2B0-3FE3-42A0-A316-22DD0517C1E8#1"},
      {{"--entry", "whole_image", "--part", "data", "--nested", "region_image"}, "no entry F6BAA1AC"},
      {{"--entry", "whole_image", "--part", "data", "--nested", "options"}, "the data of entry 352A8CAD-5703-4B46-B3EA-91264DF6137F#0 is no package"},
      {{"--entry", "no-such-name", "--part", "data"}, "neither a GUID"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.message);
    std::vector<std::string> args = {"dump", package, "-o", Path("bad")};
    args.insert(args.end(), e.args.begin(), e.args.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(e.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("bad")));
  }
}

// ---------------------------------------------------------------- ecc build and check

TEST_F(Release, EccBuildTablesAndThePerPageReport) {
  // The volume is padded to 64 KiB, so the region starts at flash offset 0x10000. With the flash
  // based at 0xE0000000 that is address 0xE0010000, the one given to ecc build; the check would
  // look in the wrong place if the two did not agree.
  constexpr uint32_t kVolumeRoom = 0x10000;
  const Bytes region = Pattern(4 * 4096 + 100, 9);  // four pages and a trailing part
  WriteBytes(Path("region.bin"), region);
  fs::create_directory(Path("ecc"));
  const ToolRun build = Tool({"ecc", "build", Path("region.bin"), "--guid", "0F0E0D0C-0B0A-0908-0706-050403020100",
                          "--address", "0xE0010000", "-o", Path("ecc")});
  ASSERT_EQ(build.exit, 0) << build.err;
  const Bytes volume = ReadBytes(Path("ecc/ecc.fv"));
  ASSERT_LE(volume.size(), kVolumeRoom);
  // Starts from the intact volume and region on each call, so damage from one case does not reach
  // the next. The damage function sees the region only; the stored codes stay as they were built.
  auto flash_with = [&](const std::function<void(Bytes&)>& damage) {
    Bytes flash = volume;
    flash.resize(kVolumeRoom, 0xFF);
    Bytes data = region;
    damage(data);
    flash.insert(flash.end(), data.begin(), data.end());
    WriteBytes(Path("flash.bin"), flash);
  };
  // statuses has one value for each full page. A corrected page still counts as success; only an
  // uncorrectable one makes exit 1. Bytes 10 and 18 hold the same column of two 8-byte rows, so
  // their equal flips cancel in a column parity and must be noticed through the rows. Byte 1023 of
  // a page is covered, byte 2000 is not.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::vector<std::string> statuses;
    int exit;
  } cases[] = {
      {"clean", [](Bytes&) {}, {"clean", "clean", "clean", "clean"}, 0},
      {"one bit in page 1", [](Bytes& d) { d[4096 + 8 * 70 + 3] ^= 0x20; }, {"clean", "corrected", "clean", "clean"}, 0},
      {"two bits in page 2", [](Bytes& d) { d[2 * 4096 + 5] ^= 0x01; d[2 * 4096 + 300] ^= 0x10; }, {"clean", "clean", "uncorrectable", "clean"}, 1},
      {"same bit of one column in two rows", [](Bytes& d) { d[8 + 2] ^= 0x04; d[16 + 2] ^= 0x04; }, {"uncorrectable", "clean", "clean", "clean"}, 1},
      {"one bit in each of pages 0 and 3", [](Bytes& d) { d[7] ^= 0x80; d[3 * 4096 + 1023] ^= 0x01; }, {"corrected", "clean", "clean", "corrected"}, 0},
      {"outside the covered bytes and the trailing part", [](Bytes& d) { d[2000] ^= 0xFF; d[4 * 4096 + 50] ^= 1; }, {"clean", "clean", "clean", "clean"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flash_with(c.damage);
    const ToolRun run = Tool({"ecc", "check", "--flash", Path("flash.bin"), "--base", "0xE0000000", "--guid",
                          "0F0E0D0C-0B0A-0908-0706-050403020100", "--json"});
    // Any nonzero status is folded to 1 here, so the next assertion is needed to tell damaged
    // pages from a run that failed with 2 or more.
    EXPECT_EQ(run.exit == 0 ? 0 : 1, c.exit) << run.err;
    ASSERT_LE(run.exit, 1) << run.err;
    const Json report = Json::parse(run.out)["pages"];
    std::vector<std::string> statuses;
    for (const auto& page : report["pages"]) statuses.push_back(page["status"]);
    EXPECT_EQ(statuses, c.statuses);
    // Four pages of 4096 bytes end at 16384, and the last 100 bytes are reported as not covered,
    // even in the case that damages one of them.
    EXPECT_EQ(report["not_covered"]["trailing"], Json({{"region_offset", 16384}, {"length", 100}}));
  }
  // Byte 8 * 70 + 3 = 563 of page 1 lies at region offset 4096 + 563 = 4659, and the mask 0x20 is
  // bit 5. The JSON and text reports must both give these numbers.
  flash_with([](Bytes& d) { d[4096 + 8 * 70 + 3] ^= 0x20; });
  const Json page = Json::parse(Tool({"ecc", "check", "--flash", Path("flash.bin"), "--guid",
                                      "0F0E0D0C-0B0A-0908-0706-050403020100", "--json"}).out)["pages"]["pages"][1];
  EXPECT_EQ(page["byte"], 563);
  EXPECT_EQ(page["region_offset"], 4096 + 563);
  EXPECT_EQ(page["bit"], 5);
  const ToolRun text = Tool({"ecc", "check", "--flash", Path("flash.bin"), "--guid", "0F0E0D0C-0B0A-0908-0706-050403020100"});
  EXPECT_NE(text.out.find("page 1: corrected: byte 563 (region offset 4659), bit 5"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("the trailing 100 bytes from region offset 16384"), std::string::npos) << text.out;
  // A damaged bit of the stored code itself: the data is intact.
  Bytes flash = volume;
  flash.resize(kVolumeRoom, 0xFF);
  flash.insert(flash.end(), region.begin(), region.end());
  const Bytes descriptor = ReadBytes(Path("ecc/descriptor.ffs"));
  // The descriptor file sits in the volume byte for byte, so searching for its contents finds its
  // position without parsing the volume.
  const auto at = std::search(flash.begin(), flash.end(), descriptor.begin(), descriptor.end()) - flash.begin();
  // 28 skips the file header and section header, as in FfsRawSection, and 48 * 2 steps over the
  // codes of pages 0 and 1.
  flash[(size_t)at + 28 + 64 + 20 + 48 * 2 + 4 * 9] ^= 0x02;  // page 2, a row parity bit
  WriteBytes(Path("flash.bin"), flash);
  const Json code = Json::parse(Tool({"ecc", "check", "--flash", Path("flash.bin"), "--guid",
                                      "0F0E0D0C-0B0A-0908-0706-050403020100", "--json"}).out)["pages"]["pages"][2];
  EXPECT_EQ(code["status"], "code");
}

// A flash image of volumes at offset 0 and the region at 64 KiB, built into
// with --into; ecc check then finds the tables and reads the region back.
TEST_F(Release, EccBuildIntoAFlashImage) {
  constexpr const char* kGuid = "0F0E0D0C-0B0A-0908-0706-050403020100";
  const Bytes region = Pattern(3 * 4096, 5);
  WriteBytes(Path("region.bin"), region);
  // The file takes 24 + 4 + 333 = 361 bytes after the 72-byte volume header and ends at 433. Files
  // align to 8 bytes, so free space begins at 440, the offset one of the error messages below must
  // name.
  const fv::File other{{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}, EFI_FV_FILETYPE_FREEFORM,
                       {{EFI_SECTION_RAW, Bytes(333, 0x5A)}}};
  // The payload is what remains of 4096 bytes after the volume, file and section headers, so a
  // 0x1000 volume holding it has no free byte.
  const fv::File filler{{0x87654321, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}, EFI_FV_FILETYPE_FREEFORM,
                        {{EFI_SECTION_RAW, Bytes(4096 - 72 - 24 - 4, 0x11)}}};
  // Lays the volumes end to end from offset 0 and fills up to 0x10000 with 0xFF. Together they
  // must not exceed 64 KiB, or the resize would cut them; full and rest fill it exactly, 0x1000 +
  // 0xF000.
  auto flash_of = [&](const std::vector<Bytes>& volumes) {
    Bytes flash;
    for (const Bytes& v : volumes) flash.insert(flash.end(), v.begin(), v.end());
    flash.resize(0x10000, 0xFF);
    flash.insert(flash.end(), region.begin(), region.end());
    return flash;
  };
  // With --into the output is a changed copy of the flash image and not a directory. The input has
  // its own name, so the result can be compared with the image passed in.
  auto build_into = [&](const Bytes& flash, const std::vector<std::string>& volume, const std::string& out) {
    WriteBytes(Path("in.img"), flash);
    std::vector<std::string> args = {"ecc", "build", Path("region.bin"), "--guid", kGuid, "--address", "0xE0010000",
                                     "--into", Path("in.img"), "-o", Path(out)};
    args.insert(args.end(), volume.begin(), volume.end());
    return Tool(args);
  };
  const Bytes one = fv::BuildVolume({other}, {.size = 0x10000});
  const Bytes zero_polarity = fv::BuildVolume({other}, {.size = 0x10000, .erase_polarity = false});
  const Bytes small = fv::BuildVolume({other}, {.size = 0x1000});
  const Bytes full = fv::BuildVolume({filler}, {.size = 0x1000});  // not a byte free
  const Bytes rest = fv::BuildVolume({}, {.size = 0xF000});
  struct Case {
    const char* name;
    Bytes flash;
    std::vector<std::string> volume;
    size_t volume_offset;  // of the volume the files go into
  } cases[] = {
      {"a volume of the host builder with a file", flash_of({one}), {}, 0},
      {"erased flash reads 0x00", flash_of({zero_polarity}), {}, 0},
      {"the first volume is full: the second", flash_of({full, rest}), {}, 0x1000},
      {"the second volume asked for", flash_of({small, rest}), {"--volume", "1"}, 0x1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun build = build_into(c.flash, c.volume, "out.img");
    ASSERT_EQ(build.exit, 0) << build.err;
    EXPECT_NE(build.out.find("(image offset " + std::to_string(c.volume_offset) + ")"), std::string::npos) << build.out;
    Bytes out = ReadBytes(Path("out.img"));
    ASSERT_EQ(out.size(), c.flash.size());
    // Only the chosen volume's free space changed.
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] != c.flash[i]) {
        // The first 72 bytes of the chosen volume are its header and the region starts at 0x10000.
        // A changed byte before or after that span, such as one in an earlier volume, fails the
        // test, and the assertion stops at the first one.
        ASSERT_GE(i, c.volume_offset + 72) << i;
        ASSERT_LT(i, 0x10000u) << i;
      }
    }
    // The undamaged pass has to come first because the flip is made in out itself. It hits byte 8
    // * 9 + 2 = 74 of page 1, and a corrected page must still give EFI_SUCCESS.
    for (const bool flip : {false, true}) {
      if (flip) out[0x10000 + 4096 + 8 * 9 + 2] ^= 0x08;
      WriteBytes(Path("check.img"), out);
      const ToolRun run = Tool({"ecc", "check", "--flash", Path("check.img"), "--guid", kGuid, "--json"});
      ASSERT_EQ(run.exit, 0) << run.err << run.out;
      const Json report = Json::parse(run.out);
      EXPECT_EQ(report["status"], "EFI_SUCCESS") << run.out;
      EXPECT_EQ(report["pages"]["pages"][1]["status"], flip ? "corrected" : "clean") << run.out;
      if (flip) {
        EXPECT_EQ(report["pages"]["pages"][1]["byte"], 8 * 9 + 2);
      }
    }
  }

  Bytes bad_checksum = flash_of({one});
  bad_checksum[44] ^= 1;  // an attribute bit: the header checksum no longer holds
  Bytes dirty = flash_of({one});
  // 0x8000 lies well past 440, inside the free space of a volume whose erased bytes read 0xFF.
  dirty[0x8000] = 0x00;
  Bytes long_file = flash_of({one});
  // The file size is three little-endian bytes at 20 to 22 of the file header. 0x7F in the highest
  // makes it at least 0x7F0000, far more than the 0x10000 bytes of the volume.
  long_file[72 + 22] = 0x7F;  // the first file's size passes the volume's end
  Bytes named = flash_of({one});
  // The first three GUID fields are stored little-endian, so 0F0E0D0C begins with the bytes 0C 0D
  // 0E 0F; the last eight bytes keep their printed order. The first file then bears the name that
  // the descriptor file would get.
  std::memcpy(&named[72], "\x0C\x0D\x0E\x0F\x0A\x0B\x08\x09\x07\x06\x05\x04\x03\x02\x01\x00", 16);
  // The volume ecc build makes holds a code index already: a second one
  // would be hidden behind it.
  fs::create_directory(Path("own"));
  // Built under another GUID, so the descriptor names do not collide and the refusal can come only
  // from the code index file.
  ASSERT_EQ(Tool({"ecc", "build", Path("region.bin"), "--guid", "11111111-0000-0000-0000-000000000000", "--address",
                  "0xE0010000", "-o", Path("own")}).exit, 0);
  const Bytes own = flash_of({ReadBytes(Path("own/ecc.fv"))});
  // Volumes are numbered from 0, so an image with one volume has no volume 1. Naming a full volume
  // is an error even when a later one has room, unlike the run without --volume above, which moves
  // on to the second.
  struct Error {
    const char* name;
    Bytes flash;
    std::vector<std::string> volume;
    const char* message;
  } errors[] = {
      {"no room in the volume asked for", flash_of({full, rest}), {"--volume", "0"}, "volume 0 has no room"},
      {"no room anywhere", flash_of({full}), {}, "no firmware volume has room"},
      {"no such volume", flash_of({one}), {"--volume", "1"}, "has 1 firmware volumes, no volume 1"},
      {"no volume at all", Bytes(0x10000, 0xFF), {}, "holds no firmware volume"},
      {"wrong header checksum", bad_checksum, {}, "at offset 0 is malformed: the header checksum is wrong"},
      {"free space not erased", dirty, {}, "is malformed: the free space from volume offset 440 is not erased"},
      {"a file past the end", long_file, {}, "is malformed: the file at volume offset 72 passes the end"},
      {"a file of the descriptor's name", named, {}, "already holds a free-form file 0F0E0D0C-0B0A-0908-0706-050403020100"},
      {"ecc build's own volume: a code index there", own, {}, "already holds a free-form file 41218296-CE80-41FC-BDF3-001CBD0395C7"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.name);
    const ToolRun run = build_into(e.flash, e.volume, "bad.img");
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(e.message), std::string::npos) << run.err;
    // The whole error must fit on one line, so exactly one newline is expected.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(Path("bad.img")));
  }
}

// ---------------------------------------------------------------- matrix

TEST_F(Release, MatrixRunsEveryCellAndItsSlicesJoin) {
  const std::string package = Build("release.upd", Manifest({{"key", "a.pem"}}));
  // The sign block of this package names only a key, and flags 0x121 have to accept the result, so
  // PKCS#1 v1.5 with SHA-256 is what pkgtool signs with by default.
  WriteJson("a1b.json", Platform("a.pub.pem", "0x121"));
  Json other = Platform("a.pub.pem", "0x121");
  // This platform has the right key, but the package lists only 0A1B, so every c2d cell is a
  // refusal with EFI_SECURITY_VIOLATION.
  other["system_id"] = "0C2D";
  WriteJson("c2d.json", other);
  // The reference hash comes from a single extract run, so the matrix is held to the same result
  // as the separate command.
  const std::string sha = [&] {
    const ToolRun run = Tool({"extract", "--json", "--platform", Path("a1b.json"), package});
    return Json::parse(run.out)["image_sha256"].get<std::string>();
  }();
  // One package, two platforms and two boot modes make 1 * 2 * 2 = 4 cells. A platform is known by
  // its file name without .json. The second expectation replaces the status of the general first
  // one for c2d, and the third adds a hash for a1b.
  Json plan = {{"packages", {{{"name", "release"}, {"file", "release.upd"}}}},
               {"platforms", {"a1b.json", "c2d.json"}},
               {"boot_modes", {0, 18}},
               {"expect", {{{"status", "EFI_SUCCESS"}, {"version", "1.0.0.0"}},
                           {{"platform", "c2d"}, {"status", "EFI_SECURITY_VIOLATION"}},
                           {{"platform", "a1b"}, {"image_sha256", sha}}}}};
  // The first expectation names no platform and so covers the refused c2d cells too. With version
  // removed it asks for the status only.
  plan["expect"][0].erase("version");
  WriteJson("plan.json", plan);
  const ToolRun run = Tool({"matrix", Path("plan.json"), "-j", "4", "--junit", Path("junit.xml"), "-o", Path("all.json")});
  // Refusals do not make the run fail as long as they are expected: two of the four cells end in a
  // security violation and the exit status is still 0.
  EXPECT_EQ(run.exit, 0) << run.out << run.err;
  // Columns are platform and boot mode, statuses lose their EFI_ prefix, and the match includes
  // the column spacing.
  EXPECT_NE(run.out.find("package  a1b/0    a1b/18   c2d/0               c2d/18\nrelease  SUCCESS  SUCCESS  SECURITY_VIOLATION  SECURITY_VIOLATION\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("4 cells, 0 unexpected"), std::string::npos) << run.out;
  const std::string junit = ReadText(Path("junit.xml"));
  EXPECT_NE(junit.find("<testsuite name=\"pkgtool matrix\" tests=\"4\" failures=\"0\">"), std::string::npos) << junit;
  EXPECT_NE(junit.find("<testcase classname=\"release\" name=\"c2d boot mode 18\""), std::string::npos) << junit;

  // Slices: every cell once, and joined they are the whole run.
  const Json all = Json::parse(ReadText(Path("all.json")));
  for (const char* k : {"1/3", "2/3", "3/3"}) {
    // The first character of "1/3" names the output, giving slice1.json to slice3.json. Four cells
    // over three slices cannot be split evenly, so the slices differ in size.
    const ToolRun slice = Tool({"matrix", Path("plan.json"), "--shard", k, "-o", Path(std::string("slice") + k[0] + ".json")});
    EXPECT_EQ(slice.exit, 0) << slice.err;
  }
  // The slices are passed out of order on purpose: the loop below expects the cells sorted by
  // number from 0, whatever the order of the files.
  const ToolRun merged = Tool({"matrix", "--merge", Path("slice3.json"), Path("slice1.json"), Path("slice2.json"), "--json"});
  ASSERT_EQ(merged.exit, 0) << merged.err;
  const Json joined = Json::parse(merged.out);
  ASSERT_EQ(joined["cells"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(joined["cells"][i]["number"], i);
    EXPECT_EQ(joined["cells"][i]["status"], all["cells"][i]["status"]);
  }
  // A merge without one of the slices must end in an error naming it, not in a report that looks
  // complete.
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

  // Each plan has one mistake: no packages, an expectation for a platform not in the plan, and a
  // status name that does not exist. The last two give the package as a plain string, which is
  // accepted in place of an object with name and file.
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
