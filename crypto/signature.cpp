// The signature verification context and its two encoding checks
// (EMSA-PKCS1-v1_5 and EMSA-PSS with MGF1, RFC 8017).
#include "crypto/signature.h"

#include <new>

#include "crypto/big_number.h"

namespace {

// DER prefixes of DigestInfo, followed in the encoding by the digest.
constexpr u8 kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr u8 kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr u8 kSha512Prefix[19] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

constexpr u8 kPssZeros[8] = {};
constexpr u8 kPssTrailer = 0xBC;

struct Layout {
  u32 signatureLength;
  u32 digestSize;
  u32 workspaceSize;
  u32 totalSize;
};

// The sizes of a context for flags and a key length; false when the key
// cannot be used or the sizes wrap.
bool ComputeLayout(KeyFlags flags, u32 keyLength, Layout* layout) {
  if ((flags & KEY_MODE_MASK) != KEY_MODE_RSA) return false;
  u32 length = keyLength / 2;
  u32 digestSize = DigestSize(flags);
  if (digestSize > length) return false;
  u32 workspace = 0;
  if (!RsaWorkspaceSize(length, &workspace)) return false;
  if (length > 0xFFFFFFFFu / 3) return false;
  u32 total = 0;
  if (!AddWithoutWrap((u32)sizeof(SignatureContext), workspace, &total)) return false;
  if (!AddWithoutWrap(total, 3 * length, &total)) return false;
  *layout = {length, digestSize, workspace, total};
  return true;
}

bool Valid(const SignatureContext* context) { return context->tag == SIGNATURE_TAG; }

void Copy(u8* to, const u8* from, u32 length) {
  for (u32 i = 0; i < length; ++i) to[i] = from[i];
}

bool Equal(const u8* a, const u8* b, u32 length) {
  u8 difference = 0;
  for (u32 i = 0; i < length; ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

// True when the big-endian value a is below b; both have length bytes.
bool Below(const u8* a, const u8* b, u32 length) {
  for (u32 i = 0; i < length; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// EM = 00 01 FF..FF 00 || DigestInfo prefix || digest, over all L bytes.
bool CheckPkcs1(const SignatureContext* context) {
  const u8* prefix = kSha1Prefix;
  u32 prefixLength = sizeof(kSha1Prefix);
  if (context->digestSize == SHA256_DIGEST_SIZE) {
    prefix = kSha256Prefix;
    prefixLength = sizeof(kSha256Prefix);
  } else if (context->digestSize == SHA512_DIGEST_SIZE) {
    prefix = kSha512Prefix;
    prefixLength = sizeof(kSha512Prefix);
  }
  const u8* em = context->blockBuffer;
  u32 k = context->signatureLength;
  u32 tLength = prefixLength + context->digestSize;
  if (k < tLength + 11) return false;
  u32 padEnd = k - tLength - 1;  // index of the 00 separator
  u8 difference = em[0] | (em[1] ^ 0x01) | em[padEnd];
  for (u32 i = 2; i < padEnd; ++i) difference |= em[i] ^ 0xFF;
  if (difference != 0) return false;
  return Equal(em + padEnd + 1, prefix, prefixLength) &&
         Equal(em + padEnd + 1 + prefixLength, context->digestBuffer, context->digestSize);
}

// Bit length of the big-endian modulus (0 for a zero modulus).
u32 ModulusBits(const u8* modulus, u32 length) {
  u32 at = 0;
  while (at < length && modulus[at] == 0) ++at;
  if (at == length) return 0;
  u32 bits = 8 * (length - at - 1);
  for (u32 top = modulus[at]; top != 0; top >>= 1) ++bits;
  return bits;
}

// The encoded message has emBits = modulusBits - 1 bits in emLen =
// ceil(emBits / 8) bytes: the last emLen bytes of the decoded block, whose
// bytes in front of it must be zero (one byte for a modulus of 8k + 1 bits).
// EM = maskedDB || H || BC; the leftmost 8 * emLen - emBits bits of EM must
// be zero and are cleared from DB. The salt length is whatever DB holds after
// its 01 separator.
bool CheckPss(SignatureContext* context, u32 modulusBits) {
  if (modulusBits < 2) return false;
  const u32 emBits = modulusBits - 1;
  const u32 emLength = (emBits + 7) / 8;
  const u32 length = context->signatureLength;
  u8* block = context->blockBuffer;
  for (u32 i = 0; i + emLength < length; ++i) {
    if (block[i] != 0) return false;
  }
  u8* em = block + (length - emLength);
  const u32 hashLength = context->digestSize;
  if (emLength < hashLength + 2) return false;
  if (em[emLength - 1] != kPssTrailer) return false;
  const u8 topMask = (u8)(0xFF00u >> (8 * emLength - emBits));
  if ((em[0] & topMask) != 0) return false;
  u32 dbLength = emLength - hashLength - 1;
  const u8* h = em + dbLength;
  u8* mask = context->workspace;

  // DB = maskedDB xor MGF1(H), in place.
  u32 digestLength = 0;
  for (u32 done = 0, counter = 0; done < dbLength; ++counter) {
    u8 counterBytes[4] = {(u8)(counter >> 24), (u8)(counter >> 16), (u8)(counter >> 8),
                          (u8)counter};
    DigestInit(&context->digest, context->flags);
    DigestUpdate(&context->digest, h, hashLength);
    DigestUpdate(&context->digest, counterBytes, 4);
    DigestFinish(&context->digest, hashLength, &digestLength, mask);
    u32 take = dbLength - done < hashLength ? dbLength - done : hashLength;
    for (u32 i = 0; i < take; ++i) em[done + i] ^= mask[i];
    done += take;
  }
  em[0] &= (u8)~topMask;

  u32 separator = 0;
  while (separator < dbLength && em[separator] == 0) ++separator;
  if (separator == dbLength || em[separator] != 0x01) return false;
  const u8* salt = em + separator + 1;
  u32 saltLength = dbLength - separator - 1;

  DigestInit(&context->digest, context->flags);
  DigestUpdate(&context->digest, kPssZeros, sizeof(kPssZeros));
  DigestUpdate(&context->digest, context->digestBuffer, hashLength);
  DigestUpdate(&context->digest, salt, saltLength);
  DigestFinish(&context->digest, hashLength, &digestLength, mask);
  return Equal(mask, h, hashLength);
}

}  // namespace

bool SignatureSizes(KeyFlags flags, u32 keyLength, u32* contextSize, u32* signatureLength) {
  Layout layout;
  if (!ComputeLayout(flags, keyLength, &layout)) return false;
  *contextSize = layout.totalSize;
  *signatureLength = layout.signatureLength;
  return true;
}

bool SignatureInit(void* memory, u32 size, KeyFlags flags, u32 keyLength) {
  Layout layout;
  if (!ComputeLayout(flags, keyLength, &layout) || size < layout.totalSize) return false;
  SignatureContext* context = ::new (memory) SignatureContext;
  u8* area = static_cast<u8*>(memory) + sizeof(SignatureContext);
  u32 length = layout.signatureLength;
  context->workspace = area;
  context->signatureBuffer = area + layout.workspaceSize;
  context->blockBuffer = context->signatureBuffer + length;
  context->digestBuffer = context->blockBuffer + length;
  context->totalSize = layout.totalSize;
  context->keyLength = keyLength;
  context->workspaceSize = layout.workspaceSize;
  context->digestSize = layout.digestSize;
  context->signatureLength = length;
  context->flags = flags;
  context->tag = SIGNATURE_TAG;
  // Only the first digestSize bytes receive the digest; the rest stays zero,
  // so a direct comparison accepts only the digest followed by zero bytes.
  for (u32 i = 0; i < length; ++i) context->digestBuffer[i] = 0;
  DigestInit(&context->digest, flags);
  return true;
}

bool SignatureUpdate(SignatureContext* context, const void* data, u32 length) {
  if (!Valid(context)) return false;
  DigestUpdate(&context->digest, data, length);
  return true;
}

bool SignatureVerify(SignatureContext* context, const u8* keyData, u32 keyLength,
                     const u8* signature, u32 signatureLength) {
  if (!Valid(context) || keyLength != context->keyLength ||
      signatureLength != context->signatureLength)
    return false;
  u32 length = context->signatureLength;
  u32 digestLength = 0;
  DigestFinish(&context->digest, context->digestSize, &digestLength, context->digestBuffer);
  Copy(context->signatureBuffer, signature, length);

  // A signature representative must lie below the modulus; otherwise a
  // signature plus any multiple of n would verify as well.
  const u8* modulus = keyData;
  const u8* exponent = keyData + length;
  if (!Below(context->signatureBuffer, modulus, length)) return false;
  if (!RsaPublic(context->workspace, context->workspaceSize, length, context->signatureBuffer,
                 exponent, modulus, context->blockBuffer))
    return false;

  switch (context->flags & KEY_ENCODING_MASK) {
    case KEY_ENCODING_DIRECT:
      return Equal(context->blockBuffer, context->digestBuffer, length);
    case KEY_ENCODING_PKCS1:
      return CheckPkcs1(context);
    case KEY_ENCODING_PSS:
      return CheckPss(context, ModulusBits(modulus, length));
    default:
      return false;
  }
}

bool SignatureRelease(SignatureContext* context) {
  if (!Valid(context)) return false;
  u8* bytes = reinterpret_cast<u8*>(context);
  u32 total = context->totalSize;
  for (u32 i = 0; i < total; ++i) bytes[i] = 0;
  return true;
}
