#include "tools/pkgtool/json_input.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/pkgtool/files.h"
#include "tools/pkgtool/hex_text.h"

namespace pkgtool {

namespace fs = std::filesystem;

namespace {

// Where the parser is, for messages: "entries[0].guid".
class ParsePlace {
 public:
  // Called for every parse event; returns the place of a member given twice
  // in one object, once, in *duplicate.
  void Event(Json::parse_event_t event, const Json& parsed, std::string* duplicate) {
    using E = Json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        frames_.push_back({event == E::array_start, 0, {}, {}});
        break;
      case E::key: {
        Frame& frame = frames_.back();
        frame.key = parsed.get<std::string>();
        if (duplicate->empty() &&
            std::find(frame.keys.begin(), frame.keys.end(), frame.key) != frame.keys.end()) {
          *duplicate = Text();
        }
        frame.keys.push_back(frame.key);
        break;
      }
      case E::object_end:
      case E::array_end:
        frames_.pop_back();
        Ended();
        break;
      case E::value:
        Ended();
        break;
    }
  }
  std::string Text() const {
    std::string text;
    for (const Frame& frame : frames_) {
      if (frame.array) {
        text += "[" + std::to_string(frame.count) + "]";
      } else if (!frame.key.empty() || !frame.keys.empty()) {
        text += (text.empty() ? "" : ".") + frame.key;
      }
    }
    return text;
  }

 private:
  struct Frame {
    bool array;
    size_t count;  // elements of an array done
    std::string key;
    std::vector<std::string> keys;
  };
  void Ended() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().count;
  }
  std::vector<Frame> frames_;
};

}  // namespace

Json ReadJsonFile(const fs::path& path) {
  const Bytes bytes = ReadFile(path, kMaxJsonFileSize);
  // Duplicate members are refused as unknown ones are: the parser keeps the
  // last, so the first would be dropped without a word.
  ParsePlace place;
  std::string duplicate;
  const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    place.Event(event, parsed, &duplicate);
    return true;
  };
  Json json;
  try {
    json = Json::parse(bytes.begin(), bytes.end(), check, true, true);
  } catch (const Json::exception& e) {
    // The library's message starts with "[json.exception.parse_error.101] ".
    const std::string at = place.Text();
    throw ToolError(path, (at.empty() ? "" : at + ": ") + "not valid JSON: " + JsonErrorText(e));
  }
  if (!duplicate.empty())
    throw ToolError(path, duplicate + ": the member is given twice in one object");
  return json;
}

std::string JsonErrorText(const std::exception& e) {
  std::string what = e.what();
  const size_t end = what.rfind("] ", what.find(' '));
  if (what.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
    what = what.substr(end + 2);
  return what;
}

JsonPlace JsonPlace::Top(const fs::path& file) { return {file, file.parent_path(), ""}; }

JsonPlace JsonPlace::Member(const std::string& name) const {
  return {file, base, at.empty() ? name : at + "." + name};
}

JsonPlace JsonPlace::Index(size_t i) const {
  return {file, base, at + "[" + std::to_string(i) + "]"};
}

void JsonPlace::Fail(const std::string& what) const {
  throw ToolError(file, (at.empty() ? std::string() : at + ": ") + what);
}

Bytes JsonPlace::Read(const fs::path& path, uint64_t limit) const {
  try {
    return ReadFile(path, limit);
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

void AllowOnly(const Json& object, std::initializer_list<std::string_view> names,
               const JsonPlace& place) {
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
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    throw std::invalid_argument("must not be negative");
  } else if (value.is_number_float()) {
    // 1024.0 is the whole number 1024; 1.5 and 1e30 are none pkgtool takes.
    const double number = value.get<double>();
    if (number < 0) throw std::invalid_argument("must not be negative");
    if (number != std::floor(number) || number > 9007199254740992.0) {
      throw std::invalid_argument("must be a whole number");
    }
    result = (uint64_t)number;
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      result = HexNumber(text);
    } else {
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
          text.size() > 19) {
        throw std::invalid_argument("\"" + text + "\" is not a whole number");
      }
      result = std::stoull(text);
    }
  } else {
    throw std::invalid_argument("must be a whole number");
  }
  if (result > max) throw std::invalid_argument("is larger than " + std::to_string(max));
  return result;
}

}  // namespace pkgtool
