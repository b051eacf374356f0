#include "decode/crc32.h"

#include "decode/crc32_state.h"
#include "entry/memory_services.h"

CrcState gCrcState = kCrcLoadState;

namespace {

constexpr u32 kPolynomial = 0xEDB88320u;
// Crc32Update walks its input in pieces of at most this many bytes.
constexpr u32 kPieceSize = 16384;

// Long inputs are cut into blocks of four lanes of eight bytes: bytes 8n to
// 8n + 7 of every block belong to lane n, and each lane keeps a CRC of its own
// bytes as if the other lanes' bytes were zero. The lanes do not depend on
// one another, so their table lookups overlap in the processor; at the last
// block the lane values are folded into one (the CRC is linear, so the lanes
// add up to the CRC of the whole).
constexpr u32 kLaneSize = kCrcLaneSize;
constexpr u32 kBlockSize = 4 * kLaneSize;

// gCrcTable[i] is the reflected CRC of the byte i. Lane table k, entry i, is
// what byte i at place k of a lane contributes once the lane has moved on by
// a whole block: the CRC of byte i followed by kBlockSize - 1 - k zero bytes.
// Both are built on the first Crc32Start and kept for the life of the module
// (the lane tables, 8 KiB, in pool memory, so that the image stays small).
u32 gCrcTable[256] = {};

// One byte fed into crc.
inline u32 FeedByte(u32 crc, u8 byte) { return (crc >> 8) ^ gCrcTable[(crc ^ byte) & 0xFF]; }

void BuildByteTable() {
  for (u32 i = 0; i < 256; ++i) {
    u32 t = 0;
    u32 k = i;
    for (int bit = 0; bit < 8; ++bit) {
      t = ((t ^ k) & 1) != 0 ? (t >> 1) ^ kPolynomial : t >> 1;
      k >>= 1;
    }
    gCrcTable[i] = t;
  }
  gCrcState.byte_table_built = true;
}

// Asked for again at every Crc32Start while the pool has not served them.
void BuildLaneTables() {
  auto* tables =
      static_cast<u32(*)[256]>(GetMemoryServices()->Allocate(kLaneSize * 256 * sizeof(u32)));
  if (tables == nullptr) return;
  for (u32 place = 0; place < kLaneSize; ++place) {
    for (u32 i = 0; i < 256; ++i) {
      u32 t = gCrcTable[i];
      for (u32 zeros = 0; zeros < kBlockSize - 1 - place; ++zeros) t = FeedByte(t, 0);
      tables[place][i] = t;
    }
  }
  gCrcState.lane_tables = tables;
}

// Four bytes in little-endian order, whatever their alignment.
inline u32 Load32(const u8* p) {
  return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

// A lane's value one block later, from its value and its eight bytes at p.
inline u32 AdvanceLane(const u32 (*lanes)[256], u32 lane, const u8* p) {
  u32 low = lane ^ Load32(p);
  u32 high = Load32(p + 4);
  return lanes[0][low & 0xFF] ^ lanes[1][(low >> 8) & 0xFF] ^ lanes[2][(low >> 16) & 0xFF] ^
         lanes[3][low >> 24] ^ lanes[4][high & 0xFF] ^ lanes[5][(high >> 8) & 0xFF] ^
         lanes[6][(high >> 16) & 0xFF] ^ lanes[7][high >> 24];
}

u32 FeedBytes(u32 crc, const u8* p, u32 length) {
  for (u32 i = 0; i < length; ++i) crc = FeedByte(crc, p[i]);
  return crc;
}

u32 UpdatePiece(u32 crc, const u8* p, u32 length) {
  const u32(*lanes)[256] = gCrcState.lane_tables;
  if (length < kBlockSize || lanes == nullptr) return FeedBytes(crc, p, length);
  u32 blocks = length / kBlockSize;
  u32 lane0 = crc;
  u32 lane1 = 0;
  u32 lane2 = 0;
  u32 lane3 = 0;
  for (u32 block = 1; block < blocks; ++block) {
    lane0 = AdvanceLane(lanes, lane0, p);
    lane1 = AdvanceLane(lanes, lane1, p + kLaneSize);
    lane2 = AdvanceLane(lanes, lane2, p + 2 * kLaneSize);
    lane3 = AdvanceLane(lanes, lane3, p + 3 * kLaneSize);
    p += kBlockSize;
  }
  // The last block folds the lanes together: where lane n begins, the CRC of
  // everything before it meets lane n's value.
  crc = FeedBytes(lane0, p, kLaneSize);
  crc = FeedBytes(crc ^ lane1, p + kLaneSize, kLaneSize);
  crc = FeedBytes(crc ^ lane2, p + 2 * kLaneSize, kLaneSize);
  crc = FeedBytes(crc ^ lane3, p + 3 * kLaneSize, kLaneSize);
  p += kBlockSize;
  return FeedBytes(crc, p, length - blocks * kBlockSize);
}

// Polynomials modulo the CRC polynomial, reflected: bit 31 is x^0 and bit 0
// is x^31. The product of a and b.
u32 MultiplyModPolynomial(u32 a, u32 b) {
  u32 product = 0;
  for (u32 m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// The running value moved over length zero bytes: value times x^(8 length).
u32 AdvanceOverZeros(u32 value, u32 length) {
  if (length < 64) {
    for (u32 i = 0; i < length; ++i) value = FeedByte(value, 0);
    return value;
  }
  u32 power = 1u << 23;  // x^8: one byte
  for (; length != 0; length >>= 1) {
    if ((length & 1) != 0) value = MultiplyModPolynomial(value, power);
    power = MultiplyModPolynomial(power, power);
  }
  return value;
}

}  // namespace

void Crc32Start(u32* crc) {
  if (!gCrcState.byte_table_built) BuildByteTable();
  if (gCrcState.lane_tables == nullptr) BuildLaneTables();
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

void Crc32Append(u32* crc, u32 piece_crc, u32 length) {
  // Feeding bytes D from a value v gives (v moved over |D| zeros) xor (D fed
  // from 0); piece_crc is the same with v = 0xFFFFFFFF, so the two differ by
  // (v xor 0xFFFFFFFF) moved over |D| zeros.
  *crc = AdvanceOverZeros(*crc ^ 0xFFFFFFFFu, length) ^ piece_crc;
}

StreamStatus Crc32UpdateFromStream(u32* crc, ReadStream* source, void* buffer, u32 buffer_size) {
  for (;;) {
    u32 count = 0;
    StreamStatus status = source->Read(buffer, buffer_size, &count);
    if (status != SR_SUCCESS) return status == SR_END_OF_STREAM ? SR_SUCCESS : status;
    Crc32Update(crc, buffer, count);
  }
}
