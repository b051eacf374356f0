// What an independent reading says the module decides against what the
// module does: the input of the extraction fuzzer (control byte, then an
// update file, a flat package or a bare container to repair and frame,
// extraction_input.h) goes to the module through its ExtractionPpi and to
// the oracle beside this file (decision_oracle.h, a reading of the package
// from the byte formats that pkgtool does not use), under the same
// platform: system identifier, boot mode, verification policy, key
// directory or key sets of the test keys, output size.
//
// Checked: the module's refusal record names a step and a reason exactly
// when the call fails (extract prints them as the cause); wherever the
// oracle says it can tell, it names the module's status, the module's own
// step, its reason (where the oracle names one) and the output length the
// module gives (on success and on refusal). pkgtool's description of a
// refusal runs on every refused input too. An exception thrown by either
// is a finding: nothing here catches one, and libFuzzer reports it as a
// crash.
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/fuzz_keys.h"
#include "fuzz/common/host_phase.h"
#include "fuzz/entry/extraction_input.h"
#include "fuzz/entry/package_mutator.h"
#include "host/module_reset.h"
#include "fuzz/tools/decision_oracle.h"
#include "tools/pkgtool/module_decision.h"
#include "tools/pkgtool/module_host.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

namespace in = extraction_input;

// The test keys as a platform file would give them: the key directory holds
// every key under its own GUID; set k binds every entry GUID the seeds sign
// to key k.
struct Keys {
  std::vector<pkgtool::PlatformKey> directory;
  std::vector<std::vector<pkgtool::PlatformKey>> sets;

  Keys() {
    for (size_t k = 0; k < kFuzzKeyCount; ++k) {
      pkgwriter::PKey key = pkgwriter::LoadPrivateKeyPem(kFuzzKeys[k].pem);
      pkgtool::PlatformKey record;
      record.guid = kFuzzKeys[k].guid;
      record.flags = pkgwriter::KeyFlags(kFuzzKeys[k].options);
      record.key = pkgwriter::PublicKeyBytes(key.get());
      record.key_length = (uint32_t)record.key.size();
      directory.push_back(record);
      std::vector<pkgtool::PlatformKey> set;
      for (const pkgwriter::Guid& g : kFuzzSignedEntries) {
        record.guid = g;
        set.push_back(record);
      }
      sets.push_back(set);
    }
  }
};

const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

pkgtool::Platform PlatformOf(uint8_t control) {
  pkgtool::Platform platform;
  platform.system_id = (control & in::kOtherSystem) != 0 ? in::kOtherSystemId : in::kSystemId;
  platform.boot_mode =
      (control & in::kFlashUpdate) != 0 ? BOOT_ON_FLASH_UPDATE : BOOT_WITH_FULL_CONFIGURATION;
  const uint8_t trust = control & in::kTrustMask;
  if ((control & in::kNoPolicy) == 0) platform.verification_policy = trust == in::kWaived ? 1 : 0;
  if (trust == in::kKeyDirectory || trust == in::kBothKeyPpis)
    platform.key_directory = TheKeys().directory;
  if (trust == in::kKeySets || trust == in::kBothKeyPpis) platform.key_sets = TheKeys().sets;
  platform.output_size = in::kOutputSizes[(control >> in::kOutputShift) & 3];
  return platform;
}

// The host platform in use (fuzz/common/host_phase.h); the platform PPIs
// are installed anew for each input.
struct Phase {
  std::unique_ptr<HostPei> pei;
  const EXTRACTION_PPI* extraction = nullptr;
};

Phase& CurrentPhase() {
  static Phase phase;
  if (host_phase::RenewWhenUsed(phase.pei)) {
    pkgtool::RunModuleEntry(*phase.pei);
    phase.extraction = pkgtool::LocateExtraction(*phase.pei);
    FUZZ_CHECK(phase.extraction != nullptr);
  }
  return phase;
}

void Compare(uint8_t control, const uint8_t* bytes, size_t size, bool flat) {
  const pkgwriter::Bytes input(bytes, bytes + size);
  Phase& phase = CurrentPhase();
  HostPei& pei = *phase.pei;
  const pkgtool::Platform platform = PlatformOf(control);
  pei.UninstallPpi(gPlatformInfoPpiGuid);
  pei.UninstallPpi(gVerificationPolicyPpiGuid);
  pei.UninstallPpi(gKeyDirectoryPpiGuid);
  pei.UninstallPpi(gEntryKeySetsPpiGuid);
  pei.set_boot_mode(platform.boot_mode);
  pkgtool::PlatformPpis ppis;
  ppis.Install(pei, platform);
  ResetImageVersionRecordForTests();

  const uint32_t output_size = (uint32_t)*platform.output_size;
  static std::vector<uint8_t> output;
  output.assign(output_size, 0);
  uint32_t length = 0;
  auto extract =
      flat ? phase.extraction->ExtractFromFlatPackage : phase.extraction->ExtractFromUpdateFile;
  const EFI_STATUS status = extract(pei.Services(), input.data(), (uint32_t)input.size(),
                                    output.data(), output_size, &length);

  decision_oracle::DecisionInput options;
  options.flat = flat;
  options.platform = platform;
  options.output_size = output_size;
  // The module's own record of the call: a refusal names a step and a
  // reason; a success leaves none.
  const std::optional<ModuleRefusal> refusal = pkgtool::LastRefusal();
  FUZZ_CHECK(refusal.has_value() == (status != EFI_SUCCESS));
  if (refusal) {
    FUZZ_CHECK(*RefusalStepName(refusal->step) != 0);
    FUZZ_CHECK(*RefusalReasonName(refusal->reason) != 0);
    // What extract prints as the cause: the module's step and reason, and
    // what pkgtool's reading of that step saw.
    const pkgtool::Cause cause =
        pkgtool::DescribeRefusal(*refusal, input, flat, platform, output_size);
    FUZZ_CHECK(cause.refusal.step == refusal->step && cause.refusal.reason == refusal->reason);
  }

  const decision_oracle::Decision decision = decision_oracle::DecideExtraction(input, options);
  if (!decision.known) return;
  const bool reason_differs =
      refusal && decision.reason != RefusalReason::kNone && decision.reason != refusal->reason;
  if (decision.status != status || (refusal && decision.step != refusal->step) || reason_differs ||
      decision.output_length != length) {
    std::fprintf(stderr, "module: 0x%x %s: %s, length %u; oracle: 0x%x %s: %s, length %llu: %s\n",
                 (unsigned)status, refusal ? RefusalStepName(refusal->step) : "",
                 refusal ? RefusalReasonName(refusal->reason) : "", (unsigned)length,
                 (unsigned)decision.status, RefusalStepName(decision.step),
                 RefusalReasonName(decision.reason), (unsigned long long)decision.output_length,
                 decision.detail.c_str());
  }
  FUZZ_CHECK(decision.status == status);
  if (refusal) FUZZ_CHECK(decision.step == refusal->step);
  FUZZ_CHECK(!reason_differs);
  FUZZ_CHECK(decision.output_length == length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheKeys();  // the test keys are parsed once, before the first input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  package_mutator::RunBothFramings(data, size, Compare);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  return package_mutator::Mutate(data, size, max_size, seed);
}
