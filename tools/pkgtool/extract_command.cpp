// pkgtool extract: the module's extraction, run in the host PEI environment
// and called through the PPI it installs, on update files or flat packages.
#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/pkgtool/command.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/module_decision.h"
#include "tools/pkgtool/module_host.h"
#include "tools/pkgtool/platform.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/typed_report.h"
#include "tools/pkgtool/status_names.h"

namespace pkgtool {

namespace {

struct ExtractArgs {
  bool flat = false;
  std::optional<std::string> platform;
  std::optional<std::string> system_id;  // hex text
  std::optional<uint32_t> boot_mode;
  std::optional<uint64_t> output_size;
  std::optional<std::string> output;
  bool json = false;
  std::vector<std::string> inputs;
};

// What extract reports of one input, as one JSON line (--json) or as text.
struct ExtractReport {
  std::string input;
  EFI_STATUS status = EFI_SUCCESS;
  uint32_t output_length = 0;
  std::string image_sha256;  // on success
  EFI_STATUS version_status = EFI_SUCCESS;
  // The version record GetImageVersion gave, and whether it is kept from
  // an earlier input; none when it gave none.
  std::optional<std::array<uint8_t, IMAGE_VERSION_RECORD_SIZE>> version;
  bool version_kept = false;
  std::optional<Cause> cause;  // on a refusal
  HostPei::Counters counters{};

  nlohmann::ordered_json ToJson() const {
    nlohmann::ordered_json line;
    line["input"] = input;
    line["status"] = StatusName(status);
    line["code"] = StatusCode(status);
    line["output_length"] = output_length;
    if (status == EFI_SUCCESS) line["image_sha256"] = image_sha256;
    line["version_status"] = StatusName(version_status);
    if (version) {
      const uint8_t* record = version->data();
      line["version_hex"] = ToHex(record, version->size());
      nlohmann::ordered_json numbers = nlohmann::ordered_json::array();
      for (int i = 0; i < 4; ++i) numbers.push_back(record[4 + 2 * i] | record[5 + 2 * i] << 8);
      line["version"] = {{"type", std::string(reinterpret_cast<const char*>(record), 4)},
                         {"numbers", numbers}};
      line["version_kept"] = version_kept;
    }
    if (cause) line["cause"] = CauseJson(*cause);
    line["pool_bytes"] = counters.pool_bytes;
    line["pool_allocations"] = counters.pool_calls;
    line["pages"] = counters.page_bytes / 4096;
    return line;
  }

  // "IN: STATUS, output N bytes, version V, SHA-256 D" and the cause line.
  std::string ToText() const {
    std::string text =
        input + ": " + StatusName(status) + ", output " + std::to_string(output_length) + " bytes";
    if (version) {
      text += ", version " + VersionText(version->data()) +
              (version_kept ? " (kept from an earlier input)" : "");
    } else {
      text += ", no version (" + std::string(StatusName(version_status)) + ")";
    }
    if (status == EFI_SUCCESS) text += ", SHA-256 " + image_sha256;
    text += "\n";
    if (cause) text += "cause: " + CauseText(*cause) + "\n";
    return text;
  }
};

int RunExtract(const ExtractArgs& args, Sink& sink) {
  Platform platform;
  if (args.platform) platform = LoadPlatform(*args.platform);
  if (args.system_id) {
    try {
      platform.system_id = ParseSystemId(*args.system_id);
    } catch (const std::invalid_argument& e) {
      throw ToolError("--system-id " + *args.system_id + ": " + e.what());
    }
  }
  if (args.boot_mode) platform.boot_mode = *args.boot_mode;
  const uint64_t output_size = OutputSizeOf(platform, args.output_size);

  // An -o that cannot take the image (no such folder, a folder or link
  // there) is a usage error, found before anything runs or is printed.
  if (args.output) RequireOutputPath(*args.output);
  // With the image on standard output, the report goes to standard error.
  if (args.output && IsStandardStream(*args.output)) sink.TakeStandardOutput();

  // Every input is read before the module runs, so an unreadable one stops
  // the command before anything happens.
  std::vector<std::unique_ptr<InputFile>> inputs;
  for (const auto& name : args.inputs) {
    Progress("reading " + name);
    inputs.push_back(std::make_unique<InputFile>(name));
    if (inputs.back()->size() > 0xFFFFFFFFu) throw ToolError(name, "larger than a 32-bit size");
  }

  // As on a machine: the module's entry point runs once, then the
  // platform's PPIs are there for every call through the installed PPI.
  LoadedModule module(platform);
  HostPei& pei = module.pei();
  const EXTRACTION_PPI* extraction = &module.extraction();

  OutputBuffer output(output_size);
  // The image of the last successful extraction: straight from the output
  // buffer when no later call can overwrite it, else a copy.
  std::optional<Bytes> kept_image;
  std::optional<size_t> last_success;
  size_t last_length = 0;
  int exit_status = 0;
  uint8_t previous_version[IMAGE_VERSION_RECORD_SIZE] = {};
  bool previous_valid = false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    pei.ResetCounters();
    UINT32 length = 0;
    const auto extract =
        args.flat ? extraction->ExtractFromFlatPackage : extraction->ExtractFromUpdateFile;
    Progress("extracting " + args.inputs[i]);
    const EFI_STATUS status = extract(pei.Services(), inputs[i]->data(), (UINT32)inputs[i]->size(),
                                      output.data(), (UINT32)output_size, &length);
    const HostPei::Counters counters = pei.counters();
    uint8_t version[IMAGE_VERSION_RECORD_SIZE] = {};
    const EFI_STATUS version_status =
        extraction->GetImageVersion(pei.Services(), version, sizeof version);
    // A failed call records no version, nor does a package without a
    // version map for its image: what GetImageVersion gives is then kept
    // from an earlier input.
    const bool version_ok = version_status == EFI_SUCCESS;
    const bool version_kept =
        version_ok && previous_valid &&
        (status != EFI_SUCCESS || std::memcmp(version, previous_version, sizeof version) == 0);
    if (version_ok) {
      std::memcpy(previous_version, version, sizeof version);
      previous_valid = true;
    }
    ExtractReport line;
    line.input = args.inputs[i];
    line.status = status;
    line.output_length = length;
    line.version_status = version_status;
    line.counters = counters;
    if (version_ok) {
      line.version.emplace();
      std::memcpy(line.version->data(), version, sizeof version);
      line.version_kept = version_kept;
    }
    if (status == EFI_SUCCESS) {
      const size_t image = length <= output.size() ? length : output.size();
      line.image_sha256 = Sha256Hex(output.data(), image);
      last_success = i;
      last_length = image;
      kept_image.reset();
      if (args.output && i + 1 < inputs.size())
        kept_image = Bytes(output.data(), output.data() + image);
    } else {
      exit_status = 1;
      // The module names the step and reason; pkgtool describes that step.
      const std::optional<ModuleRefusal> refusal = LastRefusal();
      if (refusal) {
        Progress("describing the module's refusal from pkgtool's reading of its step");
        line.cause = DescribeRefusal(*refusal, inputs[i]->Copy(), args.flat, platform, output_size);
      } else {
        line.cause =
            Cause{{RefusalStep::kNone, RefusalReason::kNone, kRefusalNoIndex, kRefusalNoValue}, ""};
      }
    }
    if (sink.quiet()) continue;
    SendReport(sink, line, args.json);
  }
  if (args.output && last_success) {
    Progress("writing " + *args.output);
    if (kept_image) {
      WriteFile(*args.output, *kept_image);
    } else {
      WriteFile(*args.output, output.data(), last_length);
    }
  }
  return exit_status;
}

}  // namespace

Command AddExtractCommand(CLI::App& program) {
  struct State {
    ExtractArgs args;
    std::string platform, system_id, output;
    uint32_t boot_mode = 0;
    uint64_t output_size = 0;
    CLI::Option* platform_option = nullptr;
    CLI::Option* system_option = nullptr;
    CLI::Option* boot_option = nullptr;
    CLI::Option* size_option = nullptr;
    CLI::Option* output_option = nullptr;
  };
  auto state = std::make_shared<State>();
  CLI::App* extract = program.add_subcommand(
      "extract", "Run the module's extraction on update files or flat packages");
  extract->add_flag("--flat", state->args.flat, "inputs are flat packages");
  state->platform_option =
      extract->add_option("--platform", state->platform, "platform file (JSON)");
  state->system_option = extract->add_option(
      "--system-id", state->system_id, "system identifier (hex), overrides the platform file");
  state->boot_option = extract->add_option(
      "--boot-mode", state->boot_mode, "boot mode, overrides the platform file (18: flash update)");
  state->size_option =
      extract->add_option("--output-size", state->output_size, "size of the output buffer");
  state->output_option = extract->add_option(
      "-o,--output", state->output, "where the image of the last successful extraction goes");
  extract->add_flag("--json", state->args.json, "one JSON object per input (JSON Lines)");
  extract
      ->add_option("INPUT", state->args.inputs,
                   "input files, extracted in order by one loaded module")
      ->required();
  return {extract, [state](Sink& sink) {
            ExtractArgs& args = state->args;
            sink.SetJson(args.json);
            if (*state->platform_option) args.platform = state->platform;
            if (*state->system_option) args.system_id = state->system_id;
            if (*state->boot_option) args.boot_mode = state->boot_mode;
            if (*state->size_option) args.output_size = state->output_size;
            if (*state->output_option) args.output = state->output;
            return RunExtract(args, sink);
          }};
}

}  // namespace pkgtool
