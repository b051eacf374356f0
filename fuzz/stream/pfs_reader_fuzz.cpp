// Flat package bytes -> FlatPackageReader -> PfsReader::OpenContainer, then a
// walk over every entry that reads each part to its end.
//
// When the container opens, what the reader serves is checked against the
// bytes the record chain delivers (read here by a second FlatPackageReader):
// the copy is those bytes; entries lie back to back from offset 16, each
// starting below the payload end that the header gives and each header
// followed by its four parts; every part is what the copy holds at
// that place and matches its CRC; the footer follows the last entry and
// matches the header; FindEntry finds the first entry of each GUID. When it
// does not open, the reader must answer as a reader without a container.
#include <algorithm>
#include <cstring>
#include <vector>

#include "decode/flat_package_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "host/host_pei.h"
#include "stream/buffer_manager.h"
#include "stream/pfs_reader.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

u32 Le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Reads a stream to its end in pieces of `piece` bytes; the final status
// (SR_END_OF_STREAM when it ended normally) goes to *last.
std::vector<u8> ReadAll(ReadStream* s, u32 piece, StreamStatus* last) {
  std::vector<u8> got;
  std::vector<u8> buffer(piece);
  for (;;) {
    u32 count = 0xFFFFFFFFu;
    StreamStatus status = s->Read(buffer.data(), piece, &count);
    if (status != SR_SUCCESS) {
      *last = status;
      return got;
    }
    FUZZ_CHECK(count <= piece);
    got.insert(got.end(), buffer.begin(), buffer.begin() + count);
  }
}

// What the record chain delivers, or false when it does not read cleanly.
bool ChainBytes(const u8* data, u32 size, std::vector<u8>* bytes) {
  ReadStream* chain = CreateFlatPackageReader(data, size);
  FUZZ_CHECK(chain != nullptr);
  StreamStatus last = SR_SUCCESS;
  bool ok = chain->Open("") == SR_SUCCESS;
  if (ok) {
    *bytes = ReadAll(chain, 8192, &last);
    ok = last == SR_END_OF_STREAM;
  }
  chain->Close();
  chain->Release();
  return ok;
}

// Opens one part of the current entry, reads it whole and closes it.
std::vector<u8> ReadPart(PfsReader* reader, const char* name, u32 piece) {
  ReadStream* s = reader->GetEntryStream();
  FUZZ_CHECK(s != nullptr);
  FUZZ_CHECK(s->Open(name) == SR_SUCCESS);
  // While a part is open the current entry stays where it is.
  FUZZ_CHECK(s->Open(name) == SR_ALREADY_OPEN);
  FUZZ_CHECK(reader->NextEntry() == SR_BAD_CONTAINER_STATE);
  StreamStatus last = SR_SUCCESS;
  std::vector<u8> got = ReadAll(s, piece, &last);
  FUZZ_CHECK(last == SR_END_OF_STREAM);
  FUZZ_CHECK(s->Close() == SR_SUCCESS);
  return got;
}

void CheckNoContainer(PfsReader* reader) {
  FUZZ_CHECK(reader->GetEntryCount() == 0);
  FUZZ_CHECK(reader->GetContainerSize() == 0);
  FUZZ_CHECK(reader->FirstEntry() == SR_BAD_CONTAINER_STATE);
  FUZZ_CHECK(reader->NextEntry() == SR_BAD_CONTAINER_STATE);
  u8 info[kPfsEntryHeaderSizeV2];
  FUZZ_CHECK(reader->GetEntryInfo(info) == SR_BAD_CONTAINER_STATE);
}

void CheckOpenContainer(PfsReader* reader, const std::vector<u8>& copy) {
  FUZZ_CHECK(reader->GetContainerSize() == copy.size());
  FUZZ_CHECK(copy.size() >= kPfsHeaderSize + kPfsFooterSize);
  FUZZ_CHECK(std::memcmp(copy.data(), "PFS.HDR.", 8) == 0);
  const u32 version = Le32(&copy[8]);
  FUZZ_CHECK(version == 1 || version == 2);
  const u32 header_size = version == 1 ? kPfsEntryHeaderSizeV1 : kPfsEntryHeaderSizeV2;
  const u32 payload_size = Le32(&copy[12]);

  // "A" is the whole copy and needs no current entry.
  FUZZ_CHECK(ReadPart(reader, "A", 8192) == copy);

  static const u32 kPieces[] = {4096, 13, 509};
  std::vector<std::vector<u8>> guids;
  u64 at = kPfsHeaderSize;
  u32 visited = 0;
  const u64 limit = (u64)kPfsHeaderSize + payload_size;
  for (StreamStatus s = reader->FirstEntry(); s == SR_SUCCESS; s = reader->NextEntry()) {
    // Entries start below the end the header gives; the last may reach past it.
    FUZZ_CHECK(at < limit || visited == 0);
    FUZZ_CHECK(at + header_size <= copy.size());
    u8 info[kPfsEntryHeaderSizeV2];
    FUZZ_CHECK(reader->GetEntryInfo(info) == SR_SUCCESS);
    FUZZ_CHECK(std::memcmp(info, &copy[at], header_size) == 0);
    at += header_size;
    guids.emplace_back(info, info + 16);
    struct Part {
      const char* name;
      u32 size_field, crc_field;
    } parts[] = {{"D", kPfsEntryDataSize, kPfsEntryDataCrc},
                 {"d", kPfsEntryDataSignatureSize, kPfsEntryDataSignatureCrc},
                 {"R", kPfsEntryMetadataSize, kPfsEntryMetadataCrc},
                 {"r", kPfsEntryMetadataSignatureSize, kPfsEntryMetadataSignatureCrc}};
    for (const Part& p : parts) {
      const u32 size = Le32(info + p.size_field);
      std::vector<u8> got = ReadPart(reader, p.name, kPieces[visited % 3]);
      FUZZ_CHECK(got.size() == size);
      FUZZ_CHECK(at + size <= copy.size());
      FUZZ_CHECK(std::equal(got.begin(), got.end(), copy.begin() + (ptrdiff_t)at));
      FUZZ_CHECK(pkgwriter::Crc32(got) == Le32(info + p.crc_field));
      at += size;
    }
    ++visited;
  }
  FUZZ_CHECK(visited == reader->GetEntryCount());
  FUZZ_CHECK(visited > 0);

  // The footer follows the last entry and agrees with the header.
  FUZZ_CHECK(at >= limit);
  FUZZ_CHECK(at + kPfsFooterSize <= copy.size() && limit <= copy.size());
  const u8* footer = &copy[at];
  FUZZ_CHECK(Le32(footer) == payload_size);
  FUZZ_CHECK(Le32(footer + 4) == pkgwriter::Crc32(&copy[kPfsHeaderSize], payload_size));
  FUZZ_CHECK(std::memcmp(footer + 8, "PFS.FTR.", 8) == 0);

  // FindEntry makes the first entry with the GUID current.
  for (const std::vector<u8>& guid : guids) {
    FUZZ_CHECK(reader->FindEntry(reinterpret_cast<const EFI_GUID*>(guid.data())) == SR_SUCCESS);
    u8 info[kPfsEntryHeaderSizeV2];
    FUZZ_CHECK(reader->GetEntryInfo(info) == SR_SUCCESS);
    FUZZ_CHECK(std::memcmp(info, guid.data(), 16) == 0);
    size_t first = 0;
    while (guids[first] != guid) ++first;
    u32 index = 0;
    FUZZ_CHECK(reader->FirstEntry() == SR_SUCCESS);
    for (; index < first; ++index) FUZZ_CHECK(reader->NextEntry() == SR_SUCCESS);
    u8 expected[kPfsEntryHeaderSizeV2];
    FUZZ_CHECK(reader->GetEntryInfo(expected) == SR_SUCCESS);
    FUZZ_CHECK(std::memcmp(info, expected, header_size) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh platform per input: module-wide state starts from its load-time
  // values and every allocation comes from a new arena.
  HostPei::Options options;
  options.arena_bytes = 4u << 20;
  options.hob_bytes = 64u << 10;
  HostPei pei(options);

  std::vector<u8> chain;
  const bool chain_ok = ChainBytes(data, (u32)size, &chain);

  BufferManager* manager = GetBufferManager(GetBlockStore());
  FUZZ_CHECK(manager != nullptr);
  PfsReader* reader = CreatePfsReader(manager);
  FUZZ_CHECK(reader != nullptr);
  ReadStream* source = CreateFlatPackageReader(data, (u32)size);
  FUZZ_CHECK(source != nullptr);
  const StreamStatus status = reader->OpenContainer(source, "");
  source->Release();

  if (status == SR_SUCCESS) {
    FUZZ_CHECK(chain_ok);
    CheckOpenContainer(reader, chain);
  } else {
    CheckNoContainer(reader);
  }
  reader->Release();
  return 0;
}
