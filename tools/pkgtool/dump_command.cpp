// pkgtool dump: one part of one entry, out of any nesting level.

#include "tools/pkgtool/command.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/json_input.h"
#include "tools/pkgtool/package_view.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/tool_error.h"
#include "tools/pkgtool/typed_report.h"

namespace pkgtool {

namespace {

// Writes the bytes of one part of one entry to a file, after descending through the nested
// packages the caller names. The options are checked and parsed into steps before the input is
// opened; each nesting step then replaces the current package with the one held in its entry. The
// final entry is looked up in whatever package is current at the end. The part is written first,
// then the report goes to the sink, and the exit status is 1 when the part's CRC differs from its
// header's.
struct DumpArgs {
  std::string file;
  bool flat = false;
  std::string entry;   // GUID or well-known name
  size_t index = 0;    // the index-th entry of that GUID (0 first)
  std::string part;    // data | data_signature | metadata | metadata_signature
  std::string nested;  // levels to descend first: "system_package/region_image", each ENTRY[#N]
  std::string output;
  bool json = false;
};

// What dump wrote: which part of which entry, at which level, and whether
// the part's CRC matches its header.
struct DumpReport {
  std::string file;
  std::string level;  // the file, then " > ENTRY#N" for each level descended
  std::string entry;  // GUID#N
  std::string part;
  std::string output;
  size_t size = 0;
  std::string sha256;
  uint32_t crc = 0;         // of the bytes written
  uint32_t stored_crc = 0;  // the header's
  bool crc_ok() const { return crc == stored_crc; }

  OrderedJson ToJson() const {
    OrderedJson json;
    json["file"] = file;
    json["level"] = level;
    json["entry"] = entry;
    json["part"] = part;
    json["output"] = output;
    json["size"] = size;
    json["sha256"] = sha256;
    json["crc"] = Hex32(crc);
    json["stored_crc"] = Hex32(stored_crc);
    json["crc_ok"] = crc_ok();
    return json;
  }
  // Built from the output path and size alone; a CRC mismatch reaches the reader through
  // CrcWarning.
  std::string ToText() const { return WrittenText(output, size); }
  // A part whose CRC is not the header's: written as it is, with a warning.
  std::string CrcWarning() const {
    return level + ": the " + part + " part's CRC is " + Hex32(crc) + ", the header says " +
           Hex32(stored_crc);
  }
};

// Selects one entry by GUID and zero-based occurrence, both for the levels to descend and for the
// final target.
struct Step {
  Guid guid;
  size_t index = 0;
};

// Turns "system_package#2" into that name's GUID and index 2; without a # the index stays 0. The
// option name serves only the error messages.
Step ParseStep(const std::string& text, const std::string& option) {
  Step step;
  std::string name = text;
  const size_t hash = text.find('#');
  if (hash != std::string::npos) {
    name = text.substr(0, hash);
    try {
      // The digits are wrapped as a JSON string value, not parsed as JSON, so JsonUnsigned does
      // the number reading.
      step.index = (size_t)JsonUnsigned(Json(text.substr(hash + 1)), 0xFFFF);
    } catch (const std::invalid_argument& e) {
      throw ToolError(option + " " + text + ": the number after # " + e.what());
    }
  }
  try {
    step.guid = ParseGuidOrName(name);
  } catch (const std::invalid_argument& e) {
    throw ToolError(option + ": " + e.what());
  }
  return step;
}

int RunDump(const DumpArgs& args, Sink& sink) {
  RequireOutputPath(args.output);
  // One past the last part index stands for "no match" until the loop finds the name.
  size_t part = kPartNames.size();
  for (size_t i = 0; i < kPartNames.size(); ++i) {
    if (args.part == kPartNames[i]) part = i;
  }
  if (part == kPartNames.size()) {
    throw ToolError("--part " + args.part +
                    ": must be data, data_signature, metadata or metadata_signature");
  }
  // Joining --index to the entry puts it through the same number check as an #N in --nested.
  const Step target = ParseStep(args.entry + "#" + std::to_string(args.index), "--entry");
  std::vector<Step> levels;
  // For "a/b#1" the passes parse "a", then "b#1". An empty string gives no levels, and a single
  // trailing slash adds none.
  for (size_t at = 0; at < args.nested.size();) {
    size_t end = args.nested.find('/', at);
    if (end == std::string::npos) end = args.nested.size();
    levels.push_back(ParseStep(args.nested.substr(at, end - at), "--nested"));
    at = end + 1;
  }

  // One budget is shared by the opening and every descent, so nesting deeper does not start a
  // fresh one.
  InflateBudget budget;
  Progress("reading " + args.file);
  PackageView package =
      OpenPackageFile(args.file, args.flat ? InputForm::kFlat : InputForm::kUpdateFile, budget);
  std::string where = args.file;
  for (const auto& level : levels) {
    const EntryInfo* entry = FindEntry(package.container, level.guid, level.index);
    const std::string label = level.guid.ToString() + "#" + std::to_string(level.index);
    if (entry == nullptr) throw ToolError(where + ": no entry " + label + " to descend into");
    // OpenNested takes an index, which the pointer's distance from the first entry gives.
    const size_t index = (size_t)(entry - package.container.entries.data());
    auto nested = OpenNested(package, index, budget);
    // An empty result means the data is not a package; a result that is not ok carries the error
    // from opening one.
    if (!nested) throw ToolError(where + ": the data of entry " + label + " is no package");
    if (!nested->ok()) FailOn(where, nested->error());
    package = std::move(**nested);
    where += " > " + label;
    Progress("descended into " + where);
  }
  // Looked up only after the last descent, because the pointer refers into the current package's
  // entries.
  const EntryInfo* entry = FindEntry(package.container, target.guid, target.index);
  if (entry == nullptr) {
    throw ToolError(where + ": no entry " + target.guid.ToString() + "#" +
                    std::to_string(target.index));
  }
  const Bytes& bytes = entry->bytes[part];
  Progress("writing " + args.output);
  WriteFile(args.output, bytes);
  const PartInfo& info = entry->parts[part];
  // The initializers are positional and must follow DumpReport's field order; swapping neighbours
  // of one type, such as the two CRCs, would still compile.
  const DumpReport report{args.file,
                          where,
                          target.guid.ToString() + "#" + std::to_string(target.index),
                          args.part,
                          args.output,
                          bytes.size(),
                          Sha256Hex(bytes.data(), bytes.size()),
                          info.crc,
                          info.stored_crc};
  SendReport(sink, report, args.json);
  // The bytes are written as they are; a CRC that does not match them fails
  // the command, as it fails info's check.
  if (!report.crc_ok()) {
    sink.Warning(report.CrcWarning());
    return 1;
  }
  return 0;
}
}  // namespace

Command AddDumpCommand(CLI::App& program) {
  // The options are bound to this struct's fields and filled in when the command line is parsed,
  // after this function returns; the lambda's copy of the pointer keeps it alive.
  auto dump = std::make_shared<DumpArgs>();
  CLI::App* dump_command =
      program.add_subcommand("dump", "Write one part of one entry, at any nesting level");
  dump_command
      ->add_option("FILE", dump->file, "update file, flat package (--flat) or bare container")
      ->required();
  dump_command->add_flag("--flat", dump->flat, "the file is a flat package");
  dump_command->add_option("--entry", dump->entry, "entry GUID or name")->required();
  dump_command->add_option("--index", dump->index, "which entry of that GUID (0 first)")
      ->capture_default_str();
  dump_command
      ->add_option("--part", dump->part, "data, data_signature, metadata or metadata_signature")
      ->required();
  dump_command->add_option("--nested", dump->nested,
                           "entries to descend into first, ENTRY[#N]/ENTRY[#N]...");
  dump_command->add_option("-o,--output", dump->output, "where the part goes")->required();
  dump_command->add_flag("--json", dump->json, "one JSON object");
  return {dump_command, [dump](Sink& sink) {
            // Set before RunDump, so the sink knows the format even if RunDump throws before
            // sending a report.
            sink.SetJson(dump->json);
            return RunDump(*dump, sink);
          }};
}

}  // namespace pkgtool
