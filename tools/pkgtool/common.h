// Shared pieces of pkgtool: the error that ends a command with exit status 2,
// file access, number and hex parsing, GUID names and EFI status names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

Bytes ReadFile(const std::filesystem::path& path);
// Writes through a temporary file beside the target, renamed into place, so
// that a failed write leaves no partial output.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
// JSON from a file; comments are allowed.
Json ReadJsonFile(const std::filesystem::path& path);

// Hex digits with optional 0x prefix; whitespace between digit pairs allowed
// in HexBytes. Both throw std::invalid_argument with a short reason.
Bytes HexBytes(std::string_view text);
uint64_t HexNumber(std::string_view text);
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }

// A JSON number, or a string holding a decimal or 0x-prefixed hex number.
// Throws std::invalid_argument unless the value fits in [0, max].
uint64_t JsonUnsigned(const Json& value, uint64_t max);

// Well-known entry names (whole_image, region_image, supported_models,
// system_package, options, version_map, alternate_version_map) or registry
// form.
Guid ParseGuidOrName(std::string_view text);
// The well-known name of a GUID, or "" for any other.
std::string_view GuidName(const Guid& guid);

std::string Sha256Hex(const uint8_t* data, size_t length);

// EFI status names as UEFI defines them.
std::string StatusName(uint32_t status);  // "EFI_NOT_FOUND"; unknown: "0x8000ABCD"
std::optional<uint32_t> StatusValue(std::string_view name);
std::string StatusCode(uint32_t status);  // "0x8000000E"

}  // namespace pkgtool
