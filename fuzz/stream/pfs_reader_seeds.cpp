// Seeds of the container fuzzer: valid containers of both formats, carried
// as flat packages cut in different ways.
#include "fuzz/common/seeds.h"

namespace {

using pkgwriter::Bytes;

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  // The cast wraps the sum at 256: seed 1 gives 1, 8, 15 and so on. The step is odd, so any 256
  // neighbouring bytes all differ and a read at a shifted offset shows up.
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 7);
  return b;
}

pkgwriter::Entry FullEntry(uint8_t n, size_t data_size) {
  pkgwriter::Guid guid = pkgwriter::Guid::Parse("11111111-2222-3333-4444-555555555500");
  // Only the last GUID byte depends on n, so two entries built with the same n share a GUID.
  guid.bytes[15] = n;
  pkgwriter::Entry e = pkgwriter::MakeEntry(guid, Pattern(data_size, n));
  // The added 40, 80 and 120 make each part start at another value than the data, so swapped parts
  // do not compare equal.
  e.data_signature.bytes = Pattern(128, (uint8_t)(n + 40));
  e.metadata.bytes = Pattern(13, (uint8_t)(n + 80));
  e.metadata_signature.bytes = Pattern(5, (uint8_t)(n + 120));
  e.version = {1, 2, 3, 4, 5, 6, 7, n};
  e.signing_key = guid;
  return e;
}

Bytes Container(uint32_t version, std::vector<pkgwriter::Entry> entries, Bytes trailing = {}) {
  pkgwriter::Container c;
  c.format_version = version;
  c.entries = std::move(entries);
  c.trailing = std::move(trailing);
  return pkgwriter::WriteContainer(c);
}

}  // namespace

void WritePfsReaderSeeds(const SeedSink& sink) {
  pkgwriter::FlatPackageOptions whole;
  pkgwriter::FlatPackageOptions pieces;
  pieces.piece_sizes = {0, 16, 1};
  pieces.piece_size = 300;
  pieces.extra_header = Bytes(4, 0xEE);
  pieces.padding = 3;

  sink.Add("v1_one_entry",
           pkgwriter::WriteFlatPackage(
               Container(1, {pkgwriter::MakeEntry(pkgwriter::guids::kWholeImage, Pattern(40, 1))}),
               whole));
  sink.Add("v2_three_entries",
           pkgwriter::WriteFlatPackage(
               Container(2, {FullEntry(1, 200), FullEntry(2, 0), FullEntry(1, 33)}), whole));
  sink.Add("v2_in_pieces", pkgwriter::WriteFlatPackage(
                               Container(2, {FullEntry(3, 900), FullEntry(4, 70)}), pieces));
  sink.Add("v1_trailing_bytes",
           pkgwriter::WriteFlatPackage(Container(1, {FullEntry(5, 10)}, Bytes(20, 0x42)), pieces));
  sink.Add("empty_chain", pkgwriter::WriteFlatPackage({}, whole));
}
