#include "decode/decompress_stream.h"

#include <zlib.h>

#include "decode/zlib_memory.h"
#include "entry/memory_services.h"
#include "extract/refusal.h"
#include "support/fault_point.h"

namespace {

const MemoryServices* gDecompressMemory = nullptr;

// Each refill asks the source for a whole input buffer.
constexpr u32 kInputBufferSize = 8192;

// The interface version the module was built against; zlib checks its first
// character and the size of the z_stream record.
constexpr char kZlibInterfaceVersion[] = "1.2.5";

// zlib's allocation callbacks, served by the pool pair. The pool pair is
// module-wide, so zlib's opaque pointer (left null) carries nothing.
voidpf ZlibAllocCallback(voidpf opaque, uInt items, uInt size) {
  (void)opaque;
  u64 bytes = (u64)items * (u64)size;
  if (bytes > 0xFFFFFFFFu) return Z_NULL;
  return ZlibAllocate((u32)bytes);
}

void ZlibFreeCallback(voidpf opaque, voidpf address) {
  (void)opaque;
  ZlibRelease(address);
}

class DecompressStream final : public ReadStream {
 public:
  DecompressStream(ReadStream* source, u8* input) : source_(source), input_(input) {}

  void Release() override {
    if (open_) Close();
    gDecompressMemory->Free(input_);
    gDecompressMemory->Free(this);
  }

  StreamStatus Open(const char* name) override {
    if (FaultPointFails(FaultPoint::kOpen)) return SR_FORMAT_ERROR;
    if (open_) return SR_ALREADY_OPEN;
    inflate_.next_in = Z_NULL;
    inflate_.avail_in = 0;
    inflate_.msg = Z_NULL;
    // The inflate state and window come from the pool pair, never from a
    // C library allocator.
    inflate_.zalloc = ZlibAllocCallback;
    inflate_.zfree = ZlibFreeCallback;
    inflate_.opaque = Z_NULL;
    inflate_.data_type = 0;
    inflate_.adler = 0;
    if (inflateInit_(&inflate_, kZlibInterfaceVersion, (int)sizeof(z_stream)) != Z_OK) {
      return Unusable(RefusalReason::kInflateStartFailed);
    }
    StreamStatus status = source_->Open(name);
    if (status != SR_SUCCESS) return status;
    open_ = 1;
    ended_ = 0;
    return SR_SUCCESS;
  }

  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    if (FaultPointFails(FaultPoint::kRead)) return SR_READ_ERROR;
    if (length == 0 || buffer == nullptr) return SR_INVALID_ARGUMENT;
    if (!open_) return SR_NOT_OPEN;
    if (ended_) return SR_END_OF_STREAM;
    u8* out = static_cast<u8*>(buffer);
    u32 total = 0;
    int result;
    do {
      if (inflate_.avail_in == 0) {
        u32 received = 0;
        StreamStatus status = source_->Read(input_, kInputBufferSize, &received);
        if (status != SR_SUCCESS) {
          *count = total;
          if (status == SR_END_OF_STREAM) return EndOutput(total);
          ReportRefusal(RefusalStep::kInflate, RefusalReason::kCompressedDataUnreadable,
                        kRefusalNoIndex, status);
          return status;
        }
        // A source that neither ends nor delivers would never let zlib
        // progress.
        if (received == 0) return Unusable(RefusalReason::kCompressedDataUnreadable);
        inflate_.next_in = input_;
        inflate_.avail_in = received;
      }
      u32 wanted = length - total;
      inflate_.next_out = out + total;
      inflate_.avail_out = wanted;
      result = inflate(&inflate_, Z_NO_FLUSH);
      total += wanted - inflate_.avail_out;
    } while (result == Z_OK && inflate_.avail_out != 0);
    *count = total;
    if (result == Z_STREAM_END) return EndOutput(total);
    if (result == Z_OK) return SR_SUCCESS;
    return Unusable(RefusalReason::kCompressedDataInvalid, (u32)result);
  }

  StreamStatus Close() override {
    if (FaultPointFails(FaultPoint::kClose)) return SR_READ_ERROR;
    if (!open_) return SR_NOT_OPEN;
    inflateEnd(&inflate_);
    open_ = 0;
    return source_->Close();
  }

 private:
  // Reports why nothing more can be inflated; answers SR_BAD_STATE.
  static StreamStatus Unusable(RefusalReason reason, u32 value = kRefusalNoValue) {
    ReportRefusal(RefusalStep::kInflate, reason, kRefusalNoIndex, value);
    return SR_BAD_STATE;
  }

  // The output has ended: the bytes of this call come with 0, and a call
  // that produced none reports the end itself.
  StreamStatus EndOutput(u32 total) {
    ended_ = 1;
    return total > 0 ? SR_SUCCESS : SR_END_OF_STREAM;
  }

  u32 tag_ = MakeTag("DCMP");
  ReadStream* source_;
  u8* input_;
  z_stream inflate_;
  u8 open_ = 0;
  u8 ended_ = 0;
};

}  // namespace

ReadStream* CreateDecompressStream(ReadStream* source) {
  if (gDecompressMemory == nullptr) gDecompressMemory = GetMemoryServices();
  if (source == nullptr) return nullptr;
  void* place = gDecompressMemory->Allocate(sizeof(DecompressStream));
  if (place == nullptr) return nullptr;
  void* input = gDecompressMemory->Allocate(kInputBufferSize);
  if (input == nullptr) {
    gDecompressMemory->Free(place);
    return nullptr;
  }
  return ::new (place) DecompressStream(source, static_cast<u8*>(input));
}
