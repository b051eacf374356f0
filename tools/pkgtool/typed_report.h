// A command's report as a struct: ToJson() gives its members in the order
// the struct declares them (an ordered_json object), ToText() the text made
// from the same members, so the text shows nothing the JSON lacks. One rule
// for every command: the JSON member order is the declaration order.
#pragma once

#include <concepts>
#include <string>

#include "tools/pkgtool/report_output.h"

namespace pkgtool {

using OrderedJson = nlohmann::ordered_json;

template <class Report>
concept TypedReport = requires(const Report& report) {
  { report.ToJson() } -> std::same_as<OrderedJson>;
  { report.ToText() } -> std::same_as<std::string>;
};

// The report on the sink: its JSON (indented by indent, one line for -1)
// with --json, else its text.
template <TypedReport Report>
void SendReport(Sink& sink, const Report& report, bool json, int indent = -1) {
  sink.Report(json ? DumpJson(report.ToJson(), indent) + "\n" : report.ToText());
}

// The report of one written output: "FILE: N bytes", nothing when the bytes
// went to standard output (they are the answer there).
inline std::string WrittenText(const std::string& path, size_t size) {
  return path == "-" ? std::string() : path + ": " + std::to_string(size) + " bytes\n";
}

}  // namespace pkgtool
