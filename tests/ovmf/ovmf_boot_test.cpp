// The module as a PEIM of real firmware: packed into an FFS file with the test
// caller PEIM, added to the PEI volume of Debian's IA-32 OVMF image, booted in
// QEMU (TCG). The caller prints one line per check on the debug console and
// resets the machine when it is done; the test fails unless every expected
// line appears, in order, before the timeout.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// FFS file name of the test caller.
constexpr const char* kCallerFileGuid = "C7EEF44E-EE2B-4840-A47A-4AEEE5841EB1";
// Free-form file of protected data: a descriptor whose data address (offset
// 32) points, once the patcher has relocated it, at the region behind it.
constexpr const char* kProtectedDataGuid = "C938967C-9F99-436B-8F47-7AD7FA9492BB";
constexpr uint32_t kDescriptorSize = 64;
constexpr uint32_t kRegionSize = 2 * 4096;
// Where the firmware places the PEI volume (the caller reports it).
constexpr const char* kPeiVolumeBase = "0x820000";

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
  void MakeFreeform(const char* guid, const std::vector<uint8_t>& data, const fs::path& output) {
    fs::path raw = output;
    raw.replace_extension(".bin");
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    ASSERT_TRUE(RunCommand(std::string(PYTHON3) + " " + Quote(Tool("ffs.py")) + " freeform --name " + guid +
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
    ASSERT_TRUE(RunCommand(patch, run_ / "patch.txt"));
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
  std::vector<uint8_t> protected_data(kDescriptorSize + kRegionSize);
  PutU32(protected_data, 32, kDescriptorSize);  // relocated: the region's address
  PutU32(protected_data, 36, kRegionSize);
  for (uint32_t i = 0; i < kRegionSize; ++i) protected_data[kDescriptorSize + i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_NO_FATAL_FAILURE(MakeFreeform(kProtectedDataGuid, protected_data, run_ / "protected.ffs"));
  ASSERT_NO_FATAL_FAILURE(Boot({module, run_ / "caller.ffs", run_ / "protected.ffs"},
                               {std::string(kProtectedDataGuid) + ":32"}));

  // The module is dispatched before the caller, both after permanent memory,
  // and the PEI volume lies where the test data expects it.
  std::vector<std::string> expected;
#if MODULE_COMPLETE
  expected = {
      "caller: dispatched, file ",
      "caller: volume 0 at 0x00820000",
      "PASS permanent memory installed before the caller runs",
      "PASS protected data descriptor points at its region",
      "PASS ExtractionPpi",
      "PASS EccReaderPpi",
      "caller: finished, ",
  };
#else
  // The stand-in entry point installs nothing: the caller finds no PPI.
  expected = {
      "ExtractionPeim placeholder: inflate self-check passed",
      "caller: dispatched, file ",
      "caller: volume 0 at 0x00820000",
      "PASS permanent memory installed before the caller runs",
      "PASS protected data descriptor points at its region",
      "caller: ExtractionPpi not installed (0x8000000E)",
      "caller: EccReaderPpi not installed (0x8000000E)",
      "caller: finished, 2 checks passed, 0 failed",
  };
#endif
  ExpectLinesInOrder(expected);
}

}  // namespace
