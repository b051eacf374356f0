// Update-file bytes -> ExtractFromUpdateFile, and the same bytes as a flat
// package -> ExtractFromFlatPackage, through the installed ExtractionPpi on
// a fresh host platform each: module entry, the platform's system identifier,
// and either a verification policy that waives the trust check (so inputs
// reach the image stage) or a key directory holding the test key (so the
// trust check runs). The control byte (extraction_input.h) also picks the
// boot mode and the output size, and can ask for a bare container whose
// CRCs the harness repairs before framing it both ways.
//
// Checked: the output buffer's guard bytes before and after stay untouched;
// on success the output length does not exceed the output size; a version is
// on record only after a successful call, and comes out within its buffer.
#include <cstring>
#include <vector>

#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/fuzz_test_key.h"
#include "fuzz/entry/extraction_input.h"
#include "host/host_pei.h"
#include "tests/common/platform_ppis.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

namespace in = extraction_input;
using namespace platform_ppis;

// VerificationPolicyPpi: 1 waives the trust check, anything else runs it.
uint8_t gPolicyAnswer = 1;
EFI_STATUS EFIAPI QueryPolicy(const EFI_PEI_SERVICES**, uint8_t* waived) {
  *waived = gPolicyAnswer;
  return EFI_SUCCESS;
}

// The platform records live for the whole run; only their PPI entries are
// made anew on each platform.
struct Platform {
  PlatformRecord record{0, in::kSystemId};
  PlatformInfo info{0, &record};
  PolicyPpi policy{QueryPolicy};
  pkgwriter::Bytes key_bytes;
  KeyDescriptor descriptor{};
  KeySlot slot{};
  KeyDirectory directory{};

  Platform() {
    pkgwriter::PKey key = pkgwriter::LoadPrivateKeyPem(kFuzzTestKeyPem);
    key_bytes = pkgwriter::PublicKeyBytes(key.get());
    descriptor.key_data = key_bytes.data();
    descriptor.key_length = (uint32_t)key_bytes.size();
    descriptor.key_flags = pkgwriter::KeyFlags({});
    std::memcpy(descriptor.key_guid, in::kKeyGuid.bytes.data(), 16);
    slot.descriptor = &descriptor;
    directory.key_count = 1;
    directory.slots = &slot;
  }
};

Platform& ThePlatform() {
  static Platform platform;
  return platform;
}

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardSize = 64;

bool GuardsIntact(const std::vector<uint8_t>& buffer, size_t inner) {
  for (size_t i = 0; i < kGuardSize; ++i) {
    if (buffer[i] != kGuard || buffer[kGuardSize + inner + i] != kGuard) return false;
  }
  return true;
}

void ExtractOnFreshPlatform(uint8_t control, const uint8_t* input, uint32_t input_size,
                            bool flat) {
  Platform& platform = ThePlatform();
  HostPei::Options options;
  options.arena_bytes = 8u << 20;
  options.hob_bytes = 64u << 10;
  options.boot_mode =
      (control & in::kFlashUpdate) != 0 ? BOOT_ON_FLASH_UPDATE : BOOT_WITH_FULL_CONFIGURATION;
  HostPei pei(options);
  const EFI_PEI_SERVICES** services = pei.Services();
  FUZZ_CHECK(ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), services) == EFI_SUCCESS);
  const EFI_GUID extraction_guid = EXTRACTION_PPI_GUID;
  auto* extraction = static_cast<EXTRACTION_PPI*>(pei.LocatePpi(extraction_guid));
  FUZZ_CHECK(extraction != nullptr);

  pei.InstallPpi(kPlatformInfoPpiGuid, &platform.info);
  pei.InstallPpi(kVerificationPolicyPpiGuid, &platform.policy);
  if ((control & in::kTrustCheck) != 0) {
    gPolicyAnswer = 2;
    pei.InstallPpi(kKeyDirectoryPpiGuid, &platform.directory);
  } else {
    gPolicyAnswer = 1;
  }

  const uint32_t output_size = in::kOutputSizes[(control >> in::kOutputShift) & 3];
  std::vector<uint8_t> output(kGuardSize * 2 + output_size, kGuard);
  uint32_t length = 0xFFFFFFFFu;
  auto extract = flat ? extraction->ExtractFromFlatPackage : extraction->ExtractFromUpdateFile;
  const EFI_STATUS status =
      extract(services, input, input_size, output.data() + kGuardSize, output_size, &length);

  FUZZ_CHECK(GuardsIntact(output, output_size));
  if (status == EFI_SUCCESS) FUZZ_CHECK(length <= output_size);

  // The platform is new, so only this call can have recorded a version, and
  // only if it succeeded; the record comes out within its 12 bytes.
  std::vector<uint8_t> version(kGuardSize * 2 + IMAGE_VERSION_RECORD_SIZE, kGuard);
  const EFI_STATUS version_status = extraction->GetImageVersion(
      services, version.data() + kGuardSize, IMAGE_VERSION_RECORD_SIZE);
  FUZZ_CHECK(GuardsIntact(version, IMAGE_VERSION_RECORD_SIZE));
  if (status != EFI_SUCCESS) FUZZ_CHECK(version_status == EFI_NOT_FOUND);
  FUZZ_CHECK(version_status == EFI_SUCCESS || version_status == EFI_NOT_FOUND);
  if (version_status == EFI_SUCCESS) {
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(version[kGuardSize + i] != 0);
  }
}

uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// Rewrites the stored CRCs of the container at [start, end) of bytes: every
// entry's four part CRCs (a part that is itself a container is repaired
// first) and the payload CRC. Whatever does not parse is left as it is.
void RepairContainer(std::vector<uint8_t>& bytes, size_t start, size_t end, int depth = 0) {
  if (depth > 4 || end - start < 16 || std::memcmp(&bytes[start], "PFS.HDR.", 8) != 0) return;
  const uint32_t version = Le32(&bytes[start + 8]);
  if (version != 1 && version != 2) return;
  const uint64_t header_size = version == 1 ? 72 : 88;
  const uint64_t payload_size = Le32(&bytes[start + 12]);
  const uint64_t limit = start + 16 + payload_size;
  uint64_t at = start + 16;
  do {
    if (at + header_size > end) return;
    uint8_t* header = &bytes[at];
    // Sizes run data, data signature, metadata, metadata signature; the CRCs
    // run metadata, metadata signature, data, data signature.
    const uint32_t size_fields[4] = {40, 44, 48, 52};
    const uint32_t crc_fields[4] = {64, 68, 56, 60};
    uint64_t part = at + header_size;
    for (int i = 0; i < 4; ++i) {
      const uint64_t size = Le32(header + size_fields[i]);
      if (part + size > end) return;
      if (i == 0) RepairContainer(bytes, part, part + size, depth + 1);
      PutLe32(header + crc_fields[i], pkgwriter::Crc32(bytes.data() + part, size));
      part += size;
    }
    at = part;
  } while (at < limit);
  if (at + 16 > end || limit > end) return;
  PutLe32(&bytes[at + 4], pkgwriter::Crc32(&bytes[start + 16], payload_size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ThePlatform();  // the test key is parsed once, before the first input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  if ((control & in::kRepair) == 0) {
    ExtractOnFreshPlatform(control, data + 1, (uint32_t)(size - 1), false);
    ExtractOnFreshPlatform(control, data + 1, (uint32_t)(size - 1), true);
    return 0;
  }
  std::vector<uint8_t> package(data + 1, data + size);
  RepairContainer(package, 0, package.size());
  pkgwriter::UpdateFileOptions framing;
  framing.prefix = pkgwriter::Bytes(1024, 0x4D);
  framing.compression.level = 1;
  const pkgwriter::Bytes file = pkgwriter::WriteUpdateFile(framing, package);
  pkgwriter::FlatPackageOptions pieces;
  pieces.piece_size = 1000;
  const pkgwriter::Bytes flat = pkgwriter::WriteFlatPackage(package, pieces);
  ExtractOnFreshPlatform(control, file.data(), (uint32_t)file.size(), false);
  ExtractOnFreshPlatform(control, flat.data(), (uint32_t)flat.size(), true);
  return 0;
}
