/*
 * Collects the text of a report line in memory and sends it to an I/O port byte by byte when the
 * line is ended. Checks counts outcomes and writes them through a single DebugLine, so a line
 * begun by Fail must be ended before the next outcome, or the two run together.
 */
#include "tests/ovmf/peim/debug_port.h"

namespace test_peim {
namespace {

constexpr UINT16 kDebugPort = 0x402;
constexpr UINT16 kResetControl = 0xCF9;
constexpr UINT8 kFullReset = 0x06;

void OutByte(UINT16 port, UINT8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

}  // namespace

void DebugLine::Put(char c) {
  // Characters past the 160th are dropped; End sends the newline separately, so even a full line
  // is terminated.
  if (length_ < kCapacity) text_[length_++] = c;
}

DebugLine& DebugLine::Text(const char* text) {
  while (*text != '\0') Put(*text++);
  return *this;
}

DebugLine& DebugLine::Hex(UINT32 value) {
  Text("0x");
  for (int shift = 28; shift >= 0; shift -= 4) Put("0123456789ABCDEF"[(value >> shift) & 0xF]);
  return *this;
}

DebugLine& DebugLine::Decimal(UINT32 value) {
  // Ten digits hold the largest UINT32, 4294967295. They are produced lowest first and put out in
  // reverse; the do loop gives zero its one digit.
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) Put(digits[--count]);
  return *this;
}

void DebugLine::End() {
  for (UINT32 i = 0; i < length_; ++i) OutByte(kDebugPort, static_cast<UINT8>(text_[i]));
  OutByte(kDebugPort, '\n');
  length_ = 0;
}

void Checks::Pass(const char* name) {
  ++passed_;
  line_.Text("PASS ").Text(name).End();
}

DebugLine& Checks::Fail(const char* name) {
  ++failed_;
  return line_.Text("FAIL ").Text(name).Text(": ");
}

bool Checks::ExpectStatus(const char* name, EFI_STATUS status, EFI_STATUS expected) {
  if (status == expected) {
    Pass(name);
    return true;
  }
  Fail(name).Text("status ").Status(status).Text(", expected ").Status(expected).End();
  return false;
}

bool Checks::Expect(const char* name, bool holds, const char* detail) {
  if (holds) {
    Pass(name);
    return true;
  }
  Fail(name).Text(detail).End();
  return false;
}

void ResetMachine() {
  OutByte(kResetControl, kFullReset);
  // An interrupt can end a hlt, so the loop keeps this function from returning.
  for (;;) asm volatile("hlt");
}

}  // namespace test_peim
