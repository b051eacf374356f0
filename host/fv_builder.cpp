/*
 * Turns sections, files and whole volumes into bytes from the inside out: BuildVolume asks
 * FileBytes for each file, which asks SectionBytes for each section. Each level aligns its own
 * buffer before it appends the next item, so nothing is padded after the last one. Sizes that do
 * not fit end in std::length_error. Nothing is kept between calls.
 */
#include "host/fv_builder.h"

#include <cstring>
#include <stdexcept>

namespace fv {
namespace {

// Stores the low byte first: 0x012345 becomes 45 23 01. Bits above the 24th are dropped, so
// callers check the size beforehand.
void Put24(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
}

uint8_t Sum8(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = (uint8_t)(s + p[i]);
  return s;
}

// Aligns relative to the start of v. This carries over to the finished image only because the
// headers put in front (24 bytes for a file, 72 for the volume) are themselves multiples of the
// alignment.
void PadTo(std::vector<uint8_t>& v, size_t align, uint8_t fill) {
  while (v.size() % align != 0) v.push_back(fill);
}

}  // namespace

std::vector<uint8_t> SectionBytes(const Section& section) {
  uint32_t size = (uint32_t)(sizeof(EFI_COMMON_SECTION_HEADER) + section.data.size());
  // 0xFFFFFF itself is refused too: in a section header that value announces an extended size
  // field.
  if (size >= 0xFFFFFF) throw std::length_error("section too large for a 24-bit size");
  std::vector<uint8_t> out(sizeof(EFI_COMMON_SECTION_HEADER));
  Put24(out.data(), size);
  out[3] = section.type;
  out.insert(out.end(), section.data.begin(), section.data.end());
  return out;
}

std::vector<uint8_t> FileBytes(const File& file, bool erase_polarity) {
  std::vector<uint8_t> body;
  for (const Section& s : file.sections) {
    // Sections of 6 and 8 bytes give a body of 6 + 2 + 8 = 16 bytes.
    PadTo(body, 4, 0);
    std::vector<uint8_t> bytes = SectionBytes(s);
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  uint32_t size = (uint32_t)(sizeof(EFI_FFS_FILE_HEADER) + body.size());
  if (size >= 0xFFFFFF) throw std::length_error("file too large for a 24-bit size");
  std::vector<uint8_t> out(sizeof(EFI_FFS_FILE_HEADER));
  auto* h = reinterpret_cast<EFI_FFS_FILE_HEADER*>(out.data());
  std::memcpy(&h->Name, &file.name, sizeof file.name);
  h->Type = file.type;
  h->Attributes = file.attributes;
  Put24(h->Size, size);
  // The header checksum covers the header with State and the file checksum
  // taken as zero; the file checksum is fixed when the attribute is clear.
  h->IntegrityCheck.Header = 0;
  h->IntegrityCheck.File = 0;
  h->State = 0;
  // Makes the header bytes sum to zero modulo 256: a sum of 0x35 gives 0xCB.
  h->IntegrityCheck.Header = (uint8_t)(0x100 - Sum8(out.data(), out.size()));
  if ((file.attributes & FFS_ATTRIB_CHECKSUM) != 0) {
    h->IntegrityCheck.File = (uint8_t)(0x100 - Sum8(body.data(), body.size()));
  } else {
    h->IntegrityCheck.File = FFS_FIXED_CHECKSUM;
  }
  uint8_t state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  // On flash that erases to ones a state bit counts as set when it is 0, so 0x07 is stored as
  // 0xF8.
  h->State = erase_polarity ? (uint8_t)~state : state;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> BuildVolume(const std::vector<File>& files, const VolumeOptions& options) {
  const uint8_t erased = options.erase_polarity ? 0xFF : 0x00;
  const uint32_t header_length =
      sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  std::vector<uint8_t> content;
  for (const File& f : files) {
    PadTo(content, 8, erased);
    std::vector<uint8_t> bytes = FileBytes(f, options.erase_polarity);
    content.insert(content.end(), bytes.begin(), bytes.end());
  }
  uint32_t needed = header_length + (uint32_t)content.size();
  uint32_t size = options.size;
  // Rounds up to whole blocks: 5000 bytes needed with 4096-byte blocks give 8192. block_size must
  // not be zero.
  if (size == 0) size = (needed + options.block_size - 1) / options.block_size * options.block_size;
  if (size < needed) throw std::length_error("volume too small for its files");

  std::vector<uint8_t> out(size, erased);
  auto* h = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(out.data());
  std::memset(h, 0, header_length);
  const EFI_GUID ffs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  h->FileSystemGuid = ffs2;
  h->FvLength = size;
  h->Signature = EFI_FVH_SIGNATURE;
  h->Attributes = 0x0004FEFF & ~(options.erase_polarity ? 0u : EFI_FVB2_ERASE_POLARITY);
  h->HeaderLength = (uint16_t)header_length;
  h->Revision = 2;
  h->BlockMap[0].NumBlocks = size / options.block_size;
  h->BlockMap[0].Length = options.block_size;
  auto* terminator = reinterpret_cast<EFI_FV_BLOCK_MAP_ENTRY*>(out.data() + sizeof *h);
  terminator->NumBlocks = 0;
  terminator->Length = 0;
  // Sums the header as little-endian 16-bit words while Checksum is still zero, so every other
  // header field must be set before this point.
  uint16_t sum = 0;
  for (uint32_t i = 0; i < header_length; i += 2)
    sum = (uint16_t)(sum + (out[i] | (out[i + 1] << 8)));
  h->Checksum = (uint16_t)(0x10000 - sum);
  if (!content.empty()) std::memcpy(out.data() + header_length, content.data(), content.size());
  return out;
}

}  // namespace fv
