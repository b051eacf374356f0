// Shared pieces of pkgtool: the error that ends a command with exit status 2,
// file access, number and hex parsing, GUID names and EFI status names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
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
// Throws ToolError unless path can take an output file: it names a plain
// file or nothing, and its folder exists. A symlink, a folder or any other
// kind of file is refused, so that no link is dropped and no special file
// replaced.
void RequireOutputPath(const std::filesystem::path& path);
// Writes through a temporary file beside the target, renamed into place, so
// that a failed write leaves no partial output. Checks RequireOutputPath
// first.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
// JSON from a file; comments are allowed.
Json ReadJsonFile(const std::filesystem::path& path);
// JSON text for output. Strings that are not UTF-8 (bytes of a package, a
// file name) get U+FFFD in place of each invalid byte instead of throwing.
std::string DumpJson(const Json& json, int indent = -1);
std::string DumpJson(const nlohmann::ordered_json& json, int indent = -1);

// Where in which JSON file a value sits, for messages:
// "file: entries[2].data: what is wrong".
struct JsonPlace {
  std::filesystem::path file;
  std::filesystem::path base;  // folder that relative paths in the file start from
  std::string at;              // "entries[2].data"; empty at the top

  static JsonPlace Top(const std::filesystem::path& file);
  JsonPlace Member(const std::string& name) const;
  JsonPlace Index(size_t i) const;
  [[noreturn]] void Fail(const std::string& what) const;
  // A file the JSON refers to; a fault names both the place and the file.
  Bytes Read(const std::filesystem::path& path) const;
  Json ReadJson(const std::filesystem::path& path) const;
};

// Checks of JSON values that fail at their place.
void RequireObject(const Json& value, const JsonPlace& place);
// An object with no members but these.
void AllowOnly(const Json& object, std::initializer_list<std::string_view> names, const JsonPlace& place);
uint64_t JsonUnsigned(const Json& value, uint64_t max, const JsonPlace& place);
std::string JsonString(const Json& value, const JsonPlace& place);

// Hex digits with optional 0x prefix; whitespace between digit pairs allowed
// in HexBytes. Both throw std::invalid_argument with a short reason.
Bytes HexBytes(std::string_view text);
uint64_t HexNumber(std::string_view text);
// A 16-bit system identifier in hex; throws std::invalid_argument.
uint16_t ParseSystemId(std::string_view text);
// The value of a hex digit, or -1.
inline int HexDigit(char c) { return pkgwriter::detail::HexValue(c); }
// "0x8000000E": a 32-bit value (CRC, status code) as 8 hex digits.
std::string Hex32(uint32_t value);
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
inline std::string StatusCode(uint32_t status) { return Hex32(status); }  // "0x8000000E"

}  // namespace pkgtool
