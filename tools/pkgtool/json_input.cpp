/*
 * Turns JSON input files into checked values, with each fault tied to a file and a place in it.
 * ReadJsonFile parses the bytes; callers then walk down from JsonPlace::Top with Member and Index,
 * which return extended copies, and hand the place to the checks. A failed check ends in
 * JsonPlace::Fail, which throws ToolError. The JsonUnsigned without a place throws
 * std::invalid_argument instead, so option values can use the same number rules.
 */
#include "tools/pkgtool/json_input.h"

#include <algorithm>
#include <vector>

#include "tools/pkgtool/files.h"
#include "tools/pkgtool/hex_text.h"

namespace pkgtool {

namespace fs = std::filesystem;

Json ReadJsonFile(const fs::path& path) {
  const Bytes bytes = ReadFile(path);
  // Duplicate members are refused as unknown ones are: the parser keeps the
  // last, so the first would be dropped without a word.
  std::vector<std::vector<std::string>> open_objects;
  // Holds the first repeated name only. It is thrown after parsing, so a syntax error anywhere in
  // the file is reported in preference to it.
  std::string duplicate;
  const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty() && duplicate.empty()) {
      const std::string key = parsed.get<std::string>();
      // Names are compared within the innermost open object only, so {"a": {"x": 1}, "b": {"x":
      // 2}} passes while {"x": 1, "x": 2} does not.
      auto& keys = open_objects.back();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) duplicate = key;
      keys.push_back(key);
    }
    // True keeps the parsed element; false would drop it from the result.
    return true;
  };
  Json json;
  try {
    // The two flags turn on exceptions and the skipping of comments.
    json = Json::parse(bytes.begin(), bytes.end(), check, true, true);
  } catch (const Json::exception& e) {
    // The library's message starts with "[json.exception.parse_error.101] ".
    std::string what = e.what();
    const size_t end = what.find("] ");
    if (end != std::string::npos) what = what.substr(end + 2);
    throw ToolError(path, "not valid JSON: " + what);
  }
  if (!duplicate.empty()) throw ToolError(path, "member \"" + duplicate + "\" is given twice in one object");
  return json;
}

JsonPlace JsonPlace::Top(const fs::path& file) { return {file, file.parent_path(), ""}; }

JsonPlace JsonPlace::Member(const std::string& name) const {
  return {file, base, at.empty() ? name : at + "." + name};
}

JsonPlace JsonPlace::Index(size_t i) const { return {file, base, at + "[" + std::to_string(i) + "]"}; }

void JsonPlace::Fail(const std::string& what) const {
  throw ToolError(file, (at.empty() ? std::string() : at + ": ") + what);
}

Bytes JsonPlace::Read(const fs::path& path) const {
  try {
    return ReadFile(path);
  } catch (const ToolError& e) {
    Fail(e.what());
  }
}

Json JsonPlace::ReadJson(const fs::path& path) const {
  try {
    return ReadJsonFile(path);
  } catch (const ToolError& e) {
    Fail(e.what());
  }
}

void RequireObject(const Json& value, const JsonPlace& place) {
  if (!value.is_object()) place.Fail("must be a JSON object");
}

void AllowOnly(const Json& object, std::initializer_list<std::string_view> names, const JsonPlace& place) {
  RequireObject(object, place);
  for (const auto& item : object.items()) {
    bool known = false;
    for (auto name : names) known = known || item.key() == name;
    if (!known) place.Fail("unknown member \"" + item.key() + "\"");
  }
}

uint64_t JsonUnsigned(const Json& value, uint64_t max, const JsonPlace& place) {
  try {
    return JsonUnsigned(value, max);
  } catch (const std::invalid_argument& e) {
    place.Fail(e.what());
  }
}

std::string JsonString(const Json& value, const JsonPlace& place) {
  if (!value.is_string()) place.Fail("must be a string");
  return value.get<std::string>();
}

uint64_t JsonUnsigned(const Json& value, uint64_t max) {
  uint64_t result = 0;
  // This test must come first: is_number_integer is also true for unsigned values, so only after
  // it does that branch mean a negative number.
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    throw std::invalid_argument("must not be negative");
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      result = HexNumber(text);
    } else {
      // Nineteen digits are at most 9999999999999999999, below 2^64, so stoull cannot overflow. A
      // bare "0x" also lands here and is refused for its "x".
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
          text.size() > 19) {
        throw std::invalid_argument("\"" + text + "\" is not a number");
      }
      result = std::stoull(text);
    }
  } else {
    throw std::invalid_argument("must be a number");
  }
  if (result > max) throw std::invalid_argument("is larger than " + std::to_string(max));
  return result;
}

}  // namespace pkgtool
