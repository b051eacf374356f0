// What pkgtool's package readers give back: a value, or the error that
// stopped the reading, as a value. A reading error names the step that
// stopped, where (entry index, byte offset) and what is wrong; a command
// turns it into exit status 2 (FailOn) or into an error line of its report
// (ErrorText), in one place each.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pkgtool {

enum class ReadStep {
  kLocate,      // the framing: marker blocks, or the flat record chain
  kInflate,     // the zlib payload
  kBudget,      // the payload inflates past what pkgtool reads of one input
  kContainer,   // the container's header, entries and parts
  kNesting,     // a package nested in an entry's data
  kVersionMap,  // the records of a version map
};
std::string_view ReadStepName(ReadStep step);

struct ReadError {
  ReadStep step = ReadStep::kContainer;
  std::optional<size_t> entry;   // the entry index in its container
  std::optional<size_t> offset;  // the byte offset in what was read
  std::string message;
};
// "entry 2 at offset 176: data part passes the end"; the step is not part
// of the text (the message says what was read).
std::string ErrorText(const ReadError& error);
// Ends the command with exit status 2: "FILE: TEXT".
[[noreturn]] void FailOn(const std::filesystem::path& file, const ReadError& error);

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: a value converts
  Result(ReadError error) : value_(std::move(error)) {}  // NOLINT: so does an error
  bool ok() const { return value_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(value_); }
  const T& operator*() const { return std::get<0>(value_); }
  T* operator->() { return &std::get<0>(value_); }
  const T* operator->() const { return &std::get<0>(value_); }
  const ReadError& error() const { return std::get<1>(value_); }
  // The value, or exit status 2 naming file.
  T Take(const std::filesystem::path& file) && {
    if (!ok()) FailOn(file, error());
    return std::move(std::get<0>(value_));
  }

 private:
  std::variant<T, ReadError> value_;
};

}  // namespace pkgtool
