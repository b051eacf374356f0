#include "tools/pkgtool/common.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace pkgtool {

namespace fs = std::filesystem;

Bytes ReadFile(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) throw ToolError(path, "is a directory, not a file");
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ToolError(path, "cannot be read");
  Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw ToolError(path, "read error");
  return bytes;
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  fs::path temporary = path;
  temporary += ".pkgtool-partial";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) throw ToolError(path, "cannot be written");
    file.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    file.close();
    if (!file) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw ToolError(path, "write error");
    }
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    throw ToolError(path, "cannot be written");
  }
}

Json ReadJsonFile(const fs::path& path) {
  const Bytes bytes = ReadFile(path);
  try {
    return Json::parse(bytes.begin(), bytes.end(), nullptr, true, true);
  } catch (const Json::parse_error& e) {
    // The library's message starts with "[json.exception.parse_error.101] ".
    std::string what = e.what();
    const size_t end = what.find("] ");
    if (end != std::string::npos) what = what.substr(end + 2);
    throw ToolError(path, "not valid JSON: " + what);
  }
}

namespace {
int HexDigit(char c) { return pkgwriter::detail::HexValue(c); }
std::string_view StripPrefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return text;
}
}  // namespace

Bytes HexBytes(std::string_view text) {
  text = StripPrefix(text);
  Bytes out;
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
  if (text.size() > 16) throw std::invalid_argument("too many hex digits");
  uint64_t value = 0;
  for (char c : text) {
    const int v = HexDigit(c);
    if (v < 0) throw std::invalid_argument(std::string("'") + c + "' is not a hex digit");
    value = value << 4 | (uint64_t)v;
  }
  return value;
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
  if (value.is_number_unsigned()) {
    result = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    throw std::invalid_argument("must not be negative");
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      result = HexNumber(text);
    } else {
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
  return StatusCode(status);
}

std::optional<uint32_t> StatusValue(std::string_view name) {
  for (const auto& named : kStatuses) {
    if (named.name == name) return named.value;
  }
  return std::nullopt;
}

std::string StatusCode(uint32_t status) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", status);
  return text;
}

}  // namespace pkgtool
