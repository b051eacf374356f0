/*
 * Reads and writes whole files, parses JSON and turns JSON values and text into checked numbers,
 * bytes, GUIDs and status codes. The text parsers throw std::invalid_argument without a location,
 * and the overloads that take a JsonPlace turn that into a ToolError naming the file and the
 * position in it. A JsonPlace is extended by Member and Index as a caller goes down into the
 * document. Files are written under a temporary name and renamed at the end, so an interrupted
 * write does not leave a half-written file at the target path. Two constant tables serve lookups
 * in both directions, from name to value and back.
 */
#include "tools/pkgtool/common.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pkgtool {

namespace fs = std::filesystem;

Bytes ReadFile(const fs::path& path) {
  std::error_code error;
  // Opening a directory as a stream can succeed on some platforms, so it is ruled out first. With
  // the error_code form a missing path does not throw here and is reported by the open below.
  if (fs::is_directory(path, error)) throw ToolError(path, "is a directory, not a file");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ToolError(path, "cannot be read");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw ToolError(path, "read error");
  return bytes;
}

void RequireOutputPath(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a symlink is seen as one and refused even when it
  // points to a plain file. A path that does not exist yet is accepted.
  const fs::file_status status = fs::symlink_status(path, error);
  if (!error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular) {
    throw ToolError(path, "is not a plain file (a symlink, folder or special file); pkgtool writes plain files only");
  }
  // Made absolute first because a bare name such as "out.bin" has an empty parent path; this way
  // its folder is the working directory.
  const fs::path folder = fs::absolute(path).parent_path();
  if (!fs::is_directory(folder, error)) throw ToolError(path, "cannot be written: no folder " + folder.string());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  RequireOutputPath(path);
  // A fresh name made with O_EXCL, so that nothing already there (a link
  // planted under the temporary name) is written through.
  std::string pattern = path.string() + ".pkgtool-XXXXXX";
  // Replaces the six X characters in place, so pattern holds the real name afterwards. The file
  // lies in the target's folder, which keeps the final rename within one file system.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw ToolError(path, std::string("cannot be written: ") + std::strerror(errno));
  const fs::path temporary = pattern;
  // Removes the temporary file and reports the path the user gave. It does not close the
  // descriptor, so it is called only after close.
  auto fail = [&](const std::string& what) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw ToolError(path, what);
  };
  // The mode a new file gets (mkstemp makes 0600): 0666 less the umask, or
  // the mode of the plain file being replaced.
  struct stat existing;
  mode_t mode;
  if (lstat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
    // umask of 022 the new file gets 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  bool written = fchmod(fd, mode) == 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call is repeated from the same position, and a return of 0 counts as a failure so
  // that the loop cannot spin.
  for (size_t at = 0; written && at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += (size_t)n;
  }
  // Closed on the failure path too. Its result counts because some file systems report a failed
  // write only at close.
  if (close(fd) != 0) written = false;
  if (!written) fail("write error");
  std::error_code error;
  // Replaces an existing file in one step, so readers see either the old content or the complete
  // new one.
  fs::rename(temporary, path, error);
  if (error) fail("cannot be written");
}

Json ReadJsonFile(const fs::path& path) {
  const Bytes bytes = ReadFile(path);
  try {
    // The last two arguments turn on exceptions and let the parser skip comments, so a manifest
    // may contain them.
    return Json::parse(bytes.begin(), bytes.end(), nullptr, true, true);
  } catch (const Json::exception& e) {
    // A syntax error, or a number too large for any JSON number type. The
    // library's message starts with "[json.exception.parse_error.101] ".
    std::string what = e.what();
    const size_t end = what.find("] ");
    // Cuts through the first "] ", so the user reads only the text after the library's exception
    // tag. A message without that mark is kept whole.
    if (end != std::string::npos) what = what.substr(end + 2);
    throw ToolError(path, "not valid JSON: " + what);
  }
}

std::string DumpJson(const Json& json, int indent) {
  // Bytes that are not valid UTF-8 are written as the replacement character; the default handler
  // would throw.
  return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJson(const nlohmann::ordered_json& json, int indent) {
  return json.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

JsonPlace JsonPlace::Top(const fs::path& file) { return {file, file.parent_path(), ""}; }

// Returns a new place and leaves this one as it was, so one place can serve many members.
// Top(file).Member("entries").Index(0).Member("sign") reads "entries[0].sign". The base folder is
// carried along unchanged.
JsonPlace JsonPlace::Member(const std::string& name) const {
  return {file, base, at.empty() ? name : at + "." + name};
}

JsonPlace JsonPlace::Index(size_t i) const { return {file, base, at + "[" + std::to_string(i) + "]"}; }

// Throws on every call. Callers depend on that and have no return after it.
void JsonPlace::Fail(const std::string& what) const {
  throw ToolError(file, (at.empty() ? std::string() : at + ": ") + what);
}

// The new error names the place that referred to the file and keeps the text of the original error
// behind it.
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

// Stops at the first unknown member. Names are compared exactly, including case.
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

namespace {
std::string_view StripPrefix(std::string_view text) {
  // Removes one prefix at most, and "0x" alone becomes empty text.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return text;
}
}  // namespace

Bytes HexBytes(std::string_view text) {
  text = StripPrefix(text);
  Bytes out;
  // Holds the first digit of a pair, or -1 when none is waiting. White space is allowed only
  // between pairs: "12 34" gives two bytes, and "1 23" fails at the space.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (high >= 0) throw std::invalid_argument("hex digits must come in pairs");
      continue;
    }
    const int v = HexDigit(c);
    if (v < 0) throw std::invalid_argument(std::string("'") + c + "' is not a hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back((uint8_t)(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

uint64_t HexNumber(std::string_view text) {
  text = StripPrefix(text);
  if (text.empty()) throw std::invalid_argument("no hex digits");
  // Sixteen digits fill 64 bits exactly, so the shifts below cannot push a digit out. Leading
  // zeros count towards the limit.
  if (text.size() > 16) throw std::invalid_argument("too many hex digits");
  uint64_t value = 0;
  for (char c : text) {
    const int v = HexDigit(c);
    if (v < 0) throw std::invalid_argument(std::string("'") + c + "' is not a hex digit");
    value = value << 4 | (uint64_t)v;
  }
  return value;
}

uint16_t ParseSystemId(std::string_view text) {
  // Read as hex even without a prefix, so "10" means 16.
  const uint64_t id = HexNumber(text);
  if (id > 0xFFFF) throw std::invalid_argument("larger than a 16-bit system identifier");
  return (uint16_t)id;
}

std::string Hex32(uint32_t value) {
  // Room for "0x", eight digits and the terminating NUL.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string ToHex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

uint64_t JsonUnsigned(const Json& value, uint64_t max) {
  uint64_t result = 0;
  // The parser stores whole numbers from 0 up as unsigned, so a value that reaches the next branch
  // is negative. The order matters, because is_number_integer is true for unsigned numbers too.
  // Fractions end in the last branch.
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    throw std::invalid_argument("must not be negative");
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      result = HexNumber(text);
    } else {
      // Nineteen decimal digits stay below 2^64, so stoull cannot overflow. "0x" without digits
      // comes here as well and is refused for its x.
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

namespace {
struct NamedGuid {
  std::string_view name;
  Guid guid;
};
// The size must match the list: a larger one would compile and leave entries with an empty name,
// which ParseGuidOrName would then match for empty text.
constexpr std::array<NamedGuid, 7> kNamedGuids{{
    {"whole_image", pkgwriter::guids::kWholeImage},
    {"region_image", pkgwriter::guids::kRegionImage},
    {"supported_models", pkgwriter::guids::kSupportedModels},
    {"system_package", pkgwriter::guids::kSystemPackage},
    {"options", pkgwriter::guids::kOptions},
    {"version_map", pkgwriter::guids::kVersionMap},
    {"alternate_version_map", pkgwriter::guids::kAlternateVersionMap},
}};
}  // namespace

Guid ParseGuidOrName(std::string_view text) {
  // Names are tried before the GUID form and must match exactly, including case.
  for (const auto& named : kNamedGuids) {
    if (named.name == text) return named.guid;
  }
  try {
    return Guid::Parse(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("\"" + std::string(text) +
                                "\" is neither a GUID in registry form nor a well-known entry name");
  }
}

std::string_view GuidName(const Guid& guid) {
  for (const auto& named : kNamedGuids) {
    if (named.guid == guid) return named.name;
  }
  // An empty view means the GUID is not in the table. The views that are returned point into
  // constant text, so they stay valid.
  return {};
}

std::string Sha256Hex(const uint8_t* data, size_t length) {
  unsigned char digest[32];
  unsigned int size = 0;
  if (!EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr)) {
    throw std::runtime_error("SHA-256 failed");
  }
  return ToHex(digest, size);
}

namespace {
struct NamedStatus {
  std::string_view name;
  uint32_t value;
};
// The top bit marks an error, so the same low number can also be a warning: 0x80000002 is
// EFI_INVALID_PARAMETER and 2 is EFI_WARN_DELETE_FAILURE.
constexpr uint32_t kError = 0x80000000u;
constexpr std::array<NamedStatus, 41> kStatuses{{
    {"EFI_SUCCESS", 0},
    {"EFI_LOAD_ERROR", kError | 1},
    {"EFI_INVALID_PARAMETER", kError | 2},
    {"EFI_UNSUPPORTED", kError | 3},
    {"EFI_BAD_BUFFER_SIZE", kError | 4},
    {"EFI_BUFFER_TOO_SMALL", kError | 5},
    {"EFI_NOT_READY", kError | 6},
    {"EFI_DEVICE_ERROR", kError | 7},
    {"EFI_WRITE_PROTECTED", kError | 8},
    {"EFI_OUT_OF_RESOURCES", kError | 9},
    {"EFI_VOLUME_CORRUPTED", kError | 10},
    {"EFI_VOLUME_FULL", kError | 11},
    {"EFI_NO_MEDIA", kError | 12},
    {"EFI_MEDIA_CHANGED", kError | 13},
    {"EFI_NOT_FOUND", kError | 14},
    {"EFI_ACCESS_DENIED", kError | 15},
    {"EFI_NO_RESPONSE", kError | 16},
    {"EFI_NO_MAPPING", kError | 17},
    {"EFI_TIMEOUT", kError | 18},
    {"EFI_NOT_STARTED", kError | 19},
    {"EFI_ALREADY_STARTED", kError | 20},
    {"EFI_ABORTED", kError | 21},
    {"EFI_ICMP_ERROR", kError | 22},
    {"EFI_TFTP_ERROR", kError | 23},
    {"EFI_PROTOCOL_ERROR", kError | 24},
    {"EFI_INCOMPATIBLE_VERSION", kError | 25},
    {"EFI_SECURITY_VIOLATION", kError | 26},
    {"EFI_CRC_ERROR", kError | 27},
    {"EFI_END_OF_MEDIA", kError | 28},
    {"EFI_END_OF_FILE", kError | 31},
    {"EFI_INVALID_LANGUAGE", kError | 32},
    {"EFI_COMPROMISED_DATA", kError | 33},
    {"EFI_IP_ADDRESS_CONFLICT", kError | 34},
    {"EFI_HTTP_ERROR", kError | 35},
    {"EFI_WARN_UNKNOWN_GLYPH", 1},
    {"EFI_WARN_DELETE_FAILURE", 2},
    {"EFI_WARN_WRITE_FAILURE", 3},
    {"EFI_WARN_BUFFER_TOO_SMALL", 4},
    {"EFI_WARN_STALE_DATA", 5},
    {"EFI_WARN_FILE_SYSTEM", 6},
    {"EFI_WARN_RESET_REQUIRED", 7},
}};
}  // namespace

std::string StatusName(uint32_t status) {
  for (const auto& named : kStatuses) {
    if (named.value == status) return std::string(named.name);
  }
  // A value outside the table, such as kError | 29, is given as a code instead of a name.
  return StatusCode(status);
}

std::optional<uint32_t> StatusValue(std::string_view name) {
  for (const auto& named : kStatuses) {
    if (named.name == name) return named.value;
  }
  // No value, rather than 0, because 0 is the value of EFI_SUCCESS.
  return std::nullopt;
}

}  // namespace pkgtool
