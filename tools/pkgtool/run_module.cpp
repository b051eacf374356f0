#include "tools/pkgtool/run_module.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "crypto/trust_policy.h"
#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "extract/extract_image.h"
#include "extract/model_check.h"
#include "host/host_pei.h"
#include "pi/firmware_volume.h"
#include "tools/pkgtool/common.h"
#include "tools/pkgtool/ecc_tables.h"
#include "tools/pkgtool/platform.h"

namespace pkgtool {

namespace fs = std::filesystem;

namespace {

EFI_GUID ToEfiGuid(const Guid& guid) {
  EFI_GUID out;
  std::memcpy(&out, guid.bytes.data(), sizeof out);
  return out;
}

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

// Owns the records behind the installed PPIs; they stay put while the
// module may read them.
class PlatformPpis {
 public:
  void Install(HostPei& pei, const Platform& platform) {
    if (platform.system_id) {
      record_.SystemId = *platform.system_id;
      info_.Record = &record_;
      pei.InstallPpi(PlatformInfoPpiGuid, &info_);
    }
    if (platform.verification_policy) {
      g_policy_byte = *platform.verification_policy;
      g_policy_status = platform.verification_policy_status;
      policy_.Query = QueryPolicy;
      pei.InstallPpi(VerificationPolicyPpiGuid, &policy_);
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
      pei.InstallPpi(KeyDirectoryPpiGuid, &directory_);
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
      pei.InstallPpi(EntryKeySetsPpiGuid, set_pointers_.data());
    }
  }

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

// The module's entry point, as the PEI dispatcher runs it. The file handle
// only ends up in trace records; it names a dummy file header.
void RunModuleEntry(HostPei& pei) {
  static uint8_t file_header[24] = {};
  ModuleEntry(file_header, pei.Services());
}

std::string VersionText(const uint8_t* record) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = (char)record[i];
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  for (int i = 0; i < 4; ++i) {
    text += i == 0 ? " " : ".";
    text += std::to_string(record[4 + 2 * i] | record[5 + 2 * i] << 8);
  }
  return text;
}

}  // namespace

int RunExtract(const ExtractArgs& args) {
  Platform platform;
  if (args.platform) platform = LoadPlatform(*args.platform);
  if (args.system_id) {
    try {
      platform.system_id = ParseSystemId(*args.system_id);
    } catch (const std::invalid_argument& e) {
      throw ToolError("--system-id " + *args.system_id + ": " + e.what());
    }
  }
  if (args.boot_mode) platform.boot_mode = *args.boot_mode;
  uint64_t output_size = 64u << 20;
  if (platform.output_size) output_size = *platform.output_size;
  if (args.output_size) output_size = *args.output_size;
  if (output_size > 0xFFFFFFFFu) throw ToolError("--output-size: larger than a 32-bit size");

  // An -o that cannot take the image (no such folder, a folder or link
  // there) is a usage error, found before anything runs or is printed.
  if (args.output) RequireOutputPath(*args.output);

  // Every input is read before the module runs, so an unreadable one stops
  // the command before anything happens.
  std::vector<Bytes> inputs;
  for (const auto& name : args.inputs) {
    inputs.push_back(ReadFile(name));
    if (inputs.back().size() > 0xFFFFFFFFu) throw ToolError(name, "larger than a 32-bit size");
  }

  HostPei::Options options;
  options.boot_mode = platform.boot_mode;
  HostPei pei(options);
  // As on a machine: the module's entry point runs once, then the
  // platform's PPIs are there for every call through the installed PPI.
  RunModuleEntry(pei);
  PlatformPpis ppis;
  ppis.Install(pei, platform);
  const auto* extraction = static_cast<const EXTRACTION_PPI*>(pei.LocatePpi(kExtractionPpiGuid));
  if (extraction == nullptr) throw ToolError("the module installed no extraction PPI");

  Bytes output;
  try {
    output.resize((size_t)output_size);
  } catch (const std::exception&) {  // bad_alloc, or length_error past the vector's limit
    throw ToolError("--output-size " + std::to_string(output_size) + ": no memory for an output buffer of that size");
  }
  std::optional<Bytes> last_image;
  int exit_status = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    pei.ResetCounters();
    UINT32 length = 0;
    const auto extract = args.flat ? extraction->ExtractFromFlatPackage : extraction->ExtractFromUpdateFile;
    const EFI_STATUS status = extract(pei.Services(), inputs[i].data(), (UINT32)inputs[i].size(), output.data(),
                                      (UINT32)output_size, &length);
    const HostPei::Counters counters = pei.counters();
    uint8_t version[IMAGE_VERSION_RECORD_SIZE] = {};
    const EFI_STATUS version_status = extraction->GetImageVersion(pei.Services(), version, sizeof version);
    std::string digest;
    if (status == EFI_SUCCESS) {
      const size_t image = length <= output.size() ? length : output.size();
      digest = Sha256Hex(output.data(), image);
      last_image = Bytes(output.begin(), output.begin() + (ptrdiff_t)image);
    } else {
      exit_status = 1;
    }

    if (args.json) {
      nlohmann::ordered_json line;
      line["input"] = args.inputs[i];
      line["status"] = StatusName(status);
      line["code"] = StatusCode(status);
      line["output_length"] = length;
      if (status == EFI_SUCCESS) line["image_sha256"] = digest;
      line["version_status"] = StatusName(version_status);
      if (version_status == EFI_SUCCESS) line["version_hex"] = ToHex(version, sizeof version);
      line["pool_bytes"] = counters.pool_bytes;
      line["pool_allocations"] = counters.pool_calls;
      line["pages"] = counters.page_bytes / 4096;
      std::cout << DumpJson(line) << "\n";
    } else {
      std::cout << args.inputs[i] << ": " << StatusName(status) << ", output " << length << " bytes";
      if (version_status == EFI_SUCCESS) {
        std::cout << ", version " << VersionText(version);
      } else {
        std::cout << ", no version (" << StatusName(version_status) << ")";
      }
      if (status == EFI_SUCCESS) std::cout << ", SHA-256 " << digest;
      std::cout << "\n";
    }
  }
  std::cout.flush();
  if (args.output && last_image) WriteFile(*args.output, *last_image);
  return exit_status;
}

namespace {

// The flash image at a fixed address of this process.
class FlashMapping {
 public:
  FlashMapping(const fs::path& file, uint32_t base, const Bytes& bytes) {
    const size_t page = 4096;
    size_ = (bytes.size() + page - 1) / page * page;
    void* at = mmap(reinterpret_cast<void*>(base), size_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    const int error = errno;
    if (at == MAP_FAILED || at != reinterpret_cast<void*>(base)) {
      // EEXIST: something is mapped there. A kernel that does not know the
      // no-replace flag takes it as a hint and maps elsewhere: taken too.
      // Anything else (EPERM below the lowest address the kernel maps, say)
      // is said as it is.
      const bool taken = at != MAP_FAILED || error == EEXIST;
      if (at != MAP_FAILED) munmap(at, size_);
      char text[160];
      if (taken) {
        std::snprintf(text, sizeof text, "cannot be mapped at 0x%08X: the range of %zu bytes is taken", base, size_);
      } else {
        std::snprintf(text, sizeof text, "cannot be mapped at 0x%08X: %s", base, std::strerror(error));
      }
      throw ToolError(file, text);
    }
    base_ = static_cast<uint8_t*>(at);
    std::memcpy(base_, bytes.data(), bytes.size());
  }
  ~FlashMapping() { munmap(base_, size_); }
  FlashMapping(const FlashMapping&) = delete;
  FlashMapping& operator=(const FlashMapping&) = delete;
  uint8_t* base() const { return base_; }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

// Whether a volume starts at offset: its signature and a length that stays
// inside the image. A volume whose header fields point outside it (header
// or extension header) is refused: nothing should walk it.
bool VolumeAt(const fs::path& file, const Bytes& flash, size_t offset, uint64_t* length) {
  if (flash.size() - offset < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return false;
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, &flash[offset], sizeof header);
  if (header.Signature != EFI_FVH_SIGNATURE) return false;
  if (header.FvLength < sizeof header || header.FvLength > flash.size() - offset) return false;
  auto malformed = [&](const std::string& what) {
    throw ToolError(file, "the firmware volume at offset " + std::to_string(offset) + " is malformed: " + what);
  };
  const uint64_t fv_length = header.FvLength;
  if (header.HeaderLength < sizeof header || header.HeaderLength > fv_length) {
    malformed("header length " + std::to_string(header.HeaderLength) + " for a volume of " +
              std::to_string(fv_length) + " bytes");
  }
  if (header.ExtHeaderOffset != 0) {
    if (header.ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > fv_length) {
      malformed("the extension header at " + std::to_string(header.ExtHeaderOffset) + " passes the end");
    }
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext;
    std::memcpy(&ext, &flash[offset + header.ExtHeaderOffset], sizeof ext);
    if (ext.ExtHeaderSize < sizeof ext || ext.ExtHeaderSize > fv_length - header.ExtHeaderOffset) {
      malformed("the extension header size " + std::to_string(ext.ExtHeaderSize) + " passes the end");
    }
  }
  *length = fv_length;
  return true;
}

// Volume offsets: every 4 KiB boundary, and right after each volume found.
std::vector<size_t> FindVolumes(const fs::path& file, const Bytes& flash) {
  std::vector<size_t> volumes;
  size_t offset = 0;
  while (offset < flash.size()) {
    uint64_t length = 0;
    if (VolumeAt(file, flash, offset, &length)) {
      volumes.push_back(offset);
      offset += (size_t)length;
      continue;
    }
    offset = (offset / 4096 + 1) * 4096;
  }
  return volumes;
}

}  // namespace

int RunEccCheck(const EccArgs& args) {
  uint64_t base = 0;
  try {
    base = HexNumber(args.base);
  } catch (const std::invalid_argument& e) {
    throw ToolError("--base " + args.base + ": " + e.what());
  }
  if (base % 4096 != 0) throw ToolError("--base " + args.base + ": not a multiple of 4096");
  Guid guid;
  try {
    guid = ParseGuidOrName(args.guid);
  } catch (const std::invalid_argument& e) {
    throw ToolError(std::string("--guid: ") + e.what());
  }
  const Bytes flash = ReadFile(args.flash);
  if (flash.empty()) throw ToolError(args.flash, "is empty");
  if (base > 0xFFFFFFFFu || flash.size() > 0x100000000u - base) {
    throw ToolError(args.flash, "does not fit below 4 GiB at " + args.base);
  }
  const std::vector<size_t> volumes = FindVolumes(args.flash, flash);
  if (volumes.empty()) throw ToolError(args.flash, "holds no firmware volume");

  // Mapped before the PEI environment takes its arena, so the arena cannot
  // land on the range.
  FlashMapping mapping(args.flash, (uint32_t)base, flash);
  EFI_STATUS status;
  {
    HostPei::Options options;
    options.arena_bytes = 16u << 20;
    HostPei pei(options);
    for (size_t offset : volumes) pei.AddFirmwareVolume(mapping.base() + offset);
    RunModuleEntry(pei);
    const auto* ecc = static_cast<const ECC_READER_PPI*>(pei.LocatePpi(kEccReaderPpiGuid));
    if (ecc == nullptr) throw ToolError("the module installed no ECC reader PPI");
    const EFI_GUID name = ToEfiGuid(guid);
    status = ecc->ReadProtectedData(pei.Services(), &name);
  }
  // Beside the module's status, every page as pkgtool's own reading of the
  // tables classifies it.
  const Json pages = EccPageReport(flash, base, guid);
  if (args.json) {
    nlohmann::ordered_json line;
    line["status"] = StatusName(status);
    line["code"] = StatusCode(status);
    line["pages"] = pages;
    std::cout << DumpJson(line) << "\n";
  } else {
    std::cout << args.flash << ": " << StatusName(status) << " (" << StatusCode(status) << ")\n";
    std::cout << EccPageText(pages);
  }
  const bool correctable = !pages.contains("correctable") || pages["correctable"].get<bool>();
  return status == EFI_SUCCESS && correctable ? 0 : 1;
}

}  // namespace pkgtool
