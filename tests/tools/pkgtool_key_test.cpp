// pkgtool key export through its built binary: the exported records
// installed in the host PEI environment verify packages in the module; C
// source and the errors.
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

#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "host/host_pei.h"
#include "tests/common/platform_ppis.h"
#include "tests/tools/tool_run.h"

namespace {

using namespace tool_run;

class PkgtoolKey : public PkgtoolTest {
 protected:
  // The tests below expect 512 bytes of key material from the keys chosen here (28 + 512 for a
  // descriptor, 512 hex bytes in C source), so this argument and those numbers must change
  // together.
  PkgtoolKey() : PkgtoolTest(kLongKeys) {}
};

// ---------------------------------------------------------------- key export

// The module in the host PEI environment with platform records installed
// from exported bytes.
EFI_STATUS ExtractWithRecords(const Bytes& update_file, const Bytes* descriptor,
                              const Bytes* key_set_record) {
  // A fresh environment for each call, so PPIs installed for one record cannot satisfy the lookup
  // for the next. The objects installed below are locals that must stay alive until the extraction
  // at the end has returned.
  HostPei pei;
  static uint8_t file_header[24] = {};
  // The status is not checked here; an entry that installs nothing shows up below, when the
  // extraction PPI cannot be located.
  ModuleEntry(file_header, pei.Services());
  platform_ppis::PlatformRecord record;
  record.system_id = 0x0A1B;
  platform_ppis::PlatformInfo info;
  info.record = &record;
  pei.InstallPpi(platform_ppis::kPlatformInfoPpiGuid, &info);
  // The descriptor's key pointer holds the offset of the key material in
  // the exported bytes: a platform that maps the record adds its address.
  Bytes descriptor_copy;
  platform_ppis::KeySlot slot;
  platform_ppis::KeyDirectory directory;
  if (descriptor != nullptr) {
    // Work on a copy, since the next steps overwrite the first four bytes and the caller's bytes
    // must stay as exported. The copy is declared outside this block because the installed slot
    // points into it during extraction.
    descriptor_copy = *descriptor;
    uint32_t offset;
    std::memcpy(&offset, descriptor_copy.data(), 4);
    const uint8_t* key = descriptor_copy.data() + offset;
    // Turns the offset into an address in place. Just four bytes are written, so this relies on a
    // build whose pointers are 32 bits wide. The vector must not be resized afterwards, or the
    // stored address would dangle.
    std::memcpy(descriptor_copy.data(), &key, 4);
    slot.descriptor = reinterpret_cast<platform_ppis::KeyDescriptor*>(descriptor_copy.data());
    directory.key_count = 1;
    directory.slots = &slot;
    pei.InstallPpi(platform_ppis::kKeyDirectoryPpiGuid, &directory);
  }
  Bytes set;
  const uint8_t* sets[2] = {nullptr, nullptr};
  if (key_set_record != nullptr) {
    set = *key_set_record;
    // Doubling leaves room for at least one zero record whatever the number of real ones: one
    // record of 1048 bytes grows to 2096, two grow from 2096 to 4192. It has to come before data()
    // is taken, because resizing can move the buffer.
    set.resize(set.size() * 2, 0);  // the all-zero record ends the set
    sets[0] = set.data();
    static const EFI_GUID kEntryKeySets = {
        0xD7AAE6A1, 0xFA3E, 0x410F, {0xAC, 0xD6, 0xD1, 0xA1, 0x0F, 0x9C, 0x59, 0x3E}};
    // The PPI is the array of set pointers itself; its second element stays null after the single
    // set.
    pei.InstallPpi(kEntryKeySets, sets);
  }
  const EFI_GUID extraction_guid = EXTRACTION_PPI_GUID;
  const auto* extraction = static_cast<const EXTRACTION_PPI*>(pei.LocatePpi(extraction_guid));
  // This status differs from both results the callers compare with, so a missing PPI fails a test
  // that expects success and one that expects a security violation alike.
  if (extraction == nullptr) return EFI_NOT_FOUND;
  // One MiB of room for the image. The bytes and the length are dropped on return, as callers
  // judge by the status alone.
  Bytes output(1 << 20);
  UINT32 length = 0;
  return extraction->ExtractFromUpdateFile(pei.Services(), update_file.data(),
                                           (UINT32)update_file.size(), output.data(),
                                           (UINT32)output.size(), &length);
}

// The raw section of an FFS file made by key export.
Bytes FfsRawSection(const Bytes& ffs) {
  // 28 is the 24-byte FFS file header plus the 4-byte section header. The file type is byte 18 of
  // the first, the section type the last byte of the second, at 27.
  EXPECT_GE(ffs.size(), 28u);
  EXPECT_EQ(ffs[18], EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ(ffs[24 + 3], EFI_SECTION_RAW);
  // Takes all that follows the headers, so stray trailing bytes would surface in the caller's
  // check of the record size.
  return Bytes(ffs.begin() + 28, ffs.end());
}

TEST_F(PkgtoolKey, ExportedKeyRecordsVerifyPackagesInTheModule) {
  const Json pss = {{"key", "a.pem"}, {"digest", "sha256"}, {"padding", "pss"}};
  const std::string package = Build("p.upd", Manifest(pss));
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
    // Flags 0x221 have to agree with the manifest above: bits 8-11 are 2 for PSS and bits 4-7 are
    // 2 for SHA-256. The output name is the same in each round, so the file is replaced every
    // time.
    const ToolRun run = Tool({"key", "export", Path("a.pub.pem"), "--flags", "0x221", c.extra,
                              c.value, "--as", c.as, "--format", c.format, "-o", Path("record")});
    ASSERT_EQ(run.exit, 0) << run.err;
    Bytes record = ReadBytes(Path("record"));
    if (std::string(c.format) == "ffs") record = FfsRawSection(record);
    const bool directory = std::string(c.as) == "key-directory";
    // A directory record is a 28-byte descriptor followed by the key, 540 bytes in all; a key set
    // record is a fixed 1048.
    EXPECT_EQ(record.size(), directory ? 28u + 512u : 1048u);
    if (directory) {
      EXPECT_EQ(ExtractWithRecords(ReadBytes(package), &record, nullptr), EFI_SUCCESS);
    } else {
      // One record names the image; the model list has a record of its own.
      Bytes models = record;
      const pw::Guid guid = pw::guids::kSupportedModels;
      // The entry GUID is the first 16 bytes of a record, so overwriting it yields a record with
      // the same key and flags for the other entry.
      std::memcpy(models.data(), guid.bytes.data(), 16);
      Bytes both = record;
      both.insert(both.end(), models.begin(), models.end());
      EXPECT_EQ(ExtractWithRecords(ReadBytes(package), nullptr, &both), EFI_SUCCESS);
      EXPECT_EQ(ExtractWithRecords(ReadBytes(package), nullptr, &record), EFI_SECURITY_VIOLATION);
    }
  }
  // The same record with other flags (PKCS#1 v1.5) refuses the PSS package.
  ASSERT_EQ(Tool({"key", "export", Path("a.pub.pem"), "--flags", "0x121", "--guid", kKeyGuid,
                  "--as", "key-directory", "-o", Path("v15")})
                .exit,
            0);
  // No --format was given, and the bytes are used without unwrapping, so this also holds the
  // default format to raw.
  const Bytes v15 = ReadBytes(Path("v15"));
  EXPECT_EQ(ExtractWithRecords(ReadBytes(package), &v15, nullptr), EFI_SECURITY_VIOLATION);
}

TEST_F(PkgtoolKey, Sha1FlagsAreTakenAsTheModuleTakesThem) {
  // The module reads every digest field but 0x20 and 0x40 as SHA-1: a
  // record with any of them verifies a SHA-1 package; 0x10 without a word,
  // the others with a warning.
  const std::string package =
      Build("p.upd", Manifest({{"key", "a.pem"}, {"digest", "sha1"}, {"padding", "pkcs1v15"}}));
  // The digest field is bits 4-7: 1 in 0x111, then 0, 3 and 15 in the cases that warn. Bits 8-11
  // stay 1 for PKCS#1 v1.5, matching the package.
  struct Case {
    const char* flags;
    bool warns;
  } cases[] = {{"0x111", false}, {"0x101", true}, {"0x131", true}, {"0x1F1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const ToolRun run = Tool({"key", "export", Path("a.pub.pem"), "--flags", c.flags, "--guid",
                              kKeyGuid, "--as", "key-directory", "-o", Path("record")});
    ASSERT_EQ(run.exit, 0) << run.err;
    // Compares both ways: a missing warning fails, and so does one for 0x111. The exit status
    // above is 0 in either case.
    EXPECT_EQ(run.err.find("pkgtool: warning: --flags") != std::string::npos, c.warns) << run.err;
    const Bytes record = ReadBytes(Path("record"));
    EXPECT_EQ(ExtractWithRecords(ReadBytes(package), &record, nullptr), EFI_SUCCESS);
  }
}

TEST_F(PkgtoolKey, AnEncryptedPrivateKeyIsNamedSo) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no key string and no callback, OpenSSL takes the last argument as a null-terminated
  // passphrase.
  PEM_write_bio_PrivateKey(bio, key_a_, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                           (void*)"TEST-ONLY passphrase");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns and is not null-terminated, so it is copied by
  // length before the BIO is freed.
  WriteText("a.enc.pem", std::string(data, (size_t)length));
  BIO_free(bio);
  const ToolRun run = Tool({"key", "export", Path("a.enc.pem"), "--flags", "0x221", "--guid",
                            kKeyGuid, "--as", "key-directory", "-o", Path("record")});
  EXPECT_EQ(run.exit, 2);
  EXPECT_NE(run.err.find("a.enc.pem: holds an encrypted private key"), std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(Path("record")));
}

TEST_F(PkgtoolKey, KeyExportAsCSourceAndItsErrors) {
  const ToolRun c =
      Tool({"key", "export", Path("a.pub.pem"), "--flags", "0x221", "--guid", kKeyGuid, "--as",
            "key-directory", "--format", "c", "--symbol", "mReleaseKey", "-o", Path("key.c")});
  ASSERT_EQ(c.exit, 0) << c.err;
  const std::string text = ReadText(Path("key.c"));
  EXPECT_NE(text.find("CONST KEY_DIRECTORY_KEY_DESCRIPTOR mReleaseKey = {"), std::string::npos)
      << text;
  EXPECT_NE(text.find("sizeof (mReleaseKeyData)"), std::string::npos);
  EXPECT_NE(
      text.find(
          "{ 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 } }"),
      std::string::npos);
  size_t hex = 0;
  // Stepping two characters past each hit counts every "0x" once, 525 in total. Any further hex
  // literal in the generated text, even in a comment, changes the count.
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) ++hex;
  EXPECT_EQ(hex, 512u + 2 + 11);  // the key bytes, the flags (comment and field), the GUID's fields
  const ToolRun set =
      Tool({"key", "export", Path("a.pub.pem"), "--flags", "0x121", "--entry", "whole_image",
            "--as", "key-set-record", "--format", "c", "-o", Path("set.c")});
  ASSERT_EQ(set.exit, 0) << set.err;
  // No --symbol was passed, so this name is the tool's default.
  EXPECT_NE(ReadText(Path("set.c")).find("CONST ENTRY_KEY_RECORD mPlatformKey = {"),
            std::string::npos);

  // Each case spoils one thing in otherwise usable options: 0x220 has a zero in bits 0-3, 0x021 a
  // zero in bits 8-11. The message then shows which check refused it.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--flags", "0x220", "--guid", kKeyGuid, "--as", "key-directory"}, "bits 0-3 must be 1"},
      {{"--flags", "0x221", "--guid", kKeyGuid, "--as", "key-directory", "--format", "raw",
        "--symbol", "mKey"},
       "--symbol applies to --format c only"},
      {{"--flags", "0x221", "--guid", kKeyGuid, "--as", "key-directory", "--format", "c", "--name",
        kKeyGuid},
       "--name applies to --format ffs only"},
      {{"--flags", "0x021", "--guid", kKeyGuid, "--as", "key-directory"}, "bits 8-11"},
      {{"--flags", "0x221", "--as", "key-directory"}, "needs --guid"},
      {{"--flags", "0x221", "--as", "key-set-record"}, "needs --entry"},
      {{"--flags", "0x221", "--entry", "00000000-0000-0000-0000-000000000000", "--as",
        "key-set-record"},
       "all-zero"},
      {{"--flags", "0x221", "--guid", kKeyGuid, "--as", "key-bundle"},
       "must be key-directory or key-set-record"},
      {{"--flags", "0x221", "--guid", kKeyGuid, "--as", "key-directory", "--format", "hex"},
       "must be raw, c or ffs"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    // The key file and output are valid and common to all cases, so a refusal comes from the
    // appended options.
    std::vector<std::string> args = {"key", "export", Path("a.pub.pem"), "-o", Path("bad")};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find(k.message), std::string::npos) << run.err;
    // The path is shared by all cases, so a file left by one would also fail the ones after it.
    EXPECT_FALSE(fs::exists(Path("bad")));
  }
}

}  // namespace
