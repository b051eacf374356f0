// SHA-1, SHA-256 and SHA-512 over data that arrives in pieces. The state is a
// plain record with no pointers; the message schedule lives in it, so a
// digest needs neither allocation nor a large stack frame.
#pragma once

#include "support/types.h"

// Digest kinds, selected by bits 4 to 7 of a key flags word. Every other
// value of those bits selects SHA-1.
inline constexpr u32 kDigestKindMask = 0xF0;
inline constexpr u32 kDigestSha256 = 0x20;
inline constexpr u32 kDigestSha512 = 0x40;

inline constexpr u32 kSha1DigestSize = 20;
inline constexpr u32 kSha256DigestSize = 32;
inline constexpr u32 kSha512DigestSize = 64;
inline constexpr u32 kMaxDigestSize = kSha512DigestSize;

struct Sha1Words {
  u32 chain[5];
  u32 schedule[80];
  u8 block[64];
  u32 buffered;  // bytes in block, 0 ... 63
  u32 total;     // bytes absorbed since DigestInit, modulo 2^32
};

struct Sha256Words {
  u32 chain[8];
  u32 schedule[64];
  u8 block[64];
  u32 buffered;
  u32 total;
};

struct Sha512Words {
  u64 chain[8];
  u64 schedule[80];
  u8 block[128];
  u32 buffered;  // 0 ... 127
  u32 total;
};

// One digest computation. Only the member named by kind is in use.
struct DigestState {
  union {
    Sha1Words sha1;
    Sha256Words sha256;
    Sha512Words sha512;
  };
  u32 kind;  // flags & kDigestKindMask as given to DigestInit
};

// 20, 32 or 64: the size of the digest that flags selects.
u32 DigestSize(u32 flags);

// Starts a digest of the kind that flags selects.
void DigestInit(DigestState* state, u32 flags);

// Appends length bytes to the message.
void DigestUpdate(DigestState* state, const void* data, u32 length);

// Pads the message and writes the first min(max_length, digest size) bytes of
// the digest to output; *digest_length receives the full digest size. The
// state must be started again before it is used for another digest.
void DigestFinish(DigestState* state, u32 max_length, u32* digest_length, u8* output);
