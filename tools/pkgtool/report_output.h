// What pkgtool prints: JSON text and bytes made printable.
#pragma once

#include <cstdint>
#include <string>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

// JSON text for output. Strings that are not UTF-8 (bytes of a package, a
// file name) get U+FFFD in place of each invalid byte instead of throwing.
std::string DumpJson(const Json& json, int indent = -1);
std::string DumpJson(const nlohmann::ordered_json& json, int indent = -1);

// An image version record (4 type characters, four 16-bit numbers) as
// "TYPE 1.2.3.4"; unprintable type characters show as '?'.
std::string VersionText(const uint8_t* record);

// -q: nothing is printed but errors (the exit status tells); -v: each
// stage is said on standard error as it runs.
enum class Verbosity { kQuiet, kNormal, kVerbose };
void SetVerbosity(Verbosity verbosity);
bool Quiet();
void Progress(const std::string& what);
// With --json an error that ends the command is also a JSON object
// {"error": "..."} on standard output, so that a reader of the JSON always
// finds one.
void SetJsonErrors(bool json);
bool JsonErrors();

}  // namespace pkgtool
