// File access for pkgtool: inputs read in one sized read (or mapped),
// outputs written through a temporary file that is renamed into place. The
// name "-" is standard input for inputs and standard output for outputs.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

// True for the name "-".
bool IsStandardStream(const std::filesystem::path& path);

// The whole file, its size taken from stat first; a reason from the system
// (strerror) in every failure.
Bytes ReadFile(const std::filesystem::path& path);

// An input file mapped read-only (a plain file), or read whole (standard
// input, a pipe): the module reads it in place.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  Bytes Copy() const { return Bytes(data_, data_ + size_); }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* mapping_ = nullptr;
  Bytes bytes_;
};

// Throws ToolError unless path can take an output file: it names a plain
// file or nothing, and its folder exists. A symlink, a folder or any other
// kind of file is refused, so that no link is dropped and no special file
// replaced. "-" (standard output) is always fine.
void RequireOutputPath(const std::filesystem::path& path);
// Writes through a temporary file beside the target, renamed into place, so
// that a failed write leaves no partial output; SIGINT and SIGTERM remove
// the temporary file. Checks RequireOutputPath first.
void WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t size);
inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  WriteFile(path, bytes.data(), bytes.size());
}

}  // namespace pkgtool
