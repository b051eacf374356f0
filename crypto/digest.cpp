// The three digest engines. Input always passes through the state's block
// buffer; a whole buffer is compressed into the chaining value.
#include "crypto/digest.h"

// The rounds are laid out by hand, one step of the variables per line.
// clang-format off

namespace {

// DigestInit copies these words into the chain of a new SHA-1 state. Their order matters, because
// chain word i starts from entry i and DigestFinish writes the chain out in that same order.
constexpr u32 kSha1Initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

constexpr u32 kSha256Initial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Round t reads entry t, so the table holds one word for each of the 64 rounds, in order.
constexpr u32 kSha256Constants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4,
    0xAB1C5ED5, 0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE,
    0x9BDC06A7, 0xC19BF174, 0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F,
    0x4A7484AA, 0x5CB0A9DC, 0x76F988DA, 0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7,
    0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967, 0x27B70A85, 0x2E1B2138, 0x4D2C6DFC,
    0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85, 0xA2BFE8A1, 0xA81A664B,
    0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070, 0x19A4C116,
    0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7,
    0xC67178F2};

constexpr u64 kSha512Initial[8] = {0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B,
                                   0xA54FF53A5F1D36F1, 0x510E527FADE682D1, 0x9B05688C2B3E6C1F,
                                   0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};

constexpr u64 kSha512Constants[80] = {
    0x428A2F98D728AE22, 0x7137449123EF65CD, 0xB5C0FBCFEC4D3B2F, 0xE9B5DBA58189DBBC,
    0x3956C25BF348B538, 0x59F111F1B605D019, 0x923F82A4AF194F9B, 0xAB1C5ED5DA6D8118,
    0xD807AA98A3030242, 0x12835B0145706FBE, 0x243185BE4EE4B28C, 0x550C7DC3D5FFB4E2,
    0x72BE5D74F27B896F, 0x80DEB1FE3B1696B1, 0x9BDC06A725C71235, 0xC19BF174CF692694,
    0xE49B69C19EF14AD2, 0xEFBE4786384F25E3, 0x0FC19DC68B8CD5B5, 0x240CA1CC77AC9C65,
    0x2DE92C6F592B0275, 0x4A7484AA6EA6E483, 0x5CB0A9DCBD41FBD4, 0x76F988DA831153B5,
    0x983E5152EE66DFAB, 0xA831C66D2DB43210, 0xB00327C898FB213F, 0xBF597FC7BEEF0EE4,
    0xC6E00BF33DA88FC2, 0xD5A79147930AA725, 0x06CA6351E003826F, 0x142929670A0E6E70,
    0x27B70A8546D22FFC, 0x2E1B21385C26C926, 0x4D2C6DFC5AC42AED, 0x53380D139D95B3DF,
    0x650A73548BAF63DE, 0x766A0ABB3C77B2A8, 0x81C2C92E47EDAEE6, 0x92722C851482353B,
    0xA2BFE8A14CF10364, 0xA81A664BBC423001, 0xC24B8B70D0F89791, 0xC76C51A30654BE30,
    0xD192E819D6EF5218, 0xD69906245565A910, 0xF40E35855771202A, 0x106AA07032BBD1B8,
    0x19A4C116B8D2D0C8, 0x1E376C085141AB53, 0x2748774CDF8EEB99, 0x34B0BCB5E19B48A8,
    0x391C0CB3C5C95A63, 0x4ED8AA4AE3418ACB, 0x5B9CCA4F7763E373, 0x682E6FF3D6B2B8A3,
    0x748F82EE5DEFB2FC, 0x78A5636F43172F60, 0x84C87814A1F0AB72, 0x8CC702081A6439EC,
    0x90BEFFFA23631E28, 0xA4506CEBDE82BDE9, 0xBEF9A3F7B2C67915, 0xC67178F2E372532B,
    0xCA273ECEEA26619C, 0xD186B8C721C0C207, 0xEADA7DD6CDE0EB1E, 0xF57D4F7FEE6ED178,
    0x06F067AA72176FBA, 0x0A637DC5A2C898A6, 0x113F9804BEF90DAE, 0x1B710B35131C471B,
    0x28DB77F523047D84, 0x32CAAB7B40C72493, 0x3C9EBE0A15C9BEBC, 0x431D67C49C100D4C,
    0x4CC5D4BECB3E42B6, 0x597F299CFC657E2A, 0x5FCB6FAB3AD6FAEC, 0x6C44198C4A475817};

// The pad: one 0x80 byte followed by zero bytes, long enough for SHA-512.
constexpr u8 kPad[128] = {0x80};

// The count n must lie in 1 ... 31 here and in Rotl32: with n = 0 the second shift would be by 32
// bits, which is undefined for a 32-bit word. The callers pass fixed counts inside that range.
inline u32 Rotr32(u32 x, u32 n) { return (x >> n) | (x << (32 - n)); }
inline u32 Rotl32(u32 x, u32 n) { return (x << n) | (x >> (32 - n)); }

// Building the word byte by byte makes the result independent of the host's byte order and of the
// alignment of p, which matters because Absorb may pass a pointer straight into the caller's data.
// The bytes 01 02 03 04 give 0x01020304.
inline u32 LoadBig32(const u8* p) {
  return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}

inline u64 LoadBig64(const u8* p) { return ((u64)LoadBig32(p) << 32) | LoadBig32(p + 4); }

void Sha1Compress(Sha1Words* s, const u8* block) {
  u32* w = s->schedule;
  for (u32 t = 0; t < 16; ++t) w[t] = LoadBig32(block + 4 * t);
  for (u32 t = 16; t < 80; ++t) w[t] = Rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  u32 a = s->chain[0], b = s->chain[1], c = s->chain[2], d = s->chain[3], e = s->chain[4];
  for (u32 t = 0; t < 20; ++t) {
    u32 f = Rotl32(a, 5) + (d ^ (b & (c ^ d))) + e + 0x5A827999 + w[t];
    e = d; d = c; c = Rotl32(b, 30); b = a; a = f;
  }
  for (u32 t = 20; t < 40; ++t) {
    u32 f = Rotl32(a, 5) + (b ^ c ^ d) + e + 0x6ED9EBA1 + w[t];
    e = d; d = c; c = Rotl32(b, 30); b = a; a = f;
  }
  for (u32 t = 40; t < 60; ++t) {
    u32 f = Rotl32(a, 5) + ((b & c) | (d & (b | c))) + e + 0x8F1BBCDC + w[t];
    e = d; d = c; c = Rotl32(b, 30); b = a; a = f;
  }
  for (u32 t = 60; t < 80; ++t) {
    u32 f = Rotl32(a, 5) + (b ^ c ^ d) + e + 0xCA62C1D6 + w[t];
    e = d; d = c; c = Rotl32(b, 30); b = a; a = f;
  }
  s->chain[0] += a; s->chain[1] += b; s->chain[2] += c; s->chain[3] += d; s->chain[4] += e;
}

// The message schedule's two sums, written as nested rotations like the
// rounds' sums below: rotr7(x ^ rotr11(x)) ^ (x >> 3) and
// rotr17(x ^ rotr2(x)) ^ (x >> 10).
inline u32 Sha256Sigma0(u32 x) { return Rotr32(x ^ Rotr32(x, 11), 7) ^ (x >> 3); }
inline u32 Sha256Sigma1(u32 x) { return Rotr32(x ^ Rotr32(x, 2), 17) ^ (x >> 10); }

// One SHA-256 round on working variables named by position, so that eight
// consecutive rounds need no shuffling of the variables; k and w are the
// round's constant and schedule word. The majority is
// b ^ ((a ^ b) & (b ^ c)), where b ^ c is the a ^ b of the round before,
// carried in bc. The two sums are written as nested rotations,
// rotr6(e ^ rotr5(e ^ rotr14(e))) and rotr2(a ^ rotr11(a ^ rotr9(a))), which
// need one register beside the variable instead of two or three.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)                               \
  do {                                                                         \
    u32 t1 = h + Rotr32(e ^ Rotr32(e ^ Rotr32(e, 14), 5), 6) + (g ^ (e & (f ^ g))) + \
             (k) + (w);                                                        \
    u32 ab = a ^ b;                                                            \
    u32 t2 = Rotr32(a ^ Rotr32(a ^ Rotr32(a, 9), 11), 2) + (b ^ (ab & bc));     \
    bc = ab;                                                                   \
    d += t1;                                                                   \
    h = t1 + t2;                                                               \
  } while (0)

void Sha256Compress(Sha256Words* s, const u8* block) {
  u32 a = s->chain[0], b = s->chain[1], c = s->chain[2], d = s->chain[3];
  u32 e = s->chain[4], f = s->chain[5], g = s->chain[6], h = s->chain[7];
  u32 bc = b ^ c;
#if defined(__OPTIMIZE_SIZE__)
  // Built for size: the whole schedule first, then one round per pass, the
  // variables moved along.
  u32* w = s->schedule;
  for (u32 t = 0; t < 16; ++t) w[t] = LoadBig32(block + 4 * t);
  for (u32 t = 16; t < 64; ++t)
    w[t] = w[t - 16] + Sha256Sigma0(w[t - 15]) + w[t - 7] + Sha256Sigma1(w[t - 2]);
  for (u32 t = 0; t < 64; ++t) {
    SHA256_ROUND(a, b, c, d, e, f, g, h, kSha256Constants[t], w[t]);
    u32 last = h;
    h = g; g = f; f = e; e = d; d = c; c = b; b = a; a = last;
  }
#else
  // Sixteen rounds written out per pass, so that the variables come back to
  // their names and the schedule's ring of sixteen words is addressed at
  // fixed offsets: each word of the schedule is made in its round, in place
  // of the word sixteen rounds older, and goes from its register into the
  // round. The first pass takes the block's words, with the constants as
  // immediates.
  u32 w[16];
#define SHA256_LOAD(i) (w[i] = LoadBig32(block + 4 * (i)))
#define SHA256_NEXT(i)                                                          \
  (w[i] += Sha256Sigma0(w[((i) + 1) & 15]) + w[((i) + 9) & 15] +                \
           Sha256Sigma1(w[((i) + 14) & 15]))
#define SHA256_SIXTEEN_ROUNDS(K, W)                                            \
  SHA256_ROUND(a, b, c, d, e, f, g, h, K(0), W(0));                            \
  SHA256_ROUND(h, a, b, c, d, e, f, g, K(1), W(1));                            \
  SHA256_ROUND(g, h, a, b, c, d, e, f, K(2), W(2));                            \
  SHA256_ROUND(f, g, h, a, b, c, d, e, K(3), W(3));                            \
  SHA256_ROUND(e, f, g, h, a, b, c, d, K(4), W(4));                            \
  SHA256_ROUND(d, e, f, g, h, a, b, c, K(5), W(5));                            \
  SHA256_ROUND(c, d, e, f, g, h, a, b, K(6), W(6));                            \
  SHA256_ROUND(b, c, d, e, f, g, h, a, K(7), W(7));                            \
  SHA256_ROUND(a, b, c, d, e, f, g, h, K(8), W(8));                            \
  SHA256_ROUND(h, a, b, c, d, e, f, g, K(9), W(9));                            \
  SHA256_ROUND(g, h, a, b, c, d, e, f, K(10), W(10));                          \
  SHA256_ROUND(f, g, h, a, b, c, d, e, K(11), W(11));                          \
  SHA256_ROUND(e, f, g, h, a, b, c, d, K(12), W(12));                          \
  SHA256_ROUND(d, e, f, g, h, a, b, c, K(13), W(13));                          \
  SHA256_ROUND(c, d, e, f, g, h, a, b, K(14), W(14));                          \
  SHA256_ROUND(b, c, d, e, f, g, h, a, K(15), W(15))
#define SHA256_FIRST_K(i) kSha256Constants[i]
  SHA256_SIXTEEN_ROUNDS(SHA256_FIRST_K, SHA256_LOAD);
#undef SHA256_FIRST_K
  for (const u32* k = kSha256Constants + 16; k != kSha256Constants + 64; k += 16) {
#define SHA256_K(i) k[i]
    SHA256_SIXTEEN_ROUNDS(SHA256_K, SHA256_NEXT);
#undef SHA256_K
  }
#undef SHA256_SIXTEEN_ROUNDS
#undef SHA256_NEXT
#undef SHA256_LOAD
#endif
  s->chain[0] += a; s->chain[1] += b; s->chain[2] += c; s->chain[3] += d;
  s->chain[4] += e; s->chain[5] += f; s->chain[6] += g; s->chain[7] += h;
}
#undef SHA256_ROUND

// The 64-bit rotations written on the two 32-bit halves, which 32-bit code
// holds anyway: a rotation by n < 32 takes each half's high bits from the
// other half, one by 32 + n swaps the halves first.
inline u64 Join(u32 high, u32 low) { return ((u64)high << 32) | low; }

// rotr14 ^ rotr18 ^ rotr41
inline u64 Sha512Sum1(u64 x) {
  const u32 h = (u32)(x >> 32), l = (u32)x;
  // The rotation by 41 is 32 + 9: the high result half takes l >> 9 joined with h << 23, while the
  // rotations by 14 and 18 start from h.
  return Join(((h >> 14) | (l << 18)) ^ ((h >> 18) | (l << 14)) ^ ((l >> 9) | (h << 23)),
              ((l >> 14) | (h << 18)) ^ ((l >> 18) | (h << 14)) ^ ((h >> 9) | (l << 23)));
}

// rotr28 ^ rotr34 ^ rotr39
inline u64 Sha512Sum0(u64 x) {
  const u32 h = (u32)(x >> 32), l = (u32)x;
  // Here 34 is 32 + 2 and 39 is 32 + 7, so these two rotations start from the swapped halves.
  return Join(((h >> 28) | (l << 4)) ^ ((l >> 2) | (h << 30)) ^ ((l >> 7) | (h << 25)),
              ((l >> 28) | (h << 4)) ^ ((h >> 2) | (l << 30)) ^ ((h >> 7) | (l << 25)));
}

// rotr1 ^ rotr8 ^ shr7
inline u64 Sha512Sigma0(u64 x) {
  const u32 h = (u32)(x >> 32), l = (u32)x;
  // The last term is a shift, not a rotation: the high half is filled with zeros from above, and
  // only the low half receives bits from the other one.
  return Join(((h >> 1) | (l << 31)) ^ ((h >> 8) | (l << 24)) ^ (h >> 7),
              ((l >> 1) | (h << 31)) ^ ((l >> 8) | (h << 24)) ^ ((l >> 7) | (h << 25)));
}

// rotr19 ^ rotr61 ^ shr6
inline u64 Sha512Sigma1(u64 x) {
  const u32 h = (u32)(x >> 32), l = (u32)x;
  // The rotation by 61 is 32 + 29 and uses swapped halves; the shift by 6 again brings zeros into
  // the high half.
  return Join(((h >> 19) | (l << 13)) ^ ((l >> 29) | (h << 3)) ^ (h >> 6),
              ((l >> 19) | (h << 13)) ^ ((h >> 29) | (l << 3)) ^ ((l >> 6) | (h << 26)));
}

// Works like SHA256_ROUND on 64-bit words, with the same majority carried in bc. Only d, h and bc
// change. The arguments must not be called t1, t2 or ab, because the locals of the macro would
// hide them.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, t)                                 \
  do {                                                                         \
    u64 t1 = h + Sha512Sum1(e) + (g ^ (e & (f ^ g))) +                         \
             kSha512Constants[t] + w[t];                                       \
    u64 ab = a ^ b;                                                            \
    u64 t2 = Sha512Sum0(a) + (b ^ (ab & bc));                                  \
    bc = ab;                                                                   \
    d += t1;                                                                   \
    h = t1 + t2;                                                               \
  } while (0)

// Takes a 128-byte block, twice the size of the other two engines, and runs 80 rounds over 80
// schedule words.
void Sha512Compress(Sha512Words* s, const u8* block) {
  u64* w = s->schedule;
  for (u32 t = 0; t < 16; ++t) w[t] = LoadBig64(block + 8 * t);
  for (u32 t = 16; t < 80; ++t) {
    w[t] = w[t - 16] + Sha512Sigma0(w[t - 15]) + w[t - 7] + Sha512Sigma1(w[t - 2]);
  }

  u64 a = s->chain[0], b = s->chain[1], c = s->chain[2], d = s->chain[3];
  u64 e = s->chain[4], f = s->chain[5], g = s->chain[6], h = s->chain[7];
  u64 bc = b ^ c;
#if defined(__OPTIMIZE_SIZE__)
  for (u32 t = 0; t < 80; ++t) {
    SHA512_ROUND(a, b, c, d, e, f, g, h, t);
    u64 last = h;
    h = g; g = f; f = e; e = d; d = c; c = b; b = a; a = last;
  }
#else
  // Round t + 1 names h first because round t has just put the new a there. Eight rounds bring the
  // names full circle, and 80 is a multiple of 8, so the additions to the chain below match word
  // for word.
  for (u32 t = 0; t < 80; t += 8) {
    SHA512_ROUND(a, b, c, d, e, f, g, h, t + 0);
    SHA512_ROUND(h, a, b, c, d, e, f, g, t + 1);
    SHA512_ROUND(g, h, a, b, c, d, e, f, t + 2);
    SHA512_ROUND(f, g, h, a, b, c, d, e, t + 3);
    SHA512_ROUND(e, f, g, h, a, b, c, d, t + 4);
    SHA512_ROUND(d, e, f, g, h, a, b, c, t + 5);
    SHA512_ROUND(c, d, e, f, g, h, a, b, t + 6);
    SHA512_ROUND(b, c, d, e, f, g, h, a, t + 7);
  }
#endif
  s->chain[0] += a; s->chain[1] += b; s->chain[2] += c; s->chain[3] += d;
  s->chain[4] += e; s->chain[5] += f; s->chain[6] += g; s->chain[7] += h;
}
#undef SHA512_ROUND

// Takes input into the block buffer and compresses every buffer that fills;
// whole blocks of the input that find the buffer empty are compressed where
// they lie, which gives the same digest as passing them through the buffer.
template <class Words, u32 kBlockSize, void (*Compress)(Words*, const u8*)>
void Absorb(Words* s, const u8* data, u32 length) {
  // The padding that Complete feeds through here is counted as well, which is why Complete reads
  // the total first.
  s->total += length;
  while (length != 0) {
    // The direct path is open only while the buffer is empty; otherwise these bytes would overtake
    // earlier ones still waiting in it.
    if (s->buffered == 0 && length >= kBlockSize) {
      Compress(s, data);
      data += kBlockSize;
      length -= kBlockSize;
      continue;
    }
    // With 64-byte blocks, 60 bytes buffered and 100 arriving, 4 bytes fill the buffer, the next
    // 64 are compressed in place and the last 32 stay buffered.
    u32 take = kBlockSize - s->buffered;
    if (take > length) take = length;
    u8* to = s->block + s->buffered;
    for (u32 i = 0; i < take; ++i) to[i] = data[i];
    s->buffered += take;
    data += take;
    length -= take;
    // Emptying a full buffer at once keeps buffered below kBlockSize between calls, and the pad
    // calculation in Complete relies on that.
    if (s->buffered == kBlockSize) {
      Compress(s, s->block);
      s->buffered = 0;
    }
  }
}

// Pads and appends the length field, whose size is 8 or 16 bytes. The
// message length in bits is the 32-bit byte count times 8, so only the last
// five bytes of the field can be nonzero.
template <class Words, u32 kBlockSize, void (*Compress)(Words*, const u8*)>
void Complete(Words* s) {
  // This gives 8 bytes for 64-byte blocks and 16 for 128-byte blocks, so padding stops at byte 56
  // or 112.
  constexpr u32 kLengthField = kBlockSize / 8;
  constexpr u32 kPadLimit = kBlockSize - kLengthField;
  u32 count = s->total;
  u32 b = s->buffered;
  // There is at least one pad byte, for the 0x80 marker, and at most kBlockSize, which kPad can
  // supply. With 64-byte blocks, b = 3 gives 53 and the message ends in this block; b = 56 leaves
  // no room for the field, so 64 pad bytes carry it into the next block.
  u32 pad = b < kPadLimit ? kPadLimit - b : kPadLimit + kBlockSize - b;
  Absorb<Words, kBlockSize, Compress>(s, kPad, pad);
  u8 field[kLengthField] = {};
  // The five bytes are count * 8 in big-endian order; this one keeps the three top bits that a
  // 32-bit shift would lose. A count of 3 gives 24, so only the last byte is nonzero, at 0x18.
  field[kLengthField - 5] = (u8)(count >> 29);
  field[kLengthField - 4] = (u8)(count >> 21);
  field[kLengthField - 3] = (u8)(count >> 13);
  field[kLengthField - 2] = (u8)(count >> 5);
  field[kLengthField - 1] = (u8)(count << 3);
  // The field fills the buffer exactly, so this call compresses the final block and leaves the
  // digest in the chain.
  Absorb<Words, kBlockSize, Compress>(s, field, kLengthField);
}

}  // namespace

// Bits outside the kind mask are ignored, and a kind that is neither SHA-256 nor SHA-512 counts as
// SHA-1, as in the switches of the functions below.
u32 DigestSize(u32 flags) {
  switch (flags & kDigestKindMask) {
    case kDigestSha256: return kSha256DigestSize;
    case kDigestSha512: return kSha512DigestSize;
    default: return kSha1DigestSize;
  }
}

// Must run before the first DigestUpdate and again before a state is reused. It records the kind,
// so later calls need no flags. The block buffer and schedule are left as they are, because
// buffered = 0 marks the buffer as empty and the schedule is rewritten for each block.
void DigestInit(DigestState* state, u32 flags) {
  state->kind = flags & kDigestKindMask;
  switch (state->kind) {
    case kDigestSha256:
      for (u32 i = 0; i < 8; ++i) state->sha256.chain[i] = kSha256Initial[i];
      state->sha256.buffered = 0;
      state->sha256.total = 0;
      break;
    case kDigestSha512:
      for (u32 i = 0; i < 8; ++i) state->sha512.chain[i] = kSha512Initial[i];
      state->sha512.buffered = 0;
      state->sha512.total = 0;
      break;
    default:
      for (u32 i = 0; i < 5; ++i) state->sha1.chain[i] = kSha1Initial[i];
      state->sha1.buffered = 0;
      state->sha1.total = 0;
      break;
  }
}

// The digest does not depend on how the input is split across calls, since Absorb keeps any
// incomplete block for the next one. A length of 0 changes nothing.
void DigestUpdate(DigestState* state, const void* data, u32 length) {
  const u8* bytes = static_cast<const u8*>(data);
  switch (state->kind) {
    case kDigestSha256:
      Absorb<Sha256Words, 64, Sha256Compress>(&state->sha256, bytes, length);
      break;
    case kDigestSha512:
      Absorb<Sha512Words, 128, Sha512Compress>(&state->sha512, bytes, length);
      break;
    default:
      Absorb<Sha1Words, 64, Sha1Compress>(&state->sha1, bytes, length);
      break;
  }
}

// Completes the message and writes the chain as big-endian bytes. The padding becomes part of the
// state, so further input needs a new DigestInit.
void DigestFinish(DigestState* state, u32 max_length, u32* digest_length, u8* output) {
  u32 size = DigestSize(state->kind);
  // A short output buffer receives only the leading bytes, yet *digest_length still reports the
  // full size: SHA-256 with max_length 20 writes 20 bytes and reports 32.
  u32 count = max_length < size ? max_length : size;
  switch (state->kind) {
    case kDigestSha256:
      Complete<Sha256Words, 64, Sha256Compress>(&state->sha256);
      // Byte 5, for example, is chain[1] >> 16, the second byte from the top of the second word.
      for (u32 i = 0; i < count; ++i)
        output[i] = (u8)(state->sha256.chain[i / 4] >> (24 - 8 * (i % 4)));
      break;
    case kDigestSha512:
      Complete<Sha512Words, 128, Sha512Compress>(&state->sha512);
      // The words are eight bytes wide here: byte 9 is chain[1] >> 48.
      for (u32 i = 0; i < count; ++i)
        output[i] = (u8)(state->sha512.chain[i / 8] >> (56 - 8 * (i % 8)));
      break;
    default:
      Complete<Sha1Words, 64, Sha1Compress>(&state->sha1);
      for (u32 i = 0; i < count; ++i)
        output[i] = (u8)(state->sha1.chain[i / 4] >> (24 - 8 * (i % 4)));
      break;
  }
  *digest_length = size;
}
// clang-format on
