#include "tools/pkgtool/module_host.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "entry/module_entry.h"
#include "host/refusal_record.h"

namespace pkgtool {

EFI_GUID ToEfiGuid(const Guid& guid) {
  EFI_GUID out;
  std::memcpy(&out, guid.bytes.data(), sizeof out);
  return out;
}

namespace {

// The platform PPIs and the module's own, with the layouts and GUIDs the
// module declares for them.
const EFI_GUID kExtractionPpiGuid = EXTRACTION_PPI_GUID;
const EFI_GUID kEccReaderPpiGuid = ECC_READER_PPI_GUID;

// What the verification policy function answers; one PEI environment runs
// at a time in this process.
uint8_t g_policy_byte = 0;
EFI_STATUS g_policy_status = EFI_SUCCESS;

EFI_STATUS EFIAPI QueryPolicy(const EFI_PEI_SERVICES**, UINT8* policy) {
  *policy = g_policy_byte;
  return g_policy_status;
}

}  // namespace

// The file handle only ends up in trace records; it names a dummy file
// header.
void RunModuleEntry(HostPei& pei) {
  static uint8_t file_header[24] = {};
  ModuleEntry(file_header, pei.Services());
}

const EXTRACTION_PPI* LocateExtraction(HostPei& pei) {
  return static_cast<const EXTRACTION_PPI*>(pei.LocatePpi(kExtractionPpiGuid));
}

const ECC_READER_PPI* LocateEccReader(HostPei& pei) {
  return static_cast<const ECC_READER_PPI*>(pei.LocatePpi(kEccReaderPpiGuid));
}

void PlatformPpis::Install(HostPei& pei, const Platform& platform) {
  if (platform.system_id) {
    record_.SystemId = *platform.system_id;
    info_.Record = &record_;
    pei.InstallPpi(gPlatformInfoPpiGuid, &info_);
  }
  if (platform.verification_policy) {
    g_policy_byte = *platform.verification_policy;
    g_policy_status = platform.verification_policy_status;
    policy_.Query = QueryPolicy;
    pei.InstallPpi(gVerificationPolicyPpiGuid, &policy_);
  }
  if (platform.key_directory) {
    const auto& keys = *platform.key_directory;
    key_bytes_.reserve(keys.size());
    descriptors_.resize(keys.size());
    slots_.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      // A stored length above the key bytes (key_length given on purpose)
      // is backed by zeros, so that the module reads inside the buffer.
      Bytes bytes = keys[i].key;
      if (bytes.size() < keys[i].key_length) bytes.resize(keys[i].key_length, 0);
      key_bytes_.push_back(std::move(bytes));
      descriptors_[i].KeyData = key_bytes_.back().data();
      descriptors_[i].KeyLength = keys[i].key_length;
      descriptors_[i].KeyFlags = keys[i].flags;
      descriptors_[i].KeyGuid = ToEfiGuid(keys[i].guid);
      slots_[i].Descriptor = &descriptors_[i];
      slots_[i].Reserved = 0;
    }
    directory_.Reserved = 0;
    directory_.KeyCount = (uint32_t)keys.size();
    directory_.Slots = slots_.empty() ? nullptr : slots_.data();
    pei.InstallPpi(gKeyDirectoryPpiGuid, &directory_);
  }
  if (platform.key_sets) {
    for (const auto& set : *platform.key_sets) {
      auto records = std::make_unique<EntryKeyRecord[]>(set.size() + 1);
      std::memset(records.get(), 0, sizeof(EntryKeyRecord) * (set.size() + 1));
      for (size_t i = 0; i < set.size(); ++i) {
        records[i].EntryGuid = ToEfiGuid(set[i].guid);
        std::memcpy(records[i].KeyData, set[i].key.data(), set[i].key.size());
        records[i].KeyLength = set[i].key_length;
        records[i].KeyFlags = set[i].flags;
      }
      set_pointers_.push_back(records.get());
      sets_.push_back(std::move(records));
    }
    set_pointers_.push_back(nullptr);
    pei.InstallPpi(gEntryKeySetsPpiGuid, set_pointers_.data());
  }
}

OutputBuffer::OutputBuffer(uint64_t size) : size_((size_t)size) {
  if (size_ == 0) return;
  void* at = mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) {
    throw ToolError("--output-size " + std::to_string(size) +
                    ": no memory for an output buffer of that size: " + std::strerror(errno));
  }
  data_ = static_cast<uint8_t*>(at);
}

OutputBuffer::~OutputBuffer() {
  if (data_ != nullptr) munmap(data_, size_);
}

uint64_t OutputSizeOf(const Platform& platform, std::optional<uint64_t> option) {
  uint64_t size = kDefaultOutputSize;
  if (platform.output_size) size = *platform.output_size;
  if (option) size = *option;
  if (size > 0xFFFFFFFFu) throw ToolError("--output-size: larger than a 32-bit size");
  return size;
}

std::optional<ModuleRefusal> LastRefusal() {
  const ModuleRefusal* refusal = HostLastRefusal();
  if (refusal == nullptr) return std::nullopt;
  return *refusal;
}

namespace {

HostPei::Options OptionsFor(const Platform& platform) {
  HostPei::Options options;
  options.boot_mode = platform.boot_mode;
  return options;
}

}  // namespace

LoadedModule::LoadedModule(const Platform& platform) : pei_(OptionsFor(platform)) {
  RunModuleEntry(pei_);
  ppis_.Install(pei_, platform);
  extraction_ = LocateExtraction(pei_);
  if (extraction_ == nullptr) throw ToolError("the module installed no extraction PPI");
}

ModuleRun RunExtraction(const Bytes& input, bool flat, const Platform& platform,
                        uint64_t output_size) {
  if (input.size() > 0xFFFFFFFFu) throw ToolError("the input is larger than a 32-bit size");
  LoadedModule module(platform);
  OutputBuffer output(output_size);
  const auto extract =
      flat ? module.extraction().ExtractFromFlatPackage : module.extraction().ExtractFromUpdateFile;
  ModuleRun run;
  UINT32 length = 0;
  run.status = extract(module.pei().Services(), input.data(), (UINT32)input.size(), output.data(),
                       (UINT32)output_size, &length);
  run.output_length = length;
  run.refusal = LastRefusal();
  return run;
}

}  // namespace pkgtool
