// Running the module on the host: its entry point in the host PEI
// environment, the platform's PPIs built from a platform file, and the PPIs
// the module installs.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "entry/module_ppis.h"
#include "extract/extract_image.h"
#include "extract/model_check.h"
#include "crypto/trust_policy.h"
#include "extract/refusal.h"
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

// The module loaded in a host PEI phase as on a machine: its entry point has
// run once and the platform's PPIs are installed; every call goes through the
// extraction PPI it installed.
class LoadedModule {
 public:
  explicit LoadedModule(const Platform& platform);
  HostPei& pei() { return pei_; }
  const EXTRACTION_PPI& extraction() const { return *extraction_; }

 private:
  HostPei pei_;
  PlatformPpis ppis_;
  const EXTRACTION_PPI* extraction_ = nullptr;
};

// The output buffer extract and info --platform give the module: anonymous
// pages that are only touched where the module writes.
class OutputBuffer {
 public:
  explicit OutputBuffer(uint64_t size);
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The output buffer's size when neither the platform file nor an option
// gives one.
inline constexpr uint64_t kDefaultOutputSize = 64u << 20;
// The output size the module is given: the option, else the platform's,
// else kDefaultOutputSize.
uint64_t OutputSizeOf(const Platform& platform, std::optional<uint64_t> option);

// One extraction by a freshly loaded module under one platform, as extract
// runs it for its first input.
struct ModuleRun {
  EFI_STATUS status = EFI_SUCCESS;
  uint32_t output_length = 0;
  std::optional<ModuleRefusal> refusal;  // what the module reported, on a refusal
};
// The module's refusal record of the call that ended last, or nothing after
// a success.
std::optional<ModuleRefusal> LastRefusal();
ModuleRun RunExtraction(const Bytes& input, bool flat, const Platform& platform,
                        uint64_t output_size);

}  // namespace pkgtool
