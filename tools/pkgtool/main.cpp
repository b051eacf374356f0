// pkgtool: builds, inspects and extracts update packages on the host.
//   pkgtool build MANIFEST -o OUT
//   pkgtool info FILE [--flat] [--platform FILE] [--json]
//   pkgtool extract [--flat] [--platform FILE] [--system-id HEX] [--boot-mode N]
//                   [--output-size N] [-o IMAGE] [--json] INPUT [INPUT...]
//   pkgtool ecc check --flash FILE [--base ADDR] --guid GUID [--json]
//   pkgtool --version; -q / -v before the command
// Exit status 2 for usage errors, unreadable files and malformed inputs,
// with one line on stderr. Each command lives in its own file
// (build_command.cpp, info_command.cpp, ...).
#include <CLI/CLI.hpp>

#include <iostream>
#include <vector>

#include "pkgtool_build_info.h"
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/tool_error.h"

namespace {

int Fail(const std::string& message) {
  std::cerr << "pkgtool: " << message << "\n";
  if (pkgtool::JsonErrors()) {
    std::cout.flush();
    std::cout << pkgtool::DumpJson(nlohmann::ordered_json{{"error", message}}) << "\n";
  }
  return 2;
}

std::string VersionText() {
  std::string text = "pkgtool " PKGTOOL_VERSION "\nmodule: built from " PKGTOOL_MODULE_REVISION "\n";
  const std::string digest = PKGTOOL_FIRMWARE_SHA256;
  if (digest.empty()) {
    text += "firmware image: not in this build\n";
  } else {
    text += "firmware image: " PKGTOOL_FIRMWARE_IMAGE ", SHA-256 " + digest + "\n";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds, inspects and extracts update packages on the host."};
  app.require_subcommand(1);
  bool quiet = false, verbose = false;
  app.set_version_flag("--version", VersionText());
  app.add_flag("-q,--quiet", quiet, "print nothing but errors: the exit status tells");
  app.add_flag("-v,--verbose", verbose, "say each stage on standard error as it runs");
  const std::vector<pkgtool::Command> commands = {
      pkgtool::AddBuildCommand(app),
      pkgtool::AddInfoCommand(app),
      pkgtool::AddExtractCommand(app),
      pkgtool::AddEccCheckCommand(app),
      pkgtool::AddEccBuildCommand(app),
      pkgtool::AddKeyExportCommand(app),
      pkgtool::AddMatrixCommand(app),
      pkgtool::AddDiffCommand(app),
      pkgtool::AddDumpCommand(app),
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    std::cout << VersionText();
    return 0;
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }

  if (quiet && verbose) return Fail("-q and -v exclude each other");
  pkgtool::SetVerbosity(quiet     ? pkgtool::Verbosity::kQuiet
                        : verbose ? pkgtool::Verbosity::kVerbose
                                  : pkgtool::Verbosity::kNormal);
  try {
    for (const pkgtool::Command& command : commands) {
      if (*command.app) return command.run();
    }
  } catch (const pkgtool::ToolError& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("internal error: ") + e.what());
  }
  return Fail("no command");
}
