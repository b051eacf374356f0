// pkgtool: builds, inspects and extracts update packages on the host.
//   pkgtool build MANIFEST -o OUT
//   pkgtool info FILE [--flat] [--platform FILE] [--json]
//   pkgtool extract [--flat] [--platform FILE] [--system-id HEX] [--boot-mode N]
//                   [--output-size N] [-o IMAGE] [--json] INPUT [INPUT...]
//   pkgtool ecc check --flash FILE [--base ADDR] --guid GUID [--json]
// Exit status 2 for usage errors, unreadable files and malformed inputs,
// with one line on stderr.
#include <CLI/CLI.hpp>

#include <iostream>

#include "tools/pkgtool/build.h"
#include "tools/pkgtool/common.h"
#include "tools/pkgtool/info.h"
#include "tools/pkgtool/release_commands.h"
#include "tools/pkgtool/run_module.h"

namespace {

int Fail(const std::string& message) {
  std::cerr << "pkgtool: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds, inspects and extracts update packages on the host."};
  app.require_subcommand(1);

  std::string manifest, build_output;
  CLI::App* build = app.add_subcommand("build", "Build an update file, flat package or container from a JSON manifest");
  build->add_option("MANIFEST", manifest, "JSON manifest")->required();
  build->add_option("-o,--output", build_output, "where the result is written")->required();

  std::string info_file, info_platform;
  bool info_flat = false, info_json = false;
  CLI::App* info = app.add_subcommand("info", "Show what a package holds, with every CRC checked");
  info->add_option("FILE", info_file, "update file, flat package (--flat) or bare container")->required();
  info->add_flag("--flat", info_flat, "the file is a flat package");
  info->add_option("--platform", info_platform, "platform file: say which key verifies each signed entry");
  info->add_flag("--json", info_json, "one JSON object");

  pkgtool::ExtractArgs extract_args;
  std::string platform, system_id, output;
  uint32_t boot_mode = 0;
  uint64_t output_size = 0;
  CLI::App* extract = app.add_subcommand("extract", "Run the module's extraction on update files or flat packages");
  extract->add_flag("--flat", extract_args.flat, "inputs are flat packages");
  CLI::Option* platform_option = extract->add_option("--platform", platform, "platform file (JSON)");
  CLI::Option* system_option = extract->add_option("--system-id", system_id, "system identifier (hex), overrides the platform file");
  CLI::Option* boot_option = extract->add_option("--boot-mode", boot_mode, "boot mode, overrides the platform file (18: flash update)");
  CLI::Option* size_option = extract->add_option("--output-size", output_size, "size of the output buffer");
  CLI::Option* output_option = extract->add_option("-o,--output", output, "where the image of the last successful extraction goes");
  extract->add_flag("--json", extract_args.json, "one JSON object per input (JSON Lines)");
  extract->add_option("INPUT", extract_args.inputs, "input files, extracted in order by one loaded module")->required();

  pkgtool::EccArgs ecc_args;
  CLI::App* ecc = app.add_subcommand("ecc", "Error-correcting page reader");
  ecc->require_subcommand(1);
  CLI::App* check = ecc->add_subcommand("check", "Run ReadProtectedData on a flash image mapped at a fixed address");
  check->add_option("--flash", ecc_args.flash, "flash image holding firmware volumes")->required();
  check->add_option("--base", ecc_args.base, "address the image is mapped at (hex)")->capture_default_str();
  check->add_option("--guid", ecc_args.guid, "name of the data descriptor file")->required();
  check->add_flag("--json", ecc_args.json, "one JSON object");

  const std::vector<pkgtool::ChosenCommand> release = pkgtool::AddReleaseCommands(app, *ecc, argv[0]);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }

  try {
    if (*build) {
      pkgtool::RequireOutputPath(build_output);
      const pkgtool::Bytes bytes = pkgtool::BuildFromManifest(manifest);
      pkgtool::WriteFile(build_output, bytes);
      std::cout << build_output << ": " << bytes.size() << " bytes\n";
      return 0;
    }
    if (*info) {
      pkgtool::InfoOptions options;
      options.flat = info_flat;
      if (!info_platform.empty()) options.platform = pkgtool::LoadPlatform(info_platform);
      const pkgtool::Json report = pkgtool::InfoReport(info_file, options);
      if (info_json) {
        std::cout << pkgtool::DumpJson(report, 2) << "\n";
      } else {
        std::cout << pkgtool::InfoText(report);
      }
      return report["ok"].get<bool>() ? 0 : 1;
    }
    if (*extract) {
      if (*platform_option) extract_args.platform = platform;
      if (*system_option) extract_args.system_id = system_id;
      if (*boot_option) extract_args.boot_mode = boot_mode;
      if (*size_option) extract_args.output_size = output_size;
      if (*output_option) extract_args.output = output;
      return pkgtool::RunExtract(extract_args);
    }
    if (*check) return pkgtool::RunEccCheck(ecc_args);
    for (const auto& command : release) {
      if (*command.command) return command.run();
    }
  } catch (const pkgtool::ToolError& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("internal error: ") + e.what());
  }
  return Fail("no command");
}
