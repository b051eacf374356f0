/*
 * Keeps the process-wide verbosity and JSON-error settings behind their setters and queries, and
 * turns JSON and version records into text that can be printed whatever bytes they hold.
 */
#include "tools/pkgtool/report_output.h"

#include <iostream>

namespace pkgtool {

namespace {
Verbosity g_verbosity = Verbosity::kNormal;
bool g_json_errors = false;
}  // namespace

void SetVerbosity(Verbosity verbosity) { g_verbosity = verbosity; }

void SetJsonErrors(bool json) { g_json_errors = json; }

bool JsonErrors() { return g_json_errors; }

bool Quiet() { return g_verbosity == Verbosity::kQuiet; }

void Progress(const std::string& what) {
  // Standard error keeps these messages out of the JSON or text on standard output.
  if (g_verbosity == Verbosity::kVerbose) std::cerr << "pkgtool: " << what << "\n";
}

std::string DumpJson(const Json& json, int indent) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJson(const nlohmann::ordered_json& json, int indent) {
  return json.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads 12 bytes from record, so the caller must supply at least that many.
std::string VersionText(const uint8_t* record) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = (char)record[i];
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  for (int i = 0; i < 4; ++i) {
    text += i == 0 ? " " : ".";
    // Little-endian: bytes 34 12 give 0x1234, printed as 4660.
    text += std::to_string(record[4 + 2 * i] | record[5 + 2 * i] << 8);
  }
  return text;
}

}  // namespace pkgtool
