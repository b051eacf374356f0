#include "decode/crc32.h"

namespace {

constexpr u32 kPolynomial = 0xEDB88320u;
// Crc32Update walks its input in pieces of at most this many bytes.
constexpr u32 kPieceSize = 16384;

// kTable[0][i] is the reflected CRC of the byte i. kTable[k][i] is the CRC of
// the byte i followed by k zero bytes, which lets eight bytes be folded in at
// once: each table row accounts for the byte's distance from the end of the
// eight. Built on the first Crc32Start and kept for the life of the module.
u32 gCrcTable[8][256] = {};
bool gCrcTableBuilt = false;

void BuildTable() {
  for (u32 i = 0; i < 256; ++i) {
    u32 t = 0;
    u32 k = i;
    for (int bit = 0; bit < 8; ++bit) {
      t = ((t ^ k) & 1) != 0 ? (t >> 1) ^ kPolynomial : t >> 1;
      k >>= 1;
    }
    gCrcTable[0][i] = t;
  }
  for (u32 i = 0; i < 256; ++i) {
    u32 t = gCrcTable[0][i];
    for (u32 row = 1; row < 8; ++row) {
      t = (t >> 8) ^ gCrcTable[0][t & 0xFF];
      gCrcTable[row][i] = t;
    }
  }
  gCrcTableBuilt = true;
}

// Four bytes in little-endian order, whatever their alignment.
inline u32 Load32(const u8* p) {
  return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

u32 UpdatePiece(u32 crc, const u8* p, u32 length) {
  while (length >= 8) {
    u32 low = crc ^ Load32(p);
    u32 high = Load32(p + 4);
    crc = gCrcTable[7][low & 0xFF] ^ gCrcTable[6][(low >> 8) & 0xFF] ^
          gCrcTable[5][(low >> 16) & 0xFF] ^ gCrcTable[4][low >> 24] ^
          gCrcTable[3][high & 0xFF] ^ gCrcTable[2][(high >> 8) & 0xFF] ^
          gCrcTable[1][(high >> 16) & 0xFF] ^ gCrcTable[0][high >> 24];
    p += 8;
    length -= 8;
  }
  while (length > 0) {
    crc = (crc >> 8) ^ gCrcTable[0][(crc ^ *p) & 0xFF];
    ++p;
    --length;
  }
  return crc;
}

}  // namespace

void Crc32Start(u32* crc) {
  if (!gCrcTableBuilt) BuildTable();
  *crc = 0xFFFFFFFFu;
}

void Crc32Update(u32* crc, const void* data, u32 length) {
  const u8* p = static_cast<const u8*>(data);
  u32 value = *crc;
  while (length > 0) {
    u32 piece = length < kPieceSize ? length : kPieceSize;
    value = UpdatePiece(value, p, piece);
    p += piece;
    length -= piece;
  }
  *crc = value;
}

StreamStatus Crc32UpdateFromStream(u32* crc, ReadStream* source, void* buffer, u32 buffer_size) {
  for (;;) {
    u32 count = 0;
    StreamStatus status = source->Read(buffer, buffer_size, &count);
    if (status != SR_SUCCESS) return status == SR_END_OF_STREAM ? SR_SUCCESS : status;
    Crc32Update(crc, buffer, count);
  }
}
