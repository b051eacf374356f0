// RSA signatures over entry data, and key bytes as platform key records
// hold them.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "tools/pkgwriter/bytes.h"
#include "tools/pkgwriter/openssl_handles.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace pkgwriter {

// Wraps OpenSSL's EVP calls to make or load RSA keys, sign and verify byte buffers, and export
// keys as PEM or fixed-width numbers. A key comes from GenerateRsaKey or the PEM loaders as an
// owning PKey, and the other functions borrow it as a raw pointer. Sign and VerifySignature must
// get the same SignOptions, since digest, padding and salt length all shape the signature. Most
// OpenSSL failures go through Fail, which turns the thread's error queue into an exception, while
// paths that report failure in another way clear that queue themselves.
void PKeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

// Reports the oldest queued OpenSSL error, which is usually nearest the root cause, then empties
// the queue so leftovers cannot be blamed on a later call.
[[noreturn]] void Fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string message = what;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

const EVP_MD* DigestOf(Digest digest) {
  switch (digest) {
    case Digest::kSha1:
      return EVP_sha1();
    case Digest::kSha256:
      return EVP_sha256();
    case Digest::kSha512:
      return EVP_sha512();
  }
  throw std::invalid_argument("unknown digest");
}

void RequireRsa(EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) {
    throw std::invalid_argument("the key is not an RSA key");
  }
}

PKey Decode(std::string_view pem, int selection) {
  EVP_PKEY* key = nullptr;
  DecoderCtx ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
  if (!ctx) Fail("cannot set up a PEM decoder");
  const unsigned char* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t length = pem.size();
  if (!OSSL_DECODER_from_data(ctx.get(), &data, &length) || key == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  return PKey(key);
}

}  // namespace

PKey GenerateRsaKey(int bits, unsigned long exponent) {
  // The context and exponent are both checked in one test below; their owners release whichever
  // was created if the other failed.
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  Bn e(BN_new());
  if (!ctx || !e || !BN_set_word(e.get(), exponent)) Fail("cannot set up RSA key generation");
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
    Fail("cannot set up RSA key generation");
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) <= 0) Fail("RSA key generation failed");
  return PKey(key);
}

PKey LoadPrivateKeyPem(std::string_view pem) {
  PKey key = Decode(pem, EVP_PKEY_KEYPAIR);
  if (!key) throw std::invalid_argument("no RSA private key in the PEM text");
  return key;
}

PKey LoadPublicKeyPem(std::string_view pem) {
  PKey key = Decode(pem, EVP_PKEY_PUBLIC_KEY);
  if (!key) throw std::invalid_argument("no RSA public key in the PEM text");
  return key;
}

// The order is fixed: the digest-sign context must be initialised before pctx exists, and padding
// must be set on pctx before any data is signed.
Bytes Sign(EVP_PKEY* key, const Bytes& data, const SignOptions& options) {
  RequireRsa(key);
  const EVP_MD* md = DigestOf(options.digest);
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) <= 0) {
    Fail("cannot start an RSA signature");
  }
  // PSS uses the same digest for its mask function as for the message. A salt length of -1 selects
  // the digest's own size, so SHA-256 gets a 32-byte salt; values from 0 up are passed through as
  // byte counts.
  if (options.padding == Padding::kPss) {
    if (options.salt_length < -1) throw std::invalid_argument("PSS salt length below -1");
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(
            pctx, options.salt_length == -1 ? RSA_PSS_SALTLEN_DIGEST : options.salt_length) <= 0) {
      Fail("cannot set up a PSS signature");
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    Fail("cannot set up a PKCS#1 v1.5 signature");
  }
  size_t length = 0;
  // With a null output buffer this call only reports the largest possible signature size; the
  // second call does the signing and sets length to the bytes really written.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) <= 0) {
    Fail("RSA signature failed");
  }
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) <= 0) {
    Fail("RSA signature failed");
  }
  signature.resize(length);
  return signature;
}

// Returns modulus then exponent, both big-endian and padded with leading zeros to the modulus
// length. For a 2048-bit key that is 256 + 256 = 512 bytes, and an exponent of 65537 appears as
// 253 zero bytes followed by 01 00 01.
Bytes PublicKeyBytes(EVP_PKEY* key) {
  RequireRsa(key);
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw) &&
                  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw);
  // Ownership is taken before ok is tested, so a modulus that was read is still freed when reading
  // the exponent fails.
  Bn n(n_raw), e(e_raw);
  if (!ok) Fail("cannot read the RSA public key");
  const int length = BN_num_bytes(n.get());
  if (BN_num_bytes(e.get()) > length) throw std::invalid_argument("exponent longer than modulus");
  Bytes out(2 * (size_t)length);
  if (BN_bn2binpad(n.get(), out.data(), length) != length ||
      BN_bn2binpad(e.get(), out.data() + length, length) != length) {
    Fail("cannot write the RSA public key");
  }
  return out;
}

void SignData(Entry& entry, EVP_PKEY* key, const SignOptions& options) {
  entry.data_signature.bytes = Sign(key, entry.data.bytes, options);
}

// Starts with room for the largest digest, then trims to the size OpenSSL reports, for example 32
// bytes for SHA-256.
Bytes DigestOf(const Bytes& data, Digest digest) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, DigestOf(digest), nullptr) != 1) {
    ERR_clear_error();
    throw std::runtime_error("digest failed");
  }
  out.resize(size);
  return out;
}

bool VerifySignature(EVP_PKEY* public_key, const Bytes& data, const Bytes& signature,
                     const SignOptions& options) {
  const EVP_MD* md = DigestOf(options.digest);
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, public_key) > 0;
  if (ok && options.padding == Padding::kPss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(
             pctx, options.salt_length == -1 ? RSA_PSS_SALTLEN_DIGEST : options.salt_length) > 0;
  } else if (ok) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
  }
  ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                              data.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::string KeyPem(EVP_PKEY* key, bool private_key) {
  BIO* bio = BIO_new(BIO_s_mem());
  const bool written =
      bio != nullptr &&
      (private_key ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PUBKEY(bio, key)) == 1;
  char* data = nullptr;
  const long length = written ? BIO_get_mem_data(bio, &data) : 0;
  std::string text = written ? std::string(data, (size_t)length) : std::string();
  BIO_free(bio);
  if (!written) Fail("cannot write the key as PEM");
  return text;
}

// Combines a fixed low bit, one digest bit and one padding bit. SHA-256 with PSS gives 0x1 | 0x20
// | 0x200 = 0x221.
uint32_t KeyFlags(const SignOptions& options) {
  uint32_t flags = 0x1;
  switch (options.digest) {
    case Digest::kSha1:
      flags |= 0x10;
      break;
    case Digest::kSha256:
      flags |= 0x20;
      break;
    case Digest::kSha512:
      flags |= 0x40;
      break;
  }
  flags |= options.padding == Padding::kPss ? 0x200 : 0x100;
  return flags;
}

}  // namespace pkgwriter
