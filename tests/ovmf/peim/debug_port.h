// Lines of text on the QEMU debug console (I/O port 0x402), the one output a
// test PEIM has: the host side of the boot test reads them from the log.
#pragma once

#include "pi/uefi_base.h"

namespace test_peim {

// Collects one line and writes it out, with its newline, on End.
class DebugLine {
 public:
  DebugLine& Text(const char* text);
  DebugLine& Hex(UINT32 value);       // 0x and eight digits
  DebugLine& Decimal(UINT32 value);
  DebugLine& Status(EFI_STATUS status) { return Hex(status); }
  void End();

 private:
  static constexpr UINT32 kCapacity = 160;
  char text_[kCapacity] = {};
  UINT32 length_ = 0;
  void Put(char c);
};

// Outcome lines: "PASS name" or "FAIL name: detail". Counts both.
class Checks {
 public:
  void Pass(const char* name);
  DebugLine& Fail(const char* name);  // the caller adds the detail and Ends
  // PASS when status is expected, otherwise FAIL with both values.
  bool ExpectStatus(const char* name, EFI_STATUS status, EFI_STATUS expected);
  bool Expect(const char* name, bool holds, const char* detail);
  UINT32 passed() const { return passed_; }
  UINT32 failed() const { return failed_; }

 private:
  DebugLine line_;
  UINT32 passed_ = 0;
  UINT32 failed_ = 0;
};

// Resets the machine through the reset control register; QEMU run with
// -no-reboot then exits, so the host side need not wait for its timeout.
[[noreturn]] void ResetMachine();

}  // namespace test_peim
