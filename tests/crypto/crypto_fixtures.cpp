/*
 * Builds the inputs that the digest and signature tests feed to the code under test, with OpenSSL
 * as the independent peer. GetTestKey supplies an RSA key from a per-process map, which is filled
 * from a locked PEM file when TEST_KEY_CACHE_DIR is defined and by fresh generation otherwise. The
 * signing and raw RSA helpers work on that key, and the low flag bits pick the digest through
 * DigestFor, so peer and tested code get the same flags. VerifyWithContext then drives the tested
 * signature context through its whole life. OpenSSL failures that are checked surface as
 * exceptions, not as return values.
 */
#include "tests/crypto/crypto_fixtures.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

Bytes BnBytes(EVP_PKEY* pkey, const char* name, uint32_t length) {
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(pkey, name, &bn) == 1, name);
  Bytes out(length);
  // Pads on the left with zeros and fails if the number needs more than length bytes. Exponent
  // 65537 in 128 bytes becomes 125 zeros followed by 01 00 01.
  Check(BN_bn2binpad(bn, out.data(), (int)length) == (int)length, "bn2binpad");
  BN_free(bn);
  return out;
}

}  // namespace

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Comparing i + 1 keeps an empty string from wrapping below zero; a lone last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes PatternBytes(size_t length, uint32_t seed) {
  Bytes out(length);
  // A xorshift state of zero would stay zero for good; adding 1 keeps seed 0 away from it. The
  // length plays no part in the state, so a shorter result is a prefix of a longer one with the
  // same seed.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = (uint8_t)(x >> 11);
  }
  return out;
}

Bytes TestKey::KeyData() const {
  Bytes data = modulus;
  data.insert(data.end(), exponent.begin(), exponent.end());
  return data;
}

// A key from two primes of (bits + 1) / 2 and bits / 2 bits, each with its
// top two bits set, so that the modulus has exactly bits bits. OpenSSL's own
// key generation rounds some odd sizes down (2049 bits come out as 2048).
static EVP_PKEY* KeyFromPrimes(uint32_t bits, unsigned long e) {
  BN_CTX* bn = BN_CTX_new();
  BIGNUM* exponent = BN_new();
  BN_set_word(exponent, e);
  BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *d = BN_new(), *p1 = BN_new(), *q1 = BN_new(),
         *phi = BN_new(), *dp = BN_new(), *dq = BN_new(), *qinv = BN_new(), *g = BN_new();
  for (;;) {
    // For 2049 bits, p gets 1025 bits and q 1024.
    Check(BN_generate_prime_ex(p, (int)(bits + 1) / 2, 0, nullptr, nullptr, nullptr) == 1,
          "prime p");
    Check(BN_generate_prime_ex(q, (int)bits / 2, 0, nullptr, nullptr, nullptr) == 1, "prime q");
    BN_mul(n, p, q, bn);
    BN_sub(p1, p, BN_value_one());
    BN_sub(q1, q, BN_value_one());
    BN_mul(phi, p1, q1, bn);
    BN_gcd(g, exponent, phi, bn);
    // The private exponent exists only if e shares no factor with (p-1)(q-1), so a pair that fails
    // this is drawn again.
    if (BN_num_bits(n) == (int)bits && BN_is_one(g) && BN_cmp(p, q) != 0) break;
  }
  Check(BN_mod_inverse(d, exponent, phi, bn) != nullptr, "private exponent");
  // The CRT values depend on which prime is which: dp belongs to p, dq to q, and the coefficient
  // is the inverse of q modulo p. FACTOR1 and FACTOR2 below must keep that order.
  BN_mod(dp, d, p1, bn);
  BN_mod(dq, d, q1, bn);
  Check(BN_mod_inverse(qinv, q, p, bn) != nullptr, "coefficient");
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so they may be
  // freed only after that.
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  Check(ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1,
        "key from primes");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* value : {exponent, p, q, n, d, p1, q1, phi, dp, dq, qinv, g}) BN_clear_free(value);
  BN_CTX_free(bn);
  return pkey;
}

static EVP_PKEY* GenerateKey(uint32_t bits, unsigned long e) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  Check(ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1, "keygen init");
  Check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)bits) == 1, "keygen bits");
  BIGNUM* exponent = BN_new();
  BN_set_word(exponent, e);
  Check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent) == 1, "keygen exponent");
  BN_free(exponent);
  EVP_PKEY* pkey = nullptr;
  Check(EVP_PKEY_generate(ctx, &pkey) == 1, "keygen");
  EVP_PKEY_CTX_free(ctx);
  // OpenSSL may return a key of a slightly different size; such a key is dropped and rebuilt from
  // primes with the exact bit count.
  if (EVP_PKEY_get_bits(pkey) != (int)bits) {
    EVP_PKEY_free(pkey);
    pkey = KeyFromPrimes(bits, e);
  }
  return pkey;
}

// A generated key, shared by the test processes of one build through a file
// in the build tree; a lock makes one process generate it while the others
// wait for it.
static EVP_PKEY* LoadOrGenerateKey(uint32_t bits, unsigned long e) {
#ifdef TEST_KEY_CACHE_DIR
  std::string dir = TEST_KEY_CACHE_DIR;
  // The result is ignored because the directory usually exists already. If it cannot be made,
  // opening the lock file fails and the key is generated without the cache.
  mkdir(dir.c_str(), 0755);
  std::string path =
      dir + "/rsa-test-key-" + std::to_string(bits) + "-e" + std::to_string(e) + ".pem";
  // The lock sits on a file of its own because rename replaces the PEM file, and a lock held on
  // the replaced file would no longer keep others out.
  int lock = open((path + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock >= 0 && flock(lock, LOCK_EX) == 0) {
    EVP_PKEY* pkey = nullptr;
    if (FILE* in = fopen(path.c_str(), "r")) {
      pkey = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
      fclose(in);
    }
    // Reached when the file is absent or does not parse. The check comes after the lock is taken,
    // so a process that waited finds the key its predecessor wrote.
    if (pkey == nullptr) {
      pkey = GenerateKey(bits, e);
      // Written under another name and renamed only once write and close succeed, so the final
      // path does not hold half a key. If writing fails, the key is still returned, just not
      // shared.
      std::string temporary = path + ".tmp";
      if (FILE* out = fopen(temporary.c_str(), "w")) {
        bool written = PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (fclose(out) == 0 && written) rename(temporary.c_str(), path.c_str());
      }
    }
    flock(lock, LOCK_UN);
    close(lock);
    return pkey;
  }
  if (lock >= 0) close(lock);
#endif
  return GenerateKey(bits, e);
}

// Returned references stay valid as more keys are added, since std::map does not move its nodes
// and no entry is erased.
const TestKey& GetTestKey(uint32_t bits, unsigned long e) {
  static std::map<std::pair<uint32_t, unsigned long>, TestKey> cache;
  auto found = cache.find({bits, e});
  if (found != cache.end()) return found->second;
  TestKey key;
  key.pkey = LoadOrGenerateKey(bits, e);
  // owner frees the key; pkey is a plain alias that stays correct when the TestKey is moved into
  // the map.
  key.owner.reset(key.pkey);
  key.bits = bits;
  key.length = (bits + 7) / 8;
  key.modulus = BnBytes(key.pkey, OSSL_PKEY_PARAM_RSA_N, key.length);
  // Padded to the modulus length, not its own, so that KeyData is 2L bytes with the exponent
  // starting at L.
  key.exponent = BnBytes(key.pkey, OSSL_PKEY_PARAM_RSA_E, key.length);
  // A key read from the file could have another size; throwing here keeps it out of the map.
  Check(EVP_PKEY_get_bits(key.pkey) == (int)bits, "cached key size");
  return cache.emplace(std::make_pair(bits, e), std::move(key)).first->second;
}

const EVP_MD* DigestFor(KeyFlags flags) {
  // The whole nibble is compared, not single bits: 0x121 gives SHA-256, while 0x30 and 0x50 fall
  // to SHA-1.
  switch (flags & 0xF0) {
    case 0x20:
      return EVP_sha256();
    case 0x40:
      return EVP_sha512();
    default:
      return EVP_sha1();
  }
}

static Bytes Sign(const TestKey& key, KeyFlags flags, const Bytes& message, bool pss, int salt) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and is released with it, so it must not be freed separately.
  Check(EVP_DigestSignInit(md, &pctx, DigestFor(flags), nullptr, key.pkey) == 1, "sign init");
  if (pss) {
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "pss padding");
    Check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1, "pss salt");
    Check(EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, DigestFor(flags)) == 1, "pss mgf1");
  } else {
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, "pkcs1 padding");
  }
  size_t length = 0;
  // With a null buffer this only reports the room needed; the second call signs and sets the real
  // length.
  Check(EVP_DigestSign(md, nullptr, &length, message.data(), message.size()) == 1, "sign size");
  Bytes signature(length);
  Check(EVP_DigestSign(md, signature.data(), &length, message.data(), message.size()) == 1, "sign");
  signature.resize(length);
  EVP_MD_CTX_free(md);
  return signature;
}

Bytes SignPkcs1(const TestKey& key, KeyFlags flags, const Bytes& message) {
  return Sign(key, flags, message, false, 0);
}

Bytes SignPss(const TestKey& key, KeyFlags flags, const Bytes& message, int salt_length) {
  return Sign(key, flags, message, true, salt_length);
}

Bytes RawPrivate(const TestKey& key, const Bytes& block) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  // Decryption without padding is the bare block^d mod n. OpenSSL refuses a block whose value is
  // not below the modulus, and Check then throws.
  Check(ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1, "raw init");
  Check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1, "raw padding");
  size_t length = key.length;
  Bytes out(length);
  Check(EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) == 1, "raw");
  EVP_PKEY_CTX_free(ctx);
  out.resize(length);
  // Leading zero bytes count towards L.
  out.insert(out.begin(), key.length - out.size(), 0);
  return out;
}

Bytes RawPublic(const TestKey& key, const Bytes& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  // Encryption without padding is signature^e mod n, which undoes RawPrivate.
  Check(ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1, "raw public init");
  Check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1, "raw public padding");
  size_t length = key.length;
  Bytes out(length);
  Check(EVP_PKEY_encrypt(ctx, out.data(), &length, signature.data(), signature.size()) == 1,
        "raw public");
  EVP_PKEY_CTX_free(ctx);
  out.resize(length);
  out.insert(out.begin(), key.length - out.size(), 0);
  return out;
}

Bytes OpenSslDigest(KeyFlags flags, const Bytes& message) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  Check(EVP_Digest(message.data(), message.size(), out.data(), &length, DigestFor(flags),
                   nullptr) == 1,
        "digest");
  out.resize(length);
  return out;
}

Bytes Pkcs1Block(const TestKey& key, KeyFlags flags, const Bytes& message) {
  static const Bytes sha1 = FromHex("3021300906052b0e03021a05000414");
  static const Bytes sha256 = FromHex("3031300d060960864801650304020105000420");
  static const Bytes sha512 = FromHex("3051300d060960864801650304020305000440");
  // Must choose the same digest as DigestFor, or prefix and digest would disagree.
  const Bytes& prefix = (flags & 0xF0) == 0x20 ? sha256 : (flags & 0xF0) == 0x40 ? sha512 : sha1;
  Bytes digest = OpenSslDigest(flags, message);
  Bytes block(key.length, 0xFF);
  const size_t tail = prefix.size() + digest.size();
  block[0] = 0x00;
  block[1] = 0x01;
  // With L = 128 and SHA-256 the tail is 19 + 32 = 51 bytes: this zero lands at 76, FF fills 2 to
  // 75, the prefix starts at 77 and the digest at 96. The length is not checked here, so the
  // caller must pick a key with room; SHA-512 needs 19 + 64 + 11 = 94 bytes for the eight FF bytes
  // of a valid encoding.
  block[key.length - tail - 1] = 0x00;
  std::copy(prefix.begin(), prefix.end(), block.end() - tail);
  std::copy(digest.begin(), digest.end(), block.end() - digest.size());
  return block;
}

bool VerifyWithContext(KeyFlags flags, const Bytes& key_data, const Bytes& message,
                       const Bytes& signature, size_t piece) {
  uint32_t context_size = 0, signature_length = 0;
  if (!SignatureSizes(flags, (uint32_t)key_data.size(), &context_size, &signature_length))
    return false;
  ContextMemory memory(context_size);
  if (!SignatureInit(memory.data(), context_size, flags, (uint32_t)key_data.size())) return false;
  SignatureContext* context = memory.context();
  // An empty message with piece 0 gives a step of 0, which is harmless because the loop body is
  // then not entered.
  size_t step = piece == 0 ? message.size() : piece;
  for (size_t at = 0; at < message.size(); at += step) {
    size_t take = message.size() - at < step ? message.size() - at : step;
    if (!SignatureUpdate(context, message.data() + at, (uint32_t)take)) return false;
  }
  // The result is held until after the release, so the context is released whether or not the
  // signature verified; a failed release also yields false.
  bool verified = SignatureVerify(context, key_data.data(), (uint32_t)key_data.size(),
                                  signature.data(), (uint32_t)signature.size());
  if (!SignatureRelease(context)) return false;
  return verified;
}
