// Shared parts of the boot tests (boot_run.h).
#include "tests/ovmf/boot_run.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/common/page_code.h"
#include "tests/ovmf/boot_data.h"

namespace ovmf_boot {

namespace {

using pkgwriter::Bytes;
using pkgwriter::Entry;
namespace guids = pkgwriter::guids;

// The text form bridges the two GUID types, so neither needs to know the other's memory layout.
pkgwriter::Guid WriterGuid(const EFI_GUID& guid) { return pkgwriter::Guid::Parse(GuidText(guid)); }

// Stores the value least significant byte first, for example 0x11223344 as 44 33 22 11. The vector
// does not grow: a position past its end throws from at().
void PutU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// The image every package carries; the caller computes the same bytes.
Bytes Image() {
  Bytes image(kImageSize);
  for (uint32_t i = 0; i < kImageSize; ++i) image[i] = ImageByte(i);
  return image;
}

std::vector<Entry> PackageEntries(bool force_use_spi, bool version_map) {
  std::vector<Entry> entries;
  entries.push_back(
      pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList({kSystemId})));
  if (force_use_spi) {
    entries.push_back(pkgwriter::MakeEntry(guids::kOptions,
                                           pkgwriter::OptionsData({"update.exe", "-ForceUseSpi"})));
  }
  entries.push_back(pkgwriter::MakeEntry(guids::kWholeImage, Image()));
  if (version_map) {
    pkgwriter::VersionRecord record;
    record.guid = guids::kWholeImage;
    for (int i = 0; i < 4; ++i) {
      record.version[i] = kVersion[i];
      record.type[i] = kVersionType[i];
    }
    record.name = u"image";
    entries.push_back(pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap({record})));
  }
  return entries;
}

// Signs the data of every entry but the options entry with the test key,
// which the entries name by its key GUID.
void SignEntries(std::vector<Entry>& entries, EVP_PKEY* test_key) {
  for (Entry& entry : entries) {
    if (entry.guid == guids::kOptions) continue;
    // Works on the entries in place, so it must run before UpdateFile copies them into a
    // container. The key name is assigned after signing and is therefore the one that stays.
    pkgwriter::SignData(entry, test_key);
    entry.signing_key = WriterGuid(kTestKeyGuid);
  }
}

// Returns finished bytes built from a copy of the entries; changing the entries afterwards does
// not touch a file already made. The bytes after the package keep it from ending where the file
// ends.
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
// material address, stored as its offset for relocation; key length; key
// flags; key GUID), then the key material.
Bytes KeyRecord(EVP_PKEY* test_key) {
  Bytes material = pkgwriter::PublicKeyBytes(test_key);
  // The four fields fill the 28 bytes exactly: address at 0, length at 4, flags at 8, and the
  // 16-byte GUID at 12. The key material follows at once, so 28 is also the offset stored in the
  // address field.
  Bytes record(kKeyRecordDataOffset);
  PutU32(record, 0, kKeyRecordDataOffset);
  PutU32(record, 4, static_cast<uint32_t>(material.size()));
  PutU32(record, 8, pkgwriter::KeyFlags({}));
  std::memcpy(&record[12], &kTestKeyGuid, 16);
  record.insert(record.end(), material.begin(), material.end());
  return record;
}

// The protected data file's raw section: descriptor, code table, region;
// the region's codes are taken before one of its bits is flipped. The data
// address holds the region's offset for relocation.
Bytes ProtectedData() {
  // The section has 256 + 8192 = 8448 bytes and starts as zeros, so the fields not written below
  // stay zero.
  Bytes section(kRegionOffset + kRegionSize, 0);
  uint8_t* region = &section[kRegionOffset];
  for (uint32_t i = 0; i < kRegionSize; ++i) region[i] = static_cast<uint8_t>(i * 31 + 7);
  PutU32(section, 32, kRegionOffset);
  PutU32(section, 36, kRegionSize);
  // Each page has a code of twelve 32-bit words, 48 bytes. The codes start 20 bytes into the
  // table, at 84 for page 0 and 132 for page 1, and end at 180, well before the region at 256.
  for (uint32_t p = 0; p < kRegionPages; ++p) {
    std::array<uint32_t, 12> code = ReferencePageCode(region + 4096 * p);
    std::memcpy(&section[kCodeTableOffset + 20 + 48 * p], code.data(), 48);
  }
  // This must come after the codes are computed, or they would describe the changed data and there
  // would be nothing to correct. The byte at 4659 of the region was 0x34 and becomes 0x14.
  region[kFlippedByte] ^= kFlippedMask;
  return section;
}

// The code index: the caller's protected data file and the example
// platform PEIM's, with the same layout.
Bytes CodeIndex() {
  const EFI_GUID* listed[] = {&kProtectedDataGuid, &kSampleProtectedDataGuid};
  // The records of 44 bytes start at 66 and 110. Each begins with the file's GUID and holds the
  // code table offset 32 bytes in, at 98 and 142. The 2 stored in byte 16 equals the number of
  // records.
  Bytes index(66 + 44 * 2, 0);
  index[16] = 2;
  for (size_t i = 0; i < 2; ++i) {
    std::memcpy(&index[66 + 44 * i], listed[i], 16);
    PutU32(index, 66 + 44 * i + 32, kCodeTableOffset);
  }
  return index;
}

}  // namespace

std::string GuidText(const EFI_GUID& guid) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// Single quotes keep spaces and other shell characters in a path from splitting or changing the
// command.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// A file that cannot be opened gives an empty string, not an error, so a caller that must tell the
// two apart has to check for itself.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A carriage return before the newline is dropped so that logs with CR LF endings compare equal to
// plain text. Empty lines are kept, and a last line without a newline counts as a line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

::testing::AssertionResult RunCommand(const std::string& command, const fs::path& output) {
  int status = std::system((command + " >" + Quote(output) + " 2>&1").c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "command failed (exit status " << WEXITSTATUS(status) << "): " << command << "\n"
         << ReadText(output);
}

std::vector<BootFile> MakeBootFiles(EVP_PKEY* test_key, bool with_sample) {
  // Without the options entry the list is models, image, version map, so index 1 below is the
  // image.
  std::vector<Entry> entries = PackageEntries(false, true);
  SignEntries(entries, test_key);
  Bytes signed_file = UpdateFile(entries);
  // Changed after signing; the writer stores the sizes and CRCs of the
  // changed data, so only the signature check can catch it.
  entries[1].data.bytes[100] ^= 0x01;
  // Built from the same entries with their old signatures, while signed_file was already written
  // and keeps the unchanged image.
  Bytes tampered_file = UpdateFile(entries);
  std::vector<Entry> force_spi = PackageEntries(true, true);
  SignEntries(force_spi, test_key);

  // The number after the name is the offset of the address field that Relocate patches: 0 in the
  // key record, 32 in the protected data descriptor.
  std::vector<BootFile> files = {
      {kSignedUpdateGuid, signed_file, "signed"},
      {kTamperedUpdateGuid, tampered_file, "tampered"},
      {kForceSpiUpdateGuid, UpdateFile(force_spi), "force_spi"},
      {kTestKeyRecordGuid, KeyRecord(test_key), "test_key", 0},
      {kProtectedDataGuid, ProtectedData(), "protected", 32},
      {kCodeIndexFileGuid, CodeIndex(), "code_index"},
  };
  if (with_sample) {
    // The sample package has no version map, because the caller still expects GetImageVersion to
    // find nothing before its own first extraction.
    std::vector<Entry> sample = PackageEntries(false, false);
    SignEntries(sample, test_key);
    files.push_back({kSampleUpdateGuid, UpdateFile(sample), "sample_update"});
    files.push_back({kSampleKeyFileGuid, KeyRecord(test_key), "sample_key"});
    files.push_back({kSampleProtectedDataGuid, ProtectedData(), "sample_protected", 32});
  }
  return files;
}

// Turns the offset stored in the file into a memory address. The address passed in must be that of
// the file's first byte: with 0x00821000, the key record's 28 becomes 0x0082101C. A negative
// position means there is nothing to patch. Run it once per file, since a second call would add
// the address again.
void Relocate(BootFile& file, UINT32 address) {
  if (file.relocate_at < 0) return;
  const size_t at = static_cast<size_t>(file.relocate_at);
  UINT32 value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<UINT32>(file.bytes.at(at + i)) << (8 * i);
  PutU32(file.bytes, at, value + address);
}

int Boot(const fs::path& code, const fs::path& vars, const fs::path& run, int timeout_seconds,
         const std::string& stop_at) {
  fs::copy_file(vars, run / "vars.fd", fs::copy_options::overwrite_existing);
  fs::remove(run / "debugcon.log");
  std::string qemu = std::string(QEMU_SYSTEM_I386) +
                     " -machine q35,smm=on,accel=tcg -m 512 -nographic -no-reboot"
                     " -global driver=cfi.pflash01,property=secure,value=on"
                     " -drive if=pflash,format=raw,unit=0,readonly=on,file=" +
                     Quote(code) +
                     " -drive if=pflash,format=raw,unit=1,file=" + Quote(run / "vars.fd") +
                     " -debugcon file:" + Quote(run / "debugcon.log") +
                     " -global isa-debugcon.iobase=0x402"
                     " -serial file:" +
                     Quote(run / "serial.log") + " -monitor none -net none </dev/null";
  std::string command = "timeout " + std::to_string(timeout_seconds) + " " + qemu;
  if (!stop_at.empty()) {
    // QEMU in the background, ended once the line is in the log (status 0).
    const std::string log = Quote(run / "debugcon.log");
    command = "{ " + command +
              " & } ; qemu=$!; "
              "while kill -0 $qemu 2>/dev/null; do "
              "if grep -qF -- " +
              Quote(stop_at) + " " + log +
              " 2>/dev/null; then "
              "kill $qemu; wait $qemu; exit 0; fi; sleep 0.2; done; wait $qemu";
  }
  return std::system(("(" + command + ") >" + Quote(run / "qemu.txt") + " 2>&1").c_str());
}

// These are line beginnings, which is why some stop before a value that can differ between runs.
// The list holds 20 PASS lines to match the total in the last one, so a new check in the caller
// needs a line at its place here and a new total.
std::vector<std::string> CallerLines() {
  return {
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
  };
}

void ExpectLinesInOrder(const std::vector<std::string>& log,
                        const std::vector<std::string>& expected) {
  size_t at = 0;
  bool failed = false;
  for (const std::string& want : expected) {
    size_t found = at;
    while (found < log.size() && log[found].rfind(want, 0) != 0) ++found;
    if (found == log.size()) {
      ADD_FAILURE() << "missing in the debug console log (after line " << at << "): " << want;
      failed = true;
      continue;
    }
    at = found + 1;
  }
  for (const std::string& line : log) {
    if (line.rfind("FAIL ", 0) == 0) {
      ADD_FAILURE() << line;
      failed = true;
    }
  }
  if (failed) {
    std::string all;
    for (const std::string& line : log) all += "  | " + line + "\n";
    ADD_FAILURE() << "debug console log:\n" << all;
  }
}

}  // namespace ovmf_boot
