// Small streams for tests: a source that plays a script of reads, and a sink
// that records what it was given and can be told to fail.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "stream/stream.h"

// Plays back one step per Read: the status and the bytes to deliver with it.
class ScriptedSource final : public ReadStream {
 public:
  struct Step {
    StreamStatus status;
    std::string bytes;
  };
  explicit ScriptedSource(std::vector<Step> steps) : steps_(std::move(steps)) {}

  void Release() override {}
  StreamStatus Open(const char*) override { return SR_SUCCESS; }
  StreamStatus Close() override { return SR_SUCCESS; }
  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    ++reads;
    if (next_ >= steps_.size()) return SR_END_OF_STREAM;
    const Step& step = steps_[next_++];
    if (step.status == SR_SUCCESS) {
      u32 n = (u32)step.bytes.size() < length ? (u32)step.bytes.size() : length;
      std::memcpy(buffer, step.bytes.data(), n);
      *count = n;
    }
    return step.status;
  }
  int reads = 0;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

// A source over a byte string, delivering at most `piece` bytes per Read.
class BytesSource final : public ReadStream {
 public:
  explicit BytesSource(std::string bytes, u32 piece = 0xFFFFFFFFu)
      : bytes_(std::move(bytes)), piece_(piece) {}
  void Release() override {}
  StreamStatus Open(const char*) override {
    if (open_) return SR_ALREADY_OPEN;
    open_ = true;
    at_ = 0;
    return SR_SUCCESS;
  }
  StreamStatus Close() override {
    if (!open_) return SR_NOT_OPEN;
    open_ = false;
    return SR_SUCCESS;
  }
  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    if (!open_) return SR_NOT_OPEN;
    if (at_ == bytes_.size()) return SR_END_OF_STREAM;
    u32 n = length < piece_ ? length : piece_;
    if (n > bytes_.size() - at_) n = (u32)(bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    *count = n;
    return SR_SUCCESS;
  }

 private:
  std::string bytes_;
  u32 piece_;
  size_t at_ = 0;
  bool open_ = false;
};

// Records every Write; fails the write numbered fail_on (1-based) with fail_status.
class RecordingSink final : public WriteStream {
 public:
  void Release() override {}
  StreamStatus Open(const char*) override { return SR_SUCCESS; }
  StreamStatus Close() override { return SR_SUCCESS; }
  StreamStatus Write(const void* data, u32 length) override {
    ++writes;
    if (writes == fail_on) return fail_status;
    sizes.push_back(length);
    bytes.append(static_cast<const char*>(data), length);
    return SR_SUCCESS;
  }
  int writes = 0;
  int fail_on = 0;
  StreamStatus fail_status = SR_WRITE_ERROR;
  std::vector<u32> sizes;
  std::string bytes;
};
