// Schoolbook big-number arithmetic and the RSA public-key operation.
#include "crypto/big_number.h"

namespace {

// Lowers used while the top word is zero, starting from top words.
void Normalise(BigNumber* number, u32 top) {
  while (top > 1 && number->words[top - 1] == 0) --top;
  number->used = top == 0 ? 1 : top;
}

bool IsZero(const BigNumber* number) { return number->used == 1 && number->words[0] == 0; }

// Number of significant bits of a nonzero word, 1 ... 32.
u32 BitLength(u32 word) { return 32 - (u32)__builtin_clz(word); }

// Bit length of a nonzero number.
u32 BitLength(const BigNumber* number) {
  return 32 * (number->used - 1) + BitLength(number->words[number->used - 1]);
}

// a - b - *borrow; *borrow becomes the borrow out (0 or 1).
inline u32 SubtractWord(u32 a, u32 b, u32* borrow) {
  u32 difference = a - b;
  u32 out = difference - *borrow;
  *borrow = (u32)(a < b) | (u32)(difference < *borrow);
  return out;
}

// Word i of m * 2^(32 * q + r), for i >= q.
u32 ShiftedWord(const BigNumber* m, u32 q, u32 r, u32 i) {
  u32 j = i - q;
  u32 word = j < m->used ? m->words[j] << r : 0;
  if (r != 0 && j >= 1 && j - 1 < m->used) word |= m->words[j - 1] >> (32 - r);
  return word;
}

// True when m * 2^(32 * q + r) > x. The shifted m has no set bit above the
// top set bit of x, so the comparison starts at the top word of x; below word
// q the shifted m is zero.
bool ShiftedExceeds(const BigNumber* x, const BigNumber* m, u32 q, u32 r) {
  for (u32 i = x->used; i-- > q;) {
    u32 shifted = ShiftedWord(m, q, r, i);
    if (shifted != x->words[i]) return shifted > x->words[i];
  }
  return false;
}

// x -= m * 2^(32 * q + r) where the shifted m is at most x. Only words q and
// above change. Returns the borrow left at the top, which is 0 unless the
// shifted m exceeded x.
u32 SubtractShifted(BigNumber* x, const BigNumber* m, u32 q, u32 r) {
  u32* to = x->words + q;
  const u32* from = m->words;
  u32 count = m->used;
  u32 span = x->used - q;  // words of x at and above q
  u32 borrow = 0;
  if (r == 0) {
    for (u32 j = 0; j < count; ++j) to[j] = SubtractWord(to[j], from[j], &borrow);
  } else {
    const u32 back = 32 - r;
    u32 previous = 0;
    for (u32 j = 0; j < count; ++j) {
      u32 word = from[j];
      to[j] = SubtractWord(to[j], (word << r) | (previous >> back), &borrow);
      previous = word;
    }
    u32 spill = previous >> back;
    if (count < span) {
      to[count] = SubtractWord(to[count], spill, &borrow);
      ++count;
    } else if (spill != 0) {
      return 1;
    }
  }
  for (u32 j = count; borrow != 0 && j < span; ++j) {
    borrow = to[j] == 0 ? 1 : 0;
    to[j] -= 1;
  }
  return borrow;
}

}  // namespace

void BnLoad(BigNumber* number, const u8* bytes, u32 length) {
  for (u32 i = 0; i < number->capacity; ++i) number->words[i] = 0;
  for (u32 i = 0; i < length; ++i) {
    u32 word = i / 4;
    if (word >= number->capacity) break;
    number->words[word] |= (u32)bytes[length - 1 - i] << (8 * (i % 4));
  }
  Normalise(number, number->capacity);
}

void BnStore(const BigNumber* number, u8* bytes, u32 length) {
  for (u32 i = 0; i < length; ++i) {
    u32 word = i / 4;
    bytes[length - 1 - i] =
        word < number->capacity ? (u8)(number->words[word] >> (8 * (i % 4))) : 0;
  }
}

void BnSetWord(BigNumber* number, u32 value) {
  number->words[0] = value;
  for (u32 i = 1; i < number->capacity; ++i) number->words[i] = 0;
  number->used = 1;
}

void BnCopy(BigNumber* destination, const BigNumber* source) {
  u32 i = 0;
  for (; i < source->used && i < destination->capacity; ++i) destination->words[i] = source->words[i];
  for (; i < destination->capacity; ++i) destination->words[i] = 0;
  destination->used = source->used;
}

int BnCompare(const BigNumber* a, const BigNumber* b) {
  if (a->used != b->used) return a->used < b->used ? 1 : -1;
  for (u32 i = a->used; i-- > 0;) {
    if (a->words[i] != b->words[i]) return a->words[i] < b->words[i] ? 1 : -1;
  }
  return 0;
}

u32 BnSubtract(const BigNumber* a, const BigNumber* b, BigNumber* out) {
  u32 count = a->used > b->used ? a->used : b->used;
  u32 borrow = 0;
  for (u32 i = 0; i < count; ++i) {
    u64 difference = (u64)a->words[i] - b->words[i] - borrow;
    out->words[i] = (u32)difference;
    borrow = (u32)(difference >> 32) & 1;
  }
  u32 fill = borrow != 0 ? 0xFFFFFFFFu : 0;
  for (u32 i = count; i < out->capacity; ++i) out->words[i] = fill;
  Normalise(out, count);
  return borrow;
}

void BnShiftLeft(BigNumber* number, u32 bits) {
  u32 q = bits / 32;
  u32 r = bits % 32;
  u32* w = number->words;
  for (u32 i = number->capacity; i-- > 0;) {
    u32 word = 0;
    if (i >= q) {
      word = w[i - q] << r;
      if (r != 0 && i - q >= 1) word |= w[i - q - 1] >> (32 - r);
    }
    w[i] = word;
  }
  Normalise(number, number->capacity);
}

void BnMultiply(BigNumber* out, const BigNumber* x, const BigNumber* y) {
  u32* o = out->words;
  for (u32 i = 0; i < out->capacity; ++i) o[i] = 0;
  u32 n = x->used > y->used ? x->used : y->used;
  const u32* xw = x->words;
  for (u32 i = 0; i < n; ++i) {
    u32 yi = y->words[i];
    if (yi == 0) {
      o[i + n] = 0;
      continue;
    }
    u32 carry = 0;
    u32* row = o + i;
    for (u32 j = 0; j < n; ++j) {
      WordProduct p = Multiply32x32(xw[j], yi);
      u64 sum = ((u64)p.high << 32 | p.low) + carry + row[j];
      row[j] = (u32)sum;
      carry = (u32)(sum >> 32);
    }
    o[i + n] = carry;
  }
  Normalise(out, 2 * n);
}

void BnReduce(BigNumber* x, const BigNumber* m, BigNumber* out) {
  if (!IsZero(m)) {
    u32 modulusBits = BitLength(m);
    while (BnCompare(x, m) <= 0) {
      u32 shift = BitLength(x) - modulusBits;
      if (ShiftedExceeds(x, m, shift / 32, shift % 32)) --shift;
      u32 borrow = SubtractShifted(x, m, shift / 32, shift % 32);
      Normalise(x, x->used);
      if (borrow != 0) break;
    }
  }
  if (out != x) BnCopy(out, x);
}

void BnModExp(BigNumber* result, const BigNumber* base, const BigNumber* exponent,
              const BigNumber* modulus, BigNumber* product) {
  if (IsZero(exponent)) {
    BnSetWord(result, 1);
    return;
  }
  BnCopy(result, base);
  for (u32 bit = BitLength(exponent) - 1; bit-- > 0;) {
    BnMultiply(product, result, result);
    BnReduce(product, modulus, result);
    if ((exponent->words[bit / 32] >> (bit % 32)) & 1) {
      BnMultiply(product, result, base);
      BnReduce(product, modulus, result);
    }
  }
}

bool RsaWorkspaceSize(u32 length, u32* size) {
  u32 words = length / 4 + (length % 4 != 0 ? 1 : 0);
  if (words > 0xFFFFFFFFu / 56) return false;
  *size = 56 * words;
  return true;
}

bool RsaPublic(void* workspace, u32 workspaceSize, u32 length, const u8* signature,
               const u8* exponent, const u8* modulus, u8* output) {
  u32 required = 0;
  if (length == 0 || !RsaWorkspaceSize(length, &required) || workspaceSize < required)
    return false;
  // Every number gets room for the product of two numbers below 2^(8 * length).
  u32 capacity = 2 * (length / 4 + (length % 4 != 0 ? 1 : 0));
  u32* words = static_cast<u32*>(workspace);
  BigNumber numbers[5];
  for (u32 i = 0; i < 5; ++i) numbers[i] = {words + i * capacity, 1, capacity};
  BigNumber* result = &numbers[0];
  BigNumber* base = &numbers[1];
  BigNumber* power = &numbers[2];
  BigNumber* divisor = &numbers[3];
  BigNumber* product = &numbers[4];

  BnLoad(divisor, modulus, length);
  if (IsZero(divisor)) return false;
  BnLoad(base, signature, length);
  BnLoad(power, exponent, length);
  BnModExp(result, base, power, divisor, product);
  BnStore(result, output, length);
  return true;
}
