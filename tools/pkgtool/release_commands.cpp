/*
 * Declares the key, matrix, diff, dump and ecc build subcommands and pairs each runnable one with
 * the function that carries it out. CLI11 writes parsed values straight into an argument struct,
 * and the paired callback later reads the same struct. Parsing therefore has to come between
 * AddReleaseCommands and any callback. The callbacks share ownership of the structs, so the
 * returned list must be kept until parsing is done and the chosen command has run.
 */
#include "tools/pkgtool/release_commands.h"

#include <filesystem>
#include <memory>

#include "tools/pkgtool/diff.h"
#include "tools/pkgtool/dump.h"
#include "tools/pkgtool/ecc_tables.h"
#include "tools/pkgtool/key_export.h"
#include "tools/pkgtool/matrix.h"

namespace pkgtool {

std::vector<ChosenCommand> AddReleaseCommands(CLI::App& app, CLI::App& ecc, const char* self) {
  std::vector<ChosenCommand> chosen;

  // On the heap because the options below bind to its members by reference. The copy captured by
  // the callback keeps those references valid after this function returns.
  auto key = std::make_shared<KeyExportArgs>();
  CLI::App* key_command = app.add_subcommand("key", "Key records for platforms");
  // A bare "key" is a parse error, so the callback is attached to "export" and not to its parent.
  key_command->require_subcommand(1);
  CLI::App* key_export = key_command->add_subcommand("export", "The bytes a platform embeds for one public key");
  key_export->add_option("PEM", key->pem, "RSA public (or private) key in PEM form")->required();
  key_export->add_option("--flags", key->flags, "KeyFlags word, e.g. 0x221 (SHA-256, PSS)")->required();
  key_export->add_option("--guid", key->guid, "key GUID entries name (key-directory)");
  // The parser does not tie --guid or --entry to the value given here; both stay optional, and any
  // check of the combination is left to RunKeyExport.
  key_export->add_option("--as", key->as, "key-directory or key-set-record")->required();
  key_export->add_option("--entry", key->entry, "entry GUID or name the key verifies (key-set-record)");
  // capture_default_str records the value the member holds at this moment for the help text, so a
  // default has to be set before this line.
  key_export->add_option("--format", key->format, "raw, c or ffs")->capture_default_str();
  key_export->add_option("--name", key->name, "FFS file name (default: the key or entry GUID)");
  key_export->add_option("--symbol", key->symbol, "C: name of the record")->capture_default_str();
  key_export->add_option("-o,--output", key->output, "where the record goes")->required();
  chosen.push_back({key_export, [key] { return RunKeyExport(*key); }});

  auto matrix = std::make_shared<MatrixArgs>();
  // Cells run this very program; /proc names it even when PATH found it.
  std::error_code error;
  // The overload with an error code does not throw. Where /proc is missing, error is set and the
  // next line falls back to self, the name passed in by the caller.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  matrix->self = error ? std::string(self) : exe.string();
  CLI::App* matrix_command = app.add_subcommand("matrix", "Extract every package on every platform and boot mode of a plan");
  matrix_command->add_option("PLAN", matrix->plan, "plan (JSON)");
  // Neither PLAN nor --merge is marked required, so the parser lets through both or none and
  // RunMatrix has to tell the cases apart.
  matrix_command->add_option("--merge", matrix->merge, "join these slice reports instead of running a plan");
  matrix_command->add_option("-j,--jobs", matrix->jobs, "cells run at once (default: as many as cores)");
  matrix_command->add_option("--shard", matrix->shard, "run slice K of N (K/N)");
  matrix_command->add_flag("--json", matrix->json, "the report as JSON instead of the table");
  matrix_command->add_option("-o,--output", matrix->output, "write the JSON report to this file too");
  matrix_command->add_option("--junit", matrix->junit, "write JUnit XML, one test case per cell");
  chosen.push_back({matrix_command, [matrix] { return RunMatrix(*matrix); }});

  auto diff = std::make_shared<DiffArgs>();
  CLI::App* diff_command = app.add_subcommand("diff", "What changed between two packages");
  // Positionals are filled in the order they are added: the first path goes to A, the second to B.
  diff_command->add_option("A", diff->a, "first package")->required();
  diff_command->add_option("B", diff->b, "second package")->required();
  diff_command->add_flag("--flat", diff->flat, "both are flat packages");
  diff_command->add_flag("--json", diff->json, "one JSON object");
  diff_command->add_flag("--content", diff->content, "leave signatures out; nested packages by content digest");
  chosen.push_back({diff_command, [diff] { return RunDiff(*diff); }});

  auto dump = std::make_shared<DumpArgs>();
  CLI::App* dump_command = app.add_subcommand("dump", "Write one part of one entry, at any nesting level");
  dump_command->add_option("FILE", dump->file, "update file, flat package (--flat) or bare container")->required();
  dump_command->add_flag("--flat", dump->flat, "the file is a flat package");
  dump_command->add_option("--entry", dump->entry, "entry GUID or name")->required();
  dump_command->add_option("--index", dump->index, "which entry of that GUID (0 first)")->capture_default_str();
  // Taken as plain text: the four names stand in the help only, and the parser does not compare
  // the value with them.
  dump_command->add_option("--part", dump->part, "data, data_signature, metadata or metadata_signature")->required();
  dump_command->add_option("--nested", dump->nested, "entries to descend into first, ENTRY[#N]/ENTRY[#N]...");
  dump_command->add_option("-o,--output", dump->output, "where the part goes")->required();
  chosen.push_back({dump_command, [dump] { return RunDump(*dump); }});

  auto ecc_build = std::make_shared<EccBuildArgs>();
  // Added under the caller's ecc command instead of app, so it is typed as "ecc build".
  CLI::App* build = ecc.add_subcommand("build", "Make the descriptor, code index and code table of a region");
  build->add_option("REGION", ecc_build->region, "the protected bytes")->required();
  build->add_option("--guid", ecc_build->guid, "name of the data descriptor file")->required();
  build->add_option("--address", ecc_build->address, "where the region is mapped (hex)")->required();
  build->add_option("-o,--output", ecc_build->output, "folder for descriptor.ffs, code-index.ffs, ecc.fv")->required();
  chosen.push_back({build, [ecc_build] { return RunEccBuild(*ecc_build); }});
  // The CLI::App pointers in the list are not owned by it; they stay valid as long as app and ecc
  // do.
  return chosen;
}

}  // namespace pkgtool
