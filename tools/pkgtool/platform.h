// The platform file: which platform PPIs extract installs and what they
// hold, and the keys info uses to say which key verifies each entry.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

struct PlatformKey {
  Guid guid;                // key GUID (key directory) or entry GUID (key sets)
  uint32_t flags = 0;       // KeyFlags word
  Bytes key;                // modulus then exponent, big-endian
  uint32_t key_length = 0;  // the length the record stores (normally key.size())
};

struct Platform {
  std::optional<uint16_t> system_id;
  uint32_t boot_mode = 0;
  std::optional<uint8_t> verification_policy;
  uint32_t verification_policy_status = 0;
  std::optional<std::vector<PlatformKey>> key_directory;
  std::optional<std::vector<std::vector<PlatformKey>>> key_sets;
  std::optional<uint64_t> output_size;
};

// Throws ToolError naming the file and the member that is wrong.
Platform LoadPlatform(const std::filesystem::path& path);

// Key bytes as the platform key records hold them, from a PEM file with an
// RSA public (or private) key.
Bytes KeyBytesFromPem(const std::filesystem::path& path);

// What the host makes of one signature under one key record: the same rules
// the module's verification follows (mode 1, digest by bits 4-7, encoding by
// bits 8-11, modulus and exponent each key length / 2 bytes), checked with
// OpenSSL.
enum class KeyVerdict { kVerified, kWrongSignature, kUnusableKey, kEncodingNotChecked };
KeyVerdict VerifyWithKey(const PlatformKey& key, const Bytes& data, const Bytes& signature);
const char* VerdictText(KeyVerdict verdict);
// VerdictText of VerifyWithKey, and for a signature that does not verify
// what is wrong where pkgtool can tell: its length against the modulus, or
// that it verifies under the other encoding.
std::string SignatureText(const PlatformKey& key, const Bytes& data, const Bytes& signature);

}  // namespace pkgtool
