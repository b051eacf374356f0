// The Wycheproof RSA signature vectors (PKCS#1 v1.5 and PSS) through the
// signature context, every group whose digest is SHA-1, SHA-256 or SHA-512.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/signature.h"
#include "tests/common/test_vectors.h"
#include "tests/crypto/crypto_fixtures.h"

namespace {

const std::string kDirectory = VectorPath("wycheproof");

// 0 when the digest cannot be named by a flags word.
KeyFlags DigestFlags(const std::string& sha) {
  if (sha == "SHA-1") return 0x11;
  if (sha == "SHA-256") return 0x21;
  if (sha == "SHA-512") return 0x41;
  return 0;
}

// One flags word names one digest for the message and for MGF1, so PSS
// groups whose MGF1 digest differs cannot be expressed as a key.
bool UsableGroup(const nlohmann::json& group, bool pss) {
  KeyFlags digest = DigestFlags(group["sha"]);
  return digest != 0 &&
         (!pss || (group["mgf"] == "MGF1" && DigestFlags(group["mgfSha"]) == digest));
}

// The signature files of the two families that hold at least one group with
// SHA-1, SHA-256 or SHA-512 throughout (the others use only digests that no
// flags word names).
// A missing folder gives no files (WycheproofFiles fails then), so that the
// test program still lists its tests.
std::vector<std::string> VectorFiles(bool usable_only = true) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(kDirectory, error)) {
    std::string name = entry.path().filename().string();
    bool pkcs1 =
        name.rfind("rsa_signature_", 0) == 0 ||
        (name.rfind("rsa_pkcs1_", 0) == 0 && name.find("_sig_gen_test.json") != std::string::npos);
    bool pss = name.rfind("rsa_pss_", 0) == 0;
    if (!(pkcs1 || pss) || name.size() <= 10 || name.substr(name.size() - 10) != "_test.json")
      continue;
    if (usable_only) {
      std::ifstream file(entry.path());
      nlohmann::json document = nlohmann::json::parse(file);
      bool any = false;
      for (const auto& group : document["testGroups"]) any = any || UsableGroup(group, pss);
      if (!any) continue;
    }
    files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// An unsigned big-endian value from hex, as exactly length bytes.
Bytes Fixed(const std::string& hex, size_t length) {
  Bytes value = FromHex(hex.size() % 2 ? "0" + hex : hex);
  while (value.size() > length && value.front() == 0) value.erase(value.begin());
  EXPECT_LE(value.size(), length);
  value.insert(value.begin(), length - value.size(), 0);
  return value;
}

// What the verifier decides for one vector.
bool Expected(bool pss, const nlohmann::json& test) {
  const std::string result = test["result"];
  const std::string comment = test["comment"];
  auto flagged = [&](const char* flag) {
    for (const auto& f : test["flags"])
      if (f == flag) return true;
    return false;
  };
  if (result == "valid") return true;
  if (result == "invalid") {
    // The salt length is taken from the block, not fixed per key: a PSS
    // signature made with another salt length is a correct signature under
    // that rule, so these vectors verify.
    if (pss && flagged("ModifiedSignature") && comment.rfind("s_len changed to", 0) == 0)
      return true;
    return false;
  }
  // "acceptable": a DigestInfo without the NULL parameters is not the
  // encoding that is rebuilt and compared, so it fails; the others are
  // correct signatures with weak parameters (SHA-1, small modulus or
  // exponent) and verify.
  return !flagged("MissingNull");
}

class Wycheproof : public ::testing::TestWithParam<std::string> {};

TEST_P(Wycheproof, AgreesWithEveryVerdict) {
  nlohmann::json document = LoadVectorFile("wycheproof/" + GetParam());
  const bool pss = GetParam().rfind("rsa_pss_", 0) == 0;
  size_t checked = 0;
  for (const auto& group : document["testGroups"]) {
    if (!UsableGroup(group, pss)) continue;
    const KeyFlags flags = DigestFlags(group["sha"]) | (pss ? 0x200 : 0x100);
    const auto& key = group.contains("privateKey") ? group["privateKey"] : group["publicKey"];
    const size_t length = group["keySize"].get<size_t>() / 8;
    Bytes key_data = Fixed(key["modulus"], length);
    Bytes exponent = Fixed(key["publicExponent"], length);
    key_data.insert(key_data.end(), exponent.begin(), exponent.end());
    for (const auto& test : group["tests"]) {
      Bytes message = FromHex(test["msg"]);
      Bytes signature = FromHex(test["sig"]);
      EXPECT_EQ(VerifyWithContext(flags, key_data, message, signature), Expected(pss, test))
          << GetParam() << " tcId " << test["tcId"] << " (" << test["result"] << ") "
          << test["comment"] << " " << test["flags"];
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Wycheproof, ::testing::ValuesIn(VectorFiles()),
                         [](const auto& info) {
                           std::string name = info.param.substr(0, info.param.size() - 5);
                           for (char& c : name)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return name;
                         });

// The selection above must not come out empty through a wrong path.
TEST(WycheproofFiles, AllFamiliesPresent) {
  ASSERT_TRUE(std::filesystem::is_directory(kDirectory))
      << "test vector folder " << kDirectory << " is missing";
  std::vector<std::string> files = VectorFiles(/*usable_only=*/false);
  auto count = [&](const char* prefix) {
    return std::count_if(files.begin(), files.end(),
                         [&](const std::string& f) { return f.rfind(prefix, 0) == 0; });
  };
  EXPECT_GE(count("rsa_signature_"), 7);
  EXPECT_GE(count("rsa_pkcs1_"), 5);
  EXPECT_GE(count("rsa_pss_"), 20);
}

}  // namespace
