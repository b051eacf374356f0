// A source stream over caller bytes for the fuzzers: each Read delivers as
// many bytes as asked for (or at most `piece`), the end comes as
// SR_END_OF_STREAM, and it remembers whether it is open so a harness can
// check that its user closed it.
#pragma once

#include <cstring>

#include "stream/stream.h"

class ByteSource final : public ReadStream {
 public:
  ByteSource(const u8* data, u32 size, u32 piece = 0xFFFFFFFFu)
      : data_(data), size_(size), piece_(piece == 0 ? 1 : piece) {}

  void Release() override {}
  StreamStatus Open(const char*) override {
    if (open_) return SR_ALREADY_OPEN;
    open_ = true;
    at_ = 0;
    return SR_SUCCESS;
  }
  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    if (!open_) return SR_NOT_OPEN;
    if (at_ == size_) return SR_END_OF_STREAM;
    u32 n = size_ - at_;
    if (n > length) n = length;
    if (n > piece_) n = piece_;
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    *count = n;
    return SR_SUCCESS;
  }
  StreamStatus Close() override {
    if (!open_) return SR_NOT_OPEN;
    open_ = false;
    return SR_SUCCESS;
  }
  bool is_open() const { return open_; }

 private:
  const u8* data_;
  u32 size_;
  u32 piece_;
  u32 at_ = 0;
  bool open_ = false;
};
