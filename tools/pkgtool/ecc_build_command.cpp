// pkgtool ecc build: the error-correcting code tables of a region as FFS
// files the module reads (the data descriptor with its code table, and the
// code index) and as one firmware volume holding both.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "host/fv_builder.h"
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/ecc_tables.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

namespace {

namespace fs = std::filesystem;

struct EccBuildArgs {
  std::string region;   // the protected bytes
  std::string guid;     // name of the data descriptor file
  std::string address;  // where the region is mapped (hex)
  std::string output;   // folder
};

EFI_GUID Efi(const Guid& guid) {
  EFI_GUID out;
  std::memcpy(&out, guid.bytes.data(), sizeof out);
  return out;
}

int RunEccBuild(const EccBuildArgs& args) {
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
  if (!fs::is_directory(args.output, error)) throw ToolError(args.output, "is no folder");

  const uint32_t pages = (uint32_t)(region.size() / kEccPageSize);
  const Bytes descriptor = EccDescriptor(region, (uint32_t)address);
  const Bytes index = EccCodeIndex(guid);

  const fv::File descriptor_file{Efi(guid), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, descriptor}}};
  const fv::File index_file{Efi(kEccCodeIndexGuid), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, index}}};
  const struct {
    const char* name;
    Bytes bytes;
  } outputs[] = {
      {"descriptor.ffs", fv::FileBytes(descriptor_file)},
      {"code-index.ffs", fv::FileBytes(index_file)},
      {"ecc.fv", fv::BuildVolume({descriptor_file, index_file})},
  };
  for (const auto& out : outputs) WriteFile(fs::path(args.output) / out.name, out.bytes);
  std::cout << args.output << ": descriptor.ffs, code-index.ffs, ecc.fv (" << outputs[2].bytes.size()
            << " bytes); " << pages << " pages of " << region.size() << " bytes at " << Hex32((uint32_t)address);
  if (region.size() % kEccPageSize != 0) std::cout << ", the last " << region.size() % kEccPageSize << " bytes not covered";
  std::cout << "\n";
  return 0;
}

}  // namespace

Command AddEccBuildCommand(CLI::App& program) {
  auto args = std::make_shared<EccBuildArgs>();
  // Under the ecc command that ecc check adds.
  CLI::App* build = program.get_subcommand("ecc")->add_subcommand("build", "Make the descriptor, code index and code table of a region");
  build->add_option("REGION", args->region, "the protected bytes")->required();
  build->add_option("--guid", args->guid, "name of the data descriptor file")->required();
  build->add_option("--address", args->address, "where the region is mapped (hex)")->required();
  build->add_option("-o,--output", args->output, "folder for descriptor.ffs, code-index.ffs, ecc.fv")->required();
  return {build, [args] { return RunEccBuild(*args); }};
}

}  // namespace pkgtool
