#include "crypto/big_number.h"

#include <gtest/gtest.h>

#include <cstring>
#include <openssl/bn.h>

#include "tests/crypto/crypto_fixtures.h"

namespace {

// s^e mod n by OpenSSL, as L big-endian bytes.
Bytes ReferenceModExp(const Bytes& s, const Bytes& e, const Bytes& n) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* bs = BN_bin2bn(s.data(), (int)s.size(), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), (int)e.size(), nullptr);
  BIGNUM* bn = BN_bin2bn(n.data(), (int)n.size(), nullptr);
  BIGNUM* r = BN_new();
  BN_mod_exp(r, bs, be, bn, ctx);
  Bytes out(n.size());
  BN_bn2binpad(r, out.data(), (int)out.size());
  BN_free(bs);
  BN_free(be);
  BN_free(bn);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

Bytes Exponent(uint32_t length, uint32_t e) {
  Bytes out(length, 0);
  for (int i = 0; i < 4 && i < (int)length; ++i) out[length - 1 - i] = (uint8_t)(e >> (8 * i));
  return out;
}

// RsaPublic with an exactly sized workspace; the output buffer has a guard
// byte after L bytes that must stay untouched.
struct RsaRun {
  bool ok;
  Bytes output;
};
RsaRun RunRsa(const Bytes& s, const Bytes& e, const Bytes& n, uint32_t workspace_delta = 0) {
  uint32_t length = (uint32_t)n.size();
  uint32_t size = 0;
  EXPECT_TRUE(RsaWorkspaceSize(length, &size));
  EXPECT_EQ(size, 56 * ((length + 3) / 4));
  std::vector<uint32_t> workspace(size / 4 + 1, 0xA5A5A5A5);
  Bytes output(length + 1, 0xCC);
  bool ok = RsaPublic(workspace.data(), size - workspace_delta, length, s.data(), e.data(),
                      n.data(), output.data());
  EXPECT_EQ(output[length], 0xCC) << "byte after the output";
  output.resize(length);
  return {ok, output};
}

// A modulus of L bytes whose top byte is top (so its bit length varies), odd.
Bytes Modulus(uint32_t length, uint8_t top, uint32_t seed) {
  Bytes n = PatternBytes(length, seed);
  n[0] = top;
  n[length - 1] |= 1;
  return n;
}

// s^e mod n for exponents 3 and 65537 and a spread of operand lengths,
// including lengths that are not multiples of 4 and moduli whose top byte is
// small (the alignment inside the remainder then crosses word boundaries).
TEST(RsaPublic, MatchesOpenSslModExp) {
  struct Case {
    uint32_t length;
    uint8_t top;
  } cases[] = {{64, 0xC3},  {64, 0x01},  {65, 0x80},  {94, 0xFF},  {128, 0x9D},
               {129, 0x01}, {130, 0x7F}, {131, 0x40}, {192, 0xE1}, {256, 0xB5},
               {256, 0x03}, {384, 0xC9}, {512, 0xD7}};
  for (const Case& c : cases) {
    Bytes n = Modulus(c.length, c.top, c.length + c.top);
    for (uint32_t e : {3u, 65537u}) {
      for (uint32_t seed = 0; seed < 3; ++seed) {
        Bytes s = PatternBytes(c.length, seed * 977 + c.length);
        s[0] = seed == 0 ? 0 : (uint8_t)(c.top > 1 ? c.top - 1 : 0);  // below n
        if (seed == 2) s.assign(c.length, 0), s[c.length - 1] = 2;    // small: leading zeros
        Bytes exponent = Exponent(c.length, e);
        RsaRun run = RunRsa(s, exponent, n);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(ToHex(run.output), ToHex(ReferenceModExp(s, exponent, n)))
            << "L " << c.length << " top " << (int)c.top << " e " << e << " seed " << seed;
      }
    }
  }
}

// Real moduli from OpenSSL keys, with a random long exponent as well.
TEST(RsaPublic, MatchesOpenSslOnKeyModuli) {
  for (uint32_t bits : {512u, 1024u, 2048u}) {
    const TestKey& key = GetTestKey(bits, 65537);
    Bytes s = PatternBytes(key.length, bits);
    s[0] = 0;
    Bytes long_exponent = PatternBytes(key.length, bits + 1);
    for (const Bytes& e : {key.exponent, long_exponent}) {
      RsaRun run = RunRsa(s, e, key.modulus);
      ASSERT_TRUE(run.ok);
      EXPECT_EQ(run.output, ReferenceModExp(s, e, key.modulus)) << bits;
    }
  }
}

// The moduli besides the usual ones: even ones (the shift-and-subtract
// path), odd ones with leading zero bytes (fewer significant words than the
// operands have) and one-word ones, each with bases below and above the
// modulus and a long exponent as well.
TEST(RsaPublic, EvenShortAndOneWordModuli) {
  for (uint32_t length : {64u, 129u, 256u}) {
    Bytes even = Modulus(length, 0xB7, length);
    even[length - 1] &= 0xFE;
    Bytes leading = Modulus(length, 0x00, length + 1);
    leading[1] = 0;
    leading[2] = 0x05;
    Bytes one_word(length, 0);
    one_word[length - 3] = 0x9B;
    one_word[length - 1] = 0x3D;
    for (const Bytes& n : {even, leading, one_word}) {
      for (uint32_t seed = 0; seed < 3; ++seed) {
        Bytes s = PatternBytes(length, seed + 7 * length);
        if (seed == 0) s = ReferenceModExp(s, Exponent(length, 1), n);  // below n
        if (seed == 2) s = n;  // a multiple of the modulus: the remainder is 0
        for (const Bytes& e :
             {Exponent(length, 3), Exponent(length, 65537), PatternBytes(length, seed + 11)}) {
          RsaRun run = RunRsa(s, e, n);
          ASSERT_TRUE(run.ok);
          EXPECT_EQ(ToHex(run.output), ToHex(ReferenceModExp(s, e, n)))
              << "L " << length << " n " << ToHex(Bytes(n.begin(), n.begin() + 4)) << " seed "
              << seed;
        }
      }
    }
  }
}

// Two-word moduli whose long division (bringing the base into Montgomery
// form) estimates a quotient word two too large: the estimate is corrected
// twice from the next word of the divisor before the subtraction.
TEST(RsaPublic, QuotientEstimateTwoTooLarge) {
  struct Case {
    uint64_t n, s;
  } cases[] = {{0x80000000FFFFFFFFull, 0x00000001FFFFFFFEull},
               {0x80000000FFFFFFFFull, 0x7FFFFFFD80000002ull},
               {0x80000001FFFFFFFFull, 0x8000000000000001ull}};
  for (const Case& c : cases) {
    Bytes n(8), s(8);
    for (int i = 0; i < 8; ++i) {
      n[7 - i] = (uint8_t)(c.n >> (8 * i));
      s[7 - i] = (uint8_t)(c.s >> (8 * i));
    }
    for (uint32_t e : {3u, 65537u}) {
      RsaRun run = RunRsa(s, Exponent(8, e), n);
      ASSERT_TRUE(run.ok);
      EXPECT_EQ(ToHex(run.output), ToHex(ReferenceModExp(s, Exponent(8, e), n)))
          << ToHex(n) << " " << ToHex(s) << " e " << e;
    }
  }
}

// Moduli that are squares, with the base their root: the square of the base
// is a multiple of the modulus, so the Montgomery product lands on the
// modulus itself before its last subtraction, which must bring it to 0.
TEST(RsaPublic, ProductOnTheModulusItself) {
  struct Case {
    const char* n;
    const char* s;
  } cases[] = {{"FFFFFFF600000019", "00000000FFFFFFFB"},
               {"000000010000000200000001", "000000000000000100000001"}};
  for (const Case& c : cases) {
    const Bytes n = FromHex(c.n), s = FromHex(c.s);
    for (uint32_t e : {2u, 3u, 65537u}) {
      const Bytes exponent = Exponent((uint32_t)n.size(), e);
      RsaRun run = RunRsa(s, exponent, n);
      ASSERT_TRUE(run.ok);
      EXPECT_EQ(run.output, Bytes(n.size(), 0)) << c.n << " e " << e;
      EXPECT_EQ(run.output, ReferenceModExp(s, exponent, n)) << c.n << " e " << e;
    }
  }
}

TEST(RsaPublic, SpecialExponents) {
  const uint32_t length = 129;
  Bytes n = Modulus(length, 0x35, 1);
  Bytes above = n;
  above[0] = 0xF0;  // not below n
  // Exponent 0: the result is 1.
  RsaRun zero = RunRsa(above, Bytes(length, 0), n);
  ASSERT_TRUE(zero.ok);
  Bytes one(length, 0);
  one[length - 1] = 1;
  EXPECT_EQ(zero.output, one);
  // Exponent 1: the base comes back as it is, even when not below n.
  RsaRun identity = RunRsa(above, Exponent(length, 1), n);
  ASSERT_TRUE(identity.ok);
  EXPECT_EQ(identity.output, above);
  // Exponent 3: a base not below n acts as its remainder.
  Bytes reduced = ReferenceModExp(above, Exponent(length, 1), n);
  RsaRun cube = RunRsa(above, Exponent(length, 3), n);
  ASSERT_TRUE(cube.ok);
  EXPECT_EQ(cube.output, ReferenceModExp(reduced, Exponent(length, 3), n));
  EXPECT_EQ(cube.output, ReferenceModExp(above, Exponent(length, 3), n));
}

TEST(RsaPublic, RefusesSmallWorkspaceAndZeroModulus) {
  const uint32_t length = 129;
  Bytes n = Modulus(length, 0x35, 2);
  Bytes s = PatternBytes(length, 3);
  s[0] = 0;
  Bytes e = Exponent(length, 65537);
  RsaRun small = RunRsa(s, e, n, 1);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.output, Bytes(length, 0xCC)) << "output untouched";
  EXPECT_TRUE(RunRsa(s, e, n, 0).ok);

  RsaRun zero = RunRsa(s, e, Bytes(length, 0));
  EXPECT_FALSE(zero.ok);
  EXPECT_EQ(zero.output, Bytes(length, 0xCC));

  uint32_t size = 0;
  EXPECT_FALSE(RsaPublic(nullptr, 0x10000, 0, nullptr, nullptr, nullptr, nullptr));
  // A length whose workspace size does not fit 32 bits: refused before any
  // byte is read.
  EXPECT_FALSE(RsaPublic(nullptr, 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(RsaWorkspaceSize(0xFFFFFFFFu, &size));
  EXPECT_TRUE(RsaWorkspaceSize(512, &size));
  EXPECT_EQ(size, 56u * 128);
}

// The library operations on small numbers of capacity 4.
class SmallNumbers : public ::testing::Test {
 protected:
  BigNumber Make(int slot) { return BigNumber{storage_[slot], 1, 4}; }
  uint32_t storage_[4][4] = {};
};

TEST_F(SmallNumbers, LoadAndStore) {
  BigNumber a = Make(0);
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  BnLoad(&a, bytes, 9);
  EXPECT_EQ(a.used, 3u);
  EXPECT_EQ(a.words[0], 0x06070809u);
  EXPECT_EQ(a.words[1], 0x02030405u);
  EXPECT_EQ(a.words[2], 0x01u);
  uint8_t out[12];
  BnStore(&a, out, 12);
  EXPECT_EQ(Bytes(out, out + 12), FromHex("000000010203040506070809"));
  BnStore(&a, out, 5);  // higher words dropped
  EXPECT_EQ(Bytes(out, out + 5), FromHex("0506070809"));
  uint8_t longer[20];  // past the capacity of 16 bytes: zero bytes in front
  std::memset(longer, 0xCC, sizeof longer);
  BnStore(&a, longer, 20);
  EXPECT_EQ(Bytes(longer, longer + 20), FromHex("0000000000000000000000010203040506070809"));

  // Bytes beyond the capacity (16 bytes) are ignored.
  Bytes wide = FromHex(
      "ffee"
      "00000000000000000000000000000001");
  BnLoad(&a, wide.data(), (uint32_t)wide.size());
  EXPECT_EQ(a.used, 1u);
  EXPECT_EQ(a.words[0], 1u);
  BnLoad(&a, bytes, 0);
  EXPECT_EQ(a.used, 1u);
  EXPECT_EQ(a.words[0], 0u);
}

TEST_F(SmallNumbers, CompareSubtractShift) {
  BigNumber a = Make(0), b = Make(1), out = Make(2);
  BnSetWord(&a, 5);
  BnSetWord(&b, 7);
  EXPECT_EQ(BnCompare(&a, &b), 1);
  EXPECT_EQ(BnCompare(&b, &a), -1);
  EXPECT_EQ(BnCompare(&a, &a), 0);

  // A borrow leaves all-ones words above.
  EXPECT_EQ(BnSubtract(&a, &b, &out), 1u);
  EXPECT_EQ(out.words[0], 0xFFFFFFFEu);
  EXPECT_EQ(out.words[3], 0xFFFFFFFFu);
  EXPECT_EQ(BnSubtract(&b, &a, &out), 0u);
  EXPECT_EQ(out.used, 1u);
  EXPECT_EQ(out.words[0], 2u);
  EXPECT_EQ(out.words[3], 0u);

  BnShiftLeft(&a, 33);  // 5 << 33
  EXPECT_EQ(a.used, 2u);
  EXPECT_EQ(a.words[0], 0u);
  EXPECT_EQ(a.words[1], 10u);
  BnShiftLeft(&a, 95);  // both set bits (33, 35) pass the capacity of 128 bits
  EXPECT_EQ(a.used, 1u);
  EXPECT_EQ(a.words[0], 0u);
  EXPECT_EQ(a.words[3], 0u);
  BnSetWord(&a, 0x80000001u);
  BnShiftLeft(&a, 96);
  EXPECT_EQ(a.used, 4u);
  EXPECT_EQ(a.words[3], 0x80000001u);

  BnCopy(&b, &a);
  EXPECT_EQ(BnCompare(&a, &b), 0);
  EXPECT_EQ(b.used, 4u);

  // The longer number first: its upper words come down with the borrow.
  const Bytes two_words = FromHex("0000000100000003");
  BnLoad(&a, two_words.data(), 8);
  BnSetWord(&b, 5);
  EXPECT_EQ(BnSubtract(&a, &b, &out), 0u);
  EXPECT_EQ(out.used, 1u);
  EXPECT_EQ(out.words[0], 0xFFFFFFFEu);
  EXPECT_EQ(out.words[1], 0u);
}

TEST_F(SmallNumbers, MultiplyAndReduce) {
  BigNumber x = Make(0), y = Make(1), product = Make(2), m = Make(3);
  EXPECT_EQ(Multiply32x32(0xFFFFFFFFu, 0xFFFFFFFFu).high, 0xFFFFFFFEu);
  EXPECT_EQ(Multiply32x32(0xFFFFFFFFu, 0xFFFFFFFFu).low, 1u);
  const Bytes xb = FromHex("fffffffffffffffd");
  const Bytes yb = FromHex("0000000100000000");
  BnLoad(&x, xb.data(), 8);
  BnLoad(&y, yb.data(), 8);
  BnMultiply(&product, &x, &y);  // the zero low word of y skips its row
  uint8_t out[16];
  BnStore(&product, out, 16);
  EXPECT_EQ(ToHex(Bytes(out, out + 16)), "00000000fffffffffffffffd00000000");
  BnMultiply(&product, &x, &x);
  BnStore(&product, out, 16);
  EXPECT_EQ(ToHex(Bytes(out, out + 16)), "fffffffffffffffa0000000000000009");

  const Bytes mb = FromHex("00000000000000000000000b00000007");
  BnLoad(&m, mb.data(), 16);
  BigNumber copy = Make(1);
  BnCopy(&copy, &product);
  BnReduce(&copy, &m, &x);
  Bytes expected = ReferenceModExp(Bytes(out, out + 16), Exponent(16, 1), mb);
  BnStore(&x, out, 16);
  EXPECT_EQ(Bytes(out, out + 16), expected);

  // Below the modulus: unchanged. A zero modulus leaves the number as it is.
  BnSetWord(&y, 6);
  BnReduce(&y, &m, &x);
  EXPECT_EQ(x.words[0], 6u);
  BnSetWord(&m, 0);
  BnReduce(&y, &m, &x);
  EXPECT_EQ(x.words[0], 6u);

  // The longer factor first, and a remainder left in the number itself.
  const Bytes two_words = FromHex("0000000300000002");
  BnLoad(&x, two_words.data(), 8);
  BnSetWord(&y, 5);
  BnMultiply(&product, &x, &y);
  BnStore(&product, out, 16);
  EXPECT_EQ(ToHex(Bytes(out, out + 16)), "00000000000000000000000f0000000a");
  BnSetWord(&m, 7);
  BnReduce(&product, &m, &product);  // (15 * 2^32 + 10) mod 7
  EXPECT_EQ(product.used, 1u);
  EXPECT_EQ(product.words[0], (uint32_t)((15ull * (1ull << 32) + 10) % 7));
}

}  // namespace
