// JSON input files (manifests, platform files): parsing, and checks of
// values that name the file and the place in it that is wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

// JSON from a file; comments are allowed.
Json ReadJsonFile(const std::filesystem::path& path);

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

// A JSON number, or a string holding a decimal or 0x-prefixed hex number.
// Throws std::invalid_argument unless the value fits in [0, max].
uint64_t JsonUnsigned(const Json& value, uint64_t max);

}  // namespace pkgtool
