// pkgtool info: what a package holds, with every CRC checked and, given a
// platform file, which key verifies each signed entry.
#include "tools/pkgtool/command.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/package_report.h"
#include "tools/pkgtool/region_map.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/typed_report.h"

namespace pkgtool {

Command AddInfoCommand(CLI::App& program) {
  struct State {
    std::string file, platform, map;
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
  info->add_option("--map", state->map,
                   "draw the region image's map as SVG to this file (its text under -v)");
  return {info, [state](Sink& sink) {
            sink.SetJson(state->json);
            InfoOptions options;
            options.flat = state->flat;
            if (!state->platform.empty()) {
              Progress("reading the platform file " + state->platform);
              options.platform = LoadPlatform(state->platform);
            }
            std::string map_text;
            if (!state->map.empty()) {
              if (IsStandardStream(state->map)) throw ToolError("--map needs a file name");
              RequireOutputPath(state->map);
              options.with_view = [&](const PackageView& view) {
                map_text = WriteRegionMap(view, state->file, state->map);
              };
            }
            const InfoReport report = ReadInfoReport(state->file, options);
            SendReport(sink, report, state->json, 2);
            // The map's text form follows the report under -v.
            if (!state->json && sink.verbose()) sink.Report(map_text);
            return report.ok ? 0 : 1;
          }};
}

}  // namespace pkgtool
