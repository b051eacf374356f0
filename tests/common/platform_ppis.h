// The platform PPIs the module reads, laid out as a platform provides them
// (IA-32: 32-bit pointers), for host tests and fuzzers that play the
// platform. Written from the record layouts, not from the module's headers,
// so that a wrong offset in either shows.
#pragma once

#include <cstdint>

#include "pi/pei_services.h"

namespace platform_ppis {

inline constexpr EFI_GUID kPlatformInfoPpiGuid = {
    0x669A9747, 0xA65E, 0x4F39, {0x8F, 0xD6, 0x95, 0x57, 0x57, 0x3B, 0xC9, 0xDA}};
inline constexpr EFI_GUID kVerificationPolicyPpiGuid = {
    0x32C4E67E, 0x9934, 0x40E0, {0xB9, 0x2D, 0x4D, 0x8E, 0x52, 0x70, 0xB0, 0x85}};
inline constexpr EFI_GUID kKeyDirectoryPpiGuid = {
    0xACDC2CF7, 0x5524, 0x4D14, {0xA4, 0x2A, 0x01, 0x99, 0x2A, 0xC6, 0x13, 0xBE}};

// PlatformInfoPpi: the interface's second 32-bit field points to a record
// whose u16 at offset 4 is the system identifier.
struct PlatformRecord {
  uint32_t reserved = 0;
  uint16_t system_id = 0;
};
struct PlatformInfo {
  uint32_t reserved = 0;
  PlatformRecord* record = nullptr;
};

// VerificationPolicyPpi: one function that stores 1 when the trust check is
// waived.
struct PolicyPpi {
  EFI_STATUS(EFIAPI* query)(const EFI_PEI_SERVICES**, uint8_t*) = nullptr;
};

// KeyDirectoryPpi: a count and slots pointing to 28-byte key descriptors.
struct KeyDescriptor {
  const uint8_t* key_data = nullptr;
  uint32_t key_length = 0;
  uint32_t key_flags = 0;
  uint8_t key_guid[16] = {};
};
static_assert(sizeof(KeyDescriptor) == 28);
struct KeySlot {
  KeyDescriptor* descriptor = nullptr;
  uint32_t unused = 0;
};
struct KeyDirectory {
  uint32_t unused = 0;
  uint32_t key_count = 0;
  KeySlot* slots = nullptr;
};

}  // namespace platform_ppis
