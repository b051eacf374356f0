#include "crypto/signature.h"

#include <gtest/gtest.h>

#include <cstddef>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/big_number.h"
#include "tests/crypto/crypto_fixtures.h"

namespace {

static_assert(offsetof(SignatureContext, tag) + sizeof(u32) == sizeof(SignatureContext),
              "the tag is the last field of the record");
static_assert(offsetof(SignatureContext, digest) == 0);

constexpr KeyFlags kPkcs1Sha1 = 0x111, kPkcs1Sha256 = 0x121, kPkcs1Sha512 = 0x141;
constexpr KeyFlags kPssSha1 = 0x211, kPssSha256 = 0x221, kPssSha512 = 0x241;

const Bytes& Message() {
  static const Bytes message = PatternBytes(20000, 42);
  return message;
}

// OpenSSL signatures with every key size and both exponents, in one piece
// and in pieces of several sizes.
struct PeerCase {
  uint32_t bits;
  unsigned long e;
};
class PeerSignatures : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerSignatures, Pkcs1) {
  const TestKey& key = GetTestKey(GetParam().bits, GetParam().e);
  for (KeyFlags flags : {kPkcs1Sha1, kPkcs1Sha256, kPkcs1Sha512}) {
    uint32_t d = DigestSize(flags);
    if (key.length < d + (d == 20 ? 15u : 19u) + 11) continue;  // no room for the encoding
    Bytes signature = SignPkcs1(key, flags, Message());
    EXPECT_TRUE(VerifyWithContext(flags, key.KeyData(), Message(), signature)) << std::hex << flags;
    EXPECT_TRUE(VerifyWithContext(flags, key.KeyData(), Message(), signature, 8192));
    EXPECT_TRUE(VerifyWithContext(flags, key.KeyData(), Message(), signature, 7));
    Bytes other = Message();
    other[12345] ^= 0x20;
    EXPECT_FALSE(VerifyWithContext(flags, key.KeyData(), other, signature)) << std::hex << flags;
    // The same signature checked as PSS fails.
    EXPECT_FALSE(VerifyWithContext(flags + 0x100, key.KeyData(), Message(), signature));
  }
}

TEST_P(PeerSignatures, Pss) {
  const TestKey& key = GetTestKey(GetParam().bits, GetParam().e);
  for (KeyFlags flags : {kPssSha1, kPssSha256, kPssSha512}) {
    int d = (int)DigestSize(flags);
    // The encoded message has one bit less than the modulus: a modulus of
    // 8k + 1 bits gives k bytes after a zero byte.
    const int em_length = (int)(key.bits - 1 + 7) / 8;
    for (int salt : {0, 8, 20, 32, d}) {
      if (em_length < d + salt + 2) continue;  // no room for this salt
      Bytes signature = SignPss(key, flags, Message(), salt);
      EXPECT_TRUE(VerifyWithContext(flags, key.KeyData(), Message(), signature, 1000))
          << std::hex << flags << std::dec << " salt " << salt;
      Bytes other = Message();
      other[0] ^= 1;
      EXPECT_FALSE(VerifyWithContext(flags, key.KeyData(), other, signature));
      EXPECT_FALSE(VerifyWithContext(flags - 0x100, key.KeyData(), Message(), signature));
      Bytes damaged = signature;
      damaged[damaged.size() / 2] ^= 0x10;
      EXPECT_FALSE(VerifyWithContext(flags, key.KeyData(), Message(), damaged));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PeerSignatures,
    ::testing::Values(PeerCase{512, 3}, PeerCase{512, 65537}, PeerCase{1024, 3},
                      PeerCase{1024, 65537}, PeerCase{2048, 3}, PeerCase{2048, 65537},
                      PeerCase{1032, 3}, PeerCase{3072, 65537}, PeerCase{1023, 65537},
                      PeerCase{2047, 65537}, PeerCase{2049, 65537},
                      // DB one byte past a multiple of
                      // the digest: the last MGF1 block
                      // adds a single byte (SHA-256 and
                      // SHA-512).
                      PeerCase{2058, 65537}, PeerCase{4096, 3}, PeerCase{4096, 65537}),
    [](const auto& info) {
      return std::to_string(info.param.bits) + "_e" + std::to_string(info.param.e);
    });

// SHA-512 with PKCS#1 v1.5 needs k >= 19 + 64 + 11 = 94 bytes: a 752-bit
// modulus leaves exactly 8 padding bytes and verifies; one byte less cannot
// hold the encoding.
TEST(SignatureVerify, Sha512Pkcs1AtTheSmallestModulus) {
  const TestKey& key = GetTestKey(752, 65537);
  ASSERT_EQ(key.length, 94u);
  Bytes block = Pkcs1Block(key, kPkcs1Sha512, Message());
  ASSERT_EQ(block[9], 0xFF);
  ASSERT_EQ(block[10], 0x00);
  Bytes signature = SignPkcs1(key, kPkcs1Sha512, Message());
  EXPECT_EQ(signature, RawPrivate(key, block));
  EXPECT_TRUE(VerifyWithContext(kPkcs1Sha512, key.KeyData(), Message(), signature));

  // With k = 93 the only block of the right shape has 7 padding bytes, one
  // fewer than the encoding allows: it is rejected.
  const TestKey& smaller = GetTestKey(744, 65537);
  ASSERT_EQ(smaller.length, 93u);
  Bytes short_padding(block.begin() + 1, block.end());  // 00 01 FF x7 00 prefix digest
  short_padding[0] = 0x00;
  short_padding[1] = 0x01;
  ASSERT_EQ(short_padding.size(), 93u);
  EXPECT_FALSE(VerifyWithContext(kPkcs1Sha512, smaller.KeyData(), Message(),
                                 RawPrivate(smaller, short_padding)));
}

// A block that differs from the expected encoding in any one byte is
// rejected, for every digest.
TEST(SignatureVerify, Pkcs1RejectsEveryOneByteChange) {
  const TestKey& key = GetTestKey(1024, 3);
  for (KeyFlags flags : {kPkcs1Sha1, kPkcs1Sha256, kPkcs1Sha512}) {
    Bytes block = Pkcs1Block(key, flags, Message());
    ASSERT_TRUE(VerifyWithContext(flags, key.KeyData(), Message(), RawPrivate(key, block)));
    for (size_t i = 0; i < block.size(); ++i) {
      Bytes changed = block;
      changed[i] ^= (i >= 2 && i < block.size() - 64 && changed[i] == 0xFF) ? 0x01 : 0x80;
      ASSERT_FALSE(VerifyWithContext(flags, key.KeyData(), Message(), RawPrivate(key, changed)))
          << std::hex << flags << std::dec << " byte " << i;
    }
  }
}

// PSS blocks changed after OpenSSL made them and signed again with the raw
// private operation: the trailer, the top bit, the separator and the check
// value are all checked.
TEST(SignatureVerify, PssBlockChecks) {
  const TestKey& key = GetTestKey(2048, 3);
  for (KeyFlags flags : {kPssSha1, kPssSha256, kPssSha512}) {
    const uint32_t d = DigestSize(flags);
    Bytes signature = SignPss(key, flags, Message(), 20);
    Bytes block = RawPublic(key, signature);
    ASSERT_EQ(block.back(), 0xBC);
    ASSERT_EQ(RawPrivate(key, block), signature);
    ASSERT_TRUE(VerifyWithContext(flags, key.KeyData(), Message(), signature));

    Bytes trailer = block;
    trailer.back() = 0xBD;
    EXPECT_FALSE(VerifyWithContext(flags, key.KeyData(), Message(), RawPrivate(key, trailer)));
    Bytes top_bit = block;
    top_bit[0] = 0x80;  // the other bits do not matter: the top bit alone rejects
    ASSERT_LT(top_bit[0], key.modulus[0]);
    EXPECT_FALSE(VerifyWithContext(flags, key.KeyData(), Message(), RawPrivate(key, top_bit)));
    // Bytes of DB (padding, separator, salt) and of H.
    const uint32_t separator = key.length - d - 1 - 20 - 1;
    for (uint32_t i : {0u, 100u, separator, separator + 1, key.length - d - 2, key.length - d - 1,
                       key.length - 2}) {
      Bytes changed = block;
      changed[i] ^= 0x01;
      EXPECT_FALSE(VerifyWithContext(flags, key.KeyData(), Message(), RawPrivate(key, changed)))
          << std::hex << flags << std::dec << " byte " << i;
    }
  }
  EXPECT_FALSE(VerifyWithContext(kPssSha256, key.KeyData(), Message(), Bytes(key.length, 0)));
}

// The bits of the decoded block above the encoded message's em_bits =
// modulus bits - 1 must be zero: the top two bits for a 1023-bit modulus, the
// whole first byte for a 2049-bit one. A key with exponent 1 and a modulus of
// all-ones bits hands the block through unchanged, so a valid block made by
// OpenSSL can be changed in exactly those bits.
TEST(SignatureVerify, PssBitsAboveTheEncodedMessage) {
  struct Case {
    uint32_t bits;
    uint8_t set_in_first_byte;
  };
  for (const Case& c : {Case{1023, 0x40}, Case{2047, 0x40}, Case{2049, 0x01}}) {
    const TestKey& key = GetTestKey(c.bits, 65537);
    Bytes block = RawPublic(key, SignPss(key, kPssSha256, Message(), 32));
    Bytes key_data(key.length, 0xFF);
    key_data[0] = (uint8_t)(0xFF >> (8 * key.length - c.bits));
    Bytes one(key.length, 0);
    one.back() = 1;
    key_data.insert(key_data.end(), one.begin(), one.end());
    ASSERT_TRUE(VerifyWithContext(kPssSha256, key_data, Message(), block)) << c.bits;
    block[0] |= c.set_in_first_byte;
    EXPECT_FALSE(VerifyWithContext(kPssSha256, key_data, Message(), block))
        << c.bits << " " << std::hex << (int)c.set_in_first_byte;
  }
}

// Key data of 257 bytes: L = 128, the exponent is bytes 128 ... 255 and the
// last byte is not used.
TEST(SignatureVerify, OddKeyLengthIgnoresTheLastByte) {
  const TestKey& key = GetTestKey(1024, 65537);
  Bytes key_data = key.KeyData();
  key_data.push_back(0xA7);
  uint32_t size = 0, length = 0;
  ASSERT_TRUE(SignatureSizes(kPkcs1Sha256, 257, &size, &length));
  EXPECT_EQ(length, 128u);
  Bytes signature = SignPkcs1(key, kPkcs1Sha256, Message());
  EXPECT_TRUE(VerifyWithContext(kPkcs1Sha256, key_data, Message(), signature));
  key_data[255] ^= 0x02;  // e = 65539 now
  EXPECT_FALSE(VerifyWithContext(kPkcs1Sha256, key_data, Message(), signature));
}

// A modulus shorter than its key field: 1016 bits in a 128-byte field, whose
// first byte is zero. PKCS#1 v1.5 takes the block length from the field, so
// its block is 00 01 FF..FF 00 T over all 128 bytes: the block of a signer
// that counts the modulus's own 127 bytes decodes as 00 00 01 FF.. and is
// refused, and the 128-byte block (which that signer refuses) verifies. PSS
// takes the encoded message's length from the modulus's bit length, so the
// same signer's PSS signatures verify in either field.
TEST(SignatureVerify, ModulusShorterThanItsField) {
  const TestKey& key = GetTestKey(1016, 65537);
  ASSERT_EQ(key.length, 127u);
  auto widen = [](const Bytes& value) {
    Bytes out(1, 0);
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  Bytes field = widen(key.modulus);
  const Bytes exponent = widen(key.exponent);
  field.insert(field.end(), exponent.begin(), exponent.end());

  for (int salt : {0, 20, 32}) {
    const Bytes signature = SignPss(key, kPssSha256, Message(), salt);
    EXPECT_TRUE(VerifyWithContext(kPssSha256, key.KeyData(), Message(), signature)) << salt;
    EXPECT_TRUE(VerifyWithContext(kPssSha256, field, Message(), widen(signature))) << salt;
  }

  const Bytes standard = SignPkcs1(key, kPkcs1Sha256, Message());
  EXPECT_TRUE(VerifyWithContext(kPkcs1Sha256, key.KeyData(), Message(), standard));
  EXPECT_FALSE(VerifyWithContext(kPkcs1Sha256, field, Message(), widen(standard)));

  // 00 01 FF..FF 00 T over 128 bytes: one padding byte more than the 127-byte
  // block. Its last 127 bytes, 01 FF.., lie below the modulus.
  Bytes block = Pkcs1Block(key, kPkcs1Sha256, Message());
  block.insert(block.begin() + 2, 0xFF);
  const Bytes wide = RawPrivate(key, Bytes(block.begin() + 1, block.end()));
  EXPECT_TRUE(VerifyWithContext(kPkcs1Sha256, field, Message(), widen(wide)));
  EXPECT_FALSE(VerifyWithContext(kPkcs1Sha256, key.KeyData(), Message(), wide));
  // OpenSSL, which counts the modulus's bytes, refuses that signature.
  const Bytes digest = OpenSslDigest(kPkcs1Sha256, Message());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx, standard.data(), standard.size(), digest.data(), digest.size()),
            1);
  EXPECT_NE(EVP_PKEY_verify(ctx, wide.data(), wide.size(), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);
}

// PSS needs emLen >= hLen + 2 (the trailer and the 01 separator): SHA-512
// on a 528-bit modulus (emLen 66) verifies with an empty salt; on 520 and 512
// bits (emLen 65 and 64) any block, even one ending in the trailer, is refused.
TEST(SignatureVerify, PssKeyTooShortForItsDigest) {
  const TestKey& fits = GetTestKey(528, 65537);
  EXPECT_TRUE(VerifyWithContext(kPssSha512, fits.KeyData(), Message(),
                                SignPss(fits, kPssSha512, Message(), 0)));
  for (uint32_t bits : {520u, 512u}) {
    const TestKey& key = GetTestKey(bits, 65537);
    Bytes block(key.length, 0x5A);
    block[0] = 0x01;
    block.back() = 0xBC;
    EXPECT_FALSE(VerifyWithContext(kPssSha512, key.KeyData(), Message(), RawPrivate(key, block)))
        << bits;
  }
}

// A PSS data block of zero bytes only, without its 01 separator, is refused,
// even when the hash after it starts with 01 (the byte a search running past
// the block would take for the separator).
TEST(SignatureVerify, PssDataBlockWithoutSeparator) {
  const TestKey& key = GetTestKey(1024, 65537);
  const uint32_t hash_length = 32, db_length = key.length - hash_length - 1;
  Bytes h = PatternBytes(hash_length, 5);
  h[0] = 0x01;
  // maskedDB = MGF1(H) over the zero block: SHA-256(H || counter), counter 0, 1, ...
  Bytes em;
  for (uint8_t counter = 0; em.size() < db_length; ++counter) {
    Bytes seed = h;
    seed.insert(seed.end(), {0, 0, 0, counter});
    const Bytes block = OpenSslDigest(kPssSha256, seed);
    em.insert(em.end(), block.begin(), block.end());
  }
  em.resize(db_length);
  em[0] &= 0x7F;  // 1023 bits of encoded message: the top bit is clear
  em.insert(em.end(), h.begin(), h.end());
  em.push_back(0xBC);
  EXPECT_FALSE(VerifyWithContext(kPssSha256, key.KeyData(), Message(), RawPrivate(key, em)));
}

// A signature value not below the modulus is out of range, even when its
// remainder is a valid signature: s + n (below 2^(8L)) is refused although
// (s + n)^e mod n is the valid block.
TEST(SignatureVerify, RejectsSignatureNotBelowModulus) {
  for (unsigned long e : {3ul, 65537ul}) {
    const TestKey& key = GetTestKey(1024, e);
    bool found = false;
    for (int attempt = 0; attempt < 200 && !found; ++attempt) {
      Bytes message = Message();
      message[0] = (uint8_t)attempt;
      message[1] = (uint8_t)(attempt >> 8);
      Bytes signature = SignPkcs1(key, kPkcs1Sha256, message);
      Bytes sum(key.length);
      unsigned carry = 0;
      for (size_t i = key.length; i-- > 0;) {
        unsigned v = signature[i] + key.modulus[i] + carry;
        sum[i] = (uint8_t)v;
        carry = v >> 8;
      }
      if (carry != 0) continue;  // s + n needs more than L bytes
      found = true;
      ASSERT_TRUE(VerifyWithContext(kPkcs1Sha256, key.KeyData(), message, signature));
      // The public operation itself maps s + n to the valid block.
      uint32_t size = 0;
      ASSERT_TRUE(RsaWorkspaceSize(key.length, &size));
      std::vector<uint32_t> workspace(size / 4);
      Bytes from_sum(key.length), from_signature(key.length);
      ASSERT_TRUE(RsaPublic(workspace.data(), size, key.length, sum.data(), key.exponent.data(),
                            key.modulus.data(), from_sum.data()));
      ASSERT_TRUE(RsaPublic(workspace.data(), size, key.length, signature.data(),
                            key.exponent.data(), key.modulus.data(), from_signature.data()));
      EXPECT_EQ(from_sum, from_signature);
      EXPECT_FALSE(VerifyWithContext(kPkcs1Sha256, key.KeyData(), message, sum)) << "e " << e;
    }
    ASSERT_TRUE(found);
    EXPECT_FALSE(VerifyWithContext(kPkcs1Sha256, key.KeyData(), Message(), key.modulus));
  }
}

// Encoding check 0x000 compares the decoded block with the digest buffer over
// all L bytes; the buffer is cleared at initialisation, so only the digest
// followed by zero bytes verifies.
TEST(SignatureVerify, DirectComparison) {
  const TestKey& key = GetTestKey(1024, 65537);
  // A message whose SHA-256 digest, followed by zeros, is below the modulus.
  Bytes message = Text("direct");
  Bytes digest;
  for (int i = 0;; ++i) {
    message.back() = (uint8_t)i;
    digest = OpenSslDigest(0x20, message);
    if (digest[0] < key.modulus[0]) break;
  }
  Bytes block = digest;
  block.resize(key.length, 0);
  EXPECT_TRUE(VerifyWithContext(0x021, key.KeyData(), message, RawPrivate(key, block)));
  block.back() = 1;
  EXPECT_FALSE(VerifyWithContext(0x021, key.KeyData(), message, RawPrivate(key, block)));

  // Memory that held something before: still only digest || zeros.
  uint32_t size = 0, length = 0;
  ASSERT_TRUE(SignatureSizes(0x021, (uint32_t)key.KeyData().size(), &size, &length));
  ContextMemory memory(size);
  for (uint32_t i = 0; i < size; ++i) memory.bytes()[i] = 0x5C;
  ASSERT_TRUE(SignatureInit(memory.data(), size, 0x021, (uint32_t)key.KeyData().size()));
  ASSERT_TRUE(SignatureUpdate(memory.context(), message.data(), (uint32_t)message.size()));
  block.back() = 0;
  Bytes signature = RawPrivate(key, block);
  EXPECT_TRUE(SignatureVerify(memory.context(), key.KeyData().data(),
                              (uint32_t)key.KeyData().size(), signature.data(),
                              (uint32_t)signature.size()));
  EXPECT_TRUE(SignatureRelease(memory.context()));
}

// Sizes and their refusals.
TEST(SignatureSizes, LayoutAndRefusals) {
  uint32_t size = 0xDEAD, length = 0xBEEF;
  EXPECT_FALSE(SignatureSizes(0x120, 256, &size, &length));          // mode 0
  EXPECT_FALSE(SignatureSizes(0x123, 256, &size, &length));          // mode 3
  EXPECT_FALSE(SignatureSizes(0x141, 126, &size, &length));          // SHA-512, L = 63
  EXPECT_FALSE(SignatureSizes(0x111, 39, &size, &length));           // SHA-1, L = 19
  EXPECT_FALSE(SignatureSizes(0x121, 0xFFFFFFFFu, &size, &length));  // sizes wrap
  // The largest workspace that fits 32 bits (56 * 76695844 bytes), which the
  // context's own bytes then carry past 4 GiB; and one that fits with them
  // until the three signature-sized buffers are added.
  EXPECT_FALSE(SignatureSizes(0x121, 8 * 76695844u, &size, &length));
  EXPECT_FALSE(SignatureSizes(0x121, 8 * 64000000u, &size, &length));
  EXPECT_EQ(size, 0xDEADu);
  EXPECT_EQ(length, 0xBEEFu);

  ASSERT_TRUE(SignatureSizes(0x141, 128, &size, &length));
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(size, sizeof(SignatureContext) + 56 * 16 + 3 * 64);
  ASSERT_TRUE(SignatureSizes(0xFFFFF3F1, 258, &size, &length));  // SHA-1, check 0x300, L = 129
  EXPECT_EQ(length, 129u);
  EXPECT_EQ(size, sizeof(SignatureContext) + 56 * 33 + 3 * 129);
  ASSERT_TRUE(SignatureSizes(0x111, 40, &size, &length));
  EXPECT_EQ(length, 20u);
}

// The context's life: init lays out the buffers, a memory one byte too
// small is refused untouched, a released context refuses everything, and
// zeroed memory can be initialised again.
TEST(SignatureContextLife, InitReleaseAndTag) {
  const TestKey& key = GetTestKey(1024, 65537);
  const Bytes key_data = key.KeyData();
  const uint32_t key_length = (uint32_t)key_data.size();
  uint32_t size = 0, length = 0;
  ASSERT_TRUE(SignatureSizes(kPkcs1Sha256, key_length, &size, &length));
  ContextMemory memory(size + 16);
  for (uint32_t i = 0; i < size + 16; ++i) memory.bytes()[i] = 0x77;

  EXPECT_FALSE(SignatureInit(memory.data(), size - 1, kPkcs1Sha256, key_length));
  EXPECT_FALSE(SignatureInit(memory.data(), size + 16, 0x122, key_length));
  for (uint32_t i = 0; i < size + 16; ++i) ASSERT_EQ(memory.bytes()[i], 0x77) << i;

  ASSERT_TRUE(SignatureInit(memory.data(), size + 16, kPkcs1Sha256, key_length));
  SignatureContext* context = memory.context();
  uint8_t* base = memory.bytes();
  EXPECT_EQ(context->total_size, size);
  EXPECT_EQ(context->workspace, base + sizeof(SignatureContext));
  EXPECT_EQ(context->signature_buffer, context->workspace + context->workspace_size);
  EXPECT_EQ(context->block_buffer, context->signature_buffer + length);
  EXPECT_EQ(context->digest_buffer, context->block_buffer + length);
  EXPECT_EQ(context->digest_buffer + length, base + size);
  EXPECT_EQ(Bytes(base + sizeof(SignatureContext) - 4, base + sizeof(SignatureContext)),
            Text("Sign"));

  Bytes signature = SignPkcs1(key, kPkcs1Sha256, Message());
  ASSERT_TRUE(SignatureUpdate(context, Message().data(), (uint32_t)Message().size()));
  ASSERT_TRUE(SignatureRelease(context));
  for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(base[i], 0) << i;
  for (uint32_t i = size; i < size + 16; ++i) ASSERT_EQ(base[i], 0x77) << i;
  EXPECT_FALSE(SignatureUpdate(context, Message().data(), 10));
  EXPECT_FALSE(SignatureVerify(context, key_data.data(), key_length, signature.data(), length));
  EXPECT_FALSE(SignatureRelease(context));

  ASSERT_TRUE(SignatureInit(memory.data(), size, kPkcs1Sha256, key_length));
  ASSERT_TRUE(SignatureUpdate(context, Message().data(), (uint32_t)Message().size()));
  EXPECT_TRUE(SignatureVerify(context, key_data.data(), key_length, signature.data(), length));
  EXPECT_TRUE(SignatureRelease(context));
}

// Wrong lengths and unknown encoding checks fail even with a right signature.
TEST(SignatureVerify, LengthsAndEncodingCheck) {
  const TestKey& key = GetTestKey(1024, 65537);
  const Bytes key_data = key.KeyData();
  Bytes signature = SignPkcs1(key, kPkcs1Sha256, Message());
  auto run = [&](KeyFlags flags, uint32_t key_length, uint32_t signature_length) {
    uint32_t size = 0, length = 0;
    EXPECT_TRUE(SignatureSizes(flags, (uint32_t)key_data.size(), &size, &length));
    ContextMemory memory(size);
    EXPECT_TRUE(SignatureInit(memory.data(), size, flags, (uint32_t)key_data.size()));
    SignatureUpdate(memory.context(), Message().data(), (uint32_t)Message().size());
    Bytes padded = key_data;
    padded.resize(key_data.size() + 2, 0);
    bool verified = SignatureVerify(memory.context(), padded.data(), key_length, signature.data(),
                                    signature_length);
    SignatureRelease(memory.context());
    return verified;
  };
  const uint32_t k = (uint32_t)key_data.size(), L = (uint32_t)signature.size();
  EXPECT_TRUE(run(kPkcs1Sha256, k, L));
  EXPECT_TRUE(run(kPkcs1Sha256 | 0xFFFFF000, k, L));  // bits 12-31 are not examined
  EXPECT_FALSE(run(kPkcs1Sha256, k, L - 1));
  EXPECT_FALSE(run(kPkcs1Sha256, k, L + 1));
  EXPECT_FALSE(run(kPkcs1Sha256, k + 1, L));  // same L, but not the key length given to init
  EXPECT_FALSE(run(kPkcs1Sha256, k - 2, L));
  EXPECT_FALSE(run(0x321, k, L));
  EXPECT_FALSE(run(0xF21, k, L));
}

}  // namespace
