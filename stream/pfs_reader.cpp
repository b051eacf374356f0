#include "stream/pfs_reader.h"

#include "decode/crc32.h"
#include "entry/memory_services.h"
#include "extract/refusal.h"
#include "stream/buffer_manager.h"
#include "stream/chunk_list.h"
#include "stream/mem_reader.h"
#include "stream/mem_writer.h"
#include "support/bytes.h"
#include "support/fault_point.h"

namespace {

const MemoryServices* gPfsMemory = nullptr;

constexpr u32 kWorkBufferSize = 8192;
constexpr u32 kSubStreamCount = 5;
// Sub-stream names in the order they are matched; the index is also the
// index of the sub-stream's open flag.
constexpr char kSubStreamLetters[kSubStreamCount] = {'D', 'd', 'R', 'r', 'A'};
constexpr u32 kSubStreamAll = 4;

constexpr u8 kHeaderMagic[8] = {'P', 'F', 'S', '.', 'H', 'D', 'R', '.'};
constexpr u8 kFooterMagic[8] = {'P', 'F', 'S', '.', 'F', 'T', 'R', '.'};
constexpr u32 kHeaderFormatVersion = 8;
constexpr u32 kHeaderPayloadSize = 12;
constexpr u32 kFooterPayloadSize = 0;
constexpr u32 kFooterPayloadCrc = 4;
constexpr u32 kFooterMagicOffset = 8;

// Reports why the container is malformed; answers false.
bool Malformed(RefusalReason reason, u32 entry = kRefusalNoIndex, u32 value = kRefusalNoValue) {
  ReportRefusal(RefusalStep::kContainer, reason, entry, value);
  return false;
}

bool MagicEquals(const u8* bytes, const u8 (&magic)[8]) {
  for (u32 i = 0; i < 8; ++i) {
    if (bytes[i] != magic[i]) return false;
  }
  return true;
}

// One entry of an open container: its header as stored and where its four
// parts lie in the copy.
struct PfsEntry {
  u32 tag;
  ListNode link;
  u8 header[kPfsEntryHeaderSizeV2];
  u32 data_offset;
  u32 data_signature_offset;
  u32 metadata_offset;
  u32 metadata_signature_offset;
};

PfsEntry* EntryOf(ListNode* node) { return OwnerOf<PfsEntry>(node, offsetof(PfsEntry, link)); }

class PfsReaderObject;

// The embedded entry stream; it keeps a pointer to its reader.
class PfsEntryStream final : public ReadStream {
 public:
  explicit PfsEntryStream(PfsReaderObject* owner) : owner_(owner) {}
  void Release() override;
  StreamStatus Open(const char* name) override;
  StreamStatus Read(void* buffer, u32 length, u32* count) override;
  StreamStatus Close() override;

 private:
  PfsReaderObject* Owner() { return owner_; }
  PfsReaderObject* owner_;
};

class PfsReaderObject final : public PfsReader {
 public:
  PfsReaderObject(BufferManager* manager, u8* work_buffer)
      : manager_(manager), work_buffer_(work_buffer) {
    ListInit(&entries_);
  }

  void Release() override {
    if (copy_reader_ != nullptr) copy_reader_->Release();
    DestroyChunkList(copy_list_);
    FreeEntries();
    gPfsMemory->Free(work_buffer_);
    gPfsMemory->Free(this);
  }

  StreamStatus OpenContainer(ReadStream* source, const char* name) override {
    if (FaultPointFails(FaultPoint::kOpen)) return SR_FORMAT_ERROR;
    if (open_) return SR_BAD_CONTAINER_STATE;
    if (name != nullptr) {
      StreamStatus status = source->Open(name);
      if (status != SR_SUCCESS) {
        // Some sources stay open after a failed Open.
        source->Close();
        return status;
      }
    }
    open_ = 1;
    StreamStatus status = MakeCopy(source);
    if (status == SR_SUCCESS && !ParseAndVerify()) status = SR_FORMAT_ERROR;
    if (status != SR_SUCCESS) {
      open_ = 0;
      current_ = nullptr;
    }
    if (name != nullptr) source->Close();
    return status;
  }

  u32 GetContainerSize() override { return open_ ? copy_reader_->GetSize() : 0; }

  StreamStatus OpenInPlace(PfsReaderObject* outer) {
    if (open_ || copy_list_ != nullptr) return SR_BAD_CONTAINER_STATE;
    if (!outer->open_ || outer->AnySubStreamOpen()) return SR_BAD_CONTAINER_STATE;
    if (outer->current_ == nullptr) return SR_RANGE_ERROR;
    u32 offset = 0;
    u32 size = 0;
    PartOf(outer->current_, 0, &offset, &size);
    // Every piece of the part must be visible where it lies before anything
    // is built, so that a manager that only copies leaves the reader as it
    // was for the copying path.
    u32 span = 0;
    for (u32 at = offset, left = size; left > 0; at += span, left -= span) {
      if (PeekChunkList(outer->copy_list_, at, left, &span) == nullptr) return SR_UNSUPPORTED;
    }
    ChunkList* list = CreateChunkList();
    bool built = list != nullptr;
    for (u32 at = offset, left = size; built && left > 0; at += span, left -= span) {
      const u8* bytes = PeekChunkList(outer->copy_list_, at, left, &span);
      built = bytes != nullptr && AppendMemoryChunk(list, bytes, span);
    }
    MemReader* reader = built ? CreateMemReader(list) : nullptr;
    open_ = 1;
    StreamStatus status = SR_OUT_OF_MEMORY;
    if (reader != nullptr) {
      copy_list_ = list;
      copy_reader_ = reader;
      status = ParseAndVerify() ? SR_SUCCESS : SR_FORMAT_ERROR;
    } else {
      DestroyChunkList(list);
    }
    if (status != SR_SUCCESS) {
      open_ = 0;
      current_ = nullptr;
    }
    return status;
  }

  StreamStatus FindEntry(const EFI_GUID* guid) override {
    if (!CanMoveCurrent()) return SR_BAD_CONTAINER_STATE;
    for (ListNode* node = entries_.next; node != &entries_; node = node->next) {
      PfsEntry* entry = EntryOf(node);
      if (GuidEquals(entry->header + kPfsEntryGuid, guid)) {
        current_ = entry;
        return SR_SUCCESS;
      }
    }
    current_ = nullptr;
    return SR_NOT_FOUND;
  }

  StreamStatus FirstEntry() override {
    if (!CanMoveCurrent()) return SR_BAD_CONTAINER_STATE;
    if (FaultPointFails(FaultPoint::kQuery)) return SR_NOT_FOUND;
    if (entries_.next == &entries_) {
      current_ = nullptr;
      return SR_NOT_FOUND;
    }
    current_ = EntryOf(entries_.next);
    return SR_SUCCESS;
  }

  StreamStatus NextEntry() override {
    if (!CanMoveCurrent()) return SR_BAD_CONTAINER_STATE;
    // Without a current entry there is nothing to go on from; the walk does
    // not start over.
    if (current_ == nullptr) return SR_NOT_FOUND;
    ListNode* next = current_->link.next;
    if (next == &entries_) {
      current_ = nullptr;
      return SR_NOT_FOUND;
    }
    current_ = EntryOf(next);
    return SR_SUCCESS;
  }

  StreamStatus GetEntryInfo(void* buffer) override {
    if (!open_) return SR_BAD_CONTAINER_STATE;
    if (current_ == nullptr) return SR_NOT_FOUND;
    if (FaultPointFails(FaultPoint::kQuery)) return SR_NOT_FOUND;
    gPfsMemory->Copy(buffer, current_->header, EntryHeaderSize());
    return SR_SUCCESS;
  }

  ReadStream* GetEntryStream() override { return &stream_; }

  u32 GetEntryCount() override {
    if (!open_) return 0;
    u32 count = 0;
    for (ListNode* node = entries_.next; node != &entries_; node = node->next) ++count;
    return count;
  }

  u32 GetContainerVersion(ReadStream* source) override {
    if (open_) return 0;
    source->Open(nullptr);
    open_ = 1;
    u32 version = 0;
    if (MakeCopy(source) == SR_SUCCESS) {
      FillBytes(header_, 0, kPfsHeaderSize);
      FillBytes(footer_, 0, kPfsFooterSize);
      // The magic is not looked at: only the version is wanted.
      if (ReadPiece(0, kPfsHeaderSize, header_)) version = ReadU32(header_ + kHeaderFormatVersion);
    }
    // The copy stays; a later OpenContainer parses it without a source.
    open_ = 0;
    source->Close();
    return version;
  }

  // Entry stream operations.

  StreamStatus StreamOpen(const char* name) {
    if (!open_) return SR_BAD_CONTAINER_STATE;
    if (AnySubStreamOpen()) return SR_ALREADY_OPEN;
    u32 which = kSubStreamCount;
    // Two bytes each: only the exact one-letter names match.
    if (name != nullptr) {
      for (u32 i = 0; i < kSubStreamCount; ++i) {
        if (name[0] == kSubStreamLetters[i] && name[1] == '\0') {
          which = i;
          break;
        }
      }
    }
    if (which == kSubStreamCount) return SR_UNSUPPORTED;
    bool placed;
    if (which == kSubStreamAll) {
      placed = copy_reader_->SetRange(0, copy_reader_->GetSize());
    } else {
      if (current_ == nullptr) return SR_RANGE_ERROR;
      u32 offset = 0;
      u32 size = 0;
      PartOf(current_, which, &offset, &size);
      placed = copy_reader_->SetRange(offset, size);
    }
    if (!placed) return SR_RANGE_ERROR;
    StreamStatus status = copy_reader_->GetStream()->Open("");
    if (status != SR_SUCCESS) return status;
    sub_stream_open_[which] = 1;
    return SR_SUCCESS;
  }

  StreamStatus StreamRead(void* buffer, u32 length, u32* count) {
    if (!AnySubStreamOpen()) return SR_NOT_OPEN;
    return copy_reader_->GetStream()->Read(buffer, length, count);
  }

  StreamStatus StreamClose() {
    if (!AnySubStreamOpen()) return SR_NOT_OPEN;
    FillBytes(sub_stream_open_, 0, kSubStreamCount);
    return copy_reader_->GetStream()->Close();
  }

  void StreamRelease() {
    if (AnySubStreamOpen()) StreamClose();
  }

 private:
  friend class PfsEntryStream;

  u32 EntryHeaderSize() const {
    return ReadU32(header_ + kHeaderFormatVersion) == 2 ? kPfsEntryHeaderSizeV2
                                                        : kPfsEntryHeaderSizeV1;
  }

  bool AnySubStreamOpen() const {
    for (u32 i = 0; i < kSubStreamCount; ++i) {
      if (sub_stream_open_[i]) return true;
    }
    return false;
  }

  bool CanMoveCurrent() const { return open_ && !AnySubStreamOpen(); }

  // Offset and size of part `which` ("D", "d", "R", "r" by index) of entry.
  static void PartOf(const PfsEntry* entry, u32 which, u32* offset, u32* size) {
    switch (which) {
      case 0:
        *offset = entry->data_offset;
        *size = ReadU32(entry->header + kPfsEntryDataSize);
        break;
      case 1:
        *offset = entry->data_signature_offset;
        *size = ReadU32(entry->header + kPfsEntryDataSignatureSize);
        break;
      case 2:
        *offset = entry->metadata_offset;
        *size = ReadU32(entry->header + kPfsEntryMetadataSize);
        break;
      default:
        *offset = entry->metadata_signature_offset;
        *size = ReadU32(entry->header + kPfsEntryMetadataSignatureSize);
        break;
    }
  }

  void FreeEntries() {
    ListNode* node = entries_.next;
    while (node != &entries_) {
      ListNode* next = node->next;
      gPfsMemory->Free(EntryOf(node));
      node = next;
    }
    ListInit(&entries_);
  }

  // Copies everything the open source delivers into memory, once: a copy
  // made earlier is kept and the source is not read again.
  StreamStatus MakeCopy(ReadStream* source) {
    if (copy_list_ != nullptr) return SR_SUCCESS;
    MemWriter* writer = CreateMemWriter(manager_);
    if (writer == nullptr) return SR_OUT_OF_MEMORY;
    WriteStream* sink = writer->GetStream();
    StreamStatus status = sink->Open("");
    if (status == SR_SUCCESS) status = PumpStream(sink, source, work_buffer_, kWorkBufferSize);
    ChunkList* list = writer->GetChunkList();
    // The writer's stream is left open; the list does not depend on it.
    writer->Release();
    if (status == SR_SUCCESS) {
      MemReader* reader = CreateMemReader(list);
      if (reader == nullptr)
        status = SR_OUT_OF_MEMORY;
      else {
        copy_list_ = list;
        copy_reader_ = reader;
        return SR_SUCCESS;
      }
    }
    // A partial copy is not kept; its reservations go back to the manager.
    DestroyChunkList(list);
    return status;
  }

  // Reads exactly length bytes at offset of the copy into destination.
  bool ReadPiece(u32 offset, u32 length, void* destination) {
    if (!copy_reader_->SetRange(offset, length)) return false;
    ReadStream* stream = copy_reader_->GetStream();
    if (stream->Open("") != SR_SUCCESS) return false;
    u32 count = 0;
    StreamStatus status = stream->Read(destination, length, &count);
    StreamStatus closed = stream->Close();
    return status == SR_SUCCESS && closed == SR_SUCCESS && count == length;
  }

  // True when the part [offset, offset + size) lies in the copy and its CRC
  // is expected. A read failure inside the part rejects it.
  bool RangeHasCrc(u32 offset, u32 size, u32 expected) {
    if (!copy_reader_->SetRange(offset, size)) return false;
    u32 crc;
    Crc32Start(&crc);
    // The copy's bytes are checked where they lie while the manager lets us
    // look at them; whatever it does not is read through the work buffer.
    u32 span = 0;
    while (size > 0) {
      const u8* bytes = PeekChunkList(copy_list_, offset, size, &span);
      if (bytes == nullptr) break;
      Crc32Update(&crc, bytes, span);
      offset += span;
      size -= span;
    }
    if (size == 0) return crc == expected;
    if (!copy_reader_->SetRange(offset, size)) return false;
    ReadStream* stream = copy_reader_->GetStream();
    if (stream->Open("") != SR_SUCCESS) return false;
    StreamStatus status = Crc32UpdateFromStream(&crc, stream, work_buffer_, kWorkBufferSize);
    StreamStatus closed = stream->Close();
    return status == SR_SUCCESS && closed == SR_SUCCESS && crc == expected;
  }

  // Parses the copy: header, every entry with its four parts, footer and the
  // payload CRC. On success the entries list holds one record per entry.
  bool ParseAndVerify() {
    // Records of an earlier, failed attempt are dropped.
    FreeEntries();
    current_ = nullptr;
    FillBytes(header_, 0, kPfsHeaderSize);
    FillBytes(footer_, 0, kPfsFooterSize);
    if (!ReadPiece(0, kPfsHeaderSize, header_)) {
      return Malformed(RefusalReason::kContainerHeaderShort);
    }
    if (!MagicEquals(header_, kHeaderMagic)) return Malformed(RefusalReason::kContainerMagic);
    const u32 version = ReadU32(header_ + kHeaderFormatVersion);
    if (version != 1 && version != 2) {
      return Malformed(RefusalReason::kContainerVersion, kRefusalNoIndex, version);
    }
    const u32 header_size = EntryHeaderSize();
    const u32 payload_size = ReadU32(header_ + kHeaderPayloadSize);

    // At least one entry header is read, even for an empty payload. The
    // loop runs while position - 16 < payload size, which cannot wrap.
    // payload_crc follows the entries as they are checked: each header's
    // bytes, then each part by its CRC (which has just matched), so that the
    // payload need not be read again (the entries must end where it does).
    u32 position = kPfsHeaderSize;
    u32 payload_crc;
    Crc32Start(&payload_crc);
    u32 index = 0;
    do {
      if (!copy_reader_->SetRange(position, header_size)) {
        return Malformed(RefusalReason::kEntryHeaderShort, index);
      }
      PfsEntry* entry = static_cast<PfsEntry*>(gPfsMemory->Allocate(sizeof(PfsEntry)));
      if (entry == nullptr) return Malformed(RefusalReason::kOutOfMemory, index);
      gPfsMemory->Zero(entry, sizeof(PfsEntry));
      entry->tag = MakeTag("PfsE");
      ListInit(&entry->link);
      ListSplice(&entry->link, &entries_);
      if (!ReadPiece(position, header_size, entry->header)) {
        return Malformed(RefusalReason::kEntryHeaderShort, index);
      }

      const u32 data_size = ReadU32(entry->header + kPfsEntryDataSize);
      const u32 data_signature_size = ReadU32(entry->header + kPfsEntryDataSignatureSize);
      const u32 metadata_size = ReadU32(entry->header + kPfsEntryMetadataSize);
      const u32 metadata_signature_size = ReadU32(entry->header + kPfsEntryMetadataSignatureSize);
      // position + header size lies inside the copy (the read above).
      entry->data_offset = position + header_size;
      u32 next = 0;
      if (!AddWithoutWrap(entry->data_offset, data_size, &entry->data_signature_offset) ||
          !AddWithoutWrap(entry->data_signature_offset, data_signature_size,
                          &entry->metadata_offset) ||
          !AddWithoutWrap(entry->metadata_offset, metadata_size,
                          &entry->metadata_signature_offset) ||
          !AddWithoutWrap(entry->metadata_signature_offset, metadata_signature_size, &next)) {
        return Malformed(RefusalReason::kEntryPartsWrap, index);
      }

      // Parts in this order; note the CRC fields run metadata first. The
      // report's value is the part: 0 data, 1 data signature, 2 metadata,
      // 3 metadata signature.
      u32 part = 0;
      if (!RangeHasCrc(entry->data_offset, data_size, ReadU32(entry->header + kPfsEntryDataCrc)) ||
          (part = 1, !RangeHasCrc(entry->data_signature_offset, data_signature_size,
                                  ReadU32(entry->header + kPfsEntryDataSignatureCrc))) ||
          (part = 2, !RangeHasCrc(entry->metadata_offset, metadata_size,
                                  ReadU32(entry->header + kPfsEntryMetadataCrc))) ||
          (part = 3, !RangeHasCrc(entry->metadata_signature_offset, metadata_signature_size,
                                  ReadU32(entry->header + kPfsEntryMetadataSignatureCrc)))) {
        return Malformed(RefusalReason::kPartCrc, index, part);
      }
      Crc32Update(&payload_crc, entry->header, header_size);
      Crc32Append(&payload_crc, ReadU32(entry->header + kPfsEntryDataCrc), data_size);
      Crc32Append(&payload_crc, ReadU32(entry->header + kPfsEntryDataSignatureCrc),
                  data_signature_size);
      Crc32Append(&payload_crc, ReadU32(entry->header + kPfsEntryMetadataCrc), metadata_size);
      Crc32Append(&payload_crc, ReadU32(entry->header + kPfsEntryMetadataSignatureCrc),
                  metadata_signature_size);
      position = next;
      ++index;
    } while (position - kPfsHeaderSize < payload_size);
    // The entries end exactly where the payload size says, so that the
    // payload CRC covers every entry header.
    if (position - kPfsHeaderSize != payload_size) {
      return Malformed(RefusalReason::kEntriesMissPayloadEnd, index - 1, payload_size);
    }

    if (!ReadPiece(position, kPfsFooterSize, footer_)) {
      return Malformed(RefusalReason::kFooterShort);
    }
    if (!MagicEquals(footer_ + kFooterMagicOffset, kFooterMagic)) {
      return Malformed(RefusalReason::kFooterMagic);
    }
    if (ReadU32(footer_ + kFooterPayloadSize) != payload_size) {
      return Malformed(RefusalReason::kFooterPayloadSize, kRefusalNoIndex,
                       ReadU32(footer_ + kFooterPayloadSize));
    }
    if (payload_crc != ReadU32(footer_ + kFooterPayloadCrc)) {
      return Malformed(RefusalReason::kPayloadCrc);
    }
    return true;
  }

  u32 tag_ = MakeTag("PfsR");
  ListNode entries_;
  PfsEntryStream stream_{this};
  BufferManager* manager_;
  MemReader* copy_reader_ = nullptr;
  ChunkList* copy_list_ = nullptr;
  u8* work_buffer_;
  PfsEntry* current_ = nullptr;
  u8 header_[kPfsHeaderSize] = {};
  u8 footer_[kPfsFooterSize] = {};
  u8 open_ = 0;
  u8 sub_stream_open_[kSubStreamCount] = {};
};

void PfsEntryStream::Release() { Owner()->StreamRelease(); }

StreamStatus PfsEntryStream::Open(const char* name) {
  if (FaultPointFails(FaultPoint::kOpen)) return SR_NOT_FOUND;
  return Owner()->StreamOpen(name);
}

StreamStatus PfsEntryStream::Read(void* buffer, u32 length, u32* count) {
  if (FaultPointFails(FaultPoint::kRead)) return SR_READ_ERROR;
  return Owner()->StreamRead(buffer, length, count);
}

StreamStatus PfsEntryStream::Close() {
  if (FaultPointFails(FaultPoint::kClose)) return SR_READ_ERROR;
  return Owner()->StreamClose();
}

}  // namespace

StreamStatus OpenContainerInPlace(PfsReader* reader, PfsReader* outer) {
  return static_cast<PfsReaderObject*>(reader)->OpenInPlace(static_cast<PfsReaderObject*>(outer));
}

PfsReader* CreatePfsReader(BufferManager* manager) {
  if (gPfsMemory == nullptr) gPfsMemory = GetMemoryServices();
  u8* work_buffer = static_cast<u8*>(gPfsMemory->Allocate(kWorkBufferSize));
  if (work_buffer == nullptr) return nullptr;
  PfsReader* reader = CreateObject<PfsReaderObject>(gPfsMemory, manager, work_buffer);
  if (reader == nullptr) gPfsMemory->Free(work_buffer);
  return reader;
}
