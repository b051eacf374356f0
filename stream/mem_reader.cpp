#include "stream/mem_reader.h"

#include "entry/memory_services.h"
#include "support/fault_point.h"

namespace {

const MemoryServices* gMemReaderMemory = nullptr;

class MemReaderObject;

// The embedded reading stream; it keeps a pointer to its reader.
class MemReaderStream final : public ReadStream {
 public:
  explicit MemReaderStream(MemReaderObject* owner) : owner_(owner) {}
  void Release() override { NoOp(this); }
  StreamStatus Open(const char* name) override;
  StreamStatus Read(void* buffer, u32 length, u32* count) override;
  StreamStatus Close() override;

 private:
  MemReaderObject* Owner() { return owner_; }
  MemReaderObject* owner_;
};

class MemReaderObject final : public MemReader {
 public:
  explicit MemReaderObject(ChunkList* list) { Attach(list); }

  // The embedded stream lies inside this object, so a pointer from GetStream dies with it.
  void Release() override { gMemReaderMemory->Free(this); }
  ChunkList* GetChunkList() override { return list_; }
  ReadStream* GetStream() override { return &stream_; }
  u32 GetSize() override { return GetChunkListSize(list_); }

  bool SetRange(u32 offset, u32 length) override {
    // Checking before storing keeps range_start_ <= cursor_ <= range_end_, which StreamRead relies
    // on. In a list of 100 bytes, offset 60 with length 40 gives the window 60 to 100, while
    // length 41 is refused.
    if (!FitsWithin(offset, length, GetChunkListSize(list_))) return false;
    range_start_ = offset;
    range_end_ = offset + length;
    cursor_ = offset;
    return true;
  }

  void Attach(ChunkList* list) override {
    list_ = list;
    range_start_ = 0;
    // The end is fixed here: chunks appended to the list later show in GetSize, but are read only
    // after another SetRange or Attach.
    range_end_ = GetChunkListSize(list);
    cursor_ = 0;
    open_ = 0;
  }

  StreamStatus StreamOpen() {
    if (open_) return SR_ALREADY_OPEN;
    open_ = 1;
    cursor_ = range_start_;
    return SR_SUCCESS;
  }

  StreamStatus StreamRead(void* buffer, u32 length, u32* count) {
    if (!open_) return SR_NOT_OPEN;
    u32 remaining = range_end_ - cursor_;
    if (remaining == 0) return SR_END_OF_STREAM;
    if (length == 0) return SR_SUCCESS;
    u32 n = remaining < length ? remaining : length;
    // A delivery one byte short, with success, as when a buffer chunk fails
    // part-way.
    if (n > 1 && FaultPointFails(FaultPoint::kShortRead)) n -= 1;
    if (!ReadChunkList(list_, cursor_, buffer, n, count)) return SR_READ_ERROR;
    // A buffer chunk that fails part-way leaves count below n; the next
    // Read starts at that chunk and reports the failure.
    cursor_ += *count;
    return SR_SUCCESS;
  }

  StreamStatus StreamClose() {
    if (!open_) return SR_NOT_OPEN;
    open_ = 0;
    return SR_SUCCESS;
  }

 private:
  friend class MemReaderStream;

  u32 tag_ = MakeTag("MsRd");
  u32 range_start_ = 0;
  u32 range_end_ = 0;
  u32 cursor_ = 0;
  MemReaderStream stream_{this};
  ChunkList* list_ = nullptr;
  u8 open_ = 0;
};

// The reader's list is its single sequence and no sub-streams: the name that
// every Open takes is not looked at.
StreamStatus MemReaderStream::Open(const char* name) {
  (void)name;
  if (FaultPointFails(FaultPoint::kOpen)) return SR_NOT_FOUND;
  return Owner()->StreamOpen();
}

StreamStatus MemReaderStream::Read(void* buffer, u32 length, u32* count) {
  if (FaultPointFails(FaultPoint::kRead)) return SR_READ_ERROR;
  return Owner()->StreamRead(buffer, length, count);
}

StreamStatus MemReaderStream::Close() {
  if (FaultPointFails(FaultPoint::kClose)) return SR_READ_ERROR;
  return Owner()->StreamClose();
}

}  // namespace

MemReader* CreateMemReader(ChunkList* list) {
  // Set before the first reader exists, because Release frees through this pointer.
  if (gMemReaderMemory == nullptr) gMemReaderMemory = GetMemoryServices();
  return CreateObject<MemReaderObject>(gMemReaderMemory, list);
}
