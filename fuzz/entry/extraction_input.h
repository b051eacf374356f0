// The extraction fuzzer's input: one control byte, then the bytes handed to
// ExtractFromUpdateFile and, on a fresh platform, to ExtractFromFlatPackage
// (or, with kRepair, the container that both are made from).
#pragma once

#include <cstdint>

#include "tools/pkgwriter/pkgwriter.h"

namespace extraction_input {

// The platform's system identifier.
inline constexpr uint16_t kSystemId = 0x0A1B;
// The key GUID under which the platform's key directory holds the test key.
inline constexpr pkgwriter::Guid kKeyGuid =
    pkgwriter::Guid::Parse("5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A00");

// Control byte.
inline constexpr uint8_t kTrustCheck = 0x01;  // keys installed, the policy does not waive
inline constexpr uint8_t kFlashUpdate = 0x02; // boot mode BOOT_ON_FLASH_UPDATE
inline constexpr uint8_t kOutputShift = 2;    // bits 2-3 pick the output size
inline constexpr uint32_t kOutputSizes[4] = {4096, 64, 1000, 65536};
// The rest is a bare container: the fuzzer rewrites its stored CRCs (those
// of nested containers in entry data first), then frames it as an update
// file and as a flat package. Mutations then reach past the checksums and
// the compression into the package's own texts and records.
inline constexpr uint8_t kRepair = 0x10;

}  // namespace extraction_input
