// What the two boot tests share: the data files the test caller (and, in the
// EDK2 platform build, the example platform PEIM) reads, made at test time,
// one QEMU boot of an IA-32 OVMF code image with its debug console log, and
// the check of that log against the caller's expected lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pi/uefi_base.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace ovmf_boot {

namespace fs = std::filesystem;

std::string GuidText(const EFI_GUID& guid);
std::string Quote(const fs::path& path);
std::string ReadText(const fs::path& path);
std::vector<std::string> Lines(const std::string& text);

// Runs a shell command with its output in a file; the output is part of the
// failure message.
::testing::AssertionResult RunCommand(const std::string& command, const fs::path& output);

// A free-form file of one raw section. When relocate_at is set, the u32 at
// that offset of the data holds an offset from the start of the data, which
// becomes a memory address once the place of the file is known.
struct BootFile {
  EFI_GUID name;
  pkgwriter::Bytes bytes;
  const char* file;  // its name in the run folder, without extension
  int relocate_at = -1;
};

// The caller's data files, signed with test_key: update files (signed,
// tampered, with ForceUseSpi), the test key's directory record, protected
// data and its code index; with_sample adds the example platform PEIM's.
std::vector<BootFile> MakeBootFiles(EVP_PKEY* test_key, bool with_sample);

// Adds address to the u32 at file.relocate_at.
void Relocate(BootFile& file, UINT32 address);

// Boots code (read-only) with a fresh copy of vars in QEMU (q35, SMM, TCG,
// the debug console on port 0x402 into run/debugcon.log) until QEMU exits or
// timeout_seconds pass; with stop_at, QEMU is ended once a log line holds
// it. Returns QEMU's wait status; 124 is the timeout.
int Boot(const fs::path& code, const fs::path& vars, const fs::path& run, int timeout_seconds,
         const std::string& stop_at = "");

// The lines the caller prints when every check passes, in order.
std::vector<std::string> CallerLines();

// Every expected line (a log line that starts with it) appears, in this
// order; no line reports a failed check.
void ExpectLinesInOrder(const std::vector<std::string>& log,
                        const std::vector<std::string>& expected);

}  // namespace ovmf_boot
