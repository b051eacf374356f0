// Update-file bytes -> ExtractFromUpdateFile, and the same bytes as a flat
// package -> ExtractFromFlatPackage, through the installed ExtractionPpi.
// The control byte (extraction_input.h) picks the platform: a verification
// policy that waives the trust check, none at all, or one that does not
// waive it with a key directory, entry key sets or both holding the test
// keys of every digest and encoding (fuzz/common/fuzz_keys.h); the boot mode
// (flash update or not, so the options gate is reached); the system
// identifier; the output size; and whether the rest is a bare container
// whose CRCs the harness repairs before framing it both ways.
//
// One host platform serves many inputs, as one PEI phase serves many calls:
// its platform PPIs are installed anew and the recorded version cleared
// before each call, and it is replaced by a new one (module entry included)
// once its memory is mostly used. The CRC tables and the block store are
// then made once per platform rather than once per input.
//
// Checked: the output buffer's guard bytes before and after stay untouched;
// on success the output length does not exceed the output size; a version is
// on record only after a successful call, and comes out within its buffer.
//
// The custom mutator (package_mutator.h) rewrites the package's fields half
// of the time and leaves the rest to libFuzzer's byte mutations.
#include <cstring>
#include <memory>
#include <vector>

#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/fuzz_keys.h"
#include "fuzz/common/host_phase.h"
#include "fuzz/entry/extraction_input.h"
#include "fuzz/entry/package_mutator.h"
#include "host/host_pei.h"
#include "host/module_reset.h"
#include "tests/common/platform_ppis.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

namespace in = extraction_input;
using namespace platform_ppis;

constexpr EFI_GUID kEntryKeySetsPpiGuid = {
    0xD7AAE6A1, 0xFA3E, 0x410F, {0xAC, 0xD6, 0xD1, 0xA1, 0x0F, 0x9C, 0x59, 0x3E}};

// One record of an entry key set: the entry it verifies and its key.
struct EntryKeyRecord {
  uint8_t entry_guid[16];
  uint8_t key_data[1024];
  uint32_t key_length;
  uint32_t key_flags;
};
static_assert(sizeof(EntryKeyRecord) == 1048);

// VerificationPolicyPpi: 1 waives the trust check, anything else runs it.
uint8_t gPolicyAnswer = 1;
EFI_STATUS EFIAPI QueryPolicy(const EFI_PEI_SERVICES**, uint8_t* waived) {
  *waived = gPolicyAnswer;
  return EFI_SUCCESS;
}

constexpr UINTN kPpiFlags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// The platform records live for the whole run.
struct Platform {
  PlatformRecord record{0, in::kSystemId};
  PlatformInfo info{0, &record};
  PolicyPpi policy{QueryPolicy};
  pkgwriter::Bytes key_bytes[kFuzzKeyCount];
  KeyDescriptor descriptors[kFuzzKeyCount]{};
  KeySlot slots[kFuzzKeyCount]{};
  KeyDirectory directory{};
  // Set k binds every entry GUID the seeds sign to key k; the array of set
  // pointers ends with a null pointer.
  std::vector<EntryKeyRecord> sets[kFuzzKeyCount];
  std::vector<EntryKeyRecord*> set_list;
  // Descriptors of the platform's own, so that installing them again for
  // each input allocates nothing (which would make libFuzzer look for leaks
  // after every input).
  EFI_PEI_PPI_DESCRIPTOR info_descriptor{kPpiFlags, &kPlatformInfoPpiGuid, &info};
  EFI_PEI_PPI_DESCRIPTOR policy_descriptor{kPpiFlags, &kVerificationPolicyPpiGuid, &policy};
  EFI_PEI_PPI_DESCRIPTOR directory_descriptor{kPpiFlags, &kKeyDirectoryPpiGuid, &directory};
  EFI_PEI_PPI_DESCRIPTOR key_sets_descriptor{kPpiFlags, &kEntryKeySetsPpiGuid, nullptr};

  Platform() {
    for (size_t k = 0; k < kFuzzKeyCount; ++k) {
      pkgwriter::PKey key = pkgwriter::LoadPrivateKeyPem(kFuzzKeys[k].pem);
      key_bytes[k] = pkgwriter::PublicKeyBytes(key.get());
      const uint32_t flags = pkgwriter::KeyFlags(kFuzzKeys[k].options);
      descriptors[k].key_data = key_bytes[k].data();
      descriptors[k].key_length = (uint32_t)key_bytes[k].size();
      descriptors[k].key_flags = flags;
      std::memcpy(descriptors[k].key_guid, kFuzzKeys[k].guid.bytes.data(), 16);
      slots[k].descriptor = &descriptors[k];
      for (const pkgwriter::Guid& g : kFuzzSignedEntries) {
        EntryKeyRecord r{};
        std::memcpy(r.entry_guid, g.bytes.data(), 16);
        std::memcpy(r.key_data, key_bytes[k].data(), key_bytes[k].size());
        r.key_length = (uint32_t)key_bytes[k].size();
        r.key_flags = flags;
        sets[k].push_back(r);
      }
      sets[k].push_back(EntryKeyRecord{});  // the all-zero GUID ends the set
    }
    for (auto& set : sets) set_list.push_back(set.data());
    set_list.push_back(nullptr);
    key_sets_descriptor.Ppi = set_list.data();
    directory.key_count = (uint32_t)kFuzzKeyCount;
    directory.slots = slots;
  }
};

Platform& ThePlatform() {
  static Platform platform;
  return platform;
}

// The host platform in use (fuzz/common/host_phase.h).
struct Phase {
  std::unique_ptr<HostPei> pei;
  EXTRACTION_PPI* extraction = nullptr;
};

Phase& CurrentPhase() {
  static Phase phase;
  if (host_phase::RenewWhenUsed(phase.pei)) {
    const EFI_PEI_SERVICES** services = phase.pei->Services();
    FUZZ_CHECK(ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), services) == EFI_SUCCESS);
    const EFI_GUID extraction_guid = EXTRACTION_PPI_GUID;
    phase.extraction = static_cast<EXTRACTION_PPI*>(phase.pei->LocatePpi(extraction_guid));
    FUZZ_CHECK(phase.extraction != nullptr);
    phase.pei->InstallPpi(&ThePlatform().info_descriptor);
  }
  return phase;
}

// Installs the platform PPIs that the control byte asks for.
void SetUpPlatform(HostPei& pei, uint8_t control) {
  Platform& platform = ThePlatform();
  pei.UninstallPpi(kVerificationPolicyPpiGuid);
  pei.UninstallPpi(kKeyDirectoryPpiGuid);
  pei.UninstallPpi(kEntryKeySetsPpiGuid);
  platform.record.system_id =
      (control & in::kOtherSystem) != 0 ? in::kOtherSystemId : in::kSystemId;
  pei.set_boot_mode((control & in::kFlashUpdate) != 0 ? BOOT_ON_FLASH_UPDATE
                                                      : BOOT_WITH_FULL_CONFIGURATION);
  const uint8_t trust = control & in::kTrustMask;
  gPolicyAnswer = trust == in::kWaived ? 1 : 0;
  if ((control & in::kNoPolicy) == 0) pei.InstallPpi(&platform.policy_descriptor);
  if (trust == in::kKeyDirectory || trust == in::kBothKeyPpis) {
    pei.InstallPpi(&platform.directory_descriptor);
  }
  if (trust == in::kKeySets || trust == in::kBothKeyPpis)
    pei.InstallPpi(&platform.key_sets_descriptor);
  // Only the coming call may record a version.
  ResetImageVersionRecordForTests();
}

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardSize = 64;

bool GuardsIntact(const uint8_t* buffer, size_t inner) {
  for (size_t i = 0; i < kGuardSize; ++i) {
    if (buffer[i] != kGuard || buffer[kGuardSize + inner + i] != kGuard) return false;
  }
  return true;
}

void Extract(uint8_t control, const uint8_t* input, size_t input_size, bool flat) {
  Phase& phase = CurrentPhase();
  HostPei& pei = *phase.pei;
  SetUpPlatform(pei, control);
  const EFI_PEI_SERVICES** services = pei.Services();

  const uint32_t output_size = in::kOutputSizes[(control >> in::kOutputShift) & 3];
  static std::vector<uint8_t> output;
  output.assign(kGuardSize * 2 + output_size, kGuard);
  uint32_t length = 0xFFFFFFFFu;
  auto extract =
      flat ? phase.extraction->ExtractFromFlatPackage : phase.extraction->ExtractFromUpdateFile;
  const EFI_STATUS status = extract(services, input, (uint32_t)input_size,
                                    output.data() + kGuardSize, output_size, &length);

  FUZZ_CHECK(GuardsIntact(output.data(), output_size));
  if (status == EFI_SUCCESS) FUZZ_CHECK(length <= output_size);

  // The record was cleared, so only this call can have recorded a version,
  // and only if it succeeded; the record comes out within its 12 bytes.
  uint8_t version[kGuardSize * 2 + IMAGE_VERSION_RECORD_SIZE];
  std::memset(version, kGuard, sizeof version);
  const EFI_STATUS version_status =
      phase.extraction->GetImageVersion(services, version + kGuardSize, IMAGE_VERSION_RECORD_SIZE);
  FUZZ_CHECK(GuardsIntact(version, IMAGE_VERSION_RECORD_SIZE));
  if (status != EFI_SUCCESS) FUZZ_CHECK(version_status == EFI_NOT_FOUND);
  FUZZ_CHECK(version_status == EFI_SUCCESS || version_status == EFI_NOT_FOUND);
  if (version_status == EFI_SUCCESS) {
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(version[kGuardSize + i] != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ThePlatform();  // the test keys are parsed once, before the first input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  package_mutator::RunBothFramings(data, size, Extract);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  return package_mutator::Mutate(data, size, max_size, seed);
}
