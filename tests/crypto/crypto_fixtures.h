// Shared helpers of the crypto tests: hex and byte strings, RSA test keys
// made by OpenSSL at test time (cached per size and exponent), OpenSSL
// signatures, and a one-call verification through a signature context.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/signature.h"

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& bytes);
Bytes Text(const std::string& text);
// Deterministic pseudo-random bytes.
Bytes PatternBytes(size_t length, uint32_t seed);

// Test keys only: generated fresh for each run, never stored.
struct PkeyFree {
  void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
struct TestKey {
  std::unique_ptr<EVP_PKEY, PkeyFree> owner;
  EVP_PKEY* pkey = nullptr;
  uint32_t bits = 0;
  uint32_t length = 0;  // L: modulus bytes
  Bytes modulus;        // L bytes, big-endian
  Bytes exponent;       // L bytes, big-endian
  // The key data the context takes: modulus then exponent.
  Bytes KeyData() const;
};

// A key of bits bits with public exponent e, made once per run.
const TestKey& GetTestKey(uint32_t bits, unsigned long e);

const EVP_MD* DigestFor(KeyFlags flags);

// OpenSSL signatures of message. salt_length is used for PSS only.
Bytes SignPkcs1(const TestKey& key, KeyFlags flags, const Bytes& message);
Bytes SignPss(const TestKey& key, KeyFlags flags, const Bytes& message, int salt_length);
// The raw private-key operation on an L-byte block below the modulus.
Bytes RawPrivate(const TestKey& key, const Bytes& block);
// The raw public-key operation by OpenSSL: the block inside a signature.
Bytes RawPublic(const TestKey& key, const Bytes& signature);
// The digest of message computed by OpenSSL.
Bytes OpenSslDigest(KeyFlags flags, const Bytes& message);
// The EMSA-PKCS1-v1_5 block for message, built here from its parts.
Bytes Pkcs1Block(const TestKey& key, KeyFlags flags, const Bytes& message);

// A context in suitably aligned memory.
class ContextMemory {
 public:
  explicit ContextMemory(uint32_t size) : words_((size + 7) / 8 + 1, 0), size_(size) {}
  void* data() { return words_.data(); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
  uint32_t size() const { return size_; }
  SignatureContext* context() { return static_cast<SignatureContext*>(data()); }

 private:
  std::vector<uint64_t> words_;
  uint32_t size_;
};

// Sizes, Init, Update in pieces of piece bytes (0: one piece), Verify,
// Release. False when any step before Verify fails.
bool VerifyWithContext(KeyFlags flags, const Bytes& key_data, const Bytes& message,
                       const Bytes& signature, size_t piece = 0);
