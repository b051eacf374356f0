// Running the module on the host: its entry point in the host PEI
// environment, the platform's PPIs built from a platform file, and the PPIs
// the module installs.
#pragma once

#include <memory>
#include <vector>

#include "entry/module_ppis.h"
#include "extract/extract_image.h"
#include "extract/model_check.h"
#include "crypto/trust_policy.h"
#include "host/host_pei.h"
#include "tools/pkgtool/platform.h"

namespace pkgtool {

EFI_GUID ToEfiGuid(const Guid& guid);

// The module's entry point, as the PEI dispatcher runs it.
void RunModuleEntry(HostPei& pei);

// The PPIs the module installs; nullptr when it installed none.
const EXTRACTION_PPI* LocateExtraction(HostPei& pei);
const ECC_READER_PPI* LocateEccReader(HostPei& pei);

// Owns the records behind the installed platform PPIs; they stay put while
// the module may read them.
class PlatformPpis {
 public:
  void Install(HostPei& pei, const Platform& platform);

 private:
  PlatformRecord record_{};
  PlatformInfoPpi info_{};
  VerificationPolicyPpi policy_{};
  std::vector<Bytes> key_bytes_;
  std::vector<KeyDescriptor> descriptors_;
  std::vector<KeyDirectorySlot> slots_;
  KeyDirectoryPpi directory_{};
  std::vector<std::unique_ptr<EntryKeyRecord[]>> sets_;
  std::vector<EntryKeySet> set_pointers_;
};

}  // namespace pkgtool
