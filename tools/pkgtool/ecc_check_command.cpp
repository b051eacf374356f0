// pkgtool ecc check: the module's ReadProtectedData on a flash image mapped
// at the address the firmware volumes were built for.
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ecc/ecc_reader.h"
#include "pi/firmware_volume.h"
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/ecc_tables.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/module_host.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/status_names.h"
#include "tools/pkgtool/typed_report.h"

namespace pkgtool {

namespace {

namespace fs = std::filesystem;

struct EccArgs {
  std::string flash;
  std::string base = "0xE0000000";
  std::string guid;
  bool json = false;
};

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
        std::snprintf(text, sizeof text,
                      "cannot be mapped at 0x%08X: the range of %zu bytes is taken", base, size_);
      } else {
        std::snprintf(text, sizeof text, "cannot be mapped at 0x%08X: %s", base,
                      std::strerror(error));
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
    throw ToolError(
        file, "the firmware volume at offset " + std::to_string(offset) + " is malformed: " + what);
  };
  const uint64_t fv_length = header.FvLength;
  if (header.HeaderLength < sizeof header || header.HeaderLength > fv_length) {
    malformed("header length " + std::to_string(header.HeaderLength) + " for a volume of " +
              std::to_string(fv_length) + " bytes");
  }
  if (header.ExtHeaderOffset != 0) {
    if (header.ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > fv_length) {
      malformed("the extension header at " + std::to_string(header.ExtHeaderOffset) +
                " passes the end");
    }
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext;
    std::memcpy(&ext, &flash[offset + header.ExtHeaderOffset], sizeof ext);
    if (ext.ExtHeaderSize < sizeof ext || ext.ExtHeaderSize > fv_length - header.ExtHeaderOffset) {
      malformed("the extension header size " + std::to_string(ext.ExtHeaderSize) +
                " passes the end");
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

// The section data of the first raw section of the first free-form file
// with this name, found through the host's PEI services as the module finds
// it; nullptr when there is none. *size receives the data's length.
const uint8_t* FindRawSection(HostPei& pei, const EFI_GUID& name, uint32_t* size) {
  const EFI_PEI_SERVICES** services = pei.Services();
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if (EFI_ERROR((*services)->FfsFindNextVolume(services, instance, &volume))) return nullptr;
    EFI_PEI_FILE_HANDLE file = nullptr;
    while (!EFI_ERROR(
        (*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_FREEFORM, volume, &file))) {
      if (std::memcmp(file, &name, sizeof name) != 0) continue;
      void* data = nullptr;
      if (EFI_ERROR((*services)->FfsFindSectionData(services, EFI_SECTION_RAW, file, &data)))
        return nullptr;
      const uint8_t* at = static_cast<const uint8_t*>(data);
      // A common header (3-byte size, type) right before the data, or the
      // extended one (size 0xFFFFFF, type, 32-bit size) when the size does
      // not fit in three bytes.
      const uint8_t* extended = at - sizeof(EFI_COMMON_SECTION_HEADER2);
      if (extended[0] == 0xFF && extended[1] == 0xFF && extended[2] == 0xFF &&
          extended[3] == EFI_SECTION_RAW) {
        uint32_t total;
        std::memcpy(&total, extended + 4, 4);
        *size = total < sizeof(EFI_COMMON_SECTION_HEADER2)
                    ? 0
                    : total - (uint32_t)sizeof(EFI_COMMON_SECTION_HEADER2);
      } else {
        const uint8_t* common = at - sizeof(EFI_COMMON_SECTION_HEADER);
        const uint32_t total =
            (uint32_t)common[0] | (uint32_t)common[1] << 8 | (uint32_t)common[2] << 16;
        *size = total < sizeof(EFI_COMMON_SECTION_HEADER)
                    ? 0
                    : total - (uint32_t)sizeof(EFI_COMMON_SECTION_HEADER);
      }
      return at;
    }
  }
}

uint32_t U32At(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The module reads the descriptor, the code index and the code table in
// place and trusts every field; each range it would read must lie in the
// mapped image, or the check is refused before the module runs.
void CheckEccInputs(HostPei& pei, const fs::path& file, const EFI_GUID& name, uintptr_t base,
                    size_t size) {
  auto inside = [&](uintptr_t start, uint64_t length) {
    return start >= base && start - base <= size && length <= size - (start - base);
  };
  auto refuse = [&](const std::string& what) {
    throw ToolError(file, "cannot be checked: " + what);
  };
  uint32_t descriptor_size = 0, index_size = 0;
  const uint8_t* descriptor = FindRawSection(pei, name, &descriptor_size);
  const uint8_t* index = FindRawSection(pei, gCodeIndexFileGuid, &index_size);
  // Missing files are the module's to report (EFI_NOT_FOUND).
  if (descriptor == nullptr || index == nullptr) return;
  if (descriptor_size < 40) {
    refuse("the data descriptor's raw section holds " + std::to_string(descriptor_size) +
           " bytes, fewer than the 40 that hold the data address and length");
  }
  if (index_size < 17)
    refuse("the code index's raw section holds " + std::to_string(index_size) +
           " bytes, fewer than 17");
  const uint32_t count = index[16];
  if (66 + 44 * (uint64_t)count > index_size) {
    refuse("the code index counts " + std::to_string(count) + " entries, which need " +
           std::to_string(66 + 44 * count) + " bytes; its raw section holds " +
           std::to_string(index_size));
  }
  const uint8_t* entry = nullptr;
  for (uint32_t i = 0; i < count && entry == nullptr; ++i) {
    if (std::memcmp(index + 66 + 44 * i, &name, sizeof name) == 0) entry = index + 66 + 44 * i;
  }
  if (entry == nullptr) return;  // EFI_NOT_FOUND, the module's to say
  const uint64_t table = (uintptr_t)descriptor + (uint64_t)U32At(entry + 32);
  if (!inside((uintptr_t)table, 12)) {
    refuse("the code table offset " + std::to_string(U32At(entry + 32)) +
           " leads outside the flash image");
  }
  if (U32At((const uint8_t*)(uintptr_t)table + 8) != 0) return;  // not used: EFI_NOT_FOUND
  const uint32_t address = U32At(descriptor + 32), length = U32At(descriptor + 36);
  if (!inside(address, length)) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "the protected data (%u bytes at 0x%08X) is not inside the mapped image", length,
                  address);
    refuse(text);
  }
  const uint64_t pages = length / 4096;
  if (pages > 0 && !inside((uintptr_t)table, 20 + 48 * pages)) {
    refuse("the code table of " + std::to_string(pages) +
           " pages passes the end of the flash image");
  }
}

// What ecc check found: the module's status and every page as pkgtool's
// own reading of the tables classifies it.
struct EccCheckReport {
  std::string flash;
  EFI_STATUS status;
  EccPages pages;

  bool ok() const { return status == EFI_SUCCESS && (!pages.error.empty() || pages.correctable()); }
  OrderedJson ToJson() const {
    OrderedJson json;
    json["flash"] = flash;
    json["status"] = StatusName(status);
    json["code"] = StatusCode(status);
    json["pages"] = pages.ToJson();
    return json;
  }
  std::string ToText() const {
    return flash + ": " + StatusName(status) + " (" + StatusCode(status) + ")\n" + pages.ToText();
  }
};

int RunEccCheck(const EccArgs& args, Sink& sink) {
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
  Progress("reading " + args.flash);
  const Bytes flash = ReadFile(args.flash);
  if (flash.empty()) throw ToolError(args.flash, "is empty");
  if (base > 0xFFFFFFFFu || flash.size() > 0x100000000u - base) {
    throw ToolError(args.flash, "does not fit below 4 GiB at " + args.base);
  }
  const std::vector<size_t> volumes = FindVolumes(args.flash, flash);
  if (volumes.empty()) throw ToolError(args.flash, "holds no firmware volume");

  // Mapped before the PEI environment takes its arena, so the arena cannot
  // land on the range.
  Progress("mapping " + args.flash + " at " + args.base + " (" + std::to_string(volumes.size()) +
           " firmware volumes)");
  FlashMapping mapping(args.flash, (uint32_t)base, flash);
  EFI_STATUS status;
  {
    HostPei::Options options;
    options.arena_bytes = 16u << 20;
    HostPei pei(options);
    for (size_t offset : volumes) pei.AddFirmwareVolume(mapping.base() + offset);
    Progress("running the module's entry point");
    RunModuleEntry(pei);
    const ECC_READER_PPI* ecc = LocateEccReader(pei);
    if (ecc == nullptr) throw ToolError("the module installed no ECC reader PPI");
    const EFI_GUID name = ToEfiGuid(guid);
    Progress(
        "validating the descriptor, the code index and the code table against the mapped image");
    CheckEccInputs(pei, args.flash, name, (uintptr_t)mapping.base(), flash.size());
    Progress("running ReadProtectedData");
    status = ecc->ReadProtectedData(pei.Services(), &name);
  }
  Progress("classifying every page by pkgtool's own reading of the tables");
  // Beside the module's status, every page as pkgtool's own reading of the
  // tables classifies it.
  const EccCheckReport report{args.flash, status, EccPageReport(flash, base, guid)};
  SendReport(sink, report, args.json);
  return report.ok() ? 0 : 1;
}

}  // namespace

Command AddEccCheckCommand(CLI::App& program) {
  auto args = std::make_shared<EccArgs>();
  CLI::App* ecc = program.add_subcommand("ecc", "Error-correcting page reader");
  ecc->require_subcommand(1);
  CLI::App* check = ecc->add_subcommand(
      "check", "Run ReadProtectedData on a flash image mapped at a fixed address");
  check->add_option("--flash", args->flash, "flash image holding firmware volumes")->required();
  check->add_option("--base", args->base, "address the image is mapped at (hex)")
      ->capture_default_str();
  check->add_option("--guid", args->guid, "name of the data descriptor file")->required();
  check->add_flag("--json", args->json, "one JSON object");
  return {check, [args](Sink& sink) {
            sink.SetJson(args->json);
            return RunEccCheck(*args, sink);
          }};
}

}  // namespace pkgtool
