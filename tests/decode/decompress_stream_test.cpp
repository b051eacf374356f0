#include "decode/decompress_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/zlib_memory.h"
#include "host/host_pei.h"
#include "tests/common/refusal_text.h"
#include "tests/common/test_streams.h"

namespace {

constexpr u32 kUntouched = 0xC0FFEEu;
constexpr u32 kWholeRequest = 0xFFFFFFFFu;

// Bytes from a seed. Compressible data draws from a few letters with repeats,
// so that deflate emits matches as well as literals; the other kind is noise
// that deflate can only store or code as literals.
std::string MakeData(size_t size, bool compressible, uint32_t seed = 1) {
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size);
  while (data.size() < size) {
    if (compressible && !data.empty() && random() % 3 == 0) {
      size_t back = 1 + random() % std::min<size_t>(data.size(), 300);
      size_t run = 3 + random() % 40;
      for (size_t i = 0; i < run && data.size() < size; ++i)
        data.push_back(data[data.size() - back]);
    } else {
      data.push_back(compressible ? (char)('a' + random() % 12) : (char)random());
    }
  }
  return data;
}

std::string Deflate(const std::string& data, int window_bits = 15,
                    const std::string& dictionary = "") {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (!dictionary.empty()) {
    EXPECT_EQ(deflateSetDictionary(&z, (const Bytef*)dictionary.data(), (uInt)dictionary.size()),
              Z_OK);
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = (Bytef*)data.data();
  z.avail_in = (uInt)data.size();
  z.next_out = (Bytef*)out.data();
  z.avail_out = (uInt)out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The system zlib's one-call compressor, for plain zlib-format input.
std::string Compress(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2((Bytef*)out.data(), &size, (const Bytef*)data.data(), data.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

// Replaces the method and window byte of a zlib header and makes the check
// bits right again, so that only the method or window is wrong.
std::string WithMethodByte(std::string z, unsigned char cmf) {
  unsigned flags = (unsigned char)z[1] & 0xE0;
  z[0] = (char)cmf;
  z[1] = (char)(flags | (31 - (cmf * 256u + flags) % 31) % 31);
  return z;
}

// Splits bytes into steps of at most piece bytes, each delivered with 0.
std::vector<ScriptedSource::Step> Steps(const std::string& bytes, size_t piece = 8192) {
  std::vector<ScriptedSource::Step> steps;
  for (size_t at = 0; at < bytes.size(); at += piece)
    steps.push_back({SR_SUCCESS, bytes.substr(at, piece)});
  return steps;
}

// A source over bytes that records how it is opened and closed and can be
// told to fail either.
class CheckedSource final : public ReadStream {
 public:
  explicit CheckedSource(std::string bytes) : inner_(std::move(bytes)) {}
  void Release() override { ++releases; }
  StreamStatus Open(const char* name) override {
    ++opens;
    names.push_back(name ? name : "<null>");
    if (open_status != SR_SUCCESS) return open_status;
    return inner_.Open(name);
  }
  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    ++reads;
    return inner_.Read(buffer, length, count);
  }
  StreamStatus Close() override {
    ++closes;
    StreamStatus status = inner_.Close();
    return close_status != SR_SUCCESS ? close_status : status;
  }
  int opens = 0, reads = 0, closes = 0, releases = 0;
  std::vector<std::string> names;
  StreamStatus open_status = SR_SUCCESS;
  StreamStatus close_status = SR_SUCCESS;

 private:
  BytesSource inner_;
};

struct Drained {
  std::string bytes;
  std::vector<u32> counts;  // counts of the reads that returned 0
  StreamStatus last = SR_SUCCESS;
  u32 last_count = kUntouched;
};

// Reads in pieces of `piece` bytes until a nonzero status.
Drained Drain(ReadStream* stream, u32 piece) {
  Drained d;
  std::vector<char> buffer(piece);
  for (;;) {
    u32 count = kUntouched;
    StreamStatus status = stream->Read(buffer.data(), piece, &count);
    if (status != SR_SUCCESS) {
      d.last = status;
      d.last_count = count;
      return d;
    }
    d.counts.push_back(count);
    d.bytes.append(buffer.data(), count);
  }
}

class DecompressStreamTest : public testing::Test {
 protected:
  HostPei pei;
  ReadStream* stream = nullptr;

  // A source that lives until after TearDown, which releases (and so closes)
  // the stream over it.
  template <class S, class... Args>
  S& Own(Args&&... args) {
    auto source = std::make_shared<S>(std::forward<Args>(args)...);
    owned_.push_back(source);
    return *source;
  }
  void Make(ReadStream* source) {
    stream = CreateDecompressStream(source);
    ASSERT_NE(stream, nullptr);
  }
  void TearDown() override {
    if (stream) stream->Release();
  }

 private:
  std::vector<std::shared_ptr<void>> owned_;
};

// ------------------------------------------------------------- round trips

struct RoundTrip {
  const char* name;
  size_t size;
  bool compressible;
  u32 source_piece;  // most bytes the source delivers per Read
  u32 read_size;     // the caller's buffer
};

class DecompressRoundTrip : public DecompressStreamTest,
                            public testing::WithParamInterface<RoundTrip> {};

TEST_P(DecompressRoundTrip, DeliversTheDataInFullPiecesThenTheEnd) {
  const RoundTrip& c = GetParam();
  std::string data = MakeData(c.size, c.compressible, (uint32_t)c.size);
  auto& source = Own<BytesSource>(Compress(data), c.source_piece);
  Make(&source);
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);

  Drained d = Drain(stream, c.read_size);
  EXPECT_EQ(d.last, SR_END_OF_STREAM);
  ASSERT_EQ(d.bytes.size(), data.size());
  EXPECT_TRUE(d.bytes == data);
  // Every piece but the last fills the buffer; the last is not empty, and
  // output that ends at a buffer's end leaves no empty piece behind.
  size_t full = data.size() / c.read_size;
  size_t rest = data.size() % c.read_size;
  ASSERT_EQ(d.counts.size(), full + (rest ? 1 : 0));
  for (size_t i = 0; i < full; ++i) EXPECT_EQ(d.counts[i], c.read_size) << "piece " << i;
  if (rest) {
    EXPECT_EQ(d.counts.back(), rest);
  }

  // Once ended, the end is reported again without touching count.
  char b[16];
  u32 count = kUntouched;
  EXPECT_EQ(stream->Read(b, sizeof b, &count), SR_END_OF_STREAM);
  EXPECT_EQ(count, kUntouched);
  EXPECT_EQ(stream->Close(), SR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DecompressRoundTrip,
    testing::Values(RoundTrip{"Empty", 0, true, kWholeRequest, 100},
                    RoundTrip{"OneByte", 1, false, kWholeRequest, 1},
                    RoundTrip{"ByteSourceOddReads", 1000, false, 1, 7},
                    RoundTrip{"OneBufferExactly", 8192, false, kWholeRequest, 8192},
                    RoundTrip{"EndsAtThirdBufferEnd", 12288, true, 5, 4096},
                    RoundTrip{"OneByteOverBuffer", 8193, true, kWholeRequest, 8192},
                    RoundTrip{"NoiseInRefillSizedPieces", 100000, false, 8192, 8192},
                    RoundTrip{"TextInTinyPieces", 100000, true, 7, 1000},
                    RoundTrip{"NoiseOneByteReads", 50000, false, 3000, 1},
                    RoundTrip{"LargeTextLargeReads", 300000, true, kWholeRequest, 65536},
                    RoundTrip{"LargeNoiseOddReads", 300000, false, 8191, 12345}),
    [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// Each refill asks the source for a whole input buffer, so a compressed
// stream of N bytes takes ceil(N / 8192) source reads and nothing more,
// whatever follows it.
TEST_F(DecompressStreamTest, BytesAfterTheZlibStreamAreNotRead) {
  std::string data = MakeData(200000, false);
  std::string compressed = Compress(data);
  auto& source = Own<ScriptedSource>(Steps(compressed + MakeData(30000, false, 9)));
  Make(&source);
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  Drained d = Drain(stream, 4096);
  EXPECT_EQ(d.last, SR_END_OF_STREAM);
  EXPECT_TRUE(d.bytes == data);
  EXPECT_EQ(source.reads, (int)((compressed.size() + 8191) / 8192));
}

// ---------------------------------------------------- truncated input

struct Truncation {
  const char* name;
  long keep;  // bytes of the zlib stream the source holds; below 0, counted from its end
};

class DecompressTruncated : public DecompressStreamTest,
                            public testing::WithParamInterface<Truncation> {};

// A source that ends early ends the output: what was decoded comes with 0,
// then the end, and no error.
TEST_P(DecompressTruncated, EndsWithTheBytesDecodedSoFar) {
  std::string data = MakeData(60000, true);
  std::string compressed = Compress(data);
  long keep = GetParam().keep;
  size_t kept = keep >= 0 ? (size_t)keep : compressed.size() - (size_t)-keep;
  auto& source = Own<BytesSource>(compressed.substr(0, kept), 1000);
  Make(&source);
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  Drained d = Drain(stream, 4096);
  EXPECT_EQ(d.last, SR_END_OF_STREAM);
  ASSERT_LE(d.bytes.size(), data.size());
  EXPECT_TRUE(data.compare(0, d.bytes.size(), d.bytes) == 0) << "not a prefix";
  for (size_t i = 0; i + 1 < d.counts.size(); ++i) EXPECT_EQ(d.counts[i], 4096u);
  // Only the trailer missing: every byte was decoded.
  if (kept + 4 >= compressed.size()) {
    EXPECT_EQ(d.bytes.size(), data.size());
  }
  if (kept <= 2) {
    EXPECT_TRUE(d.bytes.empty());
  }
  if (kept > 2 && kept + 4 < compressed.size()) {
    EXPECT_GT(d.bytes.size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, DecompressTruncated,
                         testing::Values(Truncation{"WholeTrailerMissing", -4},
                                         Truncation{"LastTrailerByteMissing", -1},
                                         Truncation{"HalfMissing", -10000},
                                         Truncation{"HeaderOnly", 2}, Truncation{"Nothing", 0}),
                         [](const testing::TestParamInfo<Truncation>& info) {
                           return std::string(info.param.name);
                         });

// ----------------------------------------------------- refused input

struct BadInput {
  const char* name;
  std::function<std::string(const std::string& data)> make;
  bool all_bytes_first;  // the data decodes fully before the failure shows
};

class DecompressBadInput : public DecompressStreamTest,
                           public testing::WithParamInterface<BadInput> {};

TEST_P(DecompressBadInput, FirstReadAnswersBadState) {
  std::string data = MakeData(20000, true);
  auto& source = Own<BytesSource>(GetParam().make(data));
  Make(&source);
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  std::vector<char> buffer(data.size() + 100);
  u32 count = kUntouched;
  HostClearRefusal();
  EXPECT_EQ(stream->Read(buffer.data(), (u32)buffer.size(), &count), SR_BAD_STATE);
  // Whatever zlib objects to, the stream names one cause (zlib's code is
  // the record's value).
  EXPECT_EQ(RefusalText(), "inflate: compressed data invalid");
  if (GetParam().all_bytes_first) {
    ASSERT_EQ(count, data.size());
    EXPECT_TRUE(std::string(buffer.data(), count) == data);
  } else {
    EXPECT_EQ(count, 0u);
  }
  EXPECT_EQ(stream->Close(), SR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DecompressBadInput,
    testing::Values(
        BadInput{"HeaderCheckBits",
                 [](const std::string& d) {
                   std::string z = Compress(d);
                   z[1] ^= 0x01;
                   return z;
                 },
                 false},
        BadInput{"UnknownMethod",
                 [](const std::string& d) { return WithMethodByte(Compress(d), 0x79); }, false},
        BadInput{"ReservedBlockType",
                 [](const std::string& d) {
                   std::string z = Compress(d);
                   z[2] |= 0x06;
                   return z;
                 },
                 false},
        BadInput{"WrongAdler32",
                 [](const std::string& d) {
                   std::string z = Compress(d);
                   z.back() ^= 0x5A;
                   return z;
                 },
                 true},
        BadInput{"GzipWrapped", [](const std::string& d) { return Deflate(d, 31); }, false},
        BadInput{"RawDeflate", [](const std::string& d) { return Deflate(d, -15); }, false},
        BadInput{"PresetDictionary",
                 [](const std::string& d) { return Deflate(d, 15, "abcdefghijkl"); }, false}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// ------------------------------------------------------ source failures

TEST_F(DecompressStreamTest, SourceFailurePassesThroughWithTheBytesSoFar) {
  std::string data = MakeData(50000, true);
  std::string compressed = Compress(data);
  for (size_t delivered : {(size_t)0, (size_t)3000}) {
    SCOPED_TRACE(delivered);
    std::vector<ScriptedSource::Step> steps;
    if (delivered) steps.push_back({SR_SUCCESS, compressed.substr(0, delivered)});
    steps.push_back({SR_READ_ERROR, ""});
    ScriptedSource source(steps);
    ReadStream* s = CreateDecompressStream(&source);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Open(""), SR_SUCCESS);
    std::vector<char> buffer(data.size());
    u32 count = kUntouched;
    EXPECT_EQ(s->Read(buffer.data(), (u32)buffer.size(), &count), SR_READ_ERROR);
    ASSERT_LE(count, data.size());
    if (delivered) {
      EXPECT_GT(count, 0u);
    } else {
      EXPECT_EQ(count, 0u);
    }
    EXPECT_TRUE(data.compare(0, count, buffer.data(), count) == 0);
    s->Release();
  }
}

// A source that answers 0 but delivers nothing stalls the decoder.
TEST_F(DecompressStreamTest, EmptySuccessfulSourceReadIsBadState) {
  std::string compressed = Compress(MakeData(50000, true));
  for (size_t delivered : {(size_t)0, (size_t)3000}) {
    SCOPED_TRACE(delivered);
    std::vector<ScriptedSource::Step> steps;
    if (delivered) steps.push_back({SR_SUCCESS, compressed.substr(0, delivered)});
    steps.push_back({SR_SUCCESS, ""});
    ScriptedSource source(steps);
    ReadStream* s = CreateDecompressStream(&source);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Open(""), SR_SUCCESS);
    char buffer[65536];
    u32 count = kUntouched;
    EXPECT_EQ(s->Read(buffer, sizeof buffer, &count), SR_BAD_STATE);
    EXPECT_EQ(count, kUntouched);
    s->Release();
  }
}

// ---------------------------------------------------------- lifecycle

TEST_F(DecompressStreamTest, ArgumentsAreCheckedBeforeTheOpenState) {
  auto& source = Own<CheckedSource>(Compress("hello"));
  Make(&source);
  char b[8];
  u32 count = kUntouched;
  for (int opened = 0; opened < 2; ++opened) {
    SCOPED_TRACE(opened);
    EXPECT_EQ(stream->Read(nullptr, 8, &count), SR_INVALID_ARGUMENT);
    EXPECT_EQ(stream->Read(b, 0, &count), SR_INVALID_ARGUMENT);
    EXPECT_EQ(count, kUntouched);
    if (!opened) {
      EXPECT_EQ(stream->Read(b, sizeof b, &count), SR_NOT_OPEN);
      EXPECT_EQ(count, kUntouched);
      EXPECT_EQ(stream->Close(), SR_NOT_OPEN);
      ASSERT_EQ(stream->Open(""), SR_SUCCESS);
    }
  }
  EXPECT_EQ(source.reads, 0);
  EXPECT_EQ(stream->Read(b, sizeof b, &count), SR_SUCCESS);
  EXPECT_EQ(std::string(b, count), "hello");
}

TEST_F(DecompressStreamTest, SecondOpenChangesNothing) {
  std::string data = MakeData(30000, true);
  auto& source = Own<CheckedSource>(Compress(data));
  Make(&source);
  ASSERT_EQ(stream->Open("D"), SR_SUCCESS);
  char b[1000];
  u32 count = 0;
  ASSERT_EQ(stream->Read(b, sizeof b, &count), SR_SUCCESS);
  uint32_t pool_calls = pei.counters().pool_calls;
  EXPECT_EQ(stream->Open("D"), SR_ALREADY_OPEN);
  EXPECT_EQ(pei.counters().pool_calls, pool_calls);
  EXPECT_EQ(source.opens, 1);
  Drained d = Drain(stream, 1000);
  EXPECT_EQ(d.last, SR_END_OF_STREAM);
  EXPECT_TRUE(std::string(b, sizeof b) + d.bytes == data);
}

// Open passes its name on; Close closes the source and answers its status;
// a new opening gets a fresh decoder and starts where the source's Open puts it.
TEST_F(DecompressStreamTest, CloseAndOpenAgainStartsAFreshDecoder) {
  std::string data = MakeData(30000, true);
  auto& source = Own<CheckedSource>(Compress(data));
  Make(&source);
  ASSERT_EQ(stream->Open("first"), SR_SUCCESS);
  char b[5000];
  u32 count = 0;
  ASSERT_EQ(stream->Read(b, sizeof b, &count), SR_SUCCESS);
  source.close_status = SR_WRITE_ERROR;
  EXPECT_EQ(stream->Close(), SR_WRITE_ERROR);
  EXPECT_EQ(source.closes, 1);
  EXPECT_EQ(stream->Read(b, sizeof b, &count), SR_NOT_OPEN);
  source.close_status = SR_SUCCESS;

  ASSERT_EQ(stream->Open(nullptr), SR_SUCCESS);
  EXPECT_EQ(source.names, (std::vector<std::string>{"first", "<null>"}));
  Drained d = Drain(stream, 7000);
  EXPECT_EQ(d.last, SR_END_OF_STREAM);
  EXPECT_TRUE(d.bytes == data);
  // After the end, too.
  ASSERT_EQ(stream->Close(), SR_SUCCESS);
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  EXPECT_TRUE(Drain(stream, 7000).bytes == data);
}

TEST_F(DecompressStreamTest, SourceOpenFailureLeavesTheStreamClosed) {
  auto& source = Own<CheckedSource>(Compress("abc"));
  Make(&source);
  source.open_status = SR_RANGE_ERROR;
  EXPECT_EQ(stream->Open("x"), SR_RANGE_ERROR);
  char b[8];
  u32 count = kUntouched;
  EXPECT_EQ(stream->Read(b, sizeof b, &count), SR_NOT_OPEN);
  EXPECT_EQ(stream->Close(), SR_NOT_OPEN);
  source.open_status = SR_SUCCESS;
  ASSERT_EQ(stream->Open("x"), SR_SUCCESS);
  ASSERT_EQ(stream->Read(b, sizeof b, &count), SR_SUCCESS);
  EXPECT_EQ(std::string(b, count), "abc");
}

// Release closes an open stream, and with it the source, but never releases
// the source.
TEST_F(DecompressStreamTest, ReleaseClosesAnOpenStreamOnly) {
  CheckedSource source(Compress("abc"));
  for (bool open : {false, true}) {
    SCOPED_TRACE(open);
    source.closes = 0;
    ReadStream* s = CreateDecompressStream(&source);
    ASSERT_NE(s, nullptr);
    if (open) {
      ASSERT_EQ(s->Open(""), SR_SUCCESS);
    }
    s->Release();
    EXPECT_EQ(source.closes, open ? 1 : 0);
    EXPECT_EQ(source.releases, 0);
  }
}

// ------------------------------------------------------------- memory

TEST_F(DecompressStreamTest, NullSourceMakesNoStream) {
  EXPECT_EQ(CreateDecompressStream(nullptr), nullptr);
}

TEST_F(DecompressStreamTest, FailedCreationAllocationMakesNoStream) {
  BytesSource source("");
  for (uint32_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    pei.ResetCounters();
    pei.FailAllocationNumber(n);
    EXPECT_EQ(CreateDecompressStream(&source), nullptr);
    EXPECT_EQ(pei.counters().pool_calls, n);
    pei.ClearFaults();
  }
}

// The inflate state is taken from the pool at Open and the 32 KiB window at
// the first Read that produces output (zlib needs none when the whole stream
// ends within one call, so the reads here are smaller than the data).
TEST_F(DecompressStreamTest, ZlibMemoryComesFromThePool) {
  std::string data = MakeData(10000, true);
  auto& source = Own<BytesSource>(Compress(data));
  Make(&source);
  pei.ResetCounters();
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  EXPECT_EQ(pei.counters().pool_calls, 1u);
  uint64_t state_bytes = pei.counters().pool_bytes;
  EXPECT_GT(state_bytes, 0u);
  Drained d = Drain(stream, 4096);
  EXPECT_TRUE(d.bytes == data);
  EXPECT_EQ(pei.counters().pool_calls, 2u);
  EXPECT_EQ(pei.counters().pool_bytes - state_bytes, 32768u);
}

TEST_F(DecompressStreamTest, StateAllocationFailureFailsOpen) {
  auto& source = Own<CheckedSource>(Compress("abc"));
  Make(&source);
  pei.FailAllocationNumber(1);
  EXPECT_EQ(stream->Open(""), SR_BAD_STATE);
  EXPECT_EQ(source.opens, 0);
  char b[8];
  u32 count = kUntouched;
  EXPECT_EQ(stream->Read(b, sizeof b, &count), SR_NOT_OPEN);
  // With memory back, the same stream opens.
  ASSERT_EQ(stream->Open(""), SR_SUCCESS);
  ASSERT_EQ(stream->Read(b, sizeof b, &count), SR_SUCCESS);
  EXPECT_EQ(std::string(b, count), "abc");
}

TEST_F(DecompressStreamTest, WindowAllocationFailureFailsTheFirstRead) {
  for (bool by_budget : {false, true}) {
    SCOPED_TRACE(by_budget);
    BytesSource source(Compress(MakeData(10000, true)));
    ReadStream* s = CreateDecompressStream(&source);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Open(""), SR_SUCCESS);
    if (by_budget)
      pei.SetAllocationByteBudget(32767);
    else
      pei.FailAllocationNumber(1);
    char b[4096];
    u32 count = kUntouched;
    EXPECT_EQ(s->Read(b, sizeof b, &count), SR_BAD_STATE);
    EXPECT_EQ(s->Close(), SR_SUCCESS);
    s->Release();
    pei.ClearFaults();
  }
}

TEST_F(DecompressStreamTest, AllocationPairServesPoolMemory) {
  pei.ResetCounters();
  EXPECT_EQ(ZlibAllocate(0), nullptr);
  EXPECT_EQ(pei.counters().pool_calls, 0u);

  void* p = ZlibAllocate(32768);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(pei.InArena(p, 32768));
  ZlibRelease(p);
  ZlibRelease(nullptr);

  pei.FailAllocationNumber(1);
  EXPECT_EQ(ZlibAllocate(16), nullptr);
  EXPECT_EQ(ZlibAllocate(HostPei::kMaxPoolRequest + 1), nullptr);
}

}  // namespace
