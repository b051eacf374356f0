#include "stream/mem_writer.h"

#include "entry/memory_services.h"
#include "support/fault_point.h"

namespace {

const MemoryServices* gMemWriterMemory = nullptr;

class MemWriterObject;

// The embedded writing stream; it keeps a pointer to its writer.
class MemWriterStream final : public WriteStream {
 public:
  explicit MemWriterStream(MemWriterObject* owner) : owner_(owner) {}
  void Release() override { NoOp(this); }
  StreamStatus Open(const char* name) override;
  StreamStatus Write(const void* data, u32 length) override;
  StreamStatus Close() override;

 private:
  MemWriterObject* Owner() { return owner_; }
  MemWriterObject* owner_;
};

class MemWriterObject final : public MemWriter {
 public:
  explicit MemWriterObject(BufferManager* manager) : manager_(manager) {}

  // Whoever releases the writer must have fetched the list first, since its pointer is lost here.
  void Release() override { gMemWriterMemory->Free(this); }
  ChunkList* GetChunkList() override { return list_; }
  WriteStream* GetStream() override { return &stream_; }

  StreamStatus StreamOpen() {
    if (open_) return SR_ALREADY_OPEN;
    // A list made by an earlier Open is left to its taker.
    ChunkList* list = CreateChunkList();
    if (list == nullptr) return SR_OUT_OF_MEMORY;
    // Stored only once creation has succeeded, so a failed Open leaves the earlier list available
    // from GetChunkList.
    list_ = list;
    open_ = 1;
    return SR_SUCCESS;
  }

  StreamStatus StreamWrite(const void* data, u32 length) {
    if (length == 0) return SR_SUCCESS;
    if (data == nullptr) return SR_INVALID_ARGUMENT;
    if (!open_) return SR_NOT_OPEN;
    uptr address = manager_->AllocateBuffer(length, BufferAlign::kWord);
    if (address == 0) return SR_OUT_OF_MEMORY;
    // On a failure below, the reservation is given back so that its block
    // can still be freed by the chunks that share it.
    if (!manager_->WriteBuffer(address, 0, data, length)) {
      manager_->ReleaseBuffer(address);
      return SR_WRITE_ERROR;
    }
    if (!AppendBufferChunk(list_, manager_, address, 0, length)) {
      manager_->ReleaseBuffer(address);
      return SR_OUT_OF_MEMORY;
    }
    return SR_SUCCESS;
  }

  StreamStatus StreamClose() {
    if (!open_) return SR_NOT_OPEN;
    // Only the flag changes: list_ stays for GetChunkList until another Open replaces it.
    open_ = 0;
    return SR_SUCCESS;
  }

 private:
  friend class MemWriterStream;

  u32 tag_ = MakeTag("MsWr");
  MemWriterStream stream_{this};
  ChunkList* list_ = nullptr;
  // Not owned. The chunks keep this pointer too, so the manager must outlive the lists as well as
  // the writer.
  BufferManager* manager_;
  u8 open_ = 0;
};

// A memory writer has a single sequence and no sub-streams: the name that
// every Open takes is not looked at.
StreamStatus MemWriterStream::Open(const char* name) {
  (void)name;
  if (FaultPointFails(FaultPoint::kOpen)) return SR_WRITE_ERROR;
  return Owner()->StreamOpen();
}

StreamStatus MemWriterStream::Write(const void* data, u32 length) {
  if (FaultPointFails(FaultPoint::kWrite)) return SR_WRITE_ERROR;
  return Owner()->StreamWrite(data, length);
}

StreamStatus MemWriterStream::Close() {
  if (FaultPointFails(FaultPoint::kClose)) return SR_WRITE_ERROR;
  return Owner()->StreamClose();
}

}  // namespace

MemWriter* CreateMemWriter(BufferManager* manager) {
  if (gMemWriterMemory == nullptr) gMemWriterMemory = GetMemoryServices();
  return CreateObject<MemWriterObject>(gMemWriterMemory, manager);
}
