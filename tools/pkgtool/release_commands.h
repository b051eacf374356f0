// The command-line side of key export, matrix, diff, dump and ecc build:
// each adds its subcommand and runs when it was chosen.
#pragma once

#include <functional>
#include <vector>

#include <CLI/CLI.hpp>

namespace pkgtool {

// A chosen subcommand's action; returns the exit status.
struct ChosenCommand {
  CLI::App* command = nullptr;
  std::function<int()> run;
};

// Adds the subcommands to app (ecc build under the existing ecc command)
// and returns what runs each.
std::vector<ChosenCommand> AddReleaseCommands(CLI::App& app, CLI::App& ecc, const char* self);

}  // namespace pkgtool
