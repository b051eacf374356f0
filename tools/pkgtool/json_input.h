// JSON input files (manifests, platform files): parsing, and checks of
// values that name the file and the place in it that is wrong.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

// JSON input files are read up to this size.
inline constexpr uint64_t kMaxJsonFileSize = 64u << 20;
// The longest array of a JSON input: a longer one is refused while the file
// is read, before anything is built from it (a manifest's entries, as many
// as a package can hold).
inline constexpr size_t kMaxJsonArray = 100000;

// JSON from a file; comments (// and /* */) are allowed, trailing commas
// a member given twice in one object and an array longer than kMaxJsonArray
// are not. A fault names the place.
Json ReadJsonFile(const std::filesystem::path& path);
// The message of a JSON library exception without its "[json.exception...]" tag.
std::string JsonErrorText(const std::exception& e);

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
  Bytes Read(const std::filesystem::path& path, uint64_t limit = 1u << 30) const;
  Json ReadJson(const std::filesystem::path& path) const;
};

// Checks of JSON values that fail at their place.
void RequireObject(const Json& value, const JsonPlace& place);
// An object with no members but these.
void AllowOnly(const Json& object, std::initializer_list<std::string_view> names,
               const JsonPlace& place);
uint64_t JsonUnsigned(const Json& value, uint64_t max, const JsonPlace& place);
std::string JsonString(const Json& value, const JsonPlace& place);

// A whole number: a JSON number without a fraction (1024, 1024.0), or a
// string holding a decimal or 0x-prefixed hex number ("2", "0x12").
// Throws std::invalid_argument unless the value fits in [0, max].
uint64_t JsonUnsigned(const Json& value, uint64_t max);

}  // namespace pkgtool
