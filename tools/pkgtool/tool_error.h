// The error that ends a pkgtool command with exit status 2, and the byte,
// GUID and JSON types every pkgtool file uses.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/pkgwriter/pkgwriter.h"

namespace pkgtool {

using Bytes = pkgwriter::Bytes;
using Guid = pkgwriter::Guid;
using Json = nlohmann::json;

// A usage error, an unreadable file or a malformed input: the message names
// the file and what is wrong; the command ends with exit status 2.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
  ToolError(const std::filesystem::path& file, const std::string& what)
      : std::runtime_error(file.string() + ": " + what) {}
};

}  // namespace pkgtool
