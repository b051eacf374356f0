#include "extract/package_locator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/host_pei.h"
#include "stream/buffer_manager.h"
#include "stream/mem_writer.h"
#include "tests/common/test_streams.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;

// Gives repeatable bytes that step by 13 and wrap at 256, so Pattern(3, 1) is 1, 14, 27. Different
// seeds let a test tell prefix, payload and suffix apart by content.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 13);
  return b;
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
template <size_t N>
void Append(Bytes& out, const std::array<uint8_t, N>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Places a header block at offset `at` (filling up to it with 0x5A), then
// the payload and a footer block whose length may differ from the payload's.
void PutPair(Bytes& file, size_t at, const Bytes& payload,
             std::optional<uint32_t> footer_length = std::nullopt) {
  if (file.size() < at) file.resize(at, 0x5A);
  // Cuts off whatever already lies at or beyond `at`, so the header starts exactly there even when
  // the file was longer. With a payload of n bytes the file then ends at at + 32 + n.
  file.resize(at);
  Append(file, pkgwriter::MarkerBlock((uint32_t)payload.size(), pkgwriter::kHeaderMarker));
  Append(file, payload);
  Append(file, pkgwriter::MarkerBlock(footer_length.value_or((uint32_t)payload.size()),
                                      pkgwriter::kFooterMarker));
}

std::string ReadList(ChunkList* list) {
  std::string out(GetChunkListSize(list), '\0');
  u32 done = 0;
  // An empty list is never read; done keeps its 0 and the comparison below still holds.
  if (!out.empty()) {
    EXPECT_TRUE(ReadChunkList(list, 0, out.data(), (u32)out.size(), &done));
  }
  EXPECT_EQ(done, out.size());
  return out;
}

// The caller must keep offset + length within b, since nothing is checked here.
std::string Slice(const Bytes& b, size_t offset, size_t length) {
  return std::string(b.begin() + offset, b.begin() + offset + length);
}

class LocatorTest : public testing::Test {
 protected:
  // A new one is built for each test, before SetUp and the test body run, and it is destroyed
  // after TearDown.
  HostPei pei;
};

// ---------------------------------------------------------------- marker blocks

TEST(MarkerBlockTest, NeedsTheMarkerAndAZeroXorOfAllSixteenBytes) {
  auto valid = pkgwriter::MarkerBlock(100, pkgwriter::kHeaderMarker);
  EXPECT_TRUE(CheckMarkerBlock(HeaderMarker, valid.data()));
  EXPECT_FALSE(CheckMarkerBlock(FooterMarker, valid.data()));
  EXPECT_TRUE(
      CheckMarkerBlock(FooterMarker, pkgwriter::MarkerBlock(0, pkgwriter::kFooterMarker).data()));

  auto check_off = valid;
  check_off[15] ^= 0x10;
  EXPECT_FALSE(CheckMarkerBlock(HeaderMarker, check_off.data()));

  // One marker byte changed, check byte made right again.
  auto marker_off = valid;
  marker_off[9] ^= 0x01;
  marker_off[15] ^= 0x01;
  EXPECT_FALSE(CheckMarkerBlock(HeaderMarker, marker_off.data()));

  // A changed length byte with its check byte fixed is still a header.
  auto other_length = valid;
  other_length[1] ^= 0x40;
  other_length[15] ^= 0x40;
  EXPECT_TRUE(CheckMarkerBlock(HeaderMarker, other_length.data()));
}

// ---------------------------------------------------------------- the scan

struct ScanCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // A function rather than finished bytes, so that each test builds its own copy of the file.
  std::function<Bytes()> make;
  bool found;
  // This offset and the length after it are compared only when found is true; the cases without a
  // pair just hold zeros.
  u32 header_offset;
  u32 payload_length;
};

const ScanCase kScanCases[] = {
    {"HeaderAt1024",
     [] {
       Bytes f;
       PutPair(f, 1024, Pattern(100, 1));
       // The footer ends at 1024 + 16 + 100 + 16 = 1156, so these 77 bytes form a suffix that the
       // reader scan has to report.
       Append(f, Bytes(77, 0xEE));
       return f;
     },
     true, 1024, 100},
    {"HeaderAt1000IsNeverFound",
     [] {
       Bytes f;
       PutPair(f, 1000, Pattern(100, 1));
       // Zeros carry the file on to 4132 bytes, so the scan still has offsets 1024, 2048, 3072 and
       // 4096 to try. The pair at 1000 is complete but lies on none of them.
       Append(f, Bytes(3000, 0));
       return f;
     },
     false, 0, 0},
    {"LengthZeroAtZero",
     [] {
       Bytes f;
       // With no payload the footer follows at offset 16, and the whole file is the smallest
       // possible pair of 32 bytes.
       PutPair(f, 0, {});
       return f;
     },
     true, 0, 0},
    {"FooterLengthMismatchIsPassedOver",
     [] {
       Bytes f;
       // The footer at 1140 is a valid block in itself, but it says 101 where the header says 100.
       // The scan must drop this header and go on to the pair at 3072.
       PutPair(f, 1024, Pattern(100, 1), 101);
       PutPair(f, 3072, Pattern(300, 2));
       return f;
     },
     true, 3072, 300},
    {"DamagedFooterIsPassedOver",
     [] {
       Bytes f;
       PutPair(f, 0, Pattern(100, 1));
       // The footer begins at 16 + 100 = 116. One flipped bit in it spoils the XOR, so the header
       // at 0 has no partner and the scan moves on to 2048.
       f[116 + 6] ^= 1;
       PutPair(f, 2048, Pattern(5, 2));
       return f;
     },
     true, 2048, 5},
    {"TwoPairsTheLowerWins",
     [] {
       Bytes f;
       PutPair(f, 2048, Pattern(40, 1));
       PutPair(f, 4096, Pattern(50, 2));
       return f;
     },
     true, 2048, 40},
    {"FooterPastTheEnd",
     [] {
       Bytes f;
       PutPair(f, 1024, Pattern(100, 1));
       // The footer needs bytes 1140 to 1155, and the file now ends after byte 1154. A block that
       // is one byte short must not be read or accepted.
       f.resize(f.size() - 1);
       return f;
     },
     false, 0, 0},
    {"LengthPointsFarBeyondTheEnd",
     [] {
       Bytes f;
       PutPair(f, 0, Pattern(10, 1));
       // Added in 32 bits, 16 + 0xFFFFFFF0 wraps to 0, which would put the footer back inside this
       // 42-byte file. The length has to be held against the bytes that remain, not against a
       // wrapped sum.
       auto block = pkgwriter::MarkerBlock(0xFFFFFFF0u, pkgwriter::kHeaderMarker);
       std::copy(block.begin(), block.end(), f.begin());
       return f;
     },
     false, 0, 0},
    {"OddLengthWithoutPair", [] { return Pattern(5000, 9); }, false, 0, 0},
    {"HeaderInTheLastBlockThatFits",
     [] {
       Bytes f(2048, 0);
       // Header at 2048 and footer at 2064 end exactly at the file size of 2080, so the bounds
       // check has to allow a pair that touches the end.
       PutPair(f, 2048, {});
       return f;
     },
     true, 2048, 0},
    {"TooShortForABlock", [] { return Bytes(15, 0); }, false, 0, 0},
};

class ScanTest : public LocatorTest, public testing::WithParamInterface<ScanCase> {};

// Runs the scan over one contiguous buffer. The start values 0xDEAD match no case, so a scan that
// reports success without storing its results fails here.
TEST_P(ScanTest, InPlaceScanFindsTheFirstPairAtAMultipleOf1024) {
  const ScanCase& c = GetParam();
  Bytes f = c.make();
  u32 header = 0xDEAD;
  u32 length = 0xDEAD;
  ASSERT_EQ(ScanMarkedPayload(f.data(), (u32)f.size(), &header, &length), c.found);
  if (c.found) {
    EXPECT_EQ(header, c.header_offset);
    EXPECT_EQ(length, c.payload_length);
  }
}

TEST_P(ScanTest, ReaderScanAgreesAcrossChunkBoundaries) {
  const ScanCase& c = GetParam();
  Bytes f = c.make();
  // Two memory chunks, cut in the middle of the first block.
  size_t cut = std::min<size_t>(f.size(), 7);
  ChunkList* list = ChunkListFromMemory(f.data(), (u32)cut);
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(AppendMemoryChunk(list, f.data() + cut, (u32)(f.size() - cut)));
  MemReader* reader = CreateMemReader(list);
  ASSERT_NE(reader, nullptr);
  u32 prefix_start = 9, header = 9, payload = 9, length = 9, footer_end = 9, suffix = 9;
  ASSERT_EQ(
      FindMarkedPayload(reader, &prefix_start, &header, &payload, &length, &footer_end, &suffix),
      c.found);
  if (c.found) {
    EXPECT_EQ(prefix_start, 0u);
    EXPECT_EQ(header, c.header_offset);
    EXPECT_EQ(payload, c.header_offset + 16);
    EXPECT_EQ(length, c.payload_length);
    EXPECT_EQ(footer_end, c.header_offset + 32 + c.payload_length);
    EXPECT_EQ(suffix, f.size() - footer_end);
  }
  reader->Release();
  DestroyChunkList(list);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanTest, testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- splitting

TEST_F(LocatorTest, SplitCopiesPrefixPayloadAndSuffix) {
  Bytes f = Pattern(2048, 3);
  // 3000 bytes take pieces of 1024, 1024 and 952, so both the repeated step and the shorter last
  // one are used.
  Bytes payload = Pattern(3000, 4);  // more than one 1024-byte copy piece
  PutPair(f, 2048, payload);
  Append(f, Pattern(50, 5));
  ChunkList* list = ChunkListFromMemory(f.data(), (u32)f.size());
  ChunkList* prefix = nullptr;
  ChunkList* middle = nullptr;
  ChunkList* suffix = nullptr;
  ASSERT_TRUE(SplitUpdateFile(list, &prefix, &middle, &suffix));
  EXPECT_EQ(ReadList(prefix), Slice(f, 0, 2048));
  EXPECT_EQ(ReadList(middle), std::string(payload.begin(), payload.end()));
  // The suffix starts behind the footer at 2048 + 16 + 3000 + 16 = 5080 and runs to the end of the
  // file at 5130.
  EXPECT_EQ(ReadList(suffix), Slice(f, f.size() - 50, 50));
  DestroyChunkList(prefix);
  DestroyChunkList(middle);
  DestroyChunkList(suffix);

  // Parts not asked for are not copied.
  ChunkList* only = nullptr;
  // The same list is split a second time, after the first three parts are gone, so a split must
  // leave its source list intact and usable.
  ASSERT_TRUE(SplitUpdateFile(list, nullptr, &only, nullptr));
  EXPECT_EQ(ReadList(only), std::string(payload.begin(), payload.end()));
  DestroyChunkList(only);
  DestroyChunkList(list);
}

TEST_F(LocatorTest, SplitStoresNullForEmptyParts) {
  Bytes f;
  PutPair(f, 0, Pattern(10, 1));
  ChunkList* list = ChunkListFromMemory(f.data(), (u32)f.size());
  // An address that is never followed. It differs from null, so finding null afterwards proves
  // that the split stored it and did not merely skip the part.
  ChunkList* sentinel = reinterpret_cast<ChunkList*>(0x10);
  ChunkList* prefix = sentinel;
  ChunkList* payload = nullptr;
  ChunkList* suffix = sentinel;
  ASSERT_TRUE(SplitUpdateFile(list, &prefix, &payload, &suffix));
  EXPECT_EQ(prefix, nullptr);
  EXPECT_EQ(suffix, nullptr);
  // The 42-byte file is 16 + 10 + 16, with nothing before the header or after the footer.
  EXPECT_EQ(GetChunkListSize(payload), 10u);
  DestroyChunkList(payload);
  DestroyChunkList(list);
}

TEST_F(LocatorTest, SplitNeedsThirtyTwoBytes) {
  Bytes f;
  PutPair(f, 0, {});
  ASSERT_EQ(f.size(), 32u);
  ChunkList* sentinel = reinterpret_cast<ChunkList*>(0x10);
  ChunkList* parts[3] = {sentinel, sentinel, sentinel};

  // One byte less than two marker blocks. The split must refuse and leave the three results as
  // they were, so the sentinels survive.
  ChunkList* short_list = ChunkListFromMemory(f.data(), 31);
  EXPECT_FALSE(SplitUpdateFile(short_list, &parts[0], &parts[1], &parts[2]));
  for (ChunkList* p : parts) EXPECT_EQ(p, sentinel);

  ChunkList* list = ChunkListFromMemory(f.data(), 32);
  // At 32 bytes the pair is complete but the payload is empty too, so success comes with null in
  // all three places. A caller can't take a null payload as a sign of failure.
  ASSERT_TRUE(SplitUpdateFile(list, &parts[0], &parts[1], &parts[2]));
  for (ChunkList* p : parts) EXPECT_EQ(p, nullptr);
  DestroyChunkList(short_list);
  DestroyChunkList(list);
}

TEST_F(LocatorTest, SplitWithoutAPairAnswersFalse) {
  Bytes f = Pattern(4000, 1);
  ChunkList* list = ChunkListFromMemory(f.data(), (u32)f.size());
  ChunkList* payload = nullptr;
  EXPECT_FALSE(SplitUpdateFile(list, nullptr, &payload, nullptr));
  EXPECT_EQ(payload, nullptr);
  DestroyChunkList(list);
}

// ---------------------------------------------------------------- CopyStream

// A stream whose Open and Close answer what it is told, counting the calls.
template <class Base>
struct Scripted : Base {
  StreamStatus open_status = SR_SUCCESS;
  StreamStatus close_status = SR_SUCCESS;
  int opens = 0;
  int closes = 0;
  std::string name;
  // Does nothing, because the tests keep these streams on the stack.
  void Release() override {}
  StreamStatus Open(const char* n) override {
    // Counted before the scripted answer is given, so a failed open shows up in the count as well.
    ++opens;
    name = n;
    return open_status;
  }
  StreamStatus Close() override {
    ++closes;
    return close_status;
  }
};

struct ScriptedReader : Scripted<ReadStream> {
  std::string bytes = "abcdefghij";
  size_t at = 0;
  StreamStatus read_failure = SR_SUCCESS;  // returned instead of the end
  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    // The scripted failure comes only once all ten bytes have been handed out, so a failing case
    // has still copied everything. SR_SUCCESS here means an ordinary end of stream.
    if (at == bytes.size()) return read_failure != SR_SUCCESS ? read_failure : SR_END_OF_STREAM;
    u32 n = (u32)std::min<size_t>(length, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    *count = n;
    return SR_SUCCESS;
  }
};

struct ScriptedWriter : Scripted<WriteStream> {
  std::string got;
  // Accepts everything, so a write error in the cases below can only come from Close.
  StreamStatus Write(const void* data, u32 length) override {
    got.append(static_cast<const char*>(data), length);
    return SR_SUCCESS;
  }
};

// The first five statuses script the two streams; the fields after them say what CopyStream must
// return, how often each stream is closed and which bytes arrive.
struct CopyCase {
  const char* name;
  StreamStatus destination_open, source_open, read_failure, destination_close, source_close;
  StreamStatus expected;
  int destination_closes, source_closes;
  const char* copied;
};

class CopyStreamTest : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyStreamTest, ReportsPumpThenDestinationThenSource) {
  const CopyCase& c = GetParam();
  ScriptedWriter destination;
  ScriptedReader source;
  destination.open_status = c.destination_open;
  destination.close_status = c.destination_close;
  source.open_status = c.source_open;
  source.close_status = c.source_close;
  source.read_failure = c.read_failure;
  // Smaller than the ten source bytes, so the copy has to loop: reads of 4, 4 and 2 bytes, then
  // the end.
  char buffer[4];
  EXPECT_EQ(CopyStream(&destination, "to", &source, "from", buffer, sizeof buffer), c.expected);
  // Both are always opened, destination first.
  EXPECT_EQ(destination.opens, 1);
  EXPECT_EQ(source.opens, 1);
  EXPECT_EQ(destination.name, "to");
  EXPECT_EQ(source.name, "from");
  EXPECT_EQ(destination.closes, c.destination_closes);
  EXPECT_EQ(source.closes, c.source_closes);
  EXPECT_EQ(destination.got, c.copied);
}

constexpr StreamStatus kOk = SR_SUCCESS;
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyStreamTest,
    testing::Values(CopyCase{"Copies", kOk, kOk, kOk, kOk, kOk, kOk, 1, 1, "abcdefghij"},
                    CopyCase{"SourceOpenFails", kOk, SR_NOT_FOUND, kOk, kOk, kOk, SR_NOT_FOUND, 1,
                             0, ""},
                    CopyCase{"DestinationOpenFails", SR_OUT_OF_MEMORY, kOk, kOk, kOk, kOk,
                             SR_OUT_OF_MEMORY, 0, 1, ""},
                    CopyCase{"BothOpensFail", SR_OUT_OF_MEMORY, SR_NOT_FOUND, kOk, kOk, kOk,
                             SR_OUT_OF_MEMORY, 0, 0, ""},
                    CopyCase{"PumpFailureWinsOverCloses", kOk, kOk, SR_READ_ERROR, SR_WRITE_ERROR,
                             SR_NOT_OPEN, SR_READ_ERROR, 1, 1, "abcdefghij"},
                    CopyCase{"DestinationCloseFailure", kOk, kOk, kOk, SR_WRITE_ERROR, SR_NOT_OPEN,
                             SR_WRITE_ERROR, 1, 1, "abcdefghij"},
                    CopyCase{"SourceCloseFailure", kOk, kOk, kOk, kOk, SR_NOT_OPEN, SR_NOT_OPEN, 1,
                             1, "abcdefghij"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- nested packages

class NestedPackageTest : public LocatorTest {
 protected:
  BufferManager* manager = nullptr;
  PfsReader* outer = nullptr;
  pkgwriter::Container inner;

  void SetUp() override {
    manager = GetBufferManager(GetBlockStore());
    ASSERT_NE(manager, nullptr);
    inner.format_version = 2;
    inner.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kWholeImage, Pattern(70000, 8)));
    inner.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kOptions, Pattern(9, 1)));
  }
  void TearDown() override {
    if (outer != nullptr) outer->Release();
  }

  // The default prefix is 3 * 1024 bytes, which puts the header on an offset that the scan tries.
  Bytes UpdateFile(const Bytes& package, size_t prefix = 3072) {
    pkgwriter::UpdateFileOptions framing;
    framing.prefix = Pattern(prefix, 2);
    framing.suffix = Pattern(99, 3);
    return pkgwriter::WriteUpdateFile(framing, package);
  }

  // Opens an outer container whose system-package entry holds data.
  void OpenOuter(const Bytes& data) {
    pkgwriter::Container package;
    package.entries.push_back(
        pkgwriter::MakeEntry(pkgwriter::guids::kSupportedModels, Pattern(20, 5)));
    package.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kSystemPackage, data));
    Bytes bytes = pkgwriter::WriteContainer(package);
    outer = CreatePfsReader(manager);
    ASSERT_NE(outer, nullptr);
    BytesSource source(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(outer->OpenContainer(&source, ""), SR_SUCCESS);
    ASSERT_EQ(outer->FindEntry(
                  reinterpret_cast<const EFI_GUID*>(pkgwriter::guids::kSystemPackage.bytes.data())),
              SR_SUCCESS);
  }
};

TEST_F(NestedPackageTest, OpensThePackageInsideAnEntrysData) {
  Bytes package = pkgwriter::WriteContainer(inner);
  OpenOuter(UpdateFile(package));
  PfsReader* nested = nullptr;
  ASSERT_EQ(OpenNestedPackage(outer->GetEntryStream(), &nested), NestedOpen::kOpened);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->GetEntryCount(), 2u);
  EXPECT_EQ(nested->GetContainerSize(), package.size());
  ASSERT_EQ(nested->FindEntry(
                reinterpret_cast<const EFI_GUID*>(pkgwriter::guids::kWholeImage.bytes.data())),
            SR_SUCCESS);
  ReadStream* s = nested->GetEntryStream();
  ASSERT_EQ(s->Open("D"), SR_SUCCESS);
  std::string image(70000, '\0');
  u32 count = 0;
  ASSERT_EQ(s->Read(image.data(), (u32)image.size(), &count), SR_SUCCESS);
  EXPECT_EQ(count, image.size());
  Bytes expected = Pattern(70000, 8);
  EXPECT_EQ(image, std::string(expected.begin(), expected.end()));
  EXPECT_EQ(s->Close(), SR_SUCCESS);
  nested->Release();
  // The outer entry stream was closed again: the current entry may move.
  EXPECT_EQ(outer->FirstEntry(), SR_SUCCESS);
}

// The failure codes are the ones SelectSystemPackage passes on.
static_assert(static_cast<u32>(NestedOpen::kCopyFailed) == 1001 &&
              static_cast<u32>(NestedOpen::kNoPayload) == 1002 &&
              static_cast<u32>(NestedOpen::kInvalid) == 1003);

TEST_F(NestedPackageTest, EntryDataThatCannotBeCopiedIs1001) {
  OpenOuter(UpdateFile(pkgwriter::WriteContainer(inner)));
  ASSERT_EQ(outer->NextEntry(), SR_NOT_FOUND);  // no current entry: "D" cannot open
  PfsReader* nested = nullptr;
  EXPECT_EQ(OpenNestedPackage(outer->GetEntryStream(), &nested), NestedOpen::kCopyFailed);
  EXPECT_EQ(nested, nullptr);
}

TEST_F(NestedPackageTest, DataWithoutAMarkedPayloadIs1002) {
  OpenOuter(pkgwriter::WriteContainer(inner));  // a bare container, not framed
  PfsReader* nested = nullptr;
  EXPECT_EQ(OpenNestedPackage(outer->GetEntryStream(), &nested), NestedOpen::kNoPayload);
  EXPECT_EQ(nested, nullptr);
}

TEST_F(NestedPackageTest, PayloadThatIsNotAValidContainerIs1003) {
  struct Case {
    const char* name;
    Bytes file;
  };
  Bytes bad_crc_package = pkgwriter::WriteContainer(inner);
  bad_crc_package[200] ^= 1;
  pkgwriter::UpdateFileOptions gzip;
  gzip.compression.format = pkgwriter::Compression::kGzip;
  pkgwriter::UpdateFileOptions empty_payload;
  empty_payload.compression.format = pkgwriter::Compression::kStored;
  const Case cases[] = {
      {"CorruptContainer", UpdateFile(bad_crc_package)},
      {"NotZlib", pkgwriter::WriteUpdateFile(gzip, pkgwriter::WriteContainer(inner))},
      {"EmptyPayload", pkgwriter::WriteUpdateFile(empty_payload, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (outer != nullptr) outer->Release();
    OpenOuter(c.file);
    PfsReader* nested = nullptr;
    EXPECT_EQ(OpenNestedPackage(outer->GetEntryStream(), &nested), NestedOpen::kInvalid);
    EXPECT_EQ(nested, nullptr);
  }
}

TEST(NestedPackageMemoryTest, AllocationFailuresGiveAFailureCodeAndNothingBreaks) {
  pkgwriter::Container inner;
  inner.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kWholeImage, Pattern(30000, 8)));
  pkgwriter::UpdateFileOptions framing;
  framing.prefix = Bytes(1024, 0);
  Bytes file = pkgwriter::WriteUpdateFile(framing, pkgwriter::WriteContainer(inner));
  pkgwriter::Container package;
  package.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kSystemPackage, file));
  Bytes bytes = pkgwriter::WriteContainer(package);

  bool succeeded = false;
  for (uint32_t n = 1; n < 400 && !succeeded; ++n) {
    SCOPED_TRACE(n);
    HostPei::Options options;
    options.arena_bytes = 8u << 20;
    HostPei pei(options);
    BufferManager* manager = GetBufferManager(GetBlockStore());
    ASSERT_NE(manager, nullptr);
    PfsReader* outer = CreatePfsReader(manager);
    ASSERT_NE(outer, nullptr);
    BytesSource source(std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(outer->OpenContainer(&source, ""), SR_SUCCESS);
    ASSERT_EQ(outer->FirstEntry(), SR_SUCCESS);
    pei.FailAllocationNumber(n);
    PfsReader* nested = nullptr;
    const NestedOpen code = OpenNestedPackage(outer->GetEntryStream(), &nested);
    if (code == NestedOpen::kOpened) {
      EXPECT_EQ(pei.counters().failed_calls, 0u);
      EXPECT_EQ(nested->GetEntryCount(), 1u);
      nested->Release();
      succeeded = true;
    } else {
      EXPECT_TRUE(code == NestedOpen::kCopyFailed || code == NestedOpen::kNoPayload ||
                  code == NestedOpen::kInvalid)
          << static_cast<u32>(code);
      EXPECT_EQ(pei.counters().failed_calls, 1u);
      EXPECT_EQ(nested, nullptr);
    }
    outer->Release();
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace
