/*
 * Reads a platform description from JSON and checks signatures with the keys it names.
 * LoadPlatform walks the members and passes each key to KeyOf, which takes the bytes from hex text
 * or through KeyBytesFromPem and refuses flags and lengths that could verify nothing.
 * VerifyWithKey later splits those bytes into a modulus half and an exponent half, builds an
 * OpenSSL key from them and gives a verdict, which SignatureText turns into words. The flags and
 * key_length set at loading steer the whole check, so the two sides must read them alike.
 */
#include "tools/pkgtool/platform.h"

#include <cstdio>
#include <iostream>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "crypto/trust_policy.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/json_input.h"
#include "tools/pkgtool/status_names.h"
#include "tools/pkgwriter/openssl_handles.h"

namespace pkgtool {

namespace fs = std::filesystem;

namespace {

// A key length above this is no key anyone has; it is refused instead of
// backed by that many zero bytes.
constexpr uint64_t kMaxKeyLength = 64u << 10;

using Where = JsonPlace;

// Warnings go to *warnings, printed once the whole file has been read.
PlatformKey KeyOf(const Json& value, const char* guid_member, const Where& where,
                  std::vector<std::string>* warnings) {
  AllowOnly(value, {guid_member, "flags", "public_key_pem", "key_hex", "key_length"}, where);
  PlatformKey key;
  if (!value.contains(guid_member)) where.Fail(std::string("needs \"") + guid_member + "\"");
  try {
    // Parse errors come as std::invalid_argument and know nothing of the JSON, so they are caught
    // and raised again through Fail at the member concerned. key_hex is handled the same way
    // below.
    key.guid = ParseGuidOrName(JsonString(value[guid_member], where.Member(guid_member)));
  } catch (const std::invalid_argument& e) {
    where.Member(guid_member).Fail(e.what());
  }
  if (!value.contains("flags")) where.Fail("needs \"flags\"");
  key.flags = (uint32_t)JsonUnsigned(value["flags"], 0xFFFFFFFF, where.Member("flags"));
  // Flags with which the module can verify nothing are refused here rather
  // than reported "unusable" at every entry.
  char flags_text[16];
  std::snprintf(flags_text, sizeof flags_text, "0x%X", key.flags);
  // The flags pack the mode in bits 0-3, the digest in bits 4-7 and the encoding in bits 8-11.
  // 0x221, for example, is RSA with SHA-256 and PSS, and 0x121 the same with PKCS#1 v1.5.
  if ((key.flags & kKeyModeMask) != kKeyModeRsa) {
    where.Member("flags").Fail(
        std::string(flags_text) +
        ": the key mode (bits 0-3) is not 1 (RSA): the module verifies nothing with this key");
  }
  // Direct encoding passes here, yet VerifyWithKey answers kEncodingNotChecked for it, so a key
  // can load and still never give kVerified.
  const uint32_t encoding = key.flags & kKeyEncodingMask;
  if (encoding != kKeyEncodingDirect && encoding != kKeyEncodingPkcs1 &&
      encoding != kKeyEncodingPss) {
    where.Member("flags").Fail(std::string(flags_text) +
                               ": the encoding (bits 8-11) is none of 0 (direct), 1 (PKCS#1 v1.5) "
                               "and 2 (PSS): the module verifies nothing with this key");
  }
  const bool pem = value.contains("public_key_pem");
  const bool hex = value.contains("key_hex");
  // Equal means both members or neither, and either case is refused.
  if (pem == hex) where.Fail("needs exactly one of \"public_key_pem\" and \"key_hex\"");
  if (pem) {
    const Where at = where.Member("public_key_pem");
    try {
      // A relative path is taken from where.base; an absolute one replaces the base, as the path
      // operator / does.
      key.key = KeyBytesFromPem(where.base / JsonString(value["public_key_pem"], at));
    } catch (const ToolError& e) {
      at.Fail(e.what());
    }
  } else {
    try {
      key.key = HexBytes(JsonString(value["key_hex"], where.Member("key_hex")));
    } catch (const std::invalid_argument& e) {
      where.Member("key_hex").Fail(e.what());
    }
  }
  // Counts modulus and exponent together, so a 2048-bit key has 256 + 256 = 512 bytes. Only
  // key_hex may state another length; one larger than the bytes given still loads, and
  // VerifyWithKey then finds the key unusable.
  key.key_length = (uint32_t)key.key.size();
  if (value.contains("key_length")) {
    if (!hex) where.Member("key_length").Fail("applies to key_hex only");
    key.key_length =
        (uint32_t)JsonUnsigned(value["key_length"], kMaxKeyLength, where.Member("key_length"));
  }
  // The mode is RSA: the module's signature context refuses only a modulus
  // shorter than the digest (a key length of at most kMaxKeyLength cannot
  // overflow its sizes).
  u32 context_size = 0, signature_length = 0;
  if (!SignatureSizes(key.flags, key.key_length, &context_size, &signature_length)) {
    where.Fail("a key of " + std::to_string(key.key_length) +
               " bytes is too short for its digest of " + std::to_string(DigestSize(key.flags)) +
               " bytes: the module verifies nothing with it");
  }
  // A modulus shorter than its field: the module's PKCS#1 v1.5 block spans
  // the whole field, one byte more than a signer that counts the modulus's
  // own bytes writes; PSS follows the modulus's bit length.
  if (key.key_length <= key.key.size() && key.key[0] == 0) {
    // A warning and not a refusal, since the key can still verify some signatures. A key_length of
    // 512 puts 256 bytes in the text.
    warnings->push_back(
        where.file.string() + ": " + (where.at.empty() ? std::string() : where.at + ": ") +
        "the modulus starts with a zero byte: PKCS#1 v1.5 signatures verify only over all " +
        std::to_string(key.key_length / 2) +
        " bytes of the key field, PSS signatures by the modulus's bit length");
  }
  return key;
}

}  // namespace

// Tries the text as a public key first and as a private key second. The result has the same layout
// either way, so callers need not know which the file held.
Bytes KeyBytesFromPem(const fs::path& path) {
  const Bytes pem = ReadFile(path, kMaxKeyFileSize);
  // Only a view into pem, which must stay alive until both loads are done.
  const std::string_view text((const char*)pem.data(), pem.size());
  pkgwriter::PKey key;
  try {
    key = pkgwriter::LoadPublicKeyPem(text);
  } catch (const std::exception&) {
    try {
      key = pkgwriter::LoadPrivateKeyPem(text);
    } catch (const std::exception&) {
      // Only the public half is exported, and pkgtool asks no passphrase.
      if (text.find("ENCRYPTED") != std::string_view::npos) {
        // Encrypted PEM keys carry this word in their BEGIN line or their Proc-Type header, so one
        // search finds both kinds.
        throw ToolError(
            path, "holds an encrypted private key: give its public key (openssl pkey -pubout)");
      }
      throw ToolError(path, "holds no RSA key in PEM form");
    }
  }
  return pkgwriter::PublicKeyBytes(key.get());
}

Platform LoadPlatform(const fs::path& path) {
  const Json json = ReadJsonFile(path);
  const Where top = Where::Top(path);
  AllowOnly(json,
            {"system_id", "boot_mode", "verification_policy", "verification_policy_status",
             "key_directory", "key_sets", "output_size"},
            top);
  Platform platform;
  std::vector<std::string> warnings;
  // null counts as absent for this member, as it does for verification_policy.
  if (json.contains("system_id") && !json["system_id"].is_null()) {
    const Where at = top.Member("system_id");
    try {
      platform.system_id = ParseSystemId(JsonString(json["system_id"], at));
    } catch (const std::invalid_argument& e) {
      at.Fail(e.what());
    }
  }
  if (json.contains("boot_mode"))
    platform.boot_mode =
        (uint32_t)JsonUnsigned(json["boot_mode"], 0xFFFFFFFF, top.Member("boot_mode"));
  if (json.contains("verification_policy") && !json["verification_policy"].is_null()) {
    platform.verification_policy =
        (uint8_t)JsonUnsigned(json["verification_policy"], 255, top.Member("verification_policy"));
  }
  if (json.contains("verification_policy_status")) {
    const Where at = top.Member("verification_policy_status");
    const auto status = StatusValue(JsonString(json["verification_policy_status"], at));
    // The next line dereferences status, so this relies on Fail not returning.
    if (!status) at.Fail("is not an EFI status name");
    platform.verification_policy_status = *status;
  }
  if (json.contains("key_directory")) {
    const Where at = top.Member("key_directory");
    const Json& list = json["key_directory"];
    if (!list.is_array()) at.Fail("must be an array of keys");
    // Filled before the loop so that an empty array gives an empty directory, which stays distinct
    // from no directory at all. key_sets follows the same rule.
    platform.key_directory.emplace();
    for (size_t i = 0; i < list.size(); ++i)
      platform.key_directory->push_back(KeyOf(list[i], "key_guid", at.Index(i), &warnings));
  }
  if (json.contains("key_sets")) {
    const Where at = top.Member("key_sets");
    const Json& sets = json["key_sets"];
    if (!sets.is_array()) at.Fail("must be an array of key sets");
    platform.key_sets.emplace();
    for (size_t s = 0; s < sets.size(); ++s) {
      if (!sets[s].is_array()) at.Index(s).Fail("must be an array of keys");
      std::vector<PlatformKey> set;
      for (size_t i = 0; i < sets[s].size(); ++i) {
        // Keys in a set must pass two tests that directory keys do not: a GUID that is not all
        // zero, and a limit on the number of key bytes.
        PlatformKey key = KeyOf(sets[s][i], "entry_guid", at.Index(s).Index(i), &warnings);
        if (key.guid == Guid{})
          at.Index(s).Index(i).Fail("an all-zero entry_guid would end the key set");
        // The record has room for kEntryKeyDataSize bytes of key; a larger
        // key_length is stored as given (the module treats such a key as one
        // that never verifies).
        if (key.key.size() > kEntryKeyDataSize)
          at.Index(s).Index(i).Fail("a key set record holds at most " +
                                    std::to_string(kEntryKeyDataSize) + " bytes of key");
        set.push_back(std::move(key));
      }
      platform.key_sets->push_back(std::move(set));
    }
  }
  if (json.contains("output_size"))
    platform.output_size = JsonUnsigned(json["output_size"], 0xFFFFFFFF, top.Member("output_size"));
  // Reached only when the whole description was accepted; a refused file prints its error without
  // these warnings.
  for (const std::string& warning : warnings) std::cerr << "pkgtool: warning: " << warning << "\n";
  return platform;
}

namespace {
// Both numbers are read as big-endian fields of length bytes, where leading zeros do not matter:
// the exponent 65537 in a 256-byte field is 253 zero bytes and then 01 00 01. Returns nullptr when
// any OpenSSL step fails.
pkgwriter::PKey RsaPublicKey(const uint8_t* modulus, const uint8_t* exponent, size_t length) {
  pkgwriter::Bn n(BN_bin2bn(modulus, (int)length, nullptr));
  pkgwriter::Bn e(BN_bin2bn(exponent, (int)length, nullptr));
  pkgwriter::ParamBld bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to n and e rather than copies, so both must live until
  // OSSL_PARAM_BLD_to_param has run.
  if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return nullptr;
  }
  pkgwriter::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  pkgwriter::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // Starts as null so that EVP_PKEY_fromdata allocates the key; the returned PKey then owns it.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return pkgwriter::PKey(key);
}
}  // namespace

// The tests run from the key to the signature, so a fault in the key is reported before the
// signature is looked at. kWrongSignature therefore implies a usable key with PKCS#1 v1.5 or PSS
// encoding, which SignatureText relies on.
KeyVerdict VerifyWithKey(const PlatformKey& key, const Bytes& data, const Bytes& signature) {
  if ((key.flags & 0xF) != 1) return KeyVerdict::kUnusableKey;
  const uint32_t encoding = key.flags & 0xF00;
  if (encoding != 0x100 && encoding != 0x200) return KeyVerdict::kEncodingNotChecked;
  // 0x20 selects SHA-256 and 0x40 SHA-512; any other digest value falls to SHA-1.
  const EVP_MD* md = (key.flags & 0xF0) == 0x20   ? EVP_sha256()
                     : (key.flags & 0xF0) == 0x40 ? EVP_sha512()
                                                  : EVP_sha1();
  // Half of key_length and not of the bytes stored: the exponent starts at this offset even when
  // key.key is longer.
  const size_t length = key.key_length / 2;
  // The first test keeps both halves inside key.key, as RsaPublicKey reads 2 * length bytes
  // without checking.
  if (key.key_length > key.key.size() || length < (size_t)EVP_MD_get_size(md))
    return KeyVerdict::kUnusableKey;
  if (signature.size() != length) return KeyVerdict::kWrongSignature;
  auto pkey = RsaPublicKey(key.key.data(), key.key.data() + length, length);
  if (!pkey) return KeyVerdict::kUnusableKey;
  pkgwriter::MdCtx ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey.get()) > 0;
  // The padding has to be set between the init and the verify call. For PSS the mask function uses
  // the same digest as the data, and the salt length is read from the signature, so no fixed
  // length is required.
  if (ok && encoding == 0x200) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) > 0;
  } else if (ok) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
  }
  if (!ok) return KeyVerdict::kUnusableKey;
  // OpenSSL returns 1 for a match and 0 or a negative value otherwise; both of the latter count as
  // a wrong signature.
  const int result =
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size());
  return result == 1 ? KeyVerdict::kVerified : KeyVerdict::kWrongSignature;
}

std::string SignatureText(const PlatformKey& key, const Bytes& data, const Bytes& signature) {
  const KeyVerdict verdict = VerifyWithKey(key, data, signature);
  std::string text = VerdictText(verdict);
  if (verdict != KeyVerdict::kWrongSignature) return text;
  const size_t modulus = key.key_length / 2;
  // A length mismatch explains the failure by itself, so no second check is run. For a 384-byte
  // signature and a key_length of 512 the text names 384 bytes against 256, a 2048-bit key.
  if (signature.size() != modulus) {
    return text + ": the signature is " + std::to_string(signature.size()) +
           " bytes, the key's modulus " + std::to_string(modulus) + " (a " +
           std::to_string(8 * modulus) + "-bit key)";
  }
  // Checks once more with only the encoding bits swapped, 0x221 becoming 0x121, to see whether the
  // signer used the other padding. A match only adds an explanation; the text still begins with
  // the failed verdict.
  PlatformKey other = key;
  const bool pss = (key.flags & 0xF00) == 0x200;
  other.flags = (key.flags & ~0xF00u) | (pss ? 0x100u : 0x200u);
  if (VerifyWithKey(other, data, signature) == KeyVerdict::kVerified) {
    return text + std::string(": it verifies as ") + (pss ? "PKCS#1 v1.5" : "PSS") +
           ", the key's flags name " + (pss ? "PSS" : "PKCS#1 v1.5");
  }
  return text;
}

const char* VerdictText(KeyVerdict verdict) {
  switch (verdict) {
    case KeyVerdict::kVerified:
      return "verified";
    case KeyVerdict::kWrongSignature:
      return "signature does not verify";
    case KeyVerdict::kUnusableKey:
      return "key unusable";
    case KeyVerdict::kEncodingNotChecked:
      return "encoding not checked by pkgtool";
  }
  // Reached only for a value outside the enumerators above.
  return "";
}

}  // namespace pkgtool
