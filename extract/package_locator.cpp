#include "extract/package_locator.h"

#include "decode/decompress_stream.h"
#include "entry/memory_services.h"
#include "extract/package_locator_state.h"
#include "stream/buffer_manager.h"
#include "stream/mem_writer.h"
#include "support/bytes.h"

const u8 HeaderMarker[kMarkerLength] = {0xAA, 0xEE, 0xAA, 0x76, 0x1B, 0xEC,
                                        0xBB, 0x20, 0xF1, 0xE6, 0x51};
const u8 FooterMarker[kMarkerLength] = {0xEE, 0xAA, 0xEE, 0x8F, 0x49, 0x1B,
                                        0xE8, 0xAE, 0x14, 0x37, 0x90};

LocatorState gLocatorState = kLocatorLoadState;

namespace {

constexpr u32 kSplitCopySize = 1024;
constexpr u32 kNestedCopySize = 16384;

// Scratch for the copies, shared by every call: taken from the pool the
// first time it is needed; null when the pool cannot serve it (and then the
// copy fails).
u8* CopyBuffer(u8** kept, u32 size) {
  // A failed allocation leaves *kept null, so the next call tries again. The size counts only on
  // the call that allocates, so each kept pointer must be used with one fixed size.
  if (*kept == nullptr) *kept = static_cast<u8*>(GetMemoryServices()->Allocate(size));
  return *kept;
}

// Reads the 16 bytes at offset of reader's list into block.
bool ReadBlock(MemReader* reader, u32 offset, u8* block) {
  if (!reader->SetRange(offset, kMarkerBlockSize)) return false;
  ReadStream* stream = reader->GetStream();
  if (stream->Open("") != SR_SUCCESS) return false;
  u32 count = 0;
  StreamStatus status = stream->Read(block, kMarkerBlockSize, &count);
  // Closed before either status is judged, so a failed read does not leave the stream open for the
  // next block. A short read counts as failure too.
  StreamStatus closed = stream->Close();
  return status == SR_SUCCESS && closed == SR_SUCCESS && count == kMarkerBlockSize;
}

// Position of the footer block of a header at position with length L:
// position + 16 + L, false when that wraps.
bool FooterPosition(u32 position, u32 length, u32* footer) {
  u32 after_header = 0;
  // L comes from the file and can be any value. With position 1024 and L 0xFFFFFC00, a plain sum
  // would wrap to 16 and point back into the file's start.
  return AddWithoutWrap(position, kMarkerBlockSize, &after_header) &&
         AddWithoutWrap(after_header, length, footer);
}

// Copies the part [offset, offset + length) of reader into a new list.
bool CopyPart(MemReader* reader, BufferManager* manager, u32 offset, u32 length, ChunkList** out) {
  if (!reader->SetRange(offset, length)) return false;
  u8* buffer = CopyBuffer(&gLocatorState.split_copy_buffer, kSplitCopySize);
  if (buffer == nullptr) return false;
  MemWriter* writer = CreateMemWriter(manager);
  if (writer == nullptr) return false;
  StreamStatus status =
      CopyStream(writer->GetStream(), "", reader->GetStream(), "", buffer, kSplitCopySize);
  ChunkList* list = writer->GetChunkList();
  writer->GetStream()->Release();
  writer->Release();
  if (status != SR_SUCCESS) {
    DestroyChunkList(list);
    return false;
  }
  *out = list;
  return true;
}

}  // namespace

bool CheckMarkerBlock(const u8* marker, const u8* block) {
  u8 check = 0;
  // The XOR covers the length bytes as well, so a single changed bit in L also rejects the block.
  for (u32 i = 0; i < kMarkerBlockSize; ++i) check ^= block[i];
  if (check != 0) return false;
  for (u32 i = 0; i < kMarkerLength; ++i) {
    // Bytes 0 to 3 hold the length and byte 15 the check value, so only bytes 4 to 14 are
    // compared.
    if (block[4 + i] != marker[i]) return false;
  }
  return true;
}

bool ScanMarkedPayload(const void* data, u32 size, u32* header_offset, u32* payload_length) {
  const u8* bytes = static_cast<const u8*>(data);
  for (u32 position = 0; FitsWithin(position, kMarkerBlockSize, size);) {
    const u8* header = bytes + position;
    if (CheckMarkerBlock(HeaderMarker, header)) {
      const u32 length = ReadU32(header);
      u32 footer = 0;
      if (FooterPosition(position, length, &footer) && FitsWithin(footer, kMarkerBlockSize, size) &&
          CheckMarkerBlock(FooterMarker, bytes + footer) && ReadU32(bytes + footer) == length) {
        *header_offset = position;
        *payload_length = length;
        return true;
      }
    }
    if (size - position <= kMarkerScanStep) break;
    position += kMarkerScanStep;
  }
  return false;
}

bool FindMarkedPayload(MemReader* reader, u32* prefix_start, u32* header_offset,
                       u32* payload_offset, u32* payload_length, u32* footer_end,
                       u32* suffix_length) {
  u32 position = 0;
  u32 length = 0;
  u32 footer = 0;
  for (;;) {
    u8 block[kMarkerBlockSize];
    // This is also how the search ends without a match: a candidate block that cannot be read
    // whole, as past the end of the list, gives false.
    if (!ReadBlock(reader, position, block)) return false;
    if (CheckMarkerBlock(HeaderMarker, block)) {
      length = ReadU32(block);
      u8 footer_block[kMarkerBlockSize];
      // A footer out of reach or unreadable only passes this candidate over.
      if (FooterPosition(position, length, &footer) && ReadBlock(reader, footer, footer_block) &&
          CheckMarkerBlock(FooterMarker, footer_block) && ReadU32(footer_block) == length) {
        break;
      }
    }
    // The next candidate's block would not fit when this addition wraps.
    if (!AddWithoutWrap(position, kMarkerScanStep, &position)) return false;
  }
  // The footer block was read whole, so footer + 16 does not wrap.
  const u32 end = footer + kMarkerBlockSize;
  const u32 size = reader->GetSize();
  // Keeps the suffix length below from wrapping under zero.
  if (size < end) return false;
  *prefix_start = 0;
  *header_offset = position;
  *payload_offset = position + kMarkerBlockSize;
  *payload_length = length;
  *footer_end = end;
  *suffix_length = size - end;
  return true;
}

bool SplitUpdateFile(ChunkList* list, ChunkList** prefix, ChunkList** payload, ChunkList** suffix) {
  if (GetChunkListSize(list) < 2 * kMarkerBlockSize) return false;
  MemReader* reader = CreateMemReader(list);
  if (reader == nullptr) return false;
  u32 prefix_start = 0;
  u32 header_offset = 0;
  u32 payload_offset = 0;
  u32 payload_length = 0;
  u32 footer_end = 0;
  u32 suffix_length = 0;
  if (!FindMarkedPayload(reader, &prefix_start, &header_offset, &payload_offset, &payload_length,
                         &footer_end, &suffix_length)) {
    reader->Release();
    return false;
  }
  BufferManager* manager = GetBufferManager(GetBlockStore());
  struct PartPlace {
    ChunkList** out;
    u32 offset;
    u32 length;
  };
  const PartPlace parts[3] = {{prefix, prefix_start, header_offset},
                              {payload, payload_offset, payload_length},
                              {suffix, footer_end, suffix_length}};
  for (const PartPlace& part : parts) {
    if (part.out == nullptr) continue;
    if (part.length == 0) {
      *part.out = nullptr;
      continue;
    }
    if (manager == nullptr || !CopyPart(reader, manager, part.offset, part.length, part.out)) {
      reader->Release();
      return false;
    }
  }
  reader->GetStream()->Release();
  reader->Release();
  return true;
}

StreamStatus CopyStream(WriteStream* destination, const char* destination_name, ReadStream* source,
                        const char* source_name, void* buffer, u32 buffer_size) {
  StreamStatus destination_status = destination->Open(destination_name);
  StreamStatus source_status = source->Open(source_name);
  StreamStatus pump_status = SR_SUCCESS;
  if (destination_status == SR_SUCCESS && source_status == SR_SUCCESS) {
    pump_status = PumpStream(destination, source, buffer, buffer_size);
  }
  // A stream that failed to open is not closed.
  if (destination_status == SR_SUCCESS) destination_status = destination->Close();
  if (source_status == SR_SUCCESS) source_status = source->Close();
  if (pump_status != SR_SUCCESS) return pump_status;
  if (destination_status != SR_SUCCESS) return destination_status;
  return source_status;
}

NestedOpen OpenNestedPackage(ReadStream* source, PfsReader** container) {
  BufferManager* manager = GetBufferManager(GetBlockStore());
  if (manager == nullptr) return NestedOpen::kCopyFailed;
  u8* buffer = CopyBuffer(&gLocatorState.nested_copy_buffer, kNestedCopySize);
  if (buffer == nullptr) return NestedOpen::kCopyFailed;
  MemWriter* writer = CreateMemWriter(manager);
  if (writer == nullptr) return NestedOpen::kCopyFailed;
  StreamStatus status = CopyStream(writer->GetStream(), "", source, "D", buffer, kNestedCopySize);
  ChunkList* file = writer->GetChunkList();
  writer->GetStream()->Release();
  writer->Release();
  if (status != SR_SUCCESS) {
    DestroyChunkList(file);
    return NestedOpen::kCopyFailed;
  }

  ChunkList* payload = nullptr;
  bool split = SplitUpdateFile(file, nullptr, &payload, nullptr);
  DestroyChunkList(file);
  if (!split) return NestedOpen::kNoPayload;
  MemReader* reader = CreateMemReader(payload);
  if (reader == nullptr) {
    DestroyChunkList(payload);
    return NestedOpen::kNoPayload;
  }

  ReadStream* inflated = CreateDecompressStream(reader->GetStream());
  PfsReader* nested = CreatePfsReader(manager);
  status = SR_OUT_OF_MEMORY;
  if (inflated != nullptr && nested != nullptr) status = nested->OpenContainer(inflated, "");
  if (inflated != nullptr) inflated->Release();
  reader->Release();
  // The container holds its own copy; the compressed payload is done with.
  DestroyChunkList(payload);
  if (status != SR_SUCCESS) {
    if (nested != nullptr) nested->Release();
    return NestedOpen::kInvalid;
  }
  *container = nested;
  return NestedOpen::kOpened;
}
