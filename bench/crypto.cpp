// One signature verification (e = 65537, PKCS#1 v1.5 with SHA-256) with 2048-
// and 4096-bit test keys, and SHA-256 / SHA-512 throughput, each beside
// OpenSSL doing the same work in the same run. OpenSSL runs on general
// registers only, as the module must: the program starts itself again with
// OPENSSL_ia32cap masking every MMX/SSE/AVX/SHA extension, since OpenSSL reads
// the variable once as it is loaded. A value already set is kept (set it to
// an empty string for OpenSSL's default mode).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "crypto/digest.h"
#include "crypto/signature.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A test key made for this run only, with a signature over a short message.
struct Fixture {
  // No code here frees this. The fixture map keeps the key until the process ends, and moving a
  // Fixture only copies the pointer, so a freeing destructor would also need its own move
  // operations.
  EVP_PKEY* pkey = nullptr;
  Bytes key_data;  // modulus then exponent, L bytes each
  Bytes message;
  Bytes signature;
};

// Makes the key and signature for a size on first use and returns the stored fixture afterwards.
// The benchmarks call it before their timing loops, so key generation is never measured. The map
// has no lock, so callers must stay on one thread.
const Fixture& GetFixture(int bits) {
  static std::map<int, Fixture> fixtures;
  auto found = fixtures.find(bits);
  if (found != fixtures.end()) return found->second;
  Fixture f;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
  EVP_PKEY_generate(ctx, &f.pkey);
  EVP_PKEY_CTX_free(ctx);
  const int length = bits / 8;
  for (const char* name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E}) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(f.pkey, name, &bn);
    Bytes value(length);
    // Pads on the left with zeros to the full modulus length, big-endian. With 2048 bits, length
    // is 256, so the exponent 65537 becomes 253 zero bytes and then 01 00 01, and key_data ends up
    // 512 bytes long.
    BN_bn2binpad(bn, value.data(), length);
    BN_free(bn);
    f.key_data.insert(f.key_data.end(), value.begin(), value.end());
  }
  f.message = Bytes(1024, 0x3C);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, f.pkey);
  size_t size = 0;
  // A null output buffer only asks for the signature size; the second call signs.
  EVP_DigestSign(md, nullptr, &size, f.message.data(), f.message.size());
  f.signature.resize(size);
  EVP_DigestSign(md, f.signature.data(), &size, f.message.data(), f.message.size());
  EVP_MD_CTX_free(md);
  // Map nodes do not move on later inserts, so references handed out for one key size survive
  // adding another.
  return fixtures.emplace(bits, std::move(f)).first->second;
}

void VerifyModule(benchmark::State& state) {
  const Fixture& f = GetFixture((int)state.range(0));
  const KeyFlags flags = 0x121;
  const uint32_t key_length = (uint32_t)f.key_data.size();
  uint32_t size = 0, length = 0;
  SignatureSizes(flags, key_length, &size, &length);
  // 64-bit elements give the context 8-byte alignment, and the extra one covers the remainder of
  // the division: a size of 20 gives 3 elements, or 24 bytes.
  std::vector<uint64_t> memory(size / 8 + 1);
  for (auto _ : state) {
    SignatureInit(memory.data(), size, flags, key_length);
    auto* context = reinterpret_cast<SignatureContext*>(memory.data());
    SignatureUpdate(context, f.message.data(), (uint32_t)f.message.size());
    // The signature length comes from SignatureSizes, not from f.signature.size(), so the two must
    // agree.
    bool ok = SignatureVerify(context, f.key_data.data(), key_length, f.signature.data(), length);
    SignatureRelease(context);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
}

void VerifyOpenSsl(benchmark::State& state) {
  const Fixture& f = GetFixture((int)state.range(0));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  for (auto _ : state) {
    // Each pass needs a new init because the one-shot verify finishes the operation; the context
    // itself is reused, keeping its allocation untimed.
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, f.pkey);
    int ok = EVP_DigestVerify(md, f.signature.data(), f.signature.size(), f.message.data(),
                              f.message.size());
    // Failure can be 0 or negative, so only 1 counts as success.
    if (ok != 1) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
  EVP_MD_CTX_free(md);
}

constexpr size_t kDigestInput = 64 * 1024;
// Must divide kDigestInput evenly, since the loops pass a full piece each time: 65536 / 8192 gives
// 8 updates.
constexpr size_t kPiece = 8192;

void DigestModule(benchmark::State& state) {
  const uint32_t flags = (uint32_t)state.range(0);
  Bytes data(kDigestInput, 0xA5);
  DigestState digest;
  uint8_t out[64];
  uint32_t length = 0;
  for (auto _ : state) {
    DigestInit(&digest, flags);
    for (size_t at = 0; at < data.size(); at += kPiece)
      DigestUpdate(&digest, data.data() + at, kPiece);
    DigestFinish(&digest, 64, &length, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kDigestInput);
}

void DigestOpenSsl(benchmark::State& state) {
  // Any argument other than 0x20 selects SHA-512, so a newly registered value needs its own case
  // here.
  const EVP_MD* type = state.range(0) == 0x20 ? EVP_sha256() : EVP_sha512();
  Bytes data(kDigestInput, 0xA5);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  uint8_t out[64];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(md, type, nullptr);
    for (size_t at = 0; at < data.size(); at += kPiece)
      EVP_DigestUpdate(md, data.data() + at, kPiece);
    EVP_DigestFinal_ex(md, out, &length);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(md);
  state.SetBytesProcessed((int64_t)state.iterations() * kDigestInput);
}

}  // namespace

BENCHMARK(VerifyModule)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(VerifyOpenSsl)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(DigestModule)->Arg(0x20)->Arg(0x40)->Unit(benchmark::kMicrosecond);
BENCHMARK(DigestOpenSsl)->Arg(0x20)->Arg(0x40)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  constexpr const char* kGeneralRegisters = "~0x1000020007800000:~0x20080128";
  if (getenv("OPENSSL_ia32cap") == nullptr) {
    setenv("OPENSSL_ia32cap", kGeneralRegisters, 1);
    // Keeps the arguments and the changed environment. The new process finds the variable set and
    // skips this branch, so the restart happens once; execv returns only on failure.
    execv("/proc/self/exe", argv);
    perror("execv");
    return 2;
  }
  printf("OPENSSL_ia32cap=%s\n", getenv("OPENSSL_ia32cap"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
