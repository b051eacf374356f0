// Seeds of the page reader fuzzer: regions of one to twelve pages with their
// code tables, clean or with one flipped bit (covered or not), a damaged
// stored code, index entries for other files and a second one for the same
// file, a table whose flags word forbids it, each in one volume or two.
#include <cstring>

#include "fuzz/common/seeds.h"
#include "fuzz/ecc/ecc_reader_input.h"
#include "tests/common/page_code.h"

namespace {

using pkgwriter::Bytes;
namespace in = ecc_input;

void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

struct Layout {
  uint32_t pages = 3;
  size_t flip = SIZE_MAX;     // byte of the region whose bit 5 is flipped
  bool damaged_code = false;  // column word 0 of page 0's stored code changed
  uint32_t table_flags = 0;
  bool other_entries = false;  // entries for other files before the right one
  uint32_t tail = 0;           // region bytes after the last whole page
};

Bytes Seed(uint8_t control, const Layout& l) {
  Bytes region(l.pages * 4096 + l.tail);
  for (size_t i = 0; i < region.size(); ++i) region[i] = (uint8_t)(i * 29 + i / 4096);
  const uint32_t table_offset = 48;
  Bytes descriptor(table_offset + 20 + 48 * l.pages, 0);
  Put32(descriptor, 32, 0);  // the harness places the region in its own buffer
  Put32(descriptor, 36, (uint32_t)region.size());
  Put32(descriptor, table_offset + 8, l.table_flags);
  for (uint32_t p = 0; p < l.pages; ++p) {
    auto code = ReferencePageCode(region.data() + 4096 * p);
    std::memcpy(&descriptor[table_offset + 20 + 48 * p], code.data(), 48);
  }
  if (l.damaged_code) descriptor[table_offset + 20] ^= 0x11;
  if (l.flip < region.size()) region[l.flip] ^= 0x20;

  const uint8_t entries = l.other_entries ? 3 : 1;
  Bytes index(66 + 44 * (entries + 1), 0);
  index[16] = entries;
  for (uint8_t e = 0; e < entries; ++e) {
    EFI_GUID name = in::kDescriptorName;
    if (e + 1 < entries) name.Data2 = (uint16_t)(name.Data2 + 1 + e);
    std::memcpy(&index[66 + 44 * e], &name, 16);
    Put32(index, 66 + 44 * e + 32, e + 1 < entries ? 7 : table_offset);
  }
  Bytes seed = {control, (uint8_t)descriptor.size(), (uint8_t)(descriptor.size() >> 8),
                (uint8_t)index.size(), (uint8_t)(index.size() >> 8)};
  seed.insert(seed.end(), descriptor.begin(), descriptor.end());
  seed.insert(seed.end(), index.begin(), index.end());
  seed.insert(seed.end(), region.begin(), region.end());
  return seed;
}

}  // namespace

void WriteEccReaderSeeds(const SeedSink& sink) {
  Layout clean;
  sink.Add("clean_three_pages", Seed(0, clean));
  Layout flipped;
  flipped.flip = 4096 + 8 * 70 + 3;
  sink.Add("flipped_bit_page_one_two_volumes", Seed(in::kSeparateVolumes, flipped));
  Layout uncovered = flipped;
  uncovered.flip = 2000;
  uncovered.tail = 4095;
  sink.Add("flip_outside_covered_bytes_short_tail", Seed(in::kNoErasePolarity, uncovered));
  Layout damaged;
  damaged.damaged_code = true;
  damaged.other_entries = true;
  sink.Add("damaged_code_other_entries_decoy", Seed(in::kDecoyFile | in::kLeadingSection, damaged));
  Layout forbidden;
  forbidden.table_flags = 1;
  sink.Add("table_flags_set", Seed(0, forbidden));
  Layout many;
  many.pages = 12;
  many.flip = 11 * 4096 + 8 * 127 + 7;
  sink.Add("twelve_pages_last_byte_covered", Seed(in::kSeparateVolumes, many));
  sink.Add("unknown_name", Seed(in::kUnknownName, clean));
}
