#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/digest.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/common/test_vectors.h"
#include "tests/crypto/crypto_fixtures.h"

namespace {

struct Algorithm {
  const char* name;
  uint32_t flags;
  uint32_t size;
  uint32_t block;
};
constexpr Algorithm kAlgorithms[] = {
    {"sha1", 0x10, 20, 64}, {"sha256", 0x20, 32, 64}, {"sha512", 0x40, 64, 128}};

// Digest of message fed in pieces of the given sizes, cycling through them.
Bytes Digest(uint32_t flags, const Bytes& message, const std::vector<size_t>& pieces) {
  DigestState state;
  DigestInit(&state, flags);
  size_t at = 0, next = 0;
  while (at < message.size()) {
    size_t take = pieces.empty() ? message.size() : pieces[next++ % pieces.size()];
    if (take > message.size() - at) take = message.size() - at;
    DigestUpdate(&state, message.data() + at, (uint32_t)take);
    at += take;
  }
  Bytes out(64);
  uint32_t length = 0;
  DigestFinish(&state, 64, &length, out.data());
  out.resize(length);
  return out;
}

Bytes VectorMessage(const nlohmann::json& v) {
  if (v.contains("msg_repeat")) {
    Bytes byte = FromHex(v["msg_repeat"]["byte_hex"].get<std::string>());
    return Bytes(v["msg_repeat"]["count"].get<size_t>(), byte[0]);
  }
  if (v.contains("msg_pattern")) {
    Bytes out(v["len"].get<size_t>());
    for (size_t i = 0; i < out.size(); ++i) out[i] = (uint8_t)i;
    return out;
  }
  return FromHex(v["msg_hex"].get<std::string>());
}

// The published vectors, in one piece and in pieces around the block size.
TEST(Digest, PublishedVectorsInAnySplit) {
  nlohmann::json vectors = LoadVectorFile("sha/sha-vectors.json")["vectors"];
  ASSERT_GE(vectors.size(), 10u);
  for (const auto& v : vectors) {
    Bytes message = VectorMessage(v);
    ASSERT_EQ(message.size(), v["len"].get<size_t>());
    for (const Algorithm& a : kAlgorithms) {
      std::string expected = v[a.name].get<std::string>();
      std::vector<std::vector<size_t>> splits = {
          {}, {1}, {3}, {64}, {a.block - 1}, {a.block + 1}, {8192}, {5, 0, 130, 7}};
      for (const auto& split : splits) {
        if (message.size() > 100000 && !split.empty() && split[0] < 64) continue;
        EXPECT_EQ(ToHex(Digest(a.flags, message, split)), expected)
            << v["name"] << " " << a.name << " first piece " << (split.empty() ? 0 : split[0]);
      }
    }
  }
}

// Every message length across several blocks, in uneven pieces, against
// OpenSSL: this walks the buffered count through every padding case.
TEST(Digest, EveryLengthMatchesOpenSsl) {
  Bytes data = PatternBytes(400, 7);
  for (const Algorithm& a : kAlgorithms) {
    for (size_t length = 0; length <= data.size(); ++length) {
      Bytes message(data.begin(), data.begin() + length);
      Bytes expected = OpenSslDigest(a.flags, message);
      ASSERT_EQ(Digest(a.flags, message, {}), expected) << a.name << " length " << length;
      ASSERT_EQ(Digest(a.flags, message, {length % 13 + 1, 61}), expected)
          << a.name << " length " << length;
    }
  }
}

// A buffered count of 56 (112 for SHA-512) leaves no room for the length
// field, so the padding fills that block and a whole extra one; one byte less
// or more changes which case applies. The buffer is brought to the count by
// a piece that ends exactly there, after zero, one and two whole blocks.
TEST(Digest, PaddingBoundaries) {
  for (const Algorithm& a : kAlgorithms) {
    uint32_t limit = a.block - a.block / 8;
    for (uint32_t blocks = 0; blocks < 3; ++blocks) {
      for (uint32_t buffered : {limit - 1, limit, limit + 1, a.block - 1}) {
        Bytes message = PatternBytes(blocks * a.block + buffered, buffered);
        EXPECT_EQ(Digest(a.flags, message, {a.block, buffered}), OpenSslDigest(a.flags, message))
            << a.name << " blocks " << blocks << " buffered " << buffered;
      }
    }
  }
}

TEST(Digest, FlagsSelectTheAlgorithm) {
  Bytes abc = Text("abc");
  struct Case {
    uint32_t flags;
    uint32_t expected;
  } cases[] = {{0x00, 0x10},  {0x10, 0x10}, {0x30, 0x10},  {0xF0, 0x10},       {0x50, 0x10},
               {0x121, 0x20}, {0x20, 0x20}, {0x241, 0x40}, {0xFFFFFF4F, 0x40}, {0x211, 0x10}};
  for (const Case& c : cases) {
    EXPECT_EQ(DigestSize(c.flags), DigestSize(c.expected)) << std::hex << c.flags;
    EXPECT_EQ(Digest(c.flags, abc, {}), OpenSslDigest(c.expected, abc)) << std::hex << c.flags;
  }
  EXPECT_EQ(DigestSize(0x10), 20u);
  EXPECT_EQ(DigestSize(0x20), 32u);
  EXPECT_EQ(DigestSize(0x40), 64u);
}

TEST(Digest, ShortOutputStillReportsTheFullSize) {
  for (const Algorithm& a : kAlgorithms) {
    DigestState state;
    DigestInit(&state, a.flags);
    DigestUpdate(&state, "abc", 3);
    DigestUpdate(&state, "", 0);
    uint8_t out[64];
    for (auto& b : out) b = 0xEE;
    uint32_t length = 0;
    DigestFinish(&state, 10, &length, out);
    EXPECT_EQ(length, a.size);
    Bytes expected = OpenSslDigest(a.flags, Text("abc"));
    EXPECT_EQ(Bytes(out, out + 10), Bytes(expected.begin(), expected.begin() + 10));
    for (int i = 10; i < 64; ++i) ASSERT_EQ(out[i], 0xEE) << a.name << " byte " << i;
  }
}

// The length field holds the 32-bit byte count times 8, so its fifth byte
// from the end carries the top three bits of the count. OpenSSL's low-level
// contexts let the same count be set directly.
TEST(Digest, LengthFieldCarriesTheTopBitsOfTheCount) {
  const uint32_t count = 0xE0000003u;  // as if 3.5 GiB had gone before "abc"'s block
  for (const Algorithm& a : kAlgorithms) {
    DigestState state;
    DigestInit(&state, a.flags);
    DigestUpdate(&state, "abc", 3);
    uint8_t ours[64];
    uint8_t theirs[64];
    uint32_t length = 0;
    if (a.flags == 0x40) {
      state.sha512.total = count;
      SHA512_CTX c;
      SHA512_Init(&c);
      SHA512_Update(&c, "abc", 3);
      c.Nl = (uint64_t)count * 8;
      c.Nh = 0;
      SHA512_Final(theirs, &c);
    } else if (a.flags == 0x20) {
      state.sha256.total = count;
      SHA256_CTX c;
      SHA256_Init(&c);
      SHA256_Update(&c, "abc", 3);
      c.Nl = count << 3;
      c.Nh = count >> 29;
      SHA256_Final(theirs, &c);
    } else {
      state.sha1.total = count;
      SHA_CTX c;
      SHA1_Init(&c);
      SHA1_Update(&c, "abc", 3);
      c.Nl = count << 3;
      c.Nh = count >> 29;
      SHA1_Final(theirs, &c);
    }
    DigestFinish(&state, 64, &length, ours);
    EXPECT_EQ(Bytes(ours, ours + length), Bytes(theirs, theirs + a.size)) << a.name;
  }
}

}  // namespace
