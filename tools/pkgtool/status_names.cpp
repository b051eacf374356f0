/*
 * Translates between 32-bit EFI status values and their names through one constant table, which
 * both lookups scan from the start. A value missing from the table still gets a text, its hex
 * code, while a missing name gives an empty optional that the caller has to handle.
 */
#include "tools/pkgtool/status_names.h"

#include <array>

namespace pkgtool {

namespace {
struct NamedStatus {
  std::string_view name;
  uint32_t value;
};
// The top bit marks an error and keeps errors apart from warnings with the same low number:
// 0x80000002 is EFI_INVALID_PARAMETER, 2 is EFI_WARN_DELETE_FAILURE.
constexpr uint32_t kError = 0x80000000u;
// The count must follow the list: too small does not compile, too large compiles and adds blank
// entries.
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
    // The match is exact and case-sensitive, and the EFI_ prefix is part of the name.
    if (named.name == name) return named.value;
  }
  return std::nullopt;
}

}  // namespace pkgtool
