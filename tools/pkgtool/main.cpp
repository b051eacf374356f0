// pkgtool: builds, inspects and extracts update packages on the host.
//   pkgtool build MANIFEST -o OUT
//   pkgtool info FILE [--flat] [--platform FILE] [--json]
//   pkgtool extract [--flat] [--platform FILE] [--system-id HEX] [--boot-mode N]
//                   [--output-size N] [-o IMAGE] [--json] INPUT [INPUT...]
//   pkgtool ecc check --flash FILE [--base ADDR] --guid GUID [--json]
//   pkgtool ecc build REGION --guid GUID --address ADDR -o DIR|--into IMAGE
//   pkgtool key export KEY --as key-directory|key-set-record [--format ffs|raw|c] -o OUT
//   pkgtool matrix PLAN [--json] [--junit FILE] [-o FILE]
//   pkgtool diff A B [--json];  pkgtool dump FILE --entry E --part P -o OUT
//   pkgtool --version; -q / -v before or after the command
// Exit status 2 for usage errors, unreadable files and malformed inputs,
// with one line on stderr. Each command lives in its own file
// (build_command.cpp, info_command.cpp, ...).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <new>
#include <vector>

#include "pkgtool_build_info.h"
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/tool_error.h"

namespace {

std::string VersionText() {
  std::string text =
      "pkgtool " PKGTOOL_VERSION "\nmodule: built from " PKGTOOL_MODULE_REVISION "\n";
  const std::string digest = PKGTOOL_FIRMWARE_SHA256;
  if (digest.empty()) {
    text += "firmware image: not in this build\n";
  } else {
    text += "firmware image: " PKGTOOL_FIRMWARE_IMAGE ", SHA-256 " + digest + "\n";
  }
  return text;
}

// The command line asks for the usage of app: a command that needs a
// subcommand (pkgtool, pkgtool ecc, pkgtool key) was given none.
const CLI::App* WithoutSubcommand(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return WithoutSubcommand(*sub);
  return app.get_require_subcommand_min() > 0 ? &app : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // A file size limit (ulimit -f) ends a write with EFBIG, not the process:
  // the write error path removes the temporary file.
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app{"Builds, inspects and extracts update packages on the host.", "pkgtool"};
  app.require_subcommand(1);
  // -q and -v are the program's, taken before or after the command.
  app.fallthrough();
  bool quiet = false, verbose = false;
  app.set_version_flag("--version", VersionText());
  app.add_flag("-q,--quiet", quiet, "print nothing but errors: the exit status tells");
  app.add_flag("-v,--verbose", verbose, "say each stage on standard error as it runs");
  const std::vector<pkgtool::Command> commands = {
      pkgtool::AddBuildCommand(app),    pkgtool::AddInfoCommand(app),
      pkgtool::AddExtractCommand(app),  pkgtool::AddEccCheckCommand(app),
      pkgtool::AddEccBuildCommand(app), pkgtool::AddKeyExportCommand(app),
      pkgtool::AddMatrixCommand(app),   pkgtool::AddDiffCommand(app),
      pkgtool::AddDumpCommand(app),
  };

  pkgtool::Sink normal(pkgtool::Verbosity::kNormal);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    normal.Report(app.help());
    return normal.Finish(0);
  } catch (const CLI::CallForAllHelp& e) {
    normal.Report(app.help("", CLI::AppFormatMode::All));
    return normal.Finish(0);
  } catch (const CLI::CallForVersion& e) {
    normal.Report(VersionText());
    return normal.Finish(0);
  } catch (const CLI::RequiredError& e) {
    // No subcommand: the usage of the command that needs one.
    // A word that names no command is an error; no command at all, the usage.
    const bool unknown_word =
        std::any_of(argv + 1, argv + argc, [](const char* a) { return a[0] != '-'; });
    const CLI::App* usage = WithoutSubcommand(app);
    if (usage != nullptr && !(usage == &app && unknown_word)) {
      // "Usage: pkgtool ecc ...": the names of the commands above it first.
      std::string above;
      for (const CLI::App* parent = usage->get_parent(); parent != nullptr;
           parent = parent->get_parent()) {
        above = parent->get_name() + (above.empty() ? "" : " " + above);
      }
      std::fputs(usage->help(above).c_str(), stderr);
      return 2;
    }
    return normal.Error(e.what());
  } catch (const CLI::ParseError& e) {
    return normal.Error(e.what());
  }
  if (quiet && verbose) return normal.Error("-q and -v exclude each other");

  pkgtool::Sink sink(quiet     ? pkgtool::Verbosity::kQuiet
                     : verbose ? pkgtool::Verbosity::kVerbose
                               : pkgtool::Verbosity::kNormal);
  int status = 2;
  try {
    const auto chosen = std::find_if(commands.begin(), commands.end(),
                                     [](const pkgtool::Command& c) { return c.app->parsed(); });
    if (chosen == commands.end()) return sink.Error("no command");
    status = chosen->run(sink);
  } catch (const pkgtool::ToolError& e) {
    status = sink.Error(e.what());
  } catch (const std::bad_alloc&) {
    status = sink.Error("out of memory");
  } catch (const std::exception& e) {
    status = sink.Error(std::string("internal error: ") + e.what());
  }
  return sink.Finish(status);
}
