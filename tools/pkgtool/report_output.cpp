/*
 * Everything a command says goes through one registered Sink, which picks standard output,
 * standard error or silence from the verbosity and from whether standard output already carries
 * raw bytes. Code deep in a command reaches it through CurrentSink, and the JSON and version
 * helpers only build text. Once WriteBytes has run, reports move to standard error, so text never
 * mixes into the bytes. Finish comes last, since buffered report text may fail only when flushed.
 */
#include "tools/pkgtool/report_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pkgtool {

namespace {

Sink* g_sink = nullptr;

// Standard error is unbuffered: each line goes out whole as it is said.
void ToStandardError(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

// The latest Sink constructed becomes the current one, and nothing clears the pointer, so it must
// outlive every later CurrentSink call.
Sink::Sink(Verbosity verbosity) : verbosity_(verbosity) { g_sink = this; }

Sink& CurrentSink() {
  if (g_sink != nullptr) return *g_sink;
  static Sink fallback(Verbosity::kNormal);  // a reader run outside main (the fuzzers)
  return fallback;
}

void Progress(const std::string& what) { CurrentSink().Progress(what); }

void Sink::Report(const std::string& text) {
  if (quiet()) return;
  if (stdout_taken_) {
    ToStandardError(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

void Sink::Warning(const std::string& text) {
  if (!quiet()) ToStandardError("pkgtool: warning: " + text + "\n");
}

void Sink::Progress(const std::string& what) {
  if (verbose()) ToStandardError("pkgtool: " + what + "\n");
}

void Sink::WriteBytes(const uint8_t* data, size_t size) {
  stdout_taken_ = true;
  // write bypasses stdio's buffer, so text buffered earlier must go out first to keep its place.
  if (std::fflush(stdout) != 0)
    throw ToolError(std::string("standard output: write error: ") + std::strerror(errno));
  for (size_t at = 0; at < size;) {
    const ssize_t n = write(STDOUT_FILENO, data + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno, so it is reported as ENOSPC instead of looping forever.
    if (n <= 0)
      throw ToolError(std::string("standard output: write error: ") +
                      std::strerror(n < 0 ? errno : ENOSPC));
    at += (size_t)n;
  }
}

int Sink::Error(const std::string& message) {
  ToStandardError("pkgtool: " + message + "\n");
  if (json_ && !stdout_taken_) {
    const std::string line = DumpJson(nlohmann::ordered_json{{"error", message}}) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return 2;
}

int Sink::Finish(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    // Copied before clearerr and the message output can change errno.
    const int error = errno;
    std::clearerr(stdout);
    ToStandardError(std::string("pkgtool: standard output: write error") +
                    (error != 0 ? ": " + std::string(std::strerror(error)) : "") + "\n");
    return 2;
  }
  return status;
}

std::string DumpJson(const Json& json, int indent) {
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJson(const nlohmann::ordered_json& json, int indent) {
  return json.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string VersionText(const uint8_t* record) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = (char)record[i];
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Numbers are little-endian: bytes 01 02 give 0x0201, printed as 513.
  for (int i = 0; i < 4; ++i) {
    text += i == 0 ? " " : ".";
    text += std::to_string(record[4 + 2 * i] | record[5 + 2 * i] << 8);
  }
  return text;
}

}  // namespace pkgtool
