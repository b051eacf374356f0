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
  u32 signature_length;
  u32 digest_size;
  u32 workspace_size;
  u32 total_size;
};

// The sizes of a context for flags and a key length; false when the key
// cannot be used or the sizes wrap.
bool ComputeLayout(KeyFlags flags, u32 key_length, Layout* layout) {
  if ((flags & kKeyModeMask) != kKeyModeRsa) return false;
  u32 length = key_length / 2;
  u32 digest_size = DigestSize(flags);
  if (digest_size > length) return false;
  u32 workspace = 0;
  if (!RsaWorkspaceSize(length, &workspace)) return false;
  if (length > 0xFFFFFFFFu / 3) return false;
  u32 total = 0;
  if (!AddWithoutWrap((u32)sizeof(SignatureContext), workspace, &total)) return false;
  if (!AddWithoutWrap(total, 3 * length, &total)) return false;
  *layout = {length, digest_size, workspace, total};
  return true;
}

bool Valid(const SignatureContext* context) { return context->tag == kSignatureTag; }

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
  u32 prefix_length = sizeof(kSha1Prefix);
  if (context->digest_size == kSha256DigestSize) {
    prefix = kSha256Prefix;
    prefix_length = sizeof(kSha256Prefix);
  } else if (context->digest_size == kSha512DigestSize) {
    prefix = kSha512Prefix;
    prefix_length = sizeof(kSha512Prefix);
  }
  const u8* em = context->block_buffer;
  u32 k = context->signature_length;
  u32 t_length = prefix_length + context->digest_size;
  if (k < t_length + 11) return false;
  u32 pad_end = k - t_length - 1;  // index of the 00 separator
  u8 difference = em[0] | (em[1] ^ 0x01) | em[pad_end];
  for (u32 i = 2; i < pad_end; ++i) difference |= em[i] ^ 0xFF;
  if (difference != 0) return false;
  return Equal(em + pad_end + 1, prefix, prefix_length) &&
         Equal(em + pad_end + 1 + prefix_length, context->digest_buffer, context->digest_size);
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

// The encoded message has em_bits = modulus_bits - 1 bits in emLen =
// ceil(em_bits / 8) bytes: the last emLen bytes of the decoded block, whose
// bytes in front of it must be zero (one byte for a modulus of 8k + 1 bits).
// EM = maskedDB || H || BC; the leftmost 8 * emLen - em_bits bits of EM must
// be zero and are cleared from DB. The salt length is whatever DB holds after
// its 01 separator.
bool CheckPss(SignatureContext* context, u32 modulus_bits) {
  if (modulus_bits < 2) return false;
  const u32 em_bits = modulus_bits - 1;
  const u32 em_length = (em_bits + 7) / 8;
  const u32 length = context->signature_length;
  u8* block = context->block_buffer;
  for (u32 i = 0; i + em_length < length; ++i) {
    if (block[i] != 0) return false;
  }
  u8* em = block + (length - em_length);
  const u32 hash_length = context->digest_size;
  if (em_length < hash_length + 2) return false;
  if (em[em_length - 1] != kPssTrailer) return false;
  const u8 top_mask = (u8)(0xFF00u >> (8 * em_length - em_bits));
  if ((em[0] & top_mask) != 0) return false;
  u32 db_length = em_length - hash_length - 1;
  const u8* h = em + db_length;
  u8* mask = context->workspace;

  // DB = maskedDB xor MGF1(H), in place.
  u32 digest_length = 0;
  for (u32 done = 0, counter = 0; done < db_length; ++counter) {
    u8 counter_bytes[4] = {(u8)(counter >> 24), (u8)(counter >> 16), (u8)(counter >> 8),
                           (u8)counter};
    DigestInit(&context->digest, context->flags);
    DigestUpdate(&context->digest, h, hash_length);
    DigestUpdate(&context->digest, counter_bytes, 4);
    DigestFinish(&context->digest, hash_length, &digest_length, mask);
    u32 take = db_length - done < hash_length ? db_length - done : hash_length;
    for (u32 i = 0; i < take; ++i) em[done + i] ^= mask[i];
    done += take;
  }
  em[0] &= (u8)~top_mask;

  u32 separator = 0;
  while (separator < db_length && em[separator] == 0) ++separator;
  if (separator == db_length || em[separator] != 0x01) return false;
  const u8* salt = em + separator + 1;
  u32 salt_length = db_length - separator - 1;

  DigestInit(&context->digest, context->flags);
  DigestUpdate(&context->digest, kPssZeros, sizeof(kPssZeros));
  DigestUpdate(&context->digest, context->digest_buffer, hash_length);
  DigestUpdate(&context->digest, salt, salt_length);
  DigestFinish(&context->digest, hash_length, &digest_length, mask);
  return Equal(mask, h, hash_length);
}

}  // namespace

bool SignatureSizes(KeyFlags flags, u32 key_length, u32* context_size, u32* signature_length) {
  Layout layout;
  if (!ComputeLayout(flags, key_length, &layout)) return false;
  *context_size = layout.total_size;
  *signature_length = layout.signature_length;
  return true;
}

bool SignatureInit(void* memory, u32 size, KeyFlags flags, u32 key_length) {
  Layout layout;
  if (!ComputeLayout(flags, key_length, &layout) || size < layout.total_size) return false;
  SignatureContext* context = ::new (memory) SignatureContext;
  u8* area = static_cast<u8*>(memory) + sizeof(SignatureContext);
  u32 length = layout.signature_length;
  context->workspace = area;
  context->signature_buffer = area + layout.workspace_size;
  context->block_buffer = context->signature_buffer + length;
  context->digest_buffer = context->block_buffer + length;
  context->total_size = layout.total_size;
  context->key_length = key_length;
  context->workspace_size = layout.workspace_size;
  context->digest_size = layout.digest_size;
  context->signature_length = length;
  context->flags = flags;
  context->tag = kSignatureTag;
  // Only the first digest_size bytes receive the digest; the rest stays zero,
  // so a direct comparison accepts only the digest followed by zero bytes.
  for (u32 i = 0; i < length; ++i) context->digest_buffer[i] = 0;
  DigestInit(&context->digest, flags);
  return true;
}

bool SignatureUpdate(SignatureContext* context, const void* data, u32 length) {
  if (!Valid(context)) return false;
  DigestUpdate(&context->digest, data, length);
  return true;
}

bool SignatureVerify(SignatureContext* context, const u8* key_data, u32 key_length,
                     const u8* signature, u32 signature_length) {
  if (!Valid(context) || key_length != context->key_length ||
      signature_length != context->signature_length)
    return false;
  u32 length = context->signature_length;
  u32 digest_length = 0;
  DigestFinish(&context->digest, context->digest_size, &digest_length, context->digest_buffer);
  Copy(context->signature_buffer, signature, length);

  // A signature representative must lie below the modulus; otherwise a
  // signature plus any multiple of n would verify as well.
  const u8* modulus = key_data;
  const u8* exponent = key_data + length;
  if (!Below(context->signature_buffer, modulus, length)) return false;
  if (!RsaPublic(context->workspace, context->workspace_size, length, context->signature_buffer,
                 exponent, modulus, context->block_buffer))
    return false;

  switch (context->flags & kKeyEncodingMask) {
    case kKeyEncodingDirect:
      return Equal(context->block_buffer, context->digest_buffer, length);
    case kKeyEncodingPkcs1:
      return CheckPkcs1(context);
    case kKeyEncodingPss:
      return CheckPss(context, ModulusBits(modulus, length));
    default:
      return false;
  }
}

bool SignatureRelease(SignatureContext* context) {
  if (!Valid(context)) return false;
  u8* bytes = reinterpret_cast<u8*>(context);
  u32 total = context->total_size;
  for (u32 i = 0; i < total; ++i) bytes[i] = 0;
  return true;
}
