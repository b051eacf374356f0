#include "decode/flat_package_reader.h"

#include "entry/memory_services.h"
#include "support/bytes.h"
#include "support/fault_point.h"

namespace {

const MemoryServices* gFlatReaderMemory = nullptr;

// The last header field read starts at 24 and takes 4 bytes.
constexpr u32 kRecordHeaderSize = 28;

class FlatPackageReader final : public ReadStream {
 public:
  FlatPackageReader(const u8* start, u32 length)
      : start_(start), end_(start + length), cursor_(start) {}

  void Release() override {
    if (open_) Close();
    gFlatReaderMemory->Free(this);
  }

  // The records form one sequence without sub-streams: the name is not
  // looked at.
  StreamStatus Open(const char* name) override {
    (void)name;
    if (FaultPointFails(FaultPoint::kOpen)) return SR_NOT_FOUND;
    if (open_) return SR_ALREADY_OPEN;
    cursor_ = start_;
    current_size_ = 0;
    open_ = 1;
    return EnterNextRecord();
  }

  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    if (FaultPointFails(FaultPoint::kRead)) return SR_READ_ERROR;
    if (!open_) return SR_NOT_OPEN;
    u8* out = static_cast<u8*>(buffer);
    u32 total = 0;
    u32 wanted = length;
    do {
      if (position_ == piece_end_) {
        StreamStatus status = EnterNextRecord();
        if (status != SR_SUCCESS) {
          *count = total;
          if (status == SR_END_OF_STREAM) return total > 0 ? SR_SUCCESS : SR_END_OF_STREAM;
          return status;
        }
      }
      u32 n = piece_end_ - position_;
      if (n > wanted) n = wanted;
      if (n != 0) gFlatReaderMemory->Copy(out + total, cursor_ + position_, n);
      position_ += n;
      total += n;
      wanted -= n;
    } while (wanted != 0);
    *count = total;
    return SR_SUCCESS;
  }

  StreamStatus Close() override {
    if (FaultPointFails(FaultPoint::kClose)) return SR_READ_ERROR;
    if (!open_) return SR_NOT_OPEN;
    open_ = 0;
    return SR_SUCCESS;
  }

 private:
  // Moves past the current record and checks the next one before any of its
  // bytes is used. A record that fails the checks is not entered, so a Read
  // after a format error finds the same record and the same error.
  StreamStatus EnterNextRecord() {
    cursor_ += current_size_;
    // Equal bounds send the next Read back here, and a zero size keeps the cursor from moving
    // twice.
    position_ = piece_end_ = current_size_ = 0;
    if (cursor_ == end_) return SR_END_OF_STREAM;
    u32 left = (u32)(end_ - cursor_);
    if (left < kRecordHeaderSize) return SR_FORMAT_ERROR;
    u32 record_size = ReadU32(cursor_ + 16);
    u32 data_offset = ReadU32(cursor_ + 20);
    u32 data_length = ReadU32(cursor_ + 24);
    // A zero size would never advance, and one above left would carry the cursor past end_.
    if (record_size == 0 || record_size > left) return SR_FORMAT_ERROR;
    if (!FitsWithin(data_offset, data_length, record_size)) return SR_FORMAT_ERROR;
    // For size 40, offset 28 and length 10, Read copies bytes 28 to 37 and the next record starts
    // at 40.
    position_ = data_offset;
    piece_end_ = data_offset + data_length;
    current_size_ = record_size;
    return SR_SUCCESS;
  }

  u32 tag_ = MakeTag("FPkR");
  const u8* start_;
  const u8* end_;
  const u8* cursor_;
  u32 position_ = 0;
  u32 piece_end_ = 0;
  u32 current_size_ = 0;
  u8 open_ = 0;
};

}  // namespace

ReadStream* CreateFlatPackageReader(const void* start, u32 length) {
  if (gFlatReaderMemory == nullptr) gFlatReaderMemory = GetMemoryServices();
  return CreateObject<FlatPackageReader>(gFlatReaderMemory, static_cast<const u8*>(start), length);
}
