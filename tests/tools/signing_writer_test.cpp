// Signing helper: PKCS#1 v1.5 signatures are deterministic, so they are
// compared with published vectors; PSS signatures are checked with OpenSSL
// at exactly the salt length asked for.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/common/test_vectors.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace pw = pkgwriter;
using pw::Bytes;

namespace {

// Decodes two digits at a time. An odd last digit is dropped, so "abc" gives the single byte 0xAB,
// and std::stoi throws if a pair does not start with a hex digit.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// n or e from the vectors (minimal big-endian, maybe with a sign byte),
// padded on the left to `length` bytes.
Bytes Padded(const std::string& hex, size_t length) {
  // The value without its leading zeros must fit in `length`, since the subtraction below is
  // unsigned. "010001" padded to 128 bytes gives 125 zeros, then 01 00 01.
  Bytes value = FromHex(hex);
  while (!value.empty() && value.front() == 0) value.erase(value.begin());
  Bytes out(length - value.size(), 0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

nlohmann::json LoadVectors(const std::string& name) { return LoadVectorFile("wycheproof/" + name); }

// Whatever is neither kSha1 nor kSha256 is taken as SHA-512, so a new digest needs its own branch
// here.
const EVP_MD* MdOf(pw::Digest digest) {
  return digest == pw::Digest::kSha1     ? EVP_sha1()
         : digest == pw::Digest::kSha256 ? EVP_sha256()
                                         : EVP_sha512();
}

// True only if the signature verifies with exactly this salt length. The same digest serves for
// the message and for MGF1.
bool VerifyPss(EVP_PKEY* key, pw::Digest digest, int salt, const Bytes& data, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The init call must come first because it fills pctx for the setters after it. The context owns
  // pctx, so only ctx is freed.
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, MdOf(digest), nullptr, key) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, MdOf(digest)) > 0 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) > 0 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

TEST(SigningHelper, Pkcs1v15MatchesPublishedSignatures) {
  struct Case {
    const char* file;
    const char* sha;
    pw::Digest digest;
  };
  // The 1024-bit file appears twice because each row picks out only the groups whose "sha" equals
  // its own.
  const Case cases[] = {
      {"rsa_pkcs1_1024_sig_gen_test.json", "SHA-1", pw::Digest::kSha1},
      {"rsa_pkcs1_1024_sig_gen_test.json", "SHA-256", pw::Digest::kSha256},
      {"rsa_pkcs1_2048_sig_gen_test.json", "SHA-512", pw::Digest::kSha512},
  };
  for (const Case& k : cases) {
    const nlohmann::json vectors = LoadVectors(k.file);
    int checked = 0;
    for (const auto& group : vectors["testGroups"]) {
      if (group["sha"] != k.sha) continue;
      pw::PKey key = pw::LoadPrivateKeyPem(group["privateKeyPem"].get<std::string>());
      const size_t length = group["keySize"].get<size_t>() / 8;
      // The expected key is the modulus followed by the exponent, both padded to the modulus
      // length: 256 bytes for a 1024-bit key.
      Bytes expected_key = Padded(group["privateKey"]["modulus"], length);
      const Bytes e = Padded(group["privateKey"]["publicExponent"], length);
      expected_key.insert(expected_key.end(), e.begin(), e.end());
      EXPECT_EQ(pw::PublicKeyBytes(key.get()), expected_key) << k.file << " " << k.sha;
      for (const auto& test : group["tests"]) {
        if (test["result"] == "invalid") continue;
        SCOPED_TRACE(std::string(k.file) + " tcId " + std::to_string(test["tcId"].get<int>()));
        const Bytes sig =
            pw::Sign(key.get(), FromHex(test["msg"]), {k.digest, pw::Padding::kPkcs1v15, -1});
        EXPECT_EQ(sig, FromHex(test["sig"]));
        // SignData must store the same signature that Sign returns; one message per row is enough
        // to compare the two.
        if (checked == 0) {
          pw::Entry entry;
          entry.data.bytes = FromHex(test["msg"]);
          pw::SignData(entry, key.get(), {k.digest, pw::Padding::kPkcs1v15, -1});
          EXPECT_EQ(entry.data_signature.bytes, sig);
        }
        ++checked;
      }
    }
    // Without this the test would pass with nothing compared if no group matched the digest name.
    EXPECT_GT(checked, 0) << k.file << " " << k.sha;
  }
}

TEST(SigningHelper, PssUsesTheSaltLengthAskedFor) {
  pw::PKey key = pw::GenerateRsaKey(1024);
  const Bytes data = {'e', 'n', 't', 'r', 'y'};
  struct Case {
    pw::Digest digest;
    int salt;
    int expected_salt;
  };
  // PSS needs digest + salt + 2 bytes within the 128-byte block, so SHA-512 leaves 128 - 64 - 2 =
  // 62. A salt of -1 gives the digest length, 32 for SHA-256.
  const Case cases[] = {
      {pw::Digest::kSha1, 20, 20},   {pw::Digest::kSha256, 0, 0},   {pw::Digest::kSha256, 8, 8},
      {pw::Digest::kSha256, -1, 32}, {pw::Digest::kSha512, 62, 62},  // the most a 1024-bit key
                                                                     // holds with SHA-512
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "salt " << k.salt);
    const Bytes sig = pw::Sign(key.get(), data, {k.digest, pw::Padding::kPss, k.salt});
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_TRUE(VerifyPss(key.get(), k.digest, k.expected_salt, data, sig));
    // A neighbouring salt length must fail, which proves that the check above depends on the salt.
    // Salt 0 is tried against 1, because -1 has a special meaning to OpenSSL.
    EXPECT_FALSE(
        VerifyPss(key.get(), k.digest, k.expected_salt == 0 ? 1 : k.expected_salt - 1, data, sig));
  }
  // One byte more than fits: 64 + 63 + 2 = 129.
  EXPECT_ANY_THROW(pw::Sign(key.get(), data, {pw::Digest::kSha512, pw::Padding::kPss, 63}));
}

TEST(SigningHelper, KeyBytesAndFlags) {
  // A 512-bit key gives two halves of 64 bytes. With exponent 3 the second half is 63 zeros and a
  // final 3.
  pw::PKey key = pw::GenerateRsaKey(512, 3);
  const Bytes bytes = pw::PublicKeyBytes(key.get());
  ASSERT_EQ(bytes.size(), 128u);
  EXPECT_TRUE(bytes[0] & 0x80);  // a full-length modulus
  EXPECT_EQ(Bytes(bytes.begin() + 64, bytes.end() - 1), Bytes(63, 0));
  EXPECT_EQ(bytes.back(), 3);

  EXPECT_EQ(pw::KeyFlags({pw::Digest::kSha256, pw::Padding::kPkcs1v15, -1}), 0x121u);
  EXPECT_EQ(pw::KeyFlags({pw::Digest::kSha1, pw::Padding::kPkcs1v15, -1}), 0x111u);
  EXPECT_EQ(pw::KeyFlags({pw::Digest::kSha512, pw::Padding::kPss, 0}), 0x241u);
  EXPECT_THROW(pw::LoadPrivateKeyPem("not a key"), std::invalid_argument);
}
