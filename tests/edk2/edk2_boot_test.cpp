// The module in a real EDK2 platform build: IA-32 OVMF built DEBUG from
// Debian's edk2 source package (scripts/edk2-build.sh), with the module added
// by the recipe files (tests/edk2/recipe/*.inc) from build/firmware/ExtractionPeimPkg, the
// example platform PEIM (samples/edk2) built from source against the
// package's headers, the test caller PEIM and the caller's data files. The
// DEBUG PEI core (ASSERTs on) dispatches the module after memory, loads it
// into memory and relocates it; the example PEIM installs the platform PPIs
// and calls both services; the caller runs every check and resets the
// machine.
//
// The test fails unless the example PEIM's and the caller's lines appear in
// order, and fails on any ASSERT line and on any warning or error line that
// the same platform built without the module does not print up to the same
// point of the boot (the baseline, built and booted once and kept).
//
// Data that names memory addresses is relocated with the places the build
// gave its files (read from the built PEI volume); the files keep their
// sizes, so a build whose places differ from the ones the data was made
// with is made again with the new places.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/ovmf/boot_run.h"

namespace fs = std::filesystem;

namespace {

using namespace ovmf_boot;

// FFS file name of the test caller.
constexpr const char* kCallerFileGuid = "C7EEF44E-EE2B-4840-A47A-4AEEE5841EB1";
// Where the firmware places the PEI volume (PcdOvmfPeiMemFvBase).
constexpr UINT32 kPeiVolumeBase = 0x820000;
// The first line of the DXE IPL PEIM, the last PEIM to run: the baseline
// boot is compared up to here.
constexpr const char* kEndOfPei = "DXE IPL Entry";

UINT32 U32At(const std::string& bytes, size_t at) {
  UINT32 value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<UINT32>(static_cast<UINT8>(bytes.at(at + i))) << (8 * i);
  return value;
}

UINT32 U24At(const std::string& bytes, size_t at) { return U32At(bytes, at) & 0xFFFFFF; }

// Offset from the volume start of the first raw section's data of each
// free-form file of a firmware volume file, by file name.
std::map<std::string, UINT32> RawDataOffsets(const std::string& volume) {
  std::map<std::string, UINT32> offsets;
  if (volume.size() < 56 || volume.compare(40, 4, "_FVH") != 0) return offsets;
  size_t at = U32At(volume, 48) & 0xFFFF;  // header length
  const UINT32 extension = U32At(volume, 52) & 0xFFFF;
  if (extension != 0) at = extension + U32At(volume, extension + 16);
  for (at = (at + 7) & ~size_t{7}; at + 24 <= volume.size(); at = (at + 7) & ~size_t{7}) {
    const UINT32 size = U24At(volume, at + 20);
    if (size < 24 || size > volume.size() - at) break;  // the free space
    EFI_GUID name;
    std::memcpy(&name, volume.data() + at, sizeof name);
    const UINT8 type = static_cast<UINT8>(volume[at + 18]);
    if (type == 0x02 && size >= 28 && static_cast<UINT8>(volume[at + 27]) == 0x19) {
      offsets[GuidText(name)] = static_cast<UINT32>(at + 28);
    }
    at += size;
  }
  return offsets;
}

// A warning or error line, with its numbers (runs of hexadecimal digits and
// x that hold a decimal digit) replaced, so that addresses and counts do not
// make one line of the two boots differ.
std::string Normalised(const std::string& line) {
  std::string out;
  for (size_t at = 0; at < line.size();) {
    size_t end = at;
    bool digit = false;
    while (end < line.size() &&
           (std::isxdigit(static_cast<unsigned char>(line[end])) || line[end] == 'x')) {
      digit = digit || std::isdigit(static_cast<unsigned char>(line[end]));
      ++end;
    }
    if (end > at && digit) {
      out += '#';
      at = end;
    } else {
      out += line[at++];
    }
  }
  return out;
}

// A line with the word "warning" or "error" (or their plurals), in any case.
bool IsWarningOrError(const std::string& line) {
  std::string lower;
  for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string word : {"warning", "error"}) {
    for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      size_t end = at + word.size();
      if (end < lower.size() && lower[end] == 's') ++end;
      if ((at == 0 || !std::isalpha(static_cast<unsigned char>(lower[at - 1]))) &&
          (end == lower.size() || !std::isalpha(static_cast<unsigned char>(lower[end])))) {
        return true;
      }
    }
  }
  return false;
}

// "Loading PEIM at 0x... EntryPoint=0x... NAME": the core names the image.
bool LoadLineNames(const std::string& line, const std::string& name) {
  return line.rfind("Loading PEIM at 0x", 0) == 0 &&
         line.find(" EntryPoint=0x") != std::string::npos && line.size() > name.size() &&
         line.compare(line.size() - name.size() - 1, std::string::npos, " " + name) == 0;
}

std::vector<std::string> PeiPart(const std::vector<std::string>& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log) {
    if (line.rfind(kEndOfPei, 0) == 0) break;
    lines.push_back(line);
  }
  return lines;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class Edk2BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_);
    ASSERT_TRUE(fs::exists(fs::path(EDK2_SOURCE_DIR) / "OvmfPkg/OvmfPkgIa32.dsc"))
        << "no edk2 source in " << EDK2_SOURCE_DIR << " (scripts/setup-deps.sh unpacks it)";
  }

  // The platform without the module, built and booted through PEI once; its
  // log is kept beside the edk2 build (build/edk2/baseline), for the version
  // of the edk2 source it was made from.
  void Baseline() {
    const fs::path baseline =
        fs::path(EDK2_SOURCE_DIR).parent_path().parent_path() / "edk2" / "baseline";
    const std::string version =
        Lines(ReadText(fs::path(EDK2_SOURCE_DIR) / "debian/changelog")).at(0);
    if (ReadText(baseline / "version.txt") != version || !fs::exists(baseline / "debugcon.log")) {
      fs::remove_all(baseline);
      fs::create_directories(baseline);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(
          RunCommand(std::string(EDK2_BUILD_SCRIPT) + " --baseline --out " + Quote(baseline),
                     run_ / "baseline-build.txt"));
      const double built = Seconds(start);
      Boot(baseline / "OVMF_CODE.fd", baseline / "OVMF_VARS.fd", baseline, EDK2_BOOT_TIMEOUT,
           kEndOfPei);
      std::vector<std::string> log = Lines(ReadText(baseline / "debugcon.log"));
      ASSERT_NE(PeiPart(log).size(), log.size())
          << "the baseline boot did not reach '" << kEndOfPei << "'";
      std::ofstream(baseline / "version.txt") << version;
      std::printf("baseline: build %.1f s, boot through PEI %.1f s\n", built,
                  Seconds(start) - built);
    }
    for (const std::string& line : PeiPart(Lines(ReadText(baseline / "debugcon.log")))) {
      if (IsWarningOrError(line)) baseline_warnings_.insert(Normalised(line));
    }
  }

  // The raw files, relocated for the places of the last build, then the
  // build; again with the new places if they differ.
  void Build(const std::vector<BootFile>& files) {
    for (int attempt = 0;; ++attempt) {
      const std::map<std::string, UINT32> places = RawDataOffsets(ReadText(out_ / "PEIFV.Fv"));
      std::string command = std::string(EDK2_BUILD_SCRIPT) + " --out " + Quote(out_) +
                            " --caller " + Quote(fs::path(FIRMWARE_DIR) / "ovmf_test_peim.efi") +
                            " --caller-guid " + kCallerFileGuid;
      std::map<std::string, UINT32> used;
      for (BootFile file : files) {
        auto place = places.find(GuidText(file.name));
        if (file.relocate_at >= 0) {
          used[GuidText(file.name)] = place == places.end() ? 0 : place->second;
          Relocate(file, kPeiVolumeBase + used[GuidText(file.name)]);
        }
        const fs::path raw = run_ / (std::string(file.file) + ".bin");
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
        command += " --data " + GuidText(file.name) + "=" + Quote(raw);
      }
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(RunCommand(command, run_ / "build.txt"));
      std::printf("platform build with the module: %.1f s\n", Seconds(start));
      const std::map<std::string, UINT32> built = RawDataOffsets(ReadText(out_ / "PEIFV.Fv"));
      bool same = true;
      for (const auto& [name, offset] : used) {
        ASSERT_TRUE(built.count(name))
            << "no free-form file " << name << " in the built PEI volume";
        same = same && built.at(name) == offset;
      }
      if (same) return;
      ASSERT_EQ(attempt, 0) << "the files moved between two builds of the same sizes";
    }
  }

  fs::path run_ = EDK2_RUN_DIR;
  fs::path out_ = fs::path(EDK2_RUN_DIR) / "image";
  std::set<std::string> baseline_warnings_;
};

// The log comparison itself: which lines count, and that two boots' lines
// that differ only in addresses and counts are the same line.
TEST(Edk2BootLog, WarningAndErrorLinesComparedWithoutTheirNumbers) {
  struct {
    const char* line;
    bool counts;
  } lines[] = {
      {"Error: Image at 0001E6B2000 start failed: Unsupported", true},
      {"WARNING: Tpm2RegisterTpm2DeviceLib - does not support 286BF25A registration", true},
      {"PciSioSerial: Create SIO child serial device - Device Error", true},
      {"Initialize variable error flag (FF)", true},
      {"PASS tampered package is EFI_SECURITY_VIOLATION", false},
      {"2 errors, 1 warning", true},
      {"terrorised, forewarnings", false},
      {"ExtractionSample: ReadProtectedData Success", false},
  };
  for (const auto& line : lines) EXPECT_EQ(IsWarningOrError(line.line), line.counts) << line.line;
  EXPECT_EQ(Normalised("Error: Image at 0001E6B2000 start failed: Unsupported"),
            Normalised("Error: Image at 0001DF91000 start failed: Unsupported"));
  EXPECT_EQ(Normalised("AHCI: Error interrupt reported PxIS: 40000001"),
            "AHCI: Error interrupt reported PxIS: #");
  EXPECT_NE(Normalised("Error: Image start failed: Unsupported"),
            Normalised("Error: Image start failed: Not Found"));
}

TEST_F(Edk2BootTest, ModuleInOvmfDebugBuildPassesEveryCheck) {
  ASSERT_TRUE(fs::exists(fs::path(FIRMWARE_DIR) / "ExtractionPeimPkg/ExtractionPeim.inf"))
      << "build the firmware first (./build.sh build)";
  ASSERT_NO_FATAL_FAILURE(Baseline());

  pkgwriter::PKey test_key = pkgwriter::GenerateRsaKey(2048);
  ASSERT_NO_FATAL_FAILURE(Build(MakeBootFiles(test_key.get(), true)));

  const auto start = std::chrono::steady_clock::now();
  int status = Boot(out_ / "OVMF_CODE.fd", out_ / "OVMF_VARS.fd", run_, EDK2_BOOT_TIMEOUT);
  std::printf("boot from QEMU start to the caller's reset: %.1f s\n", Seconds(start));
  const std::vector<std::string> log = Lines(ReadText(run_ / "debugcon.log"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "QEMU did not exit by the caller's reset: exit status " << WEXITSTATUS(status)
      << " (124: the " << EDK2_BOOT_TIMEOUT << " s timeout)\n"
      << ReadText(run_ / "qemu.txt");

  // The core names each of the three images when it loads it (the module by
  // its CodeView entry); the example PEIM runs before the caller.
  std::vector<std::string> expected = {
      "ExtractionSample: platform PPIs installed: Success",
      "ExtractionSample: ExtractFromUpdateFile Success, image of 3000 bytes, first byte 0x5A",
      "ExtractionSample: ReadProtectedData Success",
  };
  for (const std::string& line : CallerLines()) expected.push_back(line);
  ExpectLinesInOrder(log, expected);
  for (const char* image :
       {"ExtractionPeim.efi", "ExtractionSamplePei.efi", "ovmf_test_peim.efi"}) {
    bool named = false;
    for (const std::string& line : log) named = named || LoadLineNames(line, image);
    EXPECT_TRUE(named) << "no 'Loading PEIM at ... EntryPoint=... " << image << "' line";
  }

  // The FV map names the module and where the build placed it in the volume.
  bool mapped = false;
  for (const std::string& line : Lines(ReadText(out_ / "PEIFV.Fv.map"))) {
    mapped = mapped || line.rfind("ExtractionPeim (Fixed Flash Address, BaseAddress=0x", 0) == 0;
  }
  EXPECT_TRUE(mapped) << "the PEI volume's map has no ExtractionPeim line";

  for (const std::string& line : log) {
    EXPECT_EQ(line.find("ASSERT"), std::string::npos) << line;
    if (IsWarningOrError(line) && !baseline_warnings_.count(Normalised(line))) {
      ADD_FAILURE() << "warning or error that the platform without the module does not print: "
                    << line;
    }
  }
}

}  // namespace
