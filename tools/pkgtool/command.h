// The pkgtool commands. Each one adds its subcommand and options to the
// program's parser and returns what runs when that subcommand is chosen.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "tools/pkgtool/report_output.h"

namespace pkgtool {

struct Command {
  CLI::App* app = nullptr;
  // The exit status: 0 success, 1 a check or an extraction failed; a usage
  // error or an unreadable input throws ToolError (exit status 2).
  std::function<int(Sink&)> run;
};

Command AddBuildCommand(CLI::App& program);
Command AddInfoCommand(CLI::App& program);
Command AddExtractCommand(CLI::App& program);
Command AddEccCheckCommand(CLI::App& program);
// Release engineering: key records, the fleet matrix, diff and dump of
// packages, ECC tables (ecc build goes under the ecc command, so it is added
// after ecc check).
Command AddKeyExportCommand(CLI::App& program);
Command AddMatrixCommand(CLI::App& program);
Command AddDiffCommand(CLI::App& program);
Command AddDumpCommand(CLI::App& program);
Command AddEccBuildCommand(CLI::App& program);

}  // namespace pkgtool
