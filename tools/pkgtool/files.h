// File access for pkgtool: inputs read in one sized read (or mapped),
// outputs written through a temporary file that is renamed into place. The
// name "-" is standard input for inputs and standard output for outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

// True for the name "-".
bool IsStandardStream(const std::filesystem::path& path);

// The most pkgtool reads of one input: a file (or a pipe, a device) that
// holds more is refused, naming it, before or while it is read.
inline constexpr uint64_t kMaxInputSize = 1u << 30;
// A key in PEM form, a passphrase file.
inline constexpr uint64_t kMaxKeyFileSize = 1u << 20;

// The whole file, its size taken from stat first, at most limit bytes; a
// reason from the system (strerror) in every failure.
Bytes ReadFile(const std::filesystem::path& path, uint64_t limit = kMaxInputSize);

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
// Several outputs, all or none: every one is written to its temporary file
// before any is renamed into place (at most four, none "-").
struct OutputFile {
  std::filesystem::path path;
  const uint8_t* data;
  size_t size;
};
void WriteFiles(const std::vector<OutputFile>& files);

}  // namespace pkgtool
