// Signature blocks for the signing fuzzer: the TEST-ONLY keys of
// signing_keys.h with their public halves in the module's key layout, the
// two encodings built independently of the module (OpenSSL digests, our own
// MGF1), each either right or wrong in exactly one field, signed with the raw
// private-key operation, and the verdict a correct verifier must give.
//
// The verdict is OpenSSL's on the same signature, with one exception. For
// PKCS#1 v1.5 the module takes the block length from the key field (L bytes,
// half the key length) while OpenSSL takes the modulus's byte length; the two
// differ only for a modulus whose field starts with zero bytes. There the
// verdict is the module's documented rule: the block must be exactly
// 00 01 FF..FF 00 || DigestInfo || digest over L bytes. (OpenSSL's own
// verdict is checked against its rule, the same block over the modulus's
// length, so the difference is exactly that one.) PSS takes its block length
// from the modulus's bit length, as OpenSSL does, for every field.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/signature.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/crypto/signing_keys.h"
#include "tools/pkgwriter/openssl_handles.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace signing_blocks {

using pkgwriter::Bytes;
using pkgwriter::Digest;

// One field of the block made wrong (kRight: none). The value that replaces
// a byte always differs from the right one.
enum Fault : uint8_t {
  kRight,
  // Both encodings.
  kDigestBit,     // the digest of other data (one bit of it flipped)
  kAboveModulus,  // the right block plus the modulus as the signature
  // PKCS#1 v1.5.
  kLeadingByte,    // 00 in front
  kBlockType,      // the 01 after it
  kPaddingByte,    // one of the FF bytes
  kPaddingCut,     // a 00 early in the FF bytes: the separator too soon
  kSeparator,      // the 00 after the padding
  kPrefixByte,     // one byte of the DigestInfo prefix
  kOtherPrefix,    // the whole encoding made for another digest
  kModulusLength,  // the block over the modulus's bytes, not the key field
  // PSS.
  kTrailer,       // the BC at the end
  kPssSeparator,  // the 01 between padding and salt
  kPssPadding,    // one of the zero bytes before it
  kSaltLength,    // H over one salt byte less (or more) than DB holds
  kTopBits,       // the bits above the encoded message's length
  kHashBit,       // one bit of H
  kMaskByte,      // one byte of the masked DB
  kFaultCount
};

inline const EVP_MD* Md(Digest d) {
  return d == Digest::kSha1 ? EVP_sha1() : d == Digest::kSha256 ? EVP_sha256() : EVP_sha512();
}
inline uint32_t HashLength(Digest d) {
  return d == Digest::kSha1 ? 20 : d == Digest::kSha256 ? 32 : 64;
}
inline uint32_t FlagsFor(Digest d, bool pss) {
  return pkgwriter::KeyFlags(
      {d, pss ? pkgwriter::Padding::kPss : pkgwriter::Padding::kPkcs1v15, -1});
}

inline Bytes Hash(Digest d, const uint8_t* data, size_t size) {
  Bytes out(HashLength(d));
  unsigned int n = 0;
  FUZZ_CHECK(EVP_Digest(data, size, out.data(), &n, Md(d), nullptr) == 1);
  return out;
}

// The package inputs' key directory: one slot for every key, encoding and
// digest, in that order (slot = 6 * key + 3 * PSS + digest), each under its
// own key GUID; every third slot has a zero byte in front of the modulus.
inline constexpr Digest kSlotDigests[3] = {Digest::kSha1, Digest::kSha256, Digest::kSha512};
inline size_t SlotIndex(size_t key, bool pss, size_t digest) { return 6 * key + 3 * pss + digest; }
inline size_t SlotFieldExtra(size_t slot) { return slot % 3 == 2 ? 1 : 0; }
inline pkgwriter::Guid SlotGuid(size_t slot) {
  pkgwriter::Guid g = pkgwriter::Guid::Parse("9C3E5A10-6B2D-4E7F-8A91-D0C4B2E65A00");
  g.bytes[15] = (uint8_t)slot;
  return g;
}

// A TEST-ONLY key pair: the private key, its modulus (modulus_length bytes,
// big-endian) and its bit length.
struct Key {
  pkgwriter::PKey pkey;
  Bytes modulus;
  int bits = 0;
  pkgwriter::PKeyCtx sign_ctx;  // raw private-key operation, set up once

  explicit Key(const SigningKey& k) : pkey(pkgwriter::LoadPrivateKeyPem(k.pem)), bits(k.bits) {
    BIGNUM* n = nullptr;
    FUZZ_CHECK(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1);
    FUZZ_CHECK(BN_num_bits(n) == bits);
    modulus.resize((size_t)BN_num_bytes(n));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    sign_ctx.reset(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    FUZZ_CHECK(EVP_PKEY_sign_init(sign_ctx.get()) == 1);
    FUZZ_CHECK(EVP_PKEY_CTX_set_rsa_padding(sign_ctx.get(), RSA_NO_PADDING) == 1);
  }
  size_t length() const { return modulus.size(); }

  // The key as platforms hand it to the module: modulus, then exponent
  // 65537, each in a field of field_length bytes (at least length()).
  Bytes KeyData(size_t field_length) const {
    Bytes data(2 * field_length, 0);
    std::memcpy(data.data() + field_length - modulus.size(), modulus.data(), modulus.size());
    data[2 * field_length - 3] = 0x01;
    data[2 * field_length - 1] = 0x01;
    return data;
  }

  // block^d mod n over the last length() bytes of block, whose value is below n.
  // The private-key operation costs most of an input's time on 32-bit
  // OpenSSL, and most inputs sign blocks that an input before them signed
  // (the entries a package mutation left alone): the signatures of recent
  // blocks are kept.
  Bytes RawSign(const uint8_t* block) const {
    std::string at(reinterpret_cast<const char*>(block), length());
    auto found = signed_blocks.find(at);
    if (found != signed_blocks.end()) return found->second;
    Bytes out(length());
    size_t n = out.size();
    FUZZ_CHECK(EVP_PKEY_sign(sign_ctx.get(), out.data(), &n, block, length()) == 1);
    FUZZ_CHECK(n == length());
    if (signed_blocks.size() >= 4096) signed_blocks.clear();
    signed_blocks.emplace(std::move(at), out);
    return out;
  }
  mutable std::unordered_map<std::string, Bytes> signed_blocks;
};

inline std::vector<Key>& Keys() {
  static std::vector<Key> keys = [] {
    std::vector<Key> k;
    k.reserve(kSigningKeyCount);
    for (const SigningKey& s : kSigningKeys) k.emplace_back(s);
    return k;
  }();
  return keys;
}

// The big-endian a (n bytes) is below b (n bytes).
inline bool Below(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) < 0; }

inline Bytes DigestInfoPrefix(Digest d) {
  static const Bytes sha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                             0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  static const Bytes sha256 = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static const Bytes sha512 = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  return d == Digest::kSha1 ? sha1 : d == Digest::kSha256 ? sha256 : sha512;
}

// 00 01 FF..FF 00 || DigestInfo || digest over k bytes; empty when it does
// not fit with at least 8 padding bytes.
inline Bytes Pkcs1Block(size_t k, Digest d, const Bytes& digest) {
  const Bytes prefix = DigestInfoPrefix(d);
  const size_t t = prefix.size() + digest.size();
  if (k < t + 11) return {};
  Bytes em(k, 0xFF);
  em[0] = 0x00;
  em[1] = 0x01;
  em[k - t - 1] = 0x00;
  std::memcpy(&em[k - t], prefix.data(), prefix.size());
  std::memcpy(&em[k - digest.size()], digest.data(), digest.size());
  return em;
}

inline void Mgf1Xor(Digest d, const uint8_t* seed, size_t seed_length, uint8_t* out, size_t n) {
  Bytes input(seed, seed + seed_length);
  input.resize(seed_length + 4);
  for (uint32_t counter = 0, done = 0; done < n; ++counter) {
    input[seed_length] = (uint8_t)(counter >> 24);
    input[seed_length + 1] = (uint8_t)(counter >> 16);
    input[seed_length + 2] = (uint8_t)(counter >> 8);
    input[seed_length + 3] = (uint8_t)counter;
    const Bytes mask = Hash(d, input.data(), input.size());
    for (size_t i = 0; i < mask.size() && done < n; ++i) out[done++] ^= mask[i];
  }
}

// What the input says about one signature.
struct Recipe {
  size_t key = 0;
  size_t field_extra = 0;  // zero bytes in front of the modulus in its field
  Digest digest = Digest::kSha256;
  bool pss = false;
  Fault fault = kRight;
  uint8_t where = 0;        // which byte the fault hits
  uint8_t value = 0;        // what it becomes (made to differ from the right one)
  uint8_t salt_length = 0;  // PSS: wanted salt bytes (cut to what fits)
};

// The block (field length bytes) before the private-key operation.
inline Bytes BuildBlock(const Key& key, const Recipe& r, const Bytes& message) {
  const size_t field = key.length() + r.field_extra;
  Bytes digest = Hash(r.digest, message.data(), message.size());
  if (r.fault == kDigestBit) digest[r.where % digest.size()] ^= (uint8_t)(1u << (r.value & 7));
  const uint8_t changed = r.value;  // callers make it differ where it matters
  Bytes block(field, 0);
  if (!r.pss) {
    Bytes em;
    if (r.fault == kOtherPrefix) {
      const Digest other = r.digest == Digest::kSha256 ? Digest::kSha512
                           : r.digest == Digest::kSha1 ? Digest::kSha256
                                                       : Digest::kSha1;
      em = Pkcs1Block(field, other, Hash(other, message.data(), message.size()));
    } else {
      em = Pkcs1Block(r.fault == kModulusLength ? key.length() : field, r.digest, digest);
    }
    if (em.empty()) {
      // Too short for the encoding: any block is wrong; take the message's bytes.
      for (size_t i = 0; i < field; ++i)
        block[i] = message.empty() ? 0 : message[i % message.size()];
      block[0] = 0;
      return block;
    }
    const size_t k = em.size();
    const size_t t = DigestInfoPrefix(r.digest).size() + digest.size();
    const size_t separator = k - t - 1;
    auto set = [&](size_t at, uint8_t right) {
      em[at] = changed == right ? right ^ 0x80 : changed;
    };
    switch (r.fault) {
      case kLeadingByte:
        set(0, 0x00);
        break;
      case kBlockType:
        set(1, 0x01);
        break;
      case kPaddingByte:
        set(2 + r.where % (separator - 2), 0xFF);
        break;
      case kPaddingCut:
        em[2 + r.where % (separator - 2)] = 0x00;
        break;
      case kSeparator:
        set(separator, 0x00);
        break;
      case kPrefixByte: {
        const size_t at = separator + 1 + r.where % DigestInfoPrefix(r.digest).size();
        set(at, em[at]);
        break;
      }
      default:
        break;
    }
    std::memcpy(block.data() + field - k, em.data(), k);
    return block;
  }

  // PSS: emBits = modulus bits - 1 in emLen bytes at the end of the block.
  const size_t h_length = HashLength(r.digest);
  const size_t em_bits = (size_t)key.bits - 1;
  const size_t em_length = (em_bits + 7) / 8;
  uint8_t* em = block.data() + field - em_length;
  if (em_length < h_length + 2) {
    for (size_t i = 0; i < em_length; ++i)
      em[i] = message.empty() ? 0xBC : message[i % message.size()];
    em[0] &= 0x7F >> (8 * em_length - em_bits);
    em[em_length - 1] = 0xBC;
    return block;
  }
  const size_t db_length = em_length - h_length - 1;
  const size_t salt_length = r.salt_length % db_length;  // 0 .. db_length - 1
  const size_t padding = db_length - 1 - salt_length;
  // The salt: bytes of the message's digest, repeated.
  Bytes salt(salt_length);
  const Bytes salt_source = Hash(Digest::kSha512, message.data(), message.size());
  for (size_t i = 0; i < salt_length; ++i) salt[i] = (uint8_t)(salt_source[i % 64] + i / 64);
  Bytes hashed(8, 0);
  hashed.insert(hashed.end(), digest.begin(), digest.end());
  if (r.fault == kSaltLength) {
    if (salt_length > 0)
      hashed.insert(hashed.end(), salt.begin(), salt.end() - 1);
    else
      hashed.push_back(changed);
  } else {
    hashed.insert(hashed.end(), salt.begin(), salt.end());
  }
  Bytes h = Hash(r.digest, hashed.data(), hashed.size());
  if (r.fault == kHashBit) h[r.where % h_length] ^= (uint8_t)(1u << (r.value & 7));
  uint8_t* db = em;
  db[padding] = 0x01;
  if (salt_length > 0) std::memcpy(db + padding + 1, salt.data(), salt_length);
  // Bits the verifier keeps: in the first byte only those below the spare ones.
  const unsigned spare = (unsigned)(8 * em_length - em_bits);
  auto kept = [&](size_t at) { return at == 0 ? (uint8_t)(0xFF >> spare) : (uint8_t)0xFF; };
  if (r.fault == kPssSeparator) {
    const uint8_t v = changed & kept(padding);
    db[padding] = v == 0x01 ? 0x00 : v;
  }
  if (r.fault == kPssPadding && padding > 0) {
    const size_t at = r.where % padding;
    db[at] = (changed & kept(at)) != 0 ? (uint8_t)(changed & kept(at)) : (uint8_t)(kept(at) & 0x41);
  }
  Mgf1Xor(r.digest, h.data(), h_length, db, db_length);
  em[0] &= (uint8_t)(0xFF >> spare);
  std::memcpy(em + db_length, h.data(), h_length);
  em[em_length - 1] = 0xBC;
  switch (r.fault) {
    case kTrailer:
      em[em_length - 1] = changed == 0xBC ? 0x3C : changed;
      break;
    case kTopBits:
      // A bit above emBits; with none in the first byte of EM, the zero
      // byte in front of it (a modulus of 8k + 1 bits).
      if (spare > 0)
        em[0] |= (uint8_t)(0x80 >> (r.where % spare));
      else if (field > em_length)
        em[-1] = changed == 0 ? 1 : changed;
      break;
    case kMaskByte:
      em[r.where % db_length] ^= changed == 0 ? 1 : changed;
      break;
    default:
      break;
  }
  return block;
}

// A signature in the key field: the private-key operation on the block when
// it lies below the modulus; for kAboveModulus, or a block that does not,
// the block plus the modulus (or the block itself), which no verifier may
// take.
inline Bytes SignBlock(const Key& key, const Recipe& r, const Bytes& block) {
  const size_t field = block.size(), extra = field - key.length();
  bool in_front_zero = true;
  for (size_t i = 0; i < extra; ++i) in_front_zero &= block[i] == 0;
  const bool below = in_front_zero && Below(block.data() + extra, key.modulus.data(), key.length());
  if (!below) return block;
  Bytes signature(field, 0);
  const Bytes s = key.RawSign(block.data() + extra);
  std::memcpy(signature.data() + extra, s.data(), s.size());
  if (r.fault == kAboveModulus) {
    // s + n, when it fits in the field.
    unsigned carry = 0;
    for (size_t i = key.length(); i-- > 0;) {
      const unsigned sum = signature[extra + i] + key.modulus[i] + carry;
      signature[extra + i] = (uint8_t)sum;
      carry = sum >> 8;
    }
    for (size_t i = extra; carry != 0 && i-- > 0;) {
      const unsigned sum = signature[i] + carry;
      signature[i] = (uint8_t)sum;
      carry = sum >> 8;
    }
    if (carry != 0) signature.assign(field, 0xFF);
  }
  return signature;
}

// OpenSSL's verdict on the signature over message (the signature's last
// length() bytes; anything in front of them must be zero).
inline bool OpenSslVerifies(const Key& key, const Recipe& r, const Bytes& signature,
                            const Bytes& message) {
  const size_t extra = signature.size() - key.length();
  for (size_t i = 0; i < extra; ++i) {
    if (signature[i] != 0) return false;
  }
  const Bytes digest = Hash(r.digest, message.data(), message.size());
  pkgwriter::PKeyCtx ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  FUZZ_CHECK(ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1);
  FUZZ_CHECK(EVP_PKEY_CTX_set_signature_md(ctx.get(), Md(r.digest)) == 1);
  if (r.pss) {
    FUZZ_CHECK(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1);
    FUZZ_CHECK(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), Md(r.digest)) == 1);
    FUZZ_CHECK(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) == 1);
  } else {
    FUZZ_CHECK(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1);
  }
  return EVP_PKEY_verify(ctx.get(), signature.data() + extra, key.length(), digest.data(),
                         digest.size()) == 1;
}

// s^e mod n over the modulus's length, or nothing when the signature (its
// last length() bytes, zeros in front) is not below the modulus.
inline std::optional<Bytes> Recover(const Key& key, const Bytes& signature) {
  const size_t extra = signature.size() - key.length();
  for (size_t i = 0; i < extra; ++i) {
    if (signature[i] != 0) return std::nullopt;
  }
  if (!Below(signature.data() + extra, key.modulus.data(), key.length())) return std::nullopt;
  pkgwriter::PKeyCtx ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  FUZZ_CHECK(ctx != nullptr && EVP_PKEY_verify_recover_init(ctx.get()) == 1);
  FUZZ_CHECK(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1);
  Bytes m(key.length());
  size_t n = m.size();
  FUZZ_CHECK(EVP_PKEY_verify_recover(ctx.get(), m.data(), &n, signature.data() + extra,
                                     key.length()) == 1);
  FUZZ_CHECK(n <= m.size());
  m.insert(m.begin(), m.size() - n, 0);
  m.resize(key.length());
  return m;
}

// The verdict a correct verifier gives on a signature (of any length) in a
// key field of key.length() + r.field_extra bytes (see the top of this
// file), checking on the way that OpenSSL's PKCS#1 v1.5 verdict for a field
// with zero bytes in front is its own rule's.
inline bool ExpectedVerdict(const Key& key, const Recipe& r, const Bytes& signature,
                            const Bytes& message) {
  const size_t field = key.length() + r.field_extra;
  if (signature.size() != field) return false;
  if (HashLength(r.digest) > field) return false;  // no digest fits: the key is unusable
  const bool openssl = OpenSslVerifies(key, r, signature, message);
  if (r.pss || r.field_extra == 0) return openssl;
  const Bytes digest = Hash(r.digest, message.data(), message.size());
  const std::optional<Bytes> m = Recover(key, signature);
  FUZZ_CHECK(openssl == (m && *m == Pkcs1Block(key.length(), r.digest, digest)));
  if (!m) return false;
  Bytes block(r.field_extra, 0);
  block.insert(block.end(), m->begin(), m->end());
  return block == Pkcs1Block(field, r.digest, digest);
}

}  // namespace signing_blocks
