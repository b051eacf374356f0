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

// ------------------------------------------------------------ Montgomery path
//
// For an odd modulus n of k >= 2 words, R = 2^(32k): the base is brought to
// base * R mod n by one long division, every product is reduced by
// Montgomery's rule (t + m * n) / R, and a last reduction of the result by
// itself brings it back. Every intermediate value stays below n, so the
// result equals the remainder that the shift-and-subtract path computes.

// -n^-1 mod 2^32 for odd n0: Newton's iteration doubles the correct low bits
// (3 to start with, since n0 * n0 = 1 mod 8).
u32 NegatedInverse(u32 n0) {
  u32 inverse = n0;
  for (u32 i = 0; i < 4; ++i) inverse *= 2 - n0 * inverse;
  return 0u - inverse;
}

// to[0 .. k) += m * from[0 .. k); returns the carry out of word k - 1.
inline u32 MultiplyAdd(u32* to, const u32* from, u32 k, u32 m) {
  u32 carry = 0;
  for (u32 i = 0; i < k; ++i) {
    u64 sum = (u64)from[i] * m + to[i] + carry;
    to[i] = (u32)sum;
    carry = (u32)(sum >> 32);
  }
  return carry;
}

// x -= n over k words when x (with its extra top word) is at least n.
void SubtractIfNotBelow(u32* x, u32 top, const u32* n, u32 k) {
  if (top == 0) {
    for (u32 i = k; i-- > 0;) {
      if (x[i] != n[i]) {
        if (x[i] < n[i]) return;
        break;
      }
    }
  }
  u32 borrow = 0;
  for (u32 i = 0; i < k; ++i) x[i] = SubtractWord(x[i], n[i], &borrow);
}

// out = t / R mod n for t below n * R (2k + 1 words, the top one included):
// each step adds the multiple of n that clears word i, so the words from k
// up hold a value below 2n. out (k words) may overlap nothing of t.
void MontgomeryReduce(u32* out, u32* t, const u32* n, u32 k, u32 n0) {
  for (u32 i = 0; i < k; ++i) {
    u32 carry = MultiplyAdd(t + i, n, k, t[i] * n0);
    for (u32 j = i + k; carry != 0 && j < 2 * k + 1; ++j) {
      u32 sum = t[j] + carry;
      carry = sum < carry ? 1 : 0;
      t[j] = sum;
    }
  }
  SubtractIfNotBelow(t + k, t[2 * k], n, k);
  for (u32 i = 0; i < k; ++i) out[i] = t[k + i];
}

// out = x * y / R mod n, with x, y below n (k words each). t holds 2k + 1
// words; out may be x or y.
void MontgomeryMultiply(u32* out, const u32* x, const u32* y, const u32* n, u32 k, u32 n0, u32* t) {
  for (u32 i = 0; i < 2 * k + 1; ++i) t[i] = 0;
  for (u32 i = 0; i < k; ++i) t[i + k] = MultiplyAdd(t + i, x, k, y[i]);
  MontgomeryReduce(out, t, n, k, n0);
}

// out = x * x / R mod n: each product of two different words is formed once
// and doubled, then the squares of the words are added.
void MontgomerySquare(u32* out, const u32* x, const u32* n, u32 k, u32 n0, u32* t) {
  for (u32 i = 0; i < 2 * k + 1; ++i) t[i] = 0;
  for (u32 i = 0; i + 1 < k; ++i) t[i + k] = MultiplyAdd(t + 2 * i + 1, x + i + 1, k - i - 1, x[i]);
  u32 top = 0;
  u32 carry = 0;
  for (u32 i = 0; i < k; ++i) {
    const u32 low = t[2 * i], high = t[2 * i + 1];
    const u64 square = (u64)x[i] * x[i];
    const u64 sum_low = (u64)((low << 1) | top) + (u32)square + carry;
    const u64 sum_high = (u64)((high << 1) | (low >> 31)) + (u32)(square >> 32) + (sum_low >> 32);
    top = high >> 31;
    t[2 * i] = (u32)sum_low;
    t[2 * i + 1] = (u32)sum_high;
    carry = (u32)(sum_high >> 32);
  }
  t[2 * k] = top + carry;
  MontgomeryReduce(out, t, n, k, n0);
}

// out = a * R mod n by long division (Knuth's algorithm D, remainder only).
// u holds used(a) + k + 1 words, v holds k words.
void ToMontgomery(u32* out, const BigNumber* a, const u32* n, u32 k, u32* u, u32* v) {
  const u32 shift = 32 - BitLength(n[k - 1]);  // brings the top bit of n to bit 31
  for (u32 i = k; i-- > 0;) {
    v[i] = n[i] << shift;
    if (shift != 0 && i > 0) v[i] |= n[i - 1] >> (32 - shift);
  }
  // The dividend a * R shifted as well: a starts at word k.
  const u32 length = a->used + k;
  for (u32 i = 0; i <= length; ++i) u[i] = 0;
  for (u32 i = 0; i < a->used; ++i) {
    u[k + i] |= a->words[i] << shift;
    if (shift != 0) u[k + i + 1] = a->words[i] >> (32 - shift);
  }
  const u32 top = v[k - 1];
  const u32 next = v[k - 2];
  for (u32 j = length - k + 1; j-- > 0;) {
    // Estimate the quotient word from the top two words, then correct it with
    // the third; the estimate is then exact or one too large.
    const u64 head = ((u64)u[j + k] << 32) | u[j + k - 1];
    u32 q = u[j + k] >= top ? 0xFFFFFFFFu : (u32)(head / top);
    u64 rest = head - (u64)q * top;
    while ((rest >> 32) == 0 && (u64)q * next > ((rest << 32) | u[j + k - 2])) {
      --q;
      rest += top;
    }
    u32 carry = 0;
    u32 borrow = 0;
    for (u32 i = 0; i < k; ++i) {
      u64 product = (u64)q * v[i] + carry;
      carry = (u32)(product >> 32);
      u[j + i] = SubtractWord(u[j + i], (u32)product, &borrow);
    }
    u[j + k] = SubtractWord(u[j + k], carry, &borrow);
    if (borrow != 0) {  // one too large: add v back
      u32 add = 0;
      for (u32 i = 0; i < k; ++i) {
        u64 sum = (u64)u[j + i] + v[i] + add;
        u[j + i] = (u32)sum;
        add = (u32)(sum >> 32);
      }
      u[j + k] += add;
    }
  }
  for (u32 i = 0; i < k; ++i) {
    out[i] = u[i] >> shift;
    if (shift != 0) out[i] |= u[i + 1] << (32 - shift);
  }
}

// result = base^exponent mod modulus for an odd modulus of at least two words
// and an exponent of at least two bits. scratch holds 2 * capacity words
// (capacity, the words of each number, is at least twice the modulus's).
void MontgomeryModExp(BigNumber* result, BigNumber* base, const BigNumber* exponent,
                      const BigNumber* modulus, u32* scratch) {
  const u32 k = modulus->used;
  const u32* n = modulus->words;
  const u32 n0 = NegatedInverse(n[0]);
  u32* x = result->words;
  ToMontgomery(x, base, n, k, scratch, scratch + base->used + k + 1);
  // The base in Montgomery form replaces the base.
  u32* b = base->words;
  for (u32 i = 0; i < base->capacity; ++i) b[i] = i < k ? x[i] : 0;
  for (u32 bit = BitLength(exponent) - 1; bit-- > 0;) {
    MontgomerySquare(x, x, n, k, n0, scratch);
    if ((exponent->words[bit / 32] >> (bit % 32)) & 1) {
      MontgomeryMultiply(x, x, b, n, k, n0, scratch);
    }
  }
  // x * 1 / R: out of Montgomery form.
  for (u32 i = 0; i < k; ++i) b[i] = i == 0 ? 1 : 0;
  MontgomeryMultiply(x, x, b, n, k, n0, scratch);
  for (u32 i = k; i < result->capacity; ++i) x[i] = 0;
  Normalise(result, k);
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
  for (; i < source->used && i < destination->capacity; ++i)
    destination->words[i] = source->words[i];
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
    u32 modulus_bits = BitLength(m);
    while (BnCompare(x, m) <= 0) {
      u32 shift = BitLength(x) - modulus_bits;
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

bool RsaPublic(void* workspace, u32 workspace_size, u32 length, const u8* signature,
               const u8* exponent, const u8* modulus, u8* output) {
  u32 required = 0;
  if (length == 0 || !RsaWorkspaceSize(length, &required) || workspace_size < required)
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
  // An odd modulus takes the Montgomery path; an even one, a one-word one
  // and exponents 0 and 1 (which give 1 and the base unreduced) the
  // shift-and-subtract path. The two give the same result for every input.
  if ((divisor->words[0] & 1) != 0 && divisor->used >= 2 && !IsZero(power) &&
      BitLength(power) >= 2) {
    MontgomeryModExp(result, base, power, divisor, words + 5 * capacity);
  } else {
    BnModExp(result, base, power, divisor, product);
  }
  BnStore(result, output, length);
  return true;
}
