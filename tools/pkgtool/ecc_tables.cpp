/*
 * Builds the tables that guard a flash region with a per-page error-correcting code, and reads
 * them back from a flash image to classify the pages. Both directions share PageCode:
 * EccDescriptor stores its result for each whole page, and EccPageReport computes it again and
 * looks at which bits differ. To read, RawSection walks the firmware volumes to the descriptor and
 * the code index, whose matching entry gives the code table's offset in the descriptor. A failed
 * check leaves only an error text in the report, and ToJson and ToText then print that alone. The
 * image itself is never modified.
 */
#include "tools/pkgtool/ecc_tables.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/tool_error.h"
#include "tools/pkgtool/typed_report.h"

#include <cstring>
#include <sstream>

#include "pi/firmware_volume.h"

namespace pkgtool {

namespace {

// Assembled byte by byte, so the value is little-endian on any host and p needs no alignment;
// index entries start at byte 66, which is not a multiple of 4.
uint32_t U32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint32_t U24(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
}
void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}

// The data of the first raw section of the first free-form file named
// guid, in any volume of the image: offset and length in the image.
struct Found {
  size_t offset = 0;
  size_t length = 0;
};

// Walks the files of one volume. The caller must have checked that the whole volume, header
// included, lies inside flash, because the header fields are read here without a bounds test.
std::optional<Found> RawSectionIn(const Bytes& flash, size_t volume, uint64_t volume_length,
                                  const Guid& guid) {
  const uint8_t* v = &flash[volume];
  const uint16_t header_length = (uint16_t)(v[48] | v[49] << 8);
  const uint16_t ext_offset = (uint16_t)(v[52] | v[53] << 8);
  size_t at = header_length;
  // With an extension header the first file follows that header, whose 32-bit size sits after its
  // 16-byte GUID; otherwise files start right after the volume header.
  if (ext_offset != 0 && ext_offset + 20u <= volume_length)
    at = ext_offset + U32(v + ext_offset + 16);
  while (true) {
    // Files are aligned to 8 bytes from the start of the volume, not of the image. The test for
    // passing the end comes before the subtraction, which would otherwise wrap.
    at = (at + 7) & ~(size_t)7;
    if (at > volume_length || volume_length - at < sizeof(EFI_FFS_FILE_HEADER)) return std::nullopt;
    const uint8_t* f = v + at;
    // A header of nothing but 0xFF is erased flash: the free space after the last file.
    bool erased = true;
    for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER); ++i) erased = erased && f[i] == 0xFF;
    if (erased) return std::nullopt;
    size_t header = sizeof(EFI_FFS_FILE_HEADER);
    uint64_t size = U24(f + 20);
    if ((f[19] & FFS_ATTRIB_LARGE_FILE) != 0) {
      if (volume_length - at < sizeof(EFI_FFS_FILE_HEADER2)) return std::nullopt;
      size = (uint64_t)U32(f + 24) | (uint64_t)U32(f + 28) << 32;
      header = sizeof(EFI_FFS_FILE_HEADER2);
    }
    // The size includes the header, so refusing a smaller one also guarantees that the walk moves
    // forward.
    if (size < header || size > volume_length - at) return std::nullopt;
    if (f[18] == EFI_FV_FILETYPE_FREEFORM && std::memcmp(f, guid.bytes.data(), 16) == 0) {
      for (size_t s = header; s + 4 <= size;) {
        // Rounding up adds at most 3, and the loop condition leaves at least 4 bytes, so s stays
        // below size and the subtraction cannot wrap.
        s = (s + 3) & ~(size_t)3;
        if (size - s < 4) break;
        uint64_t section = U24(f + s);
        size_t section_header = 4;
        if (section == 0xFFFFFF) {
          if (size - s < 8) break;
          section = U32(f + s + 4);
          section_header = 8;
        }
        // A section size counts its own header; a size of 0 would keep the loop in place forever.
        if (section < section_header || section > size - s) break;
        if (f[s + 3] == EFI_SECTION_RAW) {
          return Found{volume + at + s + section_header, (size_t)section - section_header};
        }
        s += (size_t)section;
      }
      return std::nullopt;  // the first file of that name has no raw section
    }
    at += (size_t)size;
  }
}

std::optional<Found> RawSection(const Bytes& flash, const Guid& guid) {
  for (size_t offset = 0; offset + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= flash.size();) {
    EFI_FIRMWARE_VOLUME_HEADER header;
    std::memcpy(&header, &flash[offset], sizeof header);
    if (header.Signature == EFI_FVH_SIGNATURE && header.FvLength >= sizeof header &&
        header.FvLength <= flash.size() - offset && header.HeaderLength >= sizeof header &&
        header.HeaderLength <= header.FvLength) {
      if (auto found = RawSectionIn(flash, offset, header.FvLength, guid)) return found;
      offset += (size_t)header.FvLength;
      continue;
    }
    // Moves to the next 4 KiB boundary, even from an unaligned end of a volume: 6144 goes to 8192,
    // and 4096 also goes to 8192.
    offset = (offset / 4096 + 1) * 4096;
  }
  return std::nullopt;
}

std::string HexAddress(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", (unsigned long long)value);
  return text;
}

}  // namespace

// Flipping one data bit changes one bit in a column word and one row parity bit, and that pair
// locates it. For bit 5 of byte 1003, the row is 125 and the column 3, so bit 5 of word 3 and bit
// 29 of word 11 change.
std::array<uint32_t, 12> PageCode(const uint8_t* page) {
  std::array<uint32_t, 12> code{};
  for (uint32_t r = 0; r < kEccCoveredBytes / 8; ++r) {
    uint8_t row = 0;
    for (uint32_t j = 0; j < 8; ++j) {
      code[j] ^= page[8 * r + j];
      row ^= page[8 * r + j];
    }
    // The parity of the row's 64 bits is the parity of the XOR of its bytes.
    if (__builtin_parity(row)) code[8 + r / 32] |= 1u << (r % 32);
  }
  return code;
}

// A partial last page gets no code, though the stored length still counts it. A region of 10000
// bytes has 2 whole pages, so the descriptor takes 64 + 20 + 96 = 180 bytes. The zero fill also
// supplies the flags word that marks the table as in use.
Bytes EccDescriptor(const Bytes& region, uint32_t address) {
  const uint32_t pages = (uint32_t)(region.size() / kEccPageSize);
  Bytes descriptor(kEccCodeTableOffset + 20 + 48 * (size_t)pages, 0);
  PutU32(descriptor, 32, address);
  PutU32(descriptor, 36, (uint32_t)region.size());
  for (uint32_t p = 0; p < pages; ++p) {
    const auto code = PageCode(&region[(size_t)p * kEccPageSize]);
    for (int w = 0; w < 12; ++w)
      PutU32(descriptor, kEccCodeTableOffset + 20 + 48 * (size_t)p + 4 * w, code[w]);
  }
  return descriptor;
}

// The entry count is the byte at 16 and entries of 44 bytes start at 66. An entry begins with the
// descriptor's GUID and holds at 32 the code table's offset, counted from the start of the
// descriptor's data.
Bytes EccCodeIndex(const Guid& guid) {
  Bytes index(66 + 44, 0);
  index[16] = 1;
  std::copy(guid.bytes.begin(), guid.bytes.end(), index.begin() + 66);
  PutU32(index, 66 + 32, kEccCodeTableOffset);
  return index;
}

EccPages EccPageReport(const Bytes& flash, uint64_t base, const Guid& guid) {
  EccPages report;
  const auto descriptor = RawSection(flash, guid);
  const auto index = RawSection(flash, kEccCodeIndexGuid);
  if (!descriptor || !index) {
    report.error = !descriptor ? "no descriptor file of that name with a raw section"
                               : "no code index file with a raw section";
    return report;
  }
  if (descriptor->length < 40) {
    report.error = "the descriptor is shorter than its address and length";
    return report;
  }
  const uint8_t* d = &flash[descriptor->offset];
  const uint32_t address = U32(d + 32), length = U32(d + 36);
  const uint8_t* x = &flash[index->offset];
  // An index too short to hold the count byte is treated as having no entries, and ends in the
  // missing entry error below.
  const size_t count = index->length > 16 ? x[16] : 0;
  std::optional<uint32_t> table;
  // An entry counts only if all its 44 bytes lie inside the section, whatever the count byte
  // claims; the first match wins.
  for (size_t i = 0; i < count && 66 + 44 * (i + 1) <= index->length && !table; ++i) {
    if (std::memcmp(x + 66 + 44 * i, guid.bytes.data(), 16) == 0) table = U32(x + 66 + 44 * i + 32);
  }
  if (!table) {
    report.error = "no code index entry for the descriptor";
    return report;
  }
  if (*table > descriptor->length || descriptor->length - *table < 20) {
    report.error = "the code table lies outside the descriptor";
    return report;
  }
  if (U32(d + *table + 8) != 0) {
    report.error = "the code table's flags word is not 0 (the table is not in use)";
    return report;
  }
  // The order matters: each comparison makes the next subtraction safe from wrapping below zero.
  if (address < base || address - base > flash.size() || length > flash.size() - (address - base)) {
    report.error = "the region " + HexAddress(address) + "+" + std::to_string(length) +
                   " is not inside the image";
    return report;
  }
  const uint32_t pages = length / kEccPageSize;
  // The earlier check left at least 20 bytes after the table offset. With 180 bytes and the table
  // at 64, (180 - 64 - 20) / 48 gives room for 2 codes.
  if ((descriptor->length - *table - 20) / 48 < pages) {
    report.error = "the code table has fewer codes than the region has pages";
    return report;
  }
  report.address = address;
  report.length = length;
  const uint8_t* region = &flash[address - base];
  for (uint32_t p = 0; p < pages; ++p) {
    const uint8_t* page = region + (size_t)p * kEccPageSize;
    const auto computed = PageCode(page);
    std::array<uint32_t, 12> stored;
    for (int w = 0; w < 12; ++w) stored[w] = U32(d + *table + 20 + 48 * (size_t)p + 4 * w);
    EccPage entry;
    entry.page = p;
    // Two flips in one row cancel in its parity, and two at the same bit of one column cancel in
    // the column word; the other count then shows 2, so the page is not taken for clean.
    for (int w = 0; w < 8; ++w) entry.column_bits += __builtin_popcount(computed[w] ^ stored[w]);
    for (int w = 8; w < 12; ++w) entry.row_bits += __builtin_popcount(computed[w] ^ stored[w]);
    const int c = entry.column_bits, r = entry.row_bits;
    if (c == 0 && r == 0) {
      entry.status = EccPageStatus::kClean;
    } else if (c == 1 && r == 1) {
      // Exactly one column bit and one row bit differ here, so both searches are sure to stop.
      int column = 0;
      while ((computed[column] ^ stored[column]) == 0) ++column;
      int word = 11;
      while ((computed[word] ^ stored[word]) == 0) --word;
      // Reverses the layout of PageCode: word 11 with bit 29 gives row 32 * 3 + 29 = 125, and with
      // column 3 that is byte 1003.
      const int row = 32 * (word - 8) + __builtin_ctz(computed[word] ^ stored[word]);
      entry.status = EccPageStatus::kCorrected;
      entry.byte = 8 * (uint32_t)row + (uint32_t)column;
      entry.region_offset = (uint64_t)p * kEccPageSize + entry.byte;
      entry.bit = __builtin_ctz(computed[column] ^ stored[column]);
    } else if (c + r == 1) {
      entry.status = EccPageStatus::kCode;  // one bit of the stored code: the data is intact
    } else {
      entry.status = EccPageStatus::kUncorrectable;
    }
    ++report.counts[(size_t)entry.status];
    report.pages.push_back(entry);
  }
  return report;
}

namespace {

// Indexed by EccPageStatus, as counts is, so the order must follow the enum. ToText and
// correctable() also rely on it through fixed indexes.
constexpr const char* kStatusNames[] = {"clean", "corrected", "code", "uncorrectable"};

}  // namespace

OrderedJson EccPages::ToJson() const {
  OrderedJson json;
  if (!error.empty()) {
    json["error"] = error;
    return json;
  }
  json["address"] = HexAddress(address);
  json["length"] = length;
  json["pages"] = OrderedJson::array();
  for (const EccPage& page : pages) {
    OrderedJson entry;
    entry["page"] = page.page;
    entry["status"] = kStatusNames[(size_t)page.status];
    entry["column_bits"] = page.column_bits;
    entry["row_bits"] = page.row_bits;
    // The position keys appear only for a corrected page; for other statuses the fields just hold
    // their defaults.
    if (page.status == EccPageStatus::kCorrected) {
      entry["byte"] = page.byte;
      entry["region_offset"] = page.region_offset;
      entry["bit"] = page.bit;
    }
    json["pages"].push_back(entry);
  }
  OrderedJson counted;
  for (size_t i = 0; i < counts.size(); ++i) counted[kStatusNames[i]] = counts[i];
  json["counts"] = counted;
  json["correctable"] = correctable();
  // Both ends of the per-page range are inclusive, 1024 to 4095. The trailing entry is present
  // even when its length is 0, whereas ToText leaves it out.
  json["not_covered"] = {
      {"per_page", {{"from", kEccCoveredBytes}, {"to", kEccPageSize - 1}}},
      {"trailing",
       {{"region_offset", (uint64_t)pages.size() * kEccPageSize}, {"length", trailing()}}}};
  return json;
}

std::string EccPages::ToText() const {
  std::ostringstream out;
  if (!error.empty()) {
    out << "pages: not examined by pkgtool: " << error << "\n";
    return out.str();
  }
  out << "region " << HexAddress(address) << ", " << length << " bytes, " << pages.size()
      << " pages\n";
  for (const EccPage& page : pages) {
    out << "  page " << page.page << ": ";
    switch (page.status) {
      case EccPageStatus::kClean:
        out << "clean";
        break;
      case EccPageStatus::kCorrected:
        out << "corrected: byte " << page.byte << " (region offset " << page.region_offset
            << "), bit " << page.bit;
        break;
      case EccPageStatus::kCode:
        out << "one bit of the stored code differs; the data is intact";
        break;
      case EccPageStatus::kUncorrectable:
        out << "NOT CORRECTABLE (" << page.column_bits << " column bits and " << page.row_bits
            << " row bits differ)";
        break;
    }
    out << "\n";
  }
  out << "  " << counts[0] << " clean, " << counts[1] << " corrected, " << counts[2]
      << " with a damaged code bit, " << counts[3] << " not correctable\n";
  out << "  not covered: bytes " << kEccCoveredBytes << "-" << kEccPageSize - 1 << " of every page";
  if (trailing() > 0) {
    out << "; the trailing " << trailing() << " bytes from region offset "
        << (uint64_t)pages.size() * kEccPageSize;
  }
  out << "\n";
  return out.str();
}

}  // namespace pkgtool
