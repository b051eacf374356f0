// The update-file writer: marker blocks where the format puts them, and a
// payload that zlib itself inflates back to the package.
#include <zlib.h>

#include <gtest/gtest.h>

#include "tools/pkgwriter/pkgwriter.h"

namespace pw = pkgwriter;
using pw::Bytes;

namespace {

// Reads a little-endian value. at() throws when the file is too short, so a bad offset fails the
// test instead of reading past the end.
uint32_t U32At(const Bytes& b, size_t offset) {
  return (uint32_t)b.at(offset) | (uint32_t)b.at(offset + 1) << 8 |
         (uint32_t)b.at(offset + 2) << 16 | (uint32_t)b.at(offset + 3) << 24;
}

// Unlike U32At this does not check its range, so callers assert the file size before they slice.
Bytes Slice(const Bytes& b, size_t offset, size_t length) {
  return Bytes(b.begin() + offset, b.begin() + offset + length);
}

// A package-sized test input: some runs, some noise.
Bytes SamplePackage(size_t size) {
  // Every third block of 64 bytes is noise and the others repeat their block number: bytes 0-63
  // are noise, 64-127 are 1, 128-191 are 2. A byte depends only on its index, so a shorter sample
  // is a prefix of a longer one.
  Bytes b(size);
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    b[i] = (i / 64) % 3 == 0 ? (uint8_t)(x >> 24) : (uint8_t)(i / 64);
  }
  return b;
}

// Inflates with zlib; window_bits 15 zlib, -15 raw deflate, 31 gzip.
// Returns the zlib status of the last inflate call (Z_STREAM_END on success).
int Inflate(const Bytes& in, int window_bits, Bytes* out, const Bytes* dictionary = nullptr) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return Z_STREAM_ERROR;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = (uInt)in.size();
  int status = Z_OK;
  uint8_t buffer[4096];
  // Runs until inflate reports something other than Z_OK. Truncated input ends it too, since
  // inflate returns Z_BUF_ERROR once it can make no progress.
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    // A successful inflateSetDictionary returns Z_OK, which keeps the loop going. The pointer is
    // then cleared so that the dictionary is offered once; without a dictionary, Z_NEED_DICT ends
    // the loop and is returned.
    if (status == Z_NEED_DICT && dictionary != nullptr) {
      status = inflateSetDictionary(&z, dictionary->data(), (uInt)dictionary->size());
      dictionary = nullptr;
    }
    // Only the filled part of the buffer is appended, and `out` is not cleared first, so a caller
    // that reuses it must empty it.
    out->insert(out->end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  inflateEnd(&z);
  return status;
}

const Bytes kHeaderMarkerBytes = {0xAA, 0xEE, 0xAA, 0x76, 0x1B, 0xEC, 0xBB, 0x20, 0xF1, 0xE6, 0x51};
const Bytes kFooterMarkerBytes = {0xEE, 0xAA, 0xEE, 0x8F, 0x49, 0x1B, 0xE8, 0xAE, 0x14, 0x37, 0x90};

}  // namespace

TEST(MarkerBlockWriter, LengthMarkerAndCheckByte) {
  // The check byte is the XOR of the 15 bytes before it. The marker alone gives 0xB2, and 0xB2 ^
  // 100 (0x64) = 0xD6.
  const auto block = pw::MarkerBlock(100, pw::kHeaderMarker);
  const Bytes expected = {100,  0,    0,    0,    0xAA, 0xEE, 0xAA, 0x76,
                          0x1B, 0xEC, 0xBB, 0x20, 0xF1, 0xE6, 0x51, 0xD6};
  EXPECT_EQ(Bytes(block.begin(), block.end()), expected);
  // A third argument replaces the computed check byte.
  EXPECT_EQ(pw::MarkerBlock(100, pw::kHeaderMarker, 0xD7)[15], 0xD7);
  EXPECT_EQ(Bytes(pw::kFooterMarker.begin(), pw::kFooterMarker.end()), kFooterMarkerBytes);
}

TEST(UpdateFileWriter, BlocksFramePayloadThatInflatesToThePackage) {
  const Bytes package = SamplePackage(50000);
  pw::UpdateFileOptions options;
  options.prefix = Bytes(2048, 0x5A);
  options.suffix = {'t', 'a', 'i', 'l'};
  pw::UpdateFileLayout layout;
  const Bytes file = pw::WriteUpdateFile(options, package, &layout);

  const uint32_t length = U32At(file, 2048);
  // Has to stop the test on a mismatch, because the slices below rely on these sizes.
  ASSERT_EQ(file.size(), 2048 + 16 + length + 16 + 4);
  EXPECT_LT(length, package.size());
  EXPECT_EQ(Slice(file, 0, 2048), Bytes(2048, 0x5A));
  EXPECT_EQ(Slice(file, 2048 + 4, 11), kHeaderMarkerBytes);
  const size_t footer = 2048 + 16 + length;
  EXPECT_EQ(U32At(file, footer), length);
  EXPECT_EQ(Slice(file, footer + 4, 11), kFooterMarkerBytes);
  // With a correct check byte, all 16 bytes of a block XOR to zero.
  for (size_t block : {size_t{2048}, footer}) {
    uint8_t x = 0;
    for (size_t i = 0; i < 16; ++i) x ^= file[block + i];
    EXPECT_EQ(x, 0) << "block at " << block;
  }
  EXPECT_EQ(Slice(file, footer + 16, 4), options.suffix);

  const Bytes payload = Slice(file, 2048 + 16, length);
  EXPECT_EQ(payload[0] & 0x0F, 8);  // deflate, zlib header
  // A zlib header read as a big-endian number is a multiple of 31: 0x78DA is 30938 = 31 * 998.
  EXPECT_EQ(((payload[0] << 8) | payload[1]) % 31, 0);
  Bytes inflated;
  EXPECT_EQ(Inflate(payload, 15, &inflated), Z_STREAM_END);
  EXPECT_EQ(inflated, package);

  // The reported layout must agree with the offsets found in the bytes: the payload starts 16
  // bytes after the header block, at 2064.
  EXPECT_EQ(layout.header.offset, 2048u);
  EXPECT_EQ(layout.payload.offset, 2064u);
  EXPECT_EQ(layout.payload.size, length);
  EXPECT_EQ(layout.footer.offset, footer);
  EXPECT_EQ(layout.suffix.offset, footer + 16);
}

TEST(UpdateFileWriter, CompressionFormats) {
  const Bytes package = SamplePackage(20000);
  // Equal to the first 300 bytes of the package, so it is a dictionary that the data really
  // matches.
  const Bytes dictionary = SamplePackage(300);
  struct Case {
    const char* name;
    pw::CompressOptions options;
    int window_bits;   // 0: stored as is
    int first_status;  // inflate's answer without a dictionary
  };
  const Case cases[] = {
      {"zlib default", {pw::Compression::kZlib, -1, {}}, 15, Z_STREAM_END},
      {"zlib level 0", {pw::Compression::kZlib, 0, {}}, 15, Z_STREAM_END},
      {"zlib level 9", {pw::Compression::kZlib, 9, {}}, 15, Z_STREAM_END},
      {"raw deflate", {pw::Compression::kRawDeflate, 6, {}}, -15, Z_STREAM_END},
      {"gzip", {pw::Compression::kGzip, 6, {}}, 31, Z_STREAM_END},
      {"dictionary", {pw::Compression::kZlib, 6, dictionary}, 15, Z_NEED_DICT},
      {"stored", {pw::Compression::kStored, -1, {}}, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes out = pw::Compress(package, k.options);
    if (k.window_bits == 0) {
      EXPECT_EQ(out, package);
      continue;
    }
    Bytes inflated;
    EXPECT_EQ(Inflate(out, k.window_bits, &inflated), k.first_status);
    // The first attempt stops before any output, so the stream is inflated again from its start
    // with the dictionary.
    if (k.first_status == Z_NEED_DICT) {
      EXPECT_TRUE(out[1] & 0x20);  // the zlib header announces a dictionary
      inflated.clear();
      EXPECT_EQ(Inflate(out, 15, &inflated, &dictionary), Z_STREAM_END);
    }
    EXPECT_EQ(inflated, package);
    if (k.window_bits == 31) {
      EXPECT_EQ(Slice(out, 0, 2), Bytes({0x1F, 0x8B}));
    }
    if (k.window_bits == -15) {  // not a zlib stream
      Bytes wrong;
      EXPECT_NE(Inflate(out, 15, &wrong), Z_STREAM_END);
    }
  }
  // Two header bytes, two for the empty block and four for the checksum.
  EXPECT_EQ(pw::Compress({}, {}).size(), 8u);  // header, empty final block, Adler-32
  EXPECT_THROW(pw::Compress(package, {pw::Compression::kZlib, 10, {}}), std::invalid_argument);
  // The gzip format has no field that announces a preset dictionary, so the combination is
  // refused, not ignored.
  EXPECT_THROW(pw::Compress(package, {pw::Compression::kGzip, 6, dictionary}),
               std::invalid_argument);
}

TEST(UpdateFileWriter, MarkerOverridesForBrokenFiles) {
  const Bytes package = {1, 2, 3};
  pw::UpdateFileOptions options;
  options.compression.format = pw::Compression::kStored;
  options.prefix = Bytes(1000, 0);  // not a multiple of 1024
  // Each override changes one field only: the footer claims 4 bytes for a 3-byte payload, while
  // the header keeps the true length and gets a wrong check byte.
  options.footer.length = 4;
  options.header.check = 0;
  pw::UpdateFileLayout layout;
  Bytes file = pw::WriteUpdateFile(options, package, &layout);
  ASSERT_EQ(file.size(), 1000 + 16 + 3 + 16u);
  // With the 1000-byte prefix the header sits at 1000, the payload at 1016 and the footer at 1019.
  EXPECT_EQ(U32At(file, 1000), 3u);
  EXPECT_EQ(file[1000 + 15], 0);
  EXPECT_EQ(Slice(file, 1016, 3), package);
  EXPECT_EQ(U32At(file, 1019), 4u);
  uint8_t x = 0;
  for (size_t i = 0; i < 16; ++i) x ^= file[1019 + i];
  EXPECT_EQ(x, 0);  // the footer still has a correct check byte for its length

  // Assigning a fresh value drops the prefix and the earlier overrides, so the header now starts
  // at offset 0.
  options = {};
  options.compression.format = pw::Compression::kStored;
  options.footer.omit = true;
  options.header.marker = pw::kFooterMarker;
  file = pw::WriteUpdateFile(options, package, &layout);
  ASSERT_EQ(file.size(), 16 + 3u);
  EXPECT_EQ(Slice(file, 4, 11), kFooterMarkerBytes);
  // An omitted footer is reported with size 0, and the file ends right after the payload, at 19
  // bytes.
  EXPECT_EQ(layout.footer.size, 0u);
}
