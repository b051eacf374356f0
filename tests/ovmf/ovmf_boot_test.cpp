// The module as a PEIM of real firmware: packed into an FFS file with the test
// caller PEIM and the caller's data files, added to the PEI volume of Debian's
// IA-32 OVMF image, booted in QEMU (TCG). The data files are made here, at
// test time: update files signed with a fresh test key, a tampered one, one
// whose options forbid the update in flash-update mode, the test key's
// directory record, and protected data with its code index. The caller prints
// one line per check on the debug console and resets the machine when it is
// done; the test fails unless every expected line appears, in order, before
// the timeout.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/page_code.h"
#include "tests/ovmf/boot_data.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace fs = std::filesystem;

namespace {

namespace data = ovmf_boot;
using pkgwriter::Bytes;
using pkgwriter::Entry;
namespace guids = pkgwriter::guids;

// FFS file name of the test caller.
constexpr const char* kCallerFileGuid = "C7EEF44E-EE2B-4840-A47A-4AEEE5841EB1";
// Where the firmware places the PEI volume (the caller reports it).
constexpr const char* kPeiVolumeBase = "0x820000";

std::string GuidText(const EFI_GUID& guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

pkgwriter::Guid WriterGuid(const EFI_GUID& guid) { return pkgwriter::Guid::Parse(GuidText(guid)); }

void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a shell command with its output in a file of the run folder; the
// output is part of the failure message.
::testing::AssertionResult RunCommand(const std::string& command, const fs::path& output) {
  int status = std::system((command + " >" + Quote(output) + " 2>&1").c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "command failed (exit status " << WEXITSTATUS(status) << "): " << command
                                       << "\n" << ReadText(output);
}

// ------------------------------------------------------------ test data

// The image every package carries; the caller computes the same bytes.
Bytes Image() {
  Bytes image(data::kImageSize);
  for (uint32_t i = 0; i < data::kImageSize; ++i) image[i] = data::ImageByte(i);
  return image;
}

std::vector<Entry> PackageEntries(bool force_use_spi) {
  std::vector<Entry> entries;
  entries.push_back(pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList({data::kSystemId})));
  if (force_use_spi) {
    entries.push_back(pkgwriter::MakeEntry(guids::kOptions, pkgwriter::OptionsData({"update.exe", "-ForceUseSpi"})));
  }
  entries.push_back(pkgwriter::MakeEntry(guids::kWholeImage, Image()));
  pkgwriter::VersionRecord record;
  record.guid = guids::kWholeImage;
  for (int i = 0; i < 4; ++i) {
    record.version[i] = data::kVersion[i];
    record.type[i] = data::kVersionType[i];
  }
  record.name = u"image";
  entries.push_back(pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap({record})));
  return entries;
}

// Signs the data of every entry but the options entry with the test key,
// which the entries name by its key GUID.
void SignEntries(std::vector<Entry>& entries, EVP_PKEY* test_key) {
  for (Entry& entry : entries) {
    if (entry.guid == guids::kOptions) continue;
    pkgwriter::SignData(entry, test_key);
    entry.signing_key = WriterGuid(data::kTestKeyGuid);
  }
}

Bytes UpdateFile(const std::vector<Entry>& entries) {
  pkgwriter::Container container;
  container.format_version = 2;
  container.entries = entries;
  pkgwriter::UpdateFileOptions framing;
  framing.prefix = Bytes(1024, 0x4D);  // the package is found at the second scan step
  framing.suffix = Bytes(100, 0x5A);
  return pkgwriter::WriteUpdateFile(framing, pkgwriter::WriteContainer(container));
}

// The test key as the key directory holds it: a 28-byte descriptor (key
// material address, stored as its offset for the patcher to relocate; key
// length; key flags; key GUID), then the key material.
Bytes KeyRecord(EVP_PKEY* test_key) {
  Bytes material = pkgwriter::PublicKeyBytes(test_key);
  Bytes record(data::kKeyRecordDataOffset);
  PutU32(record, 0, data::kKeyRecordDataOffset);
  PutU32(record, 4, static_cast<uint32_t>(material.size()));
  PutU32(record, 8, pkgwriter::KeyFlags({}));
  std::memcpy(&record[12], &data::kTestKeyGuid, 16);
  record.insert(record.end(), material.begin(), material.end());
  return record;
}

// The protected data file's raw section: descriptor, code table, region;
// the region's codes are taken before one of its bits is flipped. The data
// address holds the region's offset for the patcher to relocate.
Bytes ProtectedData() {
  Bytes section(data::kRegionOffset + data::kRegionSize, 0);
  uint8_t* region = &section[data::kRegionOffset];
  for (uint32_t i = 0; i < data::kRegionSize; ++i) region[i] = static_cast<uint8_t>(i * 31 + 7);
  PutU32(section, 32, data::kRegionOffset);
  PutU32(section, 36, data::kRegionSize);
  for (uint32_t p = 0; p < data::kRegionPages; ++p) {
    std::array<uint32_t, 12> code = ReferencePageCode(region + 4096 * p);
    std::memcpy(&section[data::kCodeTableOffset + 20 + 48 * p], code.data(), 48);
  }
  region[data::kFlippedByte] ^= data::kFlippedMask;
  return section;
}

// The code index: one entry, for the protected data file.
Bytes CodeIndex() {
  Bytes index(66 + 44, 0);
  index[16] = 1;
  std::memcpy(&index[66], &data::kProtectedDataGuid, 16);
  PutU32(index, 66 + 32, data::kCodeTableOffset);
  return index;
}

class OvmfBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(run_);
    fs::create_directories(run_);
  }

  fs::path Tool(const char* name) const { return fs::path(SOURCE_DIR) / "tools" / name; }

  // FFS file of a PEIM; every named PPI must be installed before it runs.
  void MakePeim(const char* guid, const fs::path& image, const char* ui, const std::vector<std::string>& depex,
                const fs::path& output) {
    ASSERT_TRUE(fs::exists(image)) << image << " is missing: build the firmware first (./build.sh build)";
    std::string command = std::string(PYTHON3) + " " + Quote(Tool("ffs.py")) + " peim --name " + guid +
                          " --pe32 " + Quote(image) + " --ui " + ui + " -o " + Quote(output);
    for (const std::string& ppi : depex) command += " --depex-ppi " + ppi;
    ASSERT_TRUE(RunCommand(command, run_ / "ffs.txt"));
  }

  // FFS file of a free-form file with one raw section.
  void MakeFreeform(const EFI_GUID& guid, const std::vector<uint8_t>& bytes, const fs::path& output) {
    fs::path raw = output;
    raw.replace_extension(".bin");
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ASSERT_TRUE(RunCommand(std::string(PYTHON3) + " " + Quote(Tool("ffs.py")) + " freeform --name " + GuidText(guid) +
                               " --raw " + Quote(raw) + " -o " + Quote(output),
                           run_ / "ffs.txt"));
  }

  // The patched code image and a fresh variable store; then one boot.
  // relocations: "GUID:OFFSET" of u32 values the patcher turns into addresses.
  void Boot(const std::vector<fs::path>& ffs_files, const std::vector<std::string>& relocations) {
    ASSERT_TRUE(fs::exists(OVMF_CODE)) << OVMF_CODE << " is missing (scripts/setup-deps.sh installs ovmf-ia32)";
    std::string patch = std::string(PYTHON3) + " " + Quote(Tool("ovmf_patch.py")) + " --fd " + Quote(OVMF_CODE) +
                        " --out " + Quote(run_ / "code.fd");
    for (const fs::path& file : ffs_files) patch += " --ffs " + Quote(file);
    patch += std::string(" --volume-base ") + kPeiVolumeBase;
    for (const std::string& relocation : relocations) patch += " --relocate " + relocation;
    const auto patch_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunCommand(patch, run_ / "patch.txt"));
    const auto boot_start = std::chrono::steady_clock::now();
    fs::copy_file(OVMF_VARS, run_ / "vars.fd", fs::copy_options::overwrite_existing);

    std::string qemu = "timeout " + std::to_string(OVMF_BOOT_TIMEOUT) + " " + QEMU_SYSTEM_I386 +
                       " -machine q35,smm=on,accel=tcg -m 512 -nographic -no-reboot"
                       " -global driver=cfi.pflash01,property=secure,value=on"
                       " -drive if=pflash,format=raw,unit=0,readonly=on,file=" + Quote(run_ / "code.fd") +
                       " -drive if=pflash,format=raw,unit=1,file=" + Quote(run_ / "vars.fd") +
                       " -debugcon file:" + Quote(run_ / "debugcon.log") +
                       " -global isa-debugcon.iobase=0x402"
                       " -serial file:" + Quote(run_ / "serial.log") +
                       " -monitor none -net none </dev/null";
    // The caller resets the machine at its end, and QEMU exits on reset;
    // status 124 is the timeout.
    int status = std::system((qemu + " >" + Quote(run_ / "qemu.txt") + " 2>&1").c_str());
    const auto boot_end = std::chrono::steady_clock::now();
    std::printf("patching the image: %.2f s; boot from QEMU start to its exit: %.2f s\n",
                std::chrono::duration<double>(boot_start - patch_start).count(),
                std::chrono::duration<double>(boot_end - boot_start).count());
    log_ = Lines(ReadText(run_ / "debugcon.log"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "QEMU did not exit by the caller's reset: exit status " << WEXITSTATUS(status)
        << " (124: the " << OVMF_BOOT_TIMEOUT << " s timeout)\n" << ReadText(run_ / "qemu.txt") << "debug console:\n"
                         << ReadText(run_ / "debugcon.log");
  }

  // Every expected line (a line of the log that starts with it) appears, in
  // this order; no line reports a failed check.
  void ExpectLinesInOrder(const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const std::string& want : expected) {
      size_t found = at;
      while (found < log_.size() && log_[found].rfind(want, 0) != 0) ++found;
      if (found == log_.size()) {
        ADD_FAILURE() << "missing in the debug console log (after line " << at << "): " << want;
        continue;
      }
      at = found + 1;
    }
    for (const std::string& line : log_) EXPECT_NE(line.rfind("FAIL ", 0), 0u) << line;
    if (HasFailure()) {
      std::string all;
      for (const std::string& line : log_) all += "  | " + line + "\n";
      ADD_FAILURE() << "debug console log:\n" << all;
    }
  }

  fs::path run_ = OVMF_RUN_DIR;
  std::vector<std::string> log_;
};

TEST_F(OvmfBootTest, ModuleAndCallerRunUnderThePeiCore) {
  // The module's FFS file as the firmware build makes it for platforms.
  const fs::path firmware = FIRMWARE_DIR;
  const fs::path module = firmware / "ExtractionPeim.ffs";
  ASSERT_TRUE(fs::exists(module)) << module << " is missing: build the firmware first (./build.sh build)";
  ASSERT_NO_FATAL_FAILURE(
      MakePeim(kCallerFileGuid, firmware / "ovmf_test_peim.efi", "OvmfTestCaller", {}, run_ / "caller.ffs"));

  // A fresh test key for this run; only its public half goes into the image.
  pkgwriter::PKey test_key = pkgwriter::GenerateRsaKey(2048);
  std::vector<Entry> entries = PackageEntries(false);
  SignEntries(entries, test_key.get());
  Bytes signed_file = UpdateFile(entries);
  // Changed after signing; the writer stores the sizes and CRCs of the
  // changed data, so only the signature check can catch it.
  entries[1].data.bytes[100] ^= 0x01;
  Bytes tampered_file = UpdateFile(entries);
  std::vector<Entry> force_spi = PackageEntries(true);
  SignEntries(force_spi, test_key.get());
  Bytes force_spi_file = UpdateFile(force_spi);

  struct DataFile {
    const EFI_GUID& name;
    Bytes bytes;
    const char* file;
  } files[] = {
      {data::kSignedUpdateGuid, signed_file, "signed.ffs"},
      {data::kTamperedUpdateGuid, tampered_file, "tampered.ffs"},
      {data::kForceSpiUpdateGuid, force_spi_file, "force_spi.ffs"},
      {data::kTestKeyRecordGuid, KeyRecord(test_key.get()), "test_key.ffs"},
      {data::kProtectedDataGuid, ProtectedData(), "protected.ffs"},
      {data::kCodeIndexFileGuid, CodeIndex(), "code_index.ffs"},
  };
  std::vector<fs::path> ffs_files = {module, run_ / "caller.ffs"};
  for (const DataFile& file : files) {
    ASSERT_NO_FATAL_FAILURE(MakeFreeform(file.name, file.bytes, run_ / file.file));
    ffs_files.push_back(run_ / file.file);
  }
  ASSERT_NO_FATAL_FAILURE(Boot(ffs_files, {GuidText(data::kProtectedDataGuid) + ":32",
                                           GuidText(data::kTestKeyRecordGuid) + ":0"}));

  // The module is dispatched before the caller, both after permanent memory,
  // and the PEI volume lies where the test data expects it.
  ExpectLinesInOrder({
      "caller: dispatched, file ",
      "caller: volume 0 at 0x00820000",
      "PASS permanent memory installed before the caller runs",
      "PASS protected data descriptor points at its region",
      "PASS ExtractionPpi",
      "PASS EccReaderPpi",
      "PASS five trace records of the module in the HOB list (kinds 1,1,1,1,3)",
      "PASS platform PPIs installed (platform info, verification policy, key directory)",
      "PASS GetImageVersion before any extraction is EFI_NOT_FOUND",
      "PASS signed update file extracted",
      "PASS image bytes and length",
      "PASS verification policy asked once per extraction",
      "PASS GetImageVersion gives the version map's record",
      "PASS tampered package is EFI_SECURITY_VIOLATION",
      "caller: boot mode ",
      "PASS ForceUseSpi package extracted outside flash update",
      "PASS ForceUseSpi package gives the image",
      "PASS SetBootMode(BOOT_ON_FLASH_UPDATE)",
      "PASS ForceUseSpi package is EFI_ABORTED in flash update",
      "PASS boot mode restored",
      "PASS ReadProtectedData with one flipped bit is EFI_SUCCESS",
      "PASS ReadProtectedData of an unknown GUID is EFI_NOT_FOUND",
      "PASS ReadProtectedData of a file the code index does not list is EFI_NOT_FOUND",
      "caller: finished, 20 checks passed, 0 failed",
  });
}

}  // namespace
