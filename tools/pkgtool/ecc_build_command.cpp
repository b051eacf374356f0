// pkgtool ecc build: the error-correcting code tables of a region as FFS
// files the module reads (the data descriptor with its code table, and the
// code index), as one firmware volume holding both, or added to the free
// space of a volume in an existing flash image.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "host/fv_builder.h"
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/ecc_tables.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/tool_error.h"
#include "tools/pkgtool/typed_report.h"

namespace pkgtool {

namespace {

namespace fs = std::filesystem;

struct EccBuildArgs {
  std::string region;   // the protected bytes
  std::string guid;     // name of the data descriptor file
  std::string address;  // where the region is mapped (hex)
  std::string output;   // folder, or the new flash image with --into
  std::string into;     // flash image the files are added to
  int volume = -1;      // which of its volumes (from 0); -1: the first with room
  bool json = false;
};

// Where --into put the two files.
struct Placement {
  size_t volume = 0;
  size_t image_offset = 0;       // of the volume
  size_t descriptor_offset = 0;  // in the volume
  size_t index_offset = 0;       // in the volume
};

// What ecc build made: the region's pages, and either the three files in
// the folder or the flash image with both files placed in a volume.
struct EccBuildReport {
  std::string region;
  std::string guid;
  uint32_t address = 0;
  uint64_t region_size = 0;
  uint32_t pages = 0;
  uint64_t not_covered = 0;  // bytes after the last whole page
  std::string output;
  std::vector<std::pair<std::string, size_t>> files;  // folder: name and size
  std::optional<Placement> into;                      // --into

  OrderedJson ToJson() const {
    OrderedJson json;
    json["region"] = region;
    json["guid"] = guid;
    json["address"] = Hex32(address);
    json["region_size"] = region_size;
    json["pages"] = pages;
    json["not_covered"] = not_covered;
    json["output"] = output;
    if (into) {
      json["into"] = {{"volume", into->volume},
                      {"image_offset", into->image_offset},
                      {"descriptor_offset", into->descriptor_offset},
                      {"index_offset", into->index_offset}};
    } else {
      OrderedJson list = OrderedJson::array();
      for (const auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
      json["files"] = list;
    }
    return json;
  }
  std::string ToText() const {
    std::ostringstream text;
    if (output == "-") return "";
    text << output << ": ";
    if (into) {
      text << "descriptor and code index in volume " << into->volume << " (image offset "
           << into->image_offset << ") at volume offsets " << into->descriptor_offset << " and "
           << into->index_offset << "; ";
    } else {
      for (const auto& [name, size] : files)
        text << name << (name == files.back().first ? "" : ", ");
      text << " (" << files.back().second << " bytes); ";
    }
    text << pages << " pages of " << region_size << " bytes at " << Hex32(address);
    if (!into && not_covered != 0) text << ", the last " << not_covered << " bytes not covered";
    return text.str() + "\n";
  }
};

EFI_GUID Efi(const Guid& guid) {
  EFI_GUID out;
  std::memcpy(&out, guid.bytes.data(), sizeof out);
  return out;
}

uint32_t Read32(const Bytes& b, size_t at) {
  return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 |
         (uint32_t)b[at + 3] << 24;
}

// A volume of the flash image as ecc check finds it: where it starts, how
// long it is, the erased byte, and where its free space begins (the first
// 8-aligned offset past the files whose header is erased).
struct Volume {
  size_t offset = 0;
  size_t length = 0;
  uint8_t erased = 0xFF;
  size_t free = 0;
};

// Every volume of the image: one starts at each 4 KiB boundary and right
// after each volume found, with the signature and a length that stays in
// the image. Whatever else in it does not hold together makes the image
// malformed: a wrong header checksum, header fields or a file that pass the
// end, or free space that is not erased (the files added there would not
// read back as written). holds: names of the free-form files.
std::vector<Volume> Volumes(const std::string& file, const Bytes& flash,
                            std::vector<EFI_GUID>* holds) {
  std::vector<Volume> volumes;
  for (size_t offset = 0;
       offset < flash.size() && flash.size() - offset >= sizeof(EFI_FIRMWARE_VOLUME_HEADER);) {
    EFI_FIRMWARE_VOLUME_HEADER header;
    std::memcpy(&header, &flash[offset], sizeof header);
    if (header.Signature != EFI_FVH_SIGNATURE || header.FvLength < sizeof header ||
        header.FvLength > flash.size() - offset) {
      offset = (offset / 4096 + 1) * 4096;
      continue;
    }
    auto malformed = [&](const std::string& what) {
      return ToolError(file, "the firmware volume at offset " + std::to_string(offset) +
                                 " is malformed: " + what);
    };
    Volume volume{offset, (size_t)header.FvLength, 0xFF, 0};
    volume.erased = (header.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
    if (header.HeaderLength < sizeof header || header.HeaderLength > volume.length ||
        header.HeaderLength % 2 != 0) {
      throw malformed("header length " + std::to_string(header.HeaderLength));
    }
    uint16_t sum = 0;
    for (size_t i = 0; i < header.HeaderLength; i += 2) {
      sum = (uint16_t)(sum + (flash[offset + i] | flash[offset + i + 1] << 8));
    }
    if (sum != 0) throw malformed("the header checksum is wrong");
    size_t at = header.HeaderLength;
    if (header.ExtHeaderOffset != 0) {
      if (header.ExtHeaderOffset > volume.length ||
          volume.length - header.ExtHeaderOffset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
        throw malformed("the extension header passes the end");
      }
      const uint32_t ext_size = Read32(flash, offset + header.ExtHeaderOffset + 16);
      if (ext_size > volume.length - header.ExtHeaderOffset)
        throw malformed("the extension header passes the end");
      at = header.ExtHeaderOffset + ext_size;
    }
    while (true) {
      at = (at + 7) & ~(size_t)7;
      if (at >= volume.length || volume.length - at < sizeof(EFI_FFS_FILE_HEADER)) break;
      const uint8_t* f = &flash[offset + at];
      if (std::all_of(f, f + sizeof(EFI_FFS_FILE_HEADER),
                      [&](uint8_t b) { return b == volume.erased; }))
        break;
      uint64_t size = (uint64_t)f[20] | (uint64_t)f[21] << 8 | (uint64_t)f[22] << 16;
      size_t file_header = sizeof(EFI_FFS_FILE_HEADER);
      if ((f[19] & FFS_ATTRIB_LARGE_FILE) != 0) {
        file_header = sizeof(EFI_FFS_FILE_HEADER2);
        size = volume.length - at < file_header
                   ? 0
                   : (uint64_t)Read32(flash, offset + at + 24) |
                         (uint64_t)Read32(flash, offset + at + 28) << 32;
      }
      if (size < file_header || size > volume.length - at) {
        throw malformed("the file at volume offset " + std::to_string(at) + " passes the end");
      }
      if (f[18] == EFI_FV_FILETYPE_FREEFORM) {
        EFI_GUID name;
        std::memcpy(&name, f, sizeof name);
        holds->push_back(name);
      }
      at += (size_t)size;
    }
    volume.free = std::min(at, volume.length);
    if (!std::all_of(&flash[offset + volume.free], &flash[offset] + volume.length,
                     [&](uint8_t b) { return b == volume.erased; })) {
      throw malformed("the free space from volume offset " + std::to_string(volume.free) +
                      " is not erased");
    }
    volumes.push_back(volume);
    offset += volume.length;
  }
  return volumes;
}

// The flash image with both files written into the free space of a volume
// (the one asked for, or the first with room). The volume's header, length
// and checksum stay as they are: only erased bytes change, and each file
// carries its own checksums and the state of the volume's polarity.
Bytes IntoFlash(const EccBuildArgs& args, const fv::File& descriptor_file,
                const fv::File& index_file, Placement* placed) {
  Bytes flash = ReadFile(args.into);
  std::vector<EFI_GUID> holds;
  const std::vector<Volume> volumes = Volumes(args.into, flash, &holds);
  if (volumes.empty()) throw ToolError(args.into, "holds no firmware volume");
  for (const EFI_GUID& name : holds) {
    for (const fv::File* file : {&descriptor_file, &index_file}) {
      // The module reads the first file of a name: an older one would hide the new tables.
      if (std::memcmp(&name, &file->name, sizeof name) == 0) {
        Guid guid;
        std::memcpy(guid.bytes.data(), &name, sizeof name);
        throw ToolError(args.into, "already holds a free-form file " + guid.ToString());
      }
    }
  }
  if (args.volume >= (int)volumes.size()) {
    throw ToolError(args.into, "has " + std::to_string(volumes.size()) +
                                   " firmware volumes, no volume " + std::to_string(args.volume));
  }
  for (size_t v = 0; v < volumes.size(); ++v) {
    if (args.volume >= 0 && (size_t)args.volume != v) continue;
    const Volume& volume = volumes[v];
    const Bytes descriptor = fv::FileBytes(descriptor_file, volume.erased == 0xFF);
    const Bytes index = fv::FileBytes(index_file, volume.erased == 0xFF);
    const size_t index_at = (volume.free + descriptor.size() + 7) & ~(size_t)7;
    if (index_at > volume.length || index.size() > volume.length - index_at) continue;
    std::copy(descriptor.begin(), descriptor.end(),
              flash.begin() + (ptrdiff_t)(volume.offset + volume.free));
    std::copy(index.begin(), index.end(), flash.begin() + (ptrdiff_t)(volume.offset + index_at));
    *placed = {v, volume.offset, volume.free, index_at};
    return flash;
  }
  throw ToolError(args.into, args.volume >= 0
                                 ? "volume " + std::to_string(args.volume) +
                                       " has no room for the descriptor and code index"
                                 : "no firmware volume has room for the descriptor and code index");
}

int RunEccBuild(const EccBuildArgs& args, Sink& sink) {
  Guid guid;
  try {
    guid = ParseGuidOrName(args.guid);
  } catch (const std::invalid_argument& e) {
    throw ToolError(std::string("--guid: ") + e.what());
  }
  uint64_t address = 0;
  try {
    address = HexNumber(args.address);
  } catch (const std::invalid_argument& e) {
    throw ToolError("--address " + args.address + ": " + e.what());
  }
  const Bytes region = ReadFile(args.region);
  if (address > 0xFFFFFFFFu || region.size() > 0x100000000u - address) {
    throw ToolError(args.region, "does not fit below 4 GiB at " + args.address);
  }
  std::error_code error;
  if (args.into.empty() && !fs::is_directory(args.output, error))
    throw ToolError(args.output, "is no folder");
  if (args.volume < -1)
    throw ToolError("--volume " + std::to_string(args.volume) + ": not a volume number");

  const uint32_t pages = (uint32_t)(region.size() / kEccPageSize);
  const Bytes descriptor = EccDescriptor(region, (uint32_t)address);
  const Bytes index = EccCodeIndex(guid);

  const fv::File descriptor_file{
      Efi(guid), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, descriptor}}};
  const fv::File index_file{
      Efi(kEccCodeIndexGuid), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, index}}};
  EccBuildReport report;
  report.region = args.region;
  report.guid = guid.ToString();
  report.address = (uint32_t)address;
  report.region_size = region.size();
  report.pages = pages;
  report.not_covered = region.size() % kEccPageSize;
  report.output = args.output;
  if (!args.into.empty()) {
    RequireOutputPath(args.output);
    Placement placed;
    const Bytes flash = IntoFlash(args, descriptor_file, index_file, &placed);
    Progress("writing " + args.output);
    WriteFile(args.output, flash);
    report.into = placed;
    SendReport(sink, report, args.json);
    return 0;
  }
  const struct {
    const char* name;
    Bytes bytes;
  } outputs[] = {
      {"descriptor.ffs", fv::FileBytes(descriptor_file)},
      {"code-index.ffs", fv::FileBytes(index_file)},
      {"ecc.fv", fv::BuildVolume({descriptor_file, index_file})},
  };
  std::vector<OutputFile> files;
  for (const auto& out : outputs) {
    files.push_back({fs::path(args.output) / out.name, out.bytes.data(), out.bytes.size()});
    report.files.emplace_back(out.name, out.bytes.size());
  }
  Progress("writing descriptor.ffs, code-index.ffs and ecc.fv into " + args.output);
  WriteFiles(files);
  SendReport(sink, report, args.json);
  return 0;
}

}  // namespace

Command AddEccBuildCommand(CLI::App& program) {
  auto args = std::make_shared<EccBuildArgs>();
  // Under the ecc command that ecc check adds.
  CLI::App* build = program.get_subcommand("ecc")->add_subcommand(
      "build", "Make the descriptor, code index and code table of a region");
  build->add_option("REGION", args->region, "the protected bytes")->required();
  build->add_option("--guid", args->guid, "name of the data descriptor file")->required();
  build->add_option("--address", args->address, "where the region is mapped (hex)")->required();
  build
      ->add_option(
          "-o,--output", args->output,
          "folder for descriptor.ffs, code-index.ffs, ecc.fv; with --into the new flash image")
      ->required();
  build->add_option("--into", args->into,
                    "flash image whose volume free space receives both files");
  build
      ->add_option(
          "--volume", args->volume,
          "with --into: which volume (from 0, in image order); default the first with room")
      ->needs("--into");
  build->add_flag("--json", args->json, "one JSON object");
  return {build, [args](Sink& sink) {
            sink.SetJson(args->json);
            return RunEccBuild(*args, sink);
          }};
}

}  // namespace pkgtool
