// pkgtool info: what a package holds, with every CRC checked and, given a
// platform file, which key verifies each signed entry.
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/package_report.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/typed_report.h"

namespace pkgtool {

Command AddInfoCommand(CLI::App& program) {
  struct State {
    std::string file, platform;
    bool flat = false, json = false;
  };
  auto state = std::make_shared<State>();
  CLI::App* info =
      program.add_subcommand("info", "Show what a package holds, with every CRC checked");
  info->add_option("FILE", state->file, "update file, flat package (--flat) or bare container")
      ->required();
  info->add_flag("--flat", state->flat, "the file is a flat package");
  info->add_option("--platform", state->platform,
                   "platform file: say which key verifies each signed entry");
  info->add_flag("--json", state->json, "one JSON object");
  return {info, [state](Sink& sink) {
            sink.SetJson(state->json);
            InfoOptions options;
            options.flat = state->flat;
            if (!state->platform.empty()) {
              Progress("reading the platform file " + state->platform);
              options.platform = LoadPlatform(state->platform);
            }
            const InfoReport report = ReadInfoReport(state->file, options);
            SendReport(sink, report, state->json, 2);
            return report.ok ? 0 : 1;
          }};
}

}  // namespace pkgtool
