// Update files: a compressed package between two marker blocks.
#include <zlib.h>

#include <algorithm>

#include "tools/pkgwriter/bytes.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace pkgwriter {

using detail::Append;
using detail::StoredSize;

// Builds update files by compressing a package and placing it between two 16-byte blocks that
// carry its length, with optional raw bytes before and after. WriteUpdateFile drives the work:
// Compress runs first because both blocks record the compressed size, and MarkerBlock then encodes
// each block as it is appended. Callers can override the length and check byte or omit a block, so
// the output need not be self-consistent.
std::array<uint8_t, 16> MarkerBlock(uint32_t length, const Marker& marker,
                                    std::optional<uint8_t> check) {
  std::array<uint8_t, 16> block{};
  // Little-endian: a length of 0x1234 is stored as 34 12 00 00.
  for (int i = 0; i < 4; ++i) block[i] = (uint8_t)(length >> (8 * i));
  for (size_t i = 0; i < marker.size(); ++i) block[4 + i] = marker[i];
  uint8_t x = 0;
  // The XOR covers the first 15 bytes, so with the computed check byte the whole block XORs to
  // zero.
  for (int i = 0; i < 15; ++i) x ^= block[i];
  block[15] = check.value_or(x);
  return block;
}

Bytes Compress(const Bytes& data, const CompressOptions& options) {
  int window_bits = 15;
  switch (options.format) {
    case Compression::kStored:
      return data;
    case Compression::kZlib:
      window_bits = 15;
      break;
    case Compression::kRawDeflate:
      window_bits = -15;
      break;
    case Compression::kGzip:
      window_bits = 15 + 16;
      break;
  }
  if (options.dictionary && options.format != Compression::kZlib) {
    throw std::invalid_argument("a preset dictionary needs the zlib format");
  }
  if (options.level < -1 || options.level > 9) {
    throw std::invalid_argument("compression level must be -1 or 0..9");
  }

  z_stream z{};
  if (deflateInit2(&z, options.level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  if (options.dictionary) {
    const Bytes& dict = *options.dictionary;
    if (deflateSetDictionary(&z, dict.data(), StoredSize(dict.size(), "the dictionary")) != Z_OK) {
      deflateEnd(&z);
      throw std::runtime_error("deflateSetDictionary failed");
    }
  }

  Bytes out;
  const size_t kPiece = 1 << 16;
  size_t consumed = 0;
  int status = Z_OK;
  // zlib counts in uInt; feed and collect in pieces so any size works.
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0 && consumed < data.size()) {
      size_t n = std::min(kPiece, data.size() - consumed);
      z.next_in = const_cast<Bytef*>(data.data() + consumed);
      z.avail_in = (uInt)n;
      consumed += n;
    }
    size_t used = out.size();
    out.resize(used + kPiece);
    z.next_out = out.data() + used;
    z.avail_out = (uInt)kPiece;
    status = deflate(&z, consumed == data.size() ? Z_FINISH : Z_NO_FLUSH);
    out.resize(used + kPiece - z.avail_out);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      deflateEnd(&z);
      throw std::runtime_error("deflate failed");
    }
  }
  deflateEnd(&z);
  return out;
}

Bytes WriteUpdateFile(const UpdateFileOptions& options, const Bytes& package,
                      UpdateFileLayout* layout) {
  UpdateFileLayout local;
  UpdateFileLayout& where = layout ? *layout : local;
  const Bytes payload = Compress(package, options.compression);
  const uint32_t length = StoredSize(payload.size(), "the compressed package");

  Bytes out = options.prefix;
  // Records the span before appending, so offsets count from the start of the file, prefix
  // included. An omitted block gets a zero-length span at the place it would have had.
  auto block = [&](const MarkerBlockSpec& spec, Span* span) {
    *span = {out.size(), spec.omit ? 0 : kMarkerBlockSize};
    if (!spec.omit) Append(out, MarkerBlock(spec.length.value_or(length), spec.marker, spec.check));
  };
  block(options.header, &where.header);
  where.payload = {out.size(), payload.size()};
  Append(out, payload);
  block(options.footer, &where.footer);
  where.suffix = {out.size(), options.suffix.size()};
  Append(out, options.suffix);
  return out;
}

}  // namespace pkgwriter
