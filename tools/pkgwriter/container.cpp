// Package containers: header, entries, footer; and the checksum they use.
#include <zlib.h>

#include <cstdio>

#include "tools/pkgwriter/bytes.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace pkgwriter {

using detail::Append;
using detail::AppendU32;
using detail::PutU32;
using detail::StoredSize;

// Feeds zlib pieces of at most 1 GiB, carrying the running value between calls. The last
// complement undoes zlib's own final inversion, so empty input gives 0xFFFFFFFF where zlib gives
// 0.
uint32_t Crc32(const uint8_t* data, size_t length) {
  // zlib's crc32 takes at most a uInt per call.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    uInt piece = length > (1u << 30) ? (1u << 30) : (uInt)length;
    crc = crc32(crc, data, piece);
    data += piece;
    length -= piece;
  }
  return ~(uint32_t)crc;
}

std::string Guid::ToString() const {
  char text[37];
  // The first three GUID groups are stored little-endian, so their bytes print reversed: 33 22 11
  // 00 reads 00112233. The last eight bytes print in stored order.
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[3],
                bytes[2], bytes[1], bytes[0], bytes[5], bytes[4], bytes[7], bytes[6], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

Entry MakeEntry(const Guid& guid, Bytes data, const std::array<uint8_t, 8>& version) {
  Entry entry;
  entry.guid = guid;
  entry.version = version;
  entry.data.bytes = std::move(data);
  return entry;
}

namespace {

// An explicit size wins over the format version, but must cover the fixed fields. Without one,
// only version 2 selects the larger header.
uint32_t EntryHeaderSize(const Container& container) {
  if (container.entry_header_size) {
    if (*container.entry_header_size < kEntryHeaderSizeV1) {
      throw std::invalid_argument("an entry header has at least 72 bytes");
    }
    return *container.entry_header_size;
  }
  return container.format_version == 2 ? kEntryHeaderSizeV2 : kEntryHeaderSizeV1;
}

// Builds the header apart, then appends it and the four parts without padding. Spans recorded in
// layout are offsets into out, not into the entry.
void AppendEntry(Bytes& out, const Entry& entry, uint32_t header_size, EntryLayout* layout) {
  const size_t start = out.size();
  Bytes header;
  header.reserve(header_size);
  Append(header, entry.guid.bytes);
  Append(header, entry.reserved16);
  Append(header, entry.version);
  Append(header, entry.reserved32);
  // Sizes run data, data signature, metadata, metadata signature; the CRCs
  // run metadata, metadata signature, data, data signature.
  const Part* by_size[4] = {&entry.data, &entry.data_signature, &entry.metadata,
                            &entry.metadata_signature};
  const Part* by_crc[4] = {&entry.metadata, &entry.metadata_signature, &entry.data,
                           &entry.data_signature};
  for (const Part* part : by_size) {
    // An override changes only the stored number, never the bytes written. StoredSize is evaluated
    // even then, so an oversized part still throws.
    AppendU32(header, part->size.value_or(StoredSize(part->bytes.size(), "an entry part")));
  }
  for (const Part* part : by_crc) AppendU32(header, part->crc.value_or(Crc32(part->bytes)));
  if (header_size > kEntryHeaderSizeV1) {
    Append(header, entry.signing_key.bytes);
    // A size of 80 keeps 8 of the key GUID's 16 bytes; 100 keeps them all and adds 12 zeros.
    header.resize(header_size, 0);  // shorter than 88: the key GUID is cut
  }
  Append(out, header);

  // Must stay in by_size order, because the loop pairs both arrays by index.
  Span* spans[4] = {&layout->data, &layout->data_signature, &layout->metadata,
                    &layout->metadata_signature};
  layout->header = {start, header_size};
  for (int i = 0; i < 4; ++i) {
    *spans[i] = {out.size(), by_size[i]->bytes.size()};
    Append(out, by_size[i]->bytes);
  }
}

}  // namespace

Bytes WriteContainer(const Container& container, ContainerLayout* layout) {
  ContainerLayout local;
  // A null layout is allowed; a caller's layout is cleared first, so no entries from an earlier
  // write remain.
  ContainerLayout& where = layout ? *layout : local;
  where = ContainerLayout{};
  const uint32_t header_size = EntryHeaderSize(container);

  Bytes out;
  Append(out, container.header_magic);
  AppendU32(out, container.format_version);
  AppendU32(out, 0);  // payload size, known once the entries are written
  where.header = {0, kContainerHeaderSize};

  for (const Entry& entry : container.entries) {
    where.entries.emplace_back();
    AppendEntry(out, entry, header_size, &where.entries.back());
  }
  const size_t payload_size = out.size() - kContainerHeaderSize;
  const uint32_t stored_payload_size = StoredSize(payload_size, "the payload");
  where.payload = {kContainerHeaderSize, payload_size};
  // Fills in the placeholder. The CRC starts after the container header, so neither this patch nor
  // an override affects it.
  PutU32(out, field::kHeaderPayloadSize,
         container.header_payload_size.value_or(stored_payload_size));

  if (!container.omit_footer) {
    const uint32_t crc =
        container.payload_crc.value_or(Crc32(out.data() + kContainerHeaderSize, payload_size));
    where.footer = {out.size(), kContainerFooterSize};
    // Header and footer sizes are overridden separately, so the two stored values can differ.
    AppendU32(out, container.footer_payload_size.value_or(stored_payload_size));
    AppendU32(out, crc);
    Append(out, container.footer_magic);
  } else {
    where.footer = {out.size(), 0};
  }
  where.trailing = {out.size(), container.trailing.size()};
  // Appended after the payload was measured, so neither the stored size nor the CRC counts these
  // bytes.
  Append(out, container.trailing);
  return out;
}

}  // namespace pkgwriter
