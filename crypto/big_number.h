// Unsigned big numbers for the RSA public-key operation. Every number of one
// operation has the same capacity and lives in memory the caller provides;
// nothing here allocates or keeps state between calls.
#pragma once

#include "support/types.h"

// One unsigned integer, least significant word first. The value 0 has
// used = 1 and words[0] = 0. Words from used up to capacity are zero after
// every operation, except after a subtraction that ends with a borrow.
struct BigNumber {
  u32* words;
  u32 used;      // significant words, at least 1
  u32 capacity;  // words available at words
};

// The unsigned 64-bit product of two words.
struct WordProduct {
  u32 low;
  u32 high;
};
inline WordProduct Multiply32x32(u32 a, u32 b) {
  u64 product = (u64)a * b;
  return {(u32)product, (u32)(product >> 32)};
}

// Reads length big-endian bytes; bytes beyond the capacity are ignored.
void BnLoad(BigNumber* number, const u8* bytes, u32 length);
// Writes exactly length big-endian bytes: zeros where the words run out,
// higher words that do not fit are dropped.
void BnStore(const BigNumber* number, u8* bytes, u32 length);
void BnSetWord(BigNumber* number, u32 value);
void BnCopy(BigNumber* destination, const BigNumber* source);
// +1 when a < b, -1 when a > b, 0 when equal.
int BnCompare(const BigNumber* a, const BigNumber* b);
// out = a - b; returns the final borrow (1 when a < b). With a borrow the
// words above max(a.used, b.used) become all-ones words.
u32 BnSubtract(const BigNumber* a, const BigNumber* b, BigNumber* out);
// Shifts in place; words that would land at or beyond the capacity are lost.
void BnShiftLeft(BigNumber* number, u32 bits);
// out = x * y, schoolbook; out must not be x or y and must hold
// 2 * max(x.used, y.used) words.
void BnMultiply(BigNumber* out, const BigNumber* x, const BigNumber* y);
// out = x mod m by shift-and-subtract: while m <= x, subtract from x the
// multiple m * 2^k whose top set bit sits under the top set bit of x (or one
// below, when that one would exceed x). x is consumed: it ends as the
// remainder, which is then copied to out (out may be x). The shifted m is
// never materialised; each subtraction reads m with the shift applied and
// touches only the words that the shifted m covers. A zero m leaves x as it
// is.
void BnReduce(BigNumber* x, const BigNumber* m, BigNumber* out);
// result = base^exponent mod modulus, left-to-right square-and-multiply over
// the bits of the exponent; product is the scratch number for each product.
// The base is not reduced first: exponent 1 gives the base back as it is,
// and exponent 0 gives 1.
void BnModExp(BigNumber* result, const BigNumber* base, const BigNumber* exponent,
              const BigNumber* modulus, BigNumber* product);

// Workspace bytes that RsaPublic needs for length-byte operands: room for
// seven numbers of 2 * ceil(length / 4) words, 56 * ceil(length / 4) bytes.
// False when that does not fit in 32 bits.
bool RsaWorkspaceSize(u32 length, u32* size);

// output = signature^exponent mod modulus, all four as length-byte
// big-endian strings. False, with output untouched, when the workspace
// (which must be 4-byte aligned) is smaller than RsaWorkspaceSize(length) or
// the modulus is zero.
bool RsaPublic(void* workspace, u32 workspace_size, u32 length, const u8* signature,
               const u8* exponent, const u8* modulus, u8* output);
