// What pkgtool prints: JSON text and bytes made printable.
#pragma once

#include <cstdint>
#include <cstddef>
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

// The one sink every command writes through; main makes it from -q and -v
// and ends the run with Finish.
//   report    the command's result, text or JSON: on standard output, on
//             standard error once standard output carries bytes (-o -),
//             nowhere with -q;
//   warning   "pkgtool: warning: ..." on standard error, nowhere with -q;
//   progress  "pkgtool: ..." on standard error with -v;
//   error     the one line that ends a command with exit status 2 (and,
//             with --json, {"error": ...} on standard output).
class Sink {
 public:
  explicit Sink(Verbosity verbosity);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool quiet() const { return verbosity_ == Verbosity::kQuiet; }
  bool verbose() const { return verbosity_ == Verbosity::kVerbose; }
  // With --json an error is also a JSON object, so that a reader of the
  // JSON always finds one.
  void SetJson(bool json) { json_ = json; }
  // From now on standard output carries the command's bytes (-o -).
  void TakeStandardOutput() { stdout_taken_ = true; }
  bool StandardOutputTaken() const { return stdout_taken_; }

  void Report(const std::string& text);
  void Warning(const std::string& text);
  void Progress(const std::string& what);
  // The command's bytes on standard output (-o -); a failed write throws.
  void WriteBytes(const uint8_t* data, size_t size);
  // Says the error; returns exit status 2.
  int Error(const std::string& message);
  // Flushes standard output: a report that could not be written is exit
  // status 2, "standard output: write error".
  int Finish(int status);

 private:
  Verbosity verbosity_;
  bool json_ = false;
  bool stdout_taken_ = false;
};

// The sink main made, for the readers deep in a command that say their
// stages (-v) or warn.
Sink& CurrentSink();
void Progress(const std::string& what);

}  // namespace pkgtool
