// The extraction fuzzer's input: one control byte that picks the platform,
// then the bytes handed to ExtractFromUpdateFile and to
// ExtractFromFlatPackage (or, with kRepair, the container that both are made
// from).
#pragma once

#include <cstdint>

#include "tools/pkgwriter/pkgwriter.h"

namespace extraction_input {

// The platform's system identifier, and the other system of the seeds'
// system packages (the platform is that one with kOtherSystem).
inline constexpr uint16_t kSystemId = 0x0A1B;
inline constexpr uint16_t kOtherSystemId = 0x0C2D;

// Control byte.
// Bits 0-1: how trust is settled.
inline constexpr uint8_t kTrustMask = 0x03;
inline constexpr uint8_t kWaived = 0x00;        // the verification policy waives the check
inline constexpr uint8_t kKeyDirectory = 0x01;  // the key directory holds every test key
inline constexpr uint8_t kKeySets = 0x02;       // entry key sets, one per test key
inline constexpr uint8_t kBothKeyPpis = 0x03;   // both installed: the directory decides
inline constexpr uint8_t kFlashUpdate = 0x04;   // boot mode BOOT_ON_FLASH_UPDATE (18)
// The rest is a bare container: the fuzzer rewrites its stored CRCs (those
// of nested containers in entry data first), then frames it as an update
// file and as a flat package. Mutations then reach past the checksums and
// the compression into the package's own texts and records.
inline constexpr uint8_t kRepair = 0x08;
inline constexpr uint8_t kOutputShift = 4;  // bits 4-5 pick the output size
inline constexpr uint32_t kOutputSizes[4] = {4096, 64, 1000, 65536};
inline constexpr uint8_t kNoPolicy = 0x40;     // no verification policy PPI at all
inline constexpr uint8_t kOtherSystem = 0x80;  // the platform is kOtherSystemId

}  // namespace extraction_input
