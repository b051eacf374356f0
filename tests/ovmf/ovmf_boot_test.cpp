// The module as a PEIM of real firmware, the quick way: packed into an FFS
// file with the test caller PEIM and the caller's data files, added to the PEI
// volume of Debian's prebuilt IA-32 OVMF image (RELEASE) with the project's
// own volume tool, and booted in QEMU (TCG). The data files are made here, at
// test time (boot_run.h). The caller prints one line per check on the debug
// console and resets the machine when it is done; the test fails unless every
// expected line appears, in order, before the timeout. The EDK2 platform
// build (tests/edk2) is the proof with the platform's own tools and a DEBUG
// PEI core.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/ovmf/boot_run.h"

namespace fs = std::filesystem;

namespace {

using namespace ovmf_boot;

// FFS file name of the test caller.
constexpr const char* kCallerFileGuid = "C7EEF44E-EE2B-4840-A47A-4AEEE5841EB1";
// Where the firmware places the PEI volume (the caller reports it).
constexpr const char* kPeiVolumeBase = "0x820000";

class OvmfBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(run_);
    fs::create_directories(run_);
  }

  fs::path Tool(const char* name) const { return fs::path(SOURCE_DIR) / "tools" / name; }

  // FFS file of a PEIM; every named PPI must be installed before it runs.
  void MakePeim(const char* guid, const fs::path& image, const char* ui,
                const std::vector<std::string>& depex, const fs::path& output) {
    ASSERT_TRUE(fs::exists(image))
        << image << " is missing: build the firmware first (./build.sh build)";
    std::string command = std::string(PYTHON3) + " " + Quote(Tool("ffs.py")) + " peim --name " +
                          guid + " --pe32 " + Quote(image) + " --ui " + ui + " -o " + Quote(output);
    for (const std::string& ppi : depex) command += " --depex-ppi " + ppi;
    ASSERT_TRUE(RunCommand(command, run_ / "ffs.txt"));
  }

  // FFS file of a free-form file with one raw section.
  void MakeFreeform(const BootFile& file, const fs::path& output) {
    fs::path raw = output;
    raw.replace_extension(".bin");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    ASSERT_TRUE(RunCommand(std::string(PYTHON3) + " " + Quote(Tool("ffs.py")) +
                               " freeform --name " + GuidText(file.name) + " --raw " + Quote(raw) +
                               " -o " + Quote(output),
                           run_ / "ffs.txt"));
  }

  // The patched code image and a fresh variable store; then one boot.
  // relocations: "GUID:OFFSET" of u32 values the patcher turns into addresses.
  void PatchAndBoot(const std::vector<fs::path>& ffs_files,
                    const std::vector<std::string>& relocations) {
    ASSERT_TRUE(fs::exists(OVMF_CODE))
        << OVMF_CODE << " is missing (scripts/setup-deps.sh installs ovmf-ia32)";
    std::string patch = std::string(PYTHON3) + " " + Quote(Tool("ovmf_patch.py")) + " --fd " +
                        Quote(OVMF_CODE) + " --out " + Quote(run_ / "code.fd");
    for (const fs::path& file : ffs_files) patch += " --ffs " + Quote(file);
    patch += std::string(" --volume-base ") + kPeiVolumeBase;
    for (const std::string& relocation : relocations) patch += " --relocate " + relocation;
    const auto patch_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunCommand(patch, run_ / "patch.txt"));
    const auto boot_start = std::chrono::steady_clock::now();
    // The caller resets the machine at its end, and QEMU exits on reset.
    int status = Boot(run_ / "code.fd", OVMF_VARS, run_, OVMF_BOOT_TIMEOUT);
    const auto boot_end = std::chrono::steady_clock::now();
    std::printf("patching the image: %.2f s; boot from QEMU start to its exit: %.2f s\n",
                std::chrono::duration<double>(boot_start - patch_start).count(),
                std::chrono::duration<double>(boot_end - boot_start).count());
    log_ = Lines(ReadText(run_ / "debugcon.log"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "QEMU did not exit by the caller's reset: exit status " << WEXITSTATUS(status)
        << " (124: the " << OVMF_BOOT_TIMEOUT << " s timeout)\n"
        << ReadText(run_ / "qemu.txt") << "debug console:\n"
        << ReadText(run_ / "debugcon.log");
  }

  fs::path run_ = OVMF_RUN_DIR;
  std::vector<std::string> log_;
};

TEST_F(OvmfBootTest, ModuleAndCallerRunUnderThePeiCore) {
  // The module's FFS file as the firmware build makes it for platforms.
  const fs::path firmware = FIRMWARE_DIR;
  const fs::path module = firmware / "ExtractionPeim.ffs";
  ASSERT_TRUE(fs::exists(module)) << module
                                  << " is missing: build the firmware first (./build.sh build)";
  ASSERT_NO_FATAL_FAILURE(MakePeim(kCallerFileGuid, firmware / "ovmf_test_peim.efi",
                                   "OvmfTestCaller", {}, run_ / "caller.ffs"));

  // A fresh test key for this run; only its public half goes into the image.
  pkgwriter::PKey test_key = pkgwriter::GenerateRsaKey(2048);
  std::vector<fs::path> ffs_files = {module, run_ / "caller.ffs"};
  std::vector<std::string> relocations;
  for (const BootFile& file : MakeBootFiles(test_key.get(), false)) {
    ASSERT_NO_FATAL_FAILURE(MakeFreeform(file, run_ / (std::string(file.file) + ".ffs")));
    ffs_files.push_back(run_ / (std::string(file.file) + ".ffs"));
    if (file.relocate_at >= 0)
      relocations.push_back(GuidText(file.name) + ":" + std::to_string(file.relocate_at));
  }
  ASSERT_NO_FATAL_FAILURE(PatchAndBoot(ffs_files, relocations));

  // The module is dispatched before the caller, both after permanent memory,
  // and the PEI volume lies where the test data expects it.
  ExpectLinesInOrder(log_, CallerLines());
}

}  // namespace
