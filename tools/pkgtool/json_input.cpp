#include "tools/pkgtool/json_input.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "tools/pkgtool/files.h"
#include "tools/pkgtool/hex_text.h"

namespace pkgtool {

namespace fs = std::filesystem;

namespace {

// A first pass over the text that builds nothing: it knows where the parser
// is ("entries[0].guid") for every fault, refuses a member given twice in
// one object (the parser keeps the last, so the first would be dropped
// without a word) and an array longer than kMaxJsonArray (said at its
// element kMaxJsonArray + 1, before the document is built).
class CheckingPass : public nlohmann::json_sax<Json> {
 public:
  // The fault found, with its place; empty when the text is fine.
  const std::string& fault() const { return fault_; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Start(false); }
  bool start_array(std::size_t) override { return Start(true); }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    frame.key = name;
    if (!frame.keys.insert(name).second) return Fail("the member is given twice in one object");
    return true;
  }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The value that does not parse has not begun: in an array, it is the
    // next element.
    return Fail("not valid JSON: " + JsonErrorText(e), true);
  }

 private:
  struct Frame {
    bool array;
    size_t count;  // elements of an array begun
    std::string key;
    std::set<std::string> keys;
  };
  // A value begins: one more element of the array it is in.
  bool Begin() {
    if (frames_.empty() || !frames_.back().array) return true;
    if (++frames_.back().count > kMaxJsonArray) {
      return Fail("an array of more than " + std::to_string(kMaxJsonArray) +
                  " elements, more than pkgtool reads");
    }
    return true;
  }
  bool Value() { return Begin(); }
  bool Start(bool array) {
    if (!Begin()) return false;
    frames_.push_back({array, 0, {}, {}});
    return true;
  }
  bool End() {
    frames_.pop_back();
    return true;
  }
  bool Fail(const std::string& what, bool next = false) {
    const std::string at = Place(next);
    fault_ = (at.empty() ? "" : at + ": ") + what;
    return false;
  }
  // The place of the value being read: in each array, the element begun
  // last; with next, in the innermost one the element after it.
  std::string Place(bool next) const {
    std::string text;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& frame = frames_[i];
      if (frame.array) {
        const bool after = next && i + 1 == frames_.size();
        text +=
            "[" + std::to_string(after || frame.count == 0 ? frame.count : frame.count - 1) + "]";
      } else if (!frame.key.empty() || !frame.keys.empty()) {
        text += (text.empty() ? "" : ".") + frame.key;
      }
    }
    return text;
  }
  std::vector<Frame> frames_;
  std::string fault_;
};

}  // namespace

Json ReadJsonFile(const fs::path& path) {
  const Bytes bytes = ReadFile(path, kMaxJsonFileSize);
  CheckingPass check;
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &check, Json::input_format_t::json, true,
                       true)) {
    throw ToolError(path, check.fault());
  }
  try {
    return Json::parse(bytes.begin(), bytes.end(), nullptr, true, true);
  } catch (const Json::exception& e) {
    throw ToolError(path, "not valid JSON: " + JsonErrorText(e));
  }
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
