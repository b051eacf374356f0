// The page reader fuzzer's input: a control byte, the lengths of the data
// descriptor and of the code index (u16 each, little-endian), those two
// raw sections' bytes, and then the protected region's bytes.
#pragma once

#include <cstdint>

#include "pi/uefi_base.h"

namespace ecc_input {

inline constexpr size_t kHeaderSize = 5;
// Control byte.
inline constexpr uint8_t kSeparateVolumes = 0x01;  // the code index in a volume of its own
inline constexpr uint8_t kNoErasePolarity = 0x02;  // volumes whose erased flash reads 0x00
inline constexpr uint8_t kUnknownName = 0x04;      // the caller asks for a file that is not there
inline constexpr uint8_t kDecoyFile = 0x08;  // a file of another type with the same name first
inline constexpr uint8_t kLeadingSection =
    0x10;  // the descriptor file starts with a non-raw section

// The name of the descriptor file the fuzzer asks for.
inline constexpr EFI_GUID kDescriptorName = {
    0x7D1E0A52, 0x3C4B, 0x4E6F, {0x9A, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

}  // namespace ecc_input
