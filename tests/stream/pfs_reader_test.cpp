/*
 * Builds containers in memory with the package writer, feeds them to a PfsReader through a stream
 * and checks what the reader delivers or refuses. OpenContainer copies the source's bytes, or
 * works on an outer container's bytes in place, and checks them before anything can be queried. An
 * entry is then made current by position or GUID, and the reader's single entry stream opens one
 * of its parts by letter, or the whole container as "A". While a part is open the current entry
 * cannot move, so tests close it before navigating. A reader takes one container in its life here,
 * and the host must exist before any manager or reader is made.
 */
#include "stream/pfs_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decode/crc32.h"
#include "decode/flat_package_reader.h"
#include "host/host_pei.h"
#include "stream/buffer_manager.h"
#include "tests/common/refusal_text.h"
#include "tests/common/test_streams.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;

// Multiplying by 7 runs through all 256 byte values before repeating, and i >> 8 shifts the next
// stretch: byte 256 equals byte 0 plus 1. Bytes taken from a wrong place or a wrong part therefore
// do not match.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  return b;
}

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Returns a pointer into the argument and copies nothing. With a temporary, as in
// FindEntry(AsGuid(GuidNumber(2))), it is valid until the end of that full expression and must not
// be kept.
const EFI_GUID* AsGuid(const pkgwriter::Guid& guid) {
  return reinterpret_cast<const EFI_GUID*>(guid.bytes.data());
}

// Varies just the last byte, so GUIDs of different numbers share their first 15 bytes and a lookup
// has to compare all 16 to tell them apart.
pkgwriter::Guid GuidNumber(uint8_t n) {
  pkgwriter::Guid g = pkgwriter::Guid::Parse("11111111-2222-3333-4444-555555555500");
  g.bytes[15] = n;
  return g;
}

// An entry with all four parts filled, each with distinct bytes.
pkgwriter::Entry FullEntry(uint8_t n, size_t data_size) {
  // The three smaller parts have fixed sizes of 256, 13 and 5 bytes, 274 together, so a full entry
  // takes its header plus data_size plus 274 bytes. Size calculations in later tests depend on
  // this sum. The last version byte carries n, by which a test can recognise the current entry.
  pkgwriter::Entry e = pkgwriter::MakeEntry(GuidNumber(n), Pattern(data_size, n));
  e.data_signature.bytes = Pattern(256, (uint8_t)(n + 40));
  e.metadata.bytes = Pattern(13, (uint8_t)(n + 80));
  e.metadata_signature.bytes = Pattern(5, (uint8_t)(n + 120));
  e.version = {1, 2, 3, 4, 5, 6, 7, n};
  e.signing_key = GuidNumber((uint8_t)(n + 200));
  return e;
}

// A source over bytes that counts what its user does with it.
class CountingSource final : public ReadStream {
 public:
  explicit CountingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  // The tests keep these sources on the stack, so a release must not delete them.
  void Release() override {}
  StreamStatus Open(const char* name) override {
    ++opens;
    names.push_back(name == nullptr ? "<null>" : name);
    // The attempt is counted and its name recorded before the forced status is returned, so
    // refused opens are visible too. The source stays closed in that case, and a following Close
    // reports SR_NOT_OPEN.
    if (open_status != SR_SUCCESS) return open_status;
    if (open) return SR_ALREADY_OPEN;
    open = true;
    at_ = 0;
    return SR_SUCCESS;
  }
  StreamStatus Close() override {
    ++closes;
    if (!open) return SR_NOT_OPEN;
    open = false;
    return SR_SUCCESS;
  }
  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    // Lengths are recorded before any check, so the list includes reads refused on a closed source
    // and the read that finds the end.
    read_lengths.push_back(length);
    if (!open) return SR_NOT_OPEN;
    if (at_ == bytes_.size()) return SR_END_OF_STREAM;
    u32 n = (u32)std::min<size_t>(length, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    *count = n;
    return SR_SUCCESS;
  }
  StreamStatus open_status = SR_SUCCESS;
  bool open = false;
  int opens = 0;
  int closes = 0;
  std::vector<std::string> names;
  std::vector<u32> read_lengths;

 private:
  Bytes bytes_;
  size_t at_ = 0;
};

class PfsReaderTest : public testing::Test {
 protected:
  // Declared first, so the host is constructed before the fixture's other members and destroyed
  // after TearDown has released the reader.
  HostPei pei;
  BufferManager* manager = nullptr;
  PfsReader* reader = nullptr;
  Bytes file;

  void SetUp() override {
    manager = GetBufferManager(GetBlockStore());
    ASSERT_NE(manager, nullptr);
    reader = CreatePfsReader(manager);
    ASSERT_NE(reader, nullptr);
  }
  void TearDown() override {
    if (reader != nullptr) reader->Release();
  }

  StreamStatus OpenBytes(const Bytes& bytes, u32 piece = 0xFFFFFFFFu) {
    file = bytes;
    // The source is gone when this returns. Everything a test reads afterwards comes from the
    // reader's own copy. The piece size caps what one source read delivers, whatever length the
    // reader asks for.
    BytesSource source(AsString(bytes), piece);
    return reader->OpenContainer(&source, "");
  }

  // Opens sub-stream name, reads it to its end in pieces of `piece` bytes
  // and closes it; returns the bytes, or fails the test.
  std::string ReadPart(const char* name, u32 piece = 4096) {
    // The stream is the reader's single entry stream. The part is closed at the end so that the
    // caller may move to another entry afterwards.
    ReadStream* s = reader->GetEntryStream();
    EXPECT_EQ(s->Open(name), SR_SUCCESS) << name;
    std::string got;
    std::vector<char> buffer(piece);
    for (;;) {
      u32 count = 0;
      StreamStatus status = s->Read(buffer.data(), piece, &count);
      if (status == SR_END_OF_STREAM) break;
      EXPECT_EQ(status, SR_SUCCESS);
      // Stops on an error after reporting it; a stream that keeps failing would otherwise loop
      // forever.
      if (status != SR_SUCCESS) break;
      got.append(buffer.data(), count);
    }
    EXPECT_EQ(s->Close(), SR_SUCCESS);
    return got;
  }

  // Describes a reader without a container: counts and sizes are 0 and navigation is refused with
  // the container state error, even for "A", which needs no current entry. A Read reports
  // SR_NOT_OPEN, since it depends on the sub-stream and not on the container.
  void ExpectNothingOpen() {
    EXPECT_EQ(reader->GetEntryCount(), 0u);
    EXPECT_EQ(reader->GetContainerSize(), 0u);
    EXPECT_EQ(reader->FirstEntry(), SR_BAD_CONTAINER_STATE);
    EXPECT_EQ(reader->NextEntry(), SR_BAD_CONTAINER_STATE);
    EXPECT_EQ(reader->FindEntry(AsGuid(GuidNumber(1))), SR_BAD_CONTAINER_STATE);
    // Large enough for the longer of the two entry headers, 88 bytes in version 2.
    u8 info[88];
    EXPECT_EQ(reader->GetEntryInfo(info), SR_BAD_CONTAINER_STATE);
    EXPECT_EQ(reader->GetEntryStream()->Open("A"), SR_BAD_CONTAINER_STATE);
    u32 count = 0;
    EXPECT_EQ(reader->GetEntryStream()->Read(info, 1, &count), SR_NOT_OPEN);
  }
};

// ---------------------------------------------------------------- round trips

struct RoundTripCase {
  const char* name;
  uint32_t version;
  u32 source_piece;  // bytes the source delivers per Read at most
};

class PfsRoundTripTest : public PfsReaderTest, public testing::WithParamInterface<RoundTripCase> {};

// Walks the entries in order and compares each header and part with what was written. Different
// piece sizes are used for the parts, down to one byte, so reads stop and resume inside a part.
// The entry with empty parts must read back as empty strings without an error.
TEST_P(PfsRoundTripTest, EveryEntryAndSubStreamReadsBackAsWritten) {
  const RoundTripCase& c = GetParam();
  pkgwriter::Container package;
  package.format_version = c.version;
  package.entries.push_back(FullEntry(1, 20000));  // spans several 8192-byte pieces
  package.entries.push_back(pkgwriter::MakeEntry(GuidNumber(2), {}));  // all parts empty
  package.entries.push_back(FullEntry(3, 1));
  pkgwriter::ContainerLayout layout;
  Bytes bytes = pkgwriter::WriteContainer(package, &layout);

  ASSERT_EQ(OpenBytes(bytes, c.source_piece), SR_SUCCESS);
  EXPECT_EQ(reader->GetEntryCount(), 3u);
  EXPECT_EQ(reader->GetContainerSize(), bytes.size());
  const u32 header_size = c.version == 2 ? 88 : 72;

  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);
  for (size_t i = 0; i < package.entries.size(); ++i) {
    SCOPED_TRACE(i);
    const pkgwriter::Entry& e = package.entries[i];
    u8 info[88];
    // The filler shows how much GetEntryInfo writes. A version 1 header has 72 bytes, so bytes 72
    // to 87 must still hold 0xCC afterwards; a version 2 header fills all 88.
    std::memset(info, 0xCC, sizeof info);
    ASSERT_EQ(reader->GetEntryInfo(info), SR_SUCCESS);
    EXPECT_EQ(0, std::memcmp(info, bytes.data() + layout.entries[i].header.offset, header_size));
    for (u32 k = header_size; k < 88; ++k) EXPECT_EQ(info[k], 0xCC) << "byte " << k;
    EXPECT_EQ(ReadPart("D"), AsString(e.data.bytes));
    EXPECT_EQ(ReadPart("d", 100), AsString(e.data_signature.bytes));
    EXPECT_EQ(ReadPart("R", 1), AsString(e.metadata.bytes));
    EXPECT_EQ(ReadPart("r"), AsString(e.metadata_signature.bytes));
    // Moving past the last entry reports SR_NOT_FOUND and leaves no current entry, so the read of
    // "A" after the loop also shows that the whole container can be read without one.
    EXPECT_EQ(reader->NextEntry(), i + 1 < package.entries.size() ? SR_SUCCESS : SR_NOT_FOUND);
  }
  EXPECT_EQ(ReadPart("A", 8192), AsString(bytes));
}

// The short pieces of 1000 and 777 bytes do not line up with headers or parts, so the reader must
// join items that arrive split over several source reads.
INSTANTIATE_TEST_SUITE_P(Versions, PfsRoundTripTest,
                         testing::Values(RoundTripCase{"Version1", 1, 0xFFFFFFFFu},
                                         RoundTripCase{"Version2", 2, 0xFFFFFFFFu},
                                         RoundTripCase{"Version1SmallPieces", 1, 1000},
                                         RoundTripCase{"Version2SmallPieces", 2, 777}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PfsReaderTest, MinimalContainerHasOneEntryWithEmptyOtherParts) {
  pkgwriter::Container package;
  package.entries.push_back(pkgwriter::MakeEntry(GuidNumber(9), Pattern(10, 3)));
  Bytes bytes = pkgwriter::WriteContainer(package);
  // Container header 16, version 1 entry header 72, data 10 and footer 16 make 114 bytes; the
  // empty parts add nothing.
  ASSERT_EQ(bytes.size(), 16u + 72 + 10 + 16);
  ASSERT_EQ(OpenBytes(bytes), SR_SUCCESS);
  EXPECT_EQ(reader->GetEntryCount(), 1u);
  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);

  ReadStream* s = reader->GetEntryStream();
  char buffer[64];
  u32 count = 0;
  ASSERT_EQ(s->Open("D"), SR_SUCCESS);
  // A Read for at least what remains delivers the whole part at once.
  ASSERT_EQ(s->Read(buffer, sizeof buffer, &count), SR_SUCCESS);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(s->Read(buffer, sizeof buffer, &count), SR_END_OF_STREAM);
  EXPECT_EQ(s->Close(), SR_SUCCESS);
  // An empty part is not an error. It opens like any other and its first read reports the end.
  for (const char* name : {"d", "R", "r"}) {
    ASSERT_EQ(s->Open(name), SR_SUCCESS) << name;
    EXPECT_EQ(s->Read(buffer, sizeof buffer, &count), SR_END_OF_STREAM) << name;
    EXPECT_EQ(s->Close(), SR_SUCCESS);
  }
}

TEST_F(PfsReaderTest, BytesAfterTheFooterAreKeptAndDeliveredByA) {
  pkgwriter::Container package;
  package.entries.push_back(FullEntry(1, 50));
  package.trailing = Pattern(100, 0x55);
  Bytes bytes = pkgwriter::WriteContainer(package);
  ASSERT_EQ(OpenBytes(bytes), SR_SUCCESS);
  // The stated size includes the trailing bytes: 16 + 396 + 16 for header, entry and footer, plus
  // 100, gives 528. Neither the entry checks nor the payload CRC object to them.
  EXPECT_EQ(reader->GetContainerSize(), bytes.size());
  // "A" needs no current entry.
  EXPECT_EQ(ReadPart("A"), AsString(bytes));
}

TEST_F(PfsReaderTest, OpensThroughAFlatPackageReader) {
  pkgwriter::Container package;
  package.format_version = 2;
  package.entries.push_back(FullEntry(4, 30000));
  Bytes bytes = pkgwriter::WriteContainer(package);
  pkgwriter::FlatPackageOptions options;
  options.piece_size = 5000;
  Bytes flat = pkgwriter::WriteFlatPackage(bytes, options);
  ReadStream* source = CreateFlatPackageReader(flat.data(), (u32)flat.size());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(reader->OpenContainer(source, ""), SR_SUCCESS);
  // The source may go as soon as the container is open; the lookups and reads below use the
  // reader's copy.
  source->Release();
  ASSERT_EQ(reader->FindEntry(AsGuid(GuidNumber(4))), SR_SUCCESS);
  EXPECT_EQ(ReadPart("D"), AsString(package.entries[0].data.bytes));
}

// ---------------------------------------------------------------- corruption

struct CorruptionCase {
  const char* name;
  // Either function may be empty, and the test skips it then. Changes made here go through the
  // writer, which computes the payload CRC afterwards; changes to the finished bytes leave the
  // stored checksums as they were.
  std::function<void(pkgwriter::Container&)> change_package;                    // before writing
  std::function<void(Bytes&, const pkgwriter::ContainerLayout&)> change_bytes;  // after
  const char* refusal;  // the reader's step and reason
};

// Inverting one bit is sure to alter the byte. The checked access throws when an offset lies
// outside the container, so a miscalculated case fails instead of writing elsewhere.
void Flip(Bytes& b, size_t at) { b.at(at) ^= 0x01; }

// Makes header and footer state a payload of size bytes, with the footer's CRC
// over exactly those bytes: only the entries' end tells such a container from
// a sound one.
void StatePayloadSize(Bytes& b, const pkgwriter::ContainerLayout& l, uint32_t size) {
  // The CRC starts at the payload and may cover no bytes at all, as in the case with size 0. The
  // fields are copied with memcpy because their offsets need not be aligned for a 32-bit access.
  const uint32_t crc = pkgwriter::Crc32(b.data() + l.payload.offset, size);
  std::memcpy(&b.at(pkgwriter::field::kHeaderPayloadSize), &size, 4);
  std::memcpy(&b.at(l.footer.offset + pkgwriter::field::kFooterPayloadSize), &size, 4);
  std::memcpy(&b.at(l.footer.offset + pkgwriter::field::kPayloadCrc), &crc, 4);
}

// A block store that forwards to the module's own and can refuse reads of
// one length, so that a part can be made unreadable after the copy.
struct PickyStore {
  // Static, so a value set by one test would carry over into the next and has to be put back.
  // While it is 0, reads of nonzero length are passed on.
  inline static u32 refused_length = 0;
  static bool Allocate(u16* h, uptr* a, u32* l, u32 r) {
    return GetBlockStore()->AllocateBlock(h, a, l, r);
  }
  static void Free(u16 h, uptr a) { GetBlockStore()->FreeBlock(h, a); }
  static bool Read(void* d, u16 h, uptr b, u32 o, u32 l) {
    if (l == refused_length) return false;
    return GetBlockStore()->ReadBlock(d, h, b, o, l);
  }
  static bool Write(u16 h, uptr b, u32 o, const void* s, u32 l) {
    return GetBlockStore()->WriteBlock(h, b, o, s, l);
  }
};
// Reaches the same blocks as the module's store, but as a table of its own. Managers built on it
// serve the tests in which bytes can be had by copying alone.
const BlockStore kPickyStore = {PickyStore::Allocate, PickyStore::Free, PickyStore::Read,
                                PickyStore::Write};

class PfsCorruptionTest : public PfsReaderTest,
                          public testing::WithParamInterface<std::tuple<CorruptionCase, int>> {};

// Applies one damage in one format version and expects the format error, the exact reason and a
// reader that is as empty as before. The second entry's 9000 data bytes exceed one 8192-byte read,
// so damage in it also tests checks that run across pieces.
TEST_P(PfsCorruptionTest, IsRejectedAndLeavesNothingOpen) {
  const CorruptionCase& c = std::get<0>(GetParam());
  pkgwriter::Container package;
  package.format_version = (uint32_t)std::get<1>(GetParam());
  package.entries.push_back(FullEntry(1, 300));
  package.entries.push_back(FullEntry(2, 9000));
  // The order matters: this step changes what the writer will lay out, and the offsets needed by
  // the byte changes below exist only after writing.
  if (c.change_package) c.change_package(package);
  pkgwriter::ContainerLayout layout;
  Bytes bytes = pkgwriter::WriteContainer(package, &layout);
  if (c.change_bytes) c.change_bytes(bytes, layout);
  // Removes the text of an earlier refusal, so the reason compared below can only come from this
  // open.
  HostClearRefusal();
  EXPECT_EQ(OpenBytes(bytes), SR_FORMAT_ERROR);
  EXPECT_EQ(RefusalText(), c.refusal);
  ExpectNothingOpen();
  // Under a manager that cannot show its bytes in place every part's CRC is
  // computed from the copy read back: the same refusal.
  PfsReader* copying = CreatePfsReader(GetBufferManager(&kPickyStore));
  ASSERT_NE(copying, nullptr);
  BytesSource source(AsString(bytes));
  EXPECT_EQ(copying->OpenContainer(&source, ""), SR_FORMAT_ERROR);
  copying->Release();
}

// Changes to the second entry unless said otherwise; the payload CRC follows
// every change made through the package (the writer computes it over what it
// wrote), so those cases test the entry's own checks.
const CorruptionCase kCorruptions[] = {
    {"DataByte", nullptr, [](Bytes& b, auto& l) { Flip(b, l.entries[1].data.offset + 4444); },
     "container: part crc"},
    {"DataSignatureByte", nullptr,
     [](Bytes& b, auto& l) { Flip(b, l.entries[1].data_signature.offset + 255); },
     "container: part crc"},
    {"MetadataByte", nullptr, [](Bytes& b, auto& l) { Flip(b, l.entries[1].metadata.offset); },
     "container: part crc"},
    {"MetadataSignatureByte", nullptr,
     [](Bytes& b, auto& l) { Flip(b, l.entries[1].metadata_signature.offset + 4); },
     "container: part crc"},
    {"FirstEntryDataByte", nullptr, [](Bytes& b, auto& l) { Flip(b, l.entries[0].data.offset); },
     "container: part crc"},
    {"DataCrcOnly", [](auto& p) { p.entries[1].data.crc = 0x12345678; }, nullptr,
     "container: part crc"},
    {"DataSignatureCrcOnly", [](auto& p) { p.entries[0].data_signature.crc = 0; }, nullptr,
     "container: part crc"},
    {"MetadataCrcOnly", [](auto& p) { p.entries[1].metadata.crc = 0xFFFFFFFF; }, nullptr,
     "container: part crc"},
    {"MetadataSignatureCrcOnly", [](auto& p) { p.entries[1].metadata_signature.crc = 1; }, nullptr,
     "container: part crc"},
    {"HeaderMagic", nullptr, [](Bytes& b, auto&) { Flip(b, 3); }, "container: container magic"},
    {"HeaderMagicLastByte", nullptr, [](Bytes& b, auto&) { Flip(b, 7); },
     "container: container magic"},
    {"FormatVersion0", [](auto& p) { p.format_version = 0; }, nullptr,
     "container: container version"},
    {"FormatVersion3", [](auto& p) { p.format_version = 3; }, nullptr,
     "container: container version"},
    {"FooterMagic", nullptr, [](Bytes& b, auto& l) { Flip(b, l.footer.offset + 8); },
     "container: footer magic"},
    {"FooterMagicLastByte", nullptr, [](Bytes& b, auto& l) { Flip(b, l.footer.offset + 15); },
     "container: footer magic"},
    {"FooterPayloadSize", nullptr, [](Bytes& b, auto& l) { Flip(b, l.footer.offset); },
     "container: footer payload size"},
    {"PayloadCrc", nullptr, [](Bytes& b, auto& l) { Flip(b, l.footer.offset + 4); },
     "container: payload crc"},
    {"NoFooter", [](auto& p) { p.omit_footer = true; }, nullptr, "container: footer short"},
    // The payload size says the entries end after the first one: the footer
    // is looked for right after it.
    {"PayloadSizeCoversOneEntry",
     [](auto& p) {
       uint32_t h = p.format_version == 2 ? 88 : 72;
       // For version 1 this is 72 + 300 + 256 + 13 + 5 = 646, for version 2 it is 662. Both size
       // fields agree, so the reader stops after the first entry and finds the second entry's
       // header where the footer should begin.
       uint32_t first = h + 300 + 256 + 13 + 5;
       p.header_payload_size = first;
       p.footer_payload_size = first;
     },
     nullptr, "container: footer magic"},
    // The entries run past the stated payload, whose CRC leaves the bytes
    // beyond it (here an entry header) unchecked.
    {"PayloadSizeEndsInsideTheLastEntryHeader", nullptr,
     [](Bytes& b, auto& l) {
       // The stated end falls 24 bytes into the second header: 670 bytes for version 1. The second
       // entry starts before that end, so it is still parsed, and its own end then lies beyond the
       // stated one.
       StatePayloadSize(b, l, (uint32_t)(l.entries[1].header.offset + 24 - l.payload.offset));
     },
     "container: entries miss payload end"},
    {"PayloadSizeOneByteShort", nullptr,
     [](Bytes& b, auto& l) { StatePayloadSize(b, l, (uint32_t)l.payload.size - 1); },
     "container: entries miss payload end"},
    // The same short size in header and footer, while the footer's CRC is
    // the one over every entry: only the entries' end tells.
    {"PayloadSizeOneByteShortWithTheEntriesCrc", nullptr,
     [](Bytes& b, auto& l) {
       // With version 1 the entries take 646 + 9346 = 9992 bytes, so both fields say 9991. Unlike
       // the case before, the stored CRC is left alone and still covers all 9992.
       const uint32_t size = (uint32_t)l.payload.size - 1;
       std::memcpy(&b.at(pkgwriter::field::kHeaderPayloadSize), &size, 4);
       std::memcpy(&b.at(l.footer.offset + pkgwriter::field::kFooterPayloadSize), &size, 4);
     },
     "container: entries miss payload end"},
    {"PayloadSizeZeroWithOneEntry", [](auto& p) { p.entries.resize(1); },
     [](Bytes& b, auto& l) { StatePayloadSize(b, l, 0); }, "container: entries miss payload end"},
    {"EmptyPayload",
     [](auto& p) {
       // Without entries the reader still expects one. It takes the header from the footer and the
       // zeros behind it, so the refusal comes from a part's checksum and not from missing bytes.
       p.entries.clear();
       p.trailing = Bytes(200, 0);  // room for an entry header of zeros
     },
     nullptr, "container: part crc"},
    {"DataSizeOneTooLarge",
     [](auto& p) { p.entries[1].data.size = (uint32_t)p.entries[1].data.bytes.size() + 1; },
     nullptr, "container: part crc"},
    {"PartPastTheEnd", [](auto& p) { p.entries[1].metadata_signature.size = 100000; }, nullptr,
     "container: part crc"},
    {"SizesWrapAround",
     [](auto& p) {
       // The two sizes add up to exactly 2^32, which is 0 in 32 bits. A plain sum of the parts
       // would come out as 300 + 0 + 5 = 305 and look harmless, so the overflow itself has to be
       // detected.
       p.entries[0].data_signature.size = 0xFFFFFF00u;
       p.entries[0].metadata.size = 0x100u;
     },
     nullptr, "container: entry parts wrap"},
    {"HugeDataSize", [](auto& p) { p.entries[0].data.size = 0xFFFFFFFFu; }, nullptr,
     "container: entry parts wrap"},
    {"HugePayloadSize",
     [](auto& p) {
       // The reader continues after the last entry because the stated payload is far from used up.
       // What remains is the 16-byte footer, too short for another entry header.
       p.header_payload_size = 0xFFFFFFF8u;
       p.footer_payload_size = 0xFFFFFFF8u;
     },
     nullptr, "container: entry header short"},
    {"TruncatedEntryHeader", nullptr,
     [](Bytes& b, auto& l) { b.resize(l.entries[0].header.offset + 40); },
     "container: entry header short"},
    {"ShorterThanAHeader", nullptr, [](Bytes& b, auto&) { b.resize(15); },
     "container: container header short"},
    {"Empty", nullptr, [](Bytes& b, auto&) { b.clear(); }, "container: container header short"},
};

// Runs each damage in both formats and appends the version to the name, as in "DataByteV1". The
// two format version cases overwrite the version, so their V1 and V2 runs open equal containers.
INSTANTIATE_TEST_SUITE_P(Cases, PfsCorruptionTest,
                         testing::Combine(testing::ValuesIn(kCorruptions), testing::Values(1, 2)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "V" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(PfsReaderTest, APartThatCannotBeReadIsRejectedEvenWhenItsPartialCrcMatches) {
  // The data part cannot be read at all: its partial CRC is the start value,
  // which is exactly what its header claims.
  pkgwriter::Container package;
  package.entries.push_back(pkgwriter::MakeEntry(GuidNumber(1), Pattern(777, 1)));
  package.entries[0].data.crc = 0xFFFFFFFFu;
  Bytes bytes = pkgwriter::WriteContainer(package);
  PfsReader* picky = CreatePfsReader(GetBufferManager(&kPickyStore));
  ASSERT_NE(picky, nullptr);
  // Refuses exactly the read of the 777-byte data part. Header and footer are read with other
  // lengths and still arrive, so the part itself is what fails.
  PickyStore::refused_length = 777;
  BytesSource source(AsString(bytes));
  // The unread part's checksum would compare as equal, so the reader has to treat the failed read
  // as a failure on its own.
  EXPECT_EQ(picky->OpenContainer(&source, ""), SR_FORMAT_ERROR);
  picky->Release();

  // The same container with the real CRC and all reads served opens.
  PickyStore::refused_length = 0;
  package.entries[0].data.crc.reset();
  // Clearing the CRC above lets the writer compute the real one. This open uses the fixture's
  // reader, whose manager works on the module's store.
  EXPECT_EQ(OpenBytes(pkgwriter::WriteContainer(package)), SR_SUCCESS);
}

// ---------------------------------------------------------------- sources

TEST_F(PfsReaderTest, NamedSourceIsOpenedWithTheNameReadOnceInWorkBufferPiecesAndClosed) {
  pkgwriter::Container package;
  package.entries.push_back(FullEntry(1, 20000));
  CountingSource source(pkgwriter::WriteContainer(package));
  // A non-null name makes the reader responsible for the source: it opens it once with that name
  // and closes it once after the copy.
  ASSERT_EQ(reader->OpenContainer(&source, "name"), SR_SUCCESS);
  EXPECT_EQ(source.names, std::vector<std::string>{"name"});
  EXPECT_EQ(source.closes, 1);
  EXPECT_FALSE(source.open);
  // 20378 bytes: two full pieces, the rest, then the end.
  EXPECT_EQ(source.read_lengths, (std::vector<u32>{8192, 8192, 8192, 8192}));
}

// A null name hands over a source that is already open. The reader neither opens nor closes it,
// which lets a caller pass a stream it goes on using.
TEST_F(PfsReaderTest, NullNameUsesTheOpenSourceAndLeavesItOpen) {
  pkgwriter::Container package;
  package.entries.push_back(FullEntry(1, 10));
  CountingSource source(pkgwriter::WriteContainer(package));
  ASSERT_EQ(source.Open(""), SR_SUCCESS);
  ASSERT_EQ(reader->OpenContainer(&source, nullptr), SR_SUCCESS);
  EXPECT_EQ(source.opens, 1);
  EXPECT_EQ(source.closes, 0);
  EXPECT_TRUE(source.open);
}

TEST_F(PfsReaderTest, FailedSourceOpenIsClosedAndItsStatusReturned) {
  CountingSource source(Bytes(100, 0));
  source.open_status = SR_FORMAT_ERROR;
  EXPECT_EQ(reader->OpenContainer(&source, ""), SR_FORMAT_ERROR);
  // The reader closes the source even though its Open failed. The source answers that Close with
  // SR_NOT_OPEN, and this must not replace the status of the failed Open.
  EXPECT_EQ(source.closes, 1);
  EXPECT_TRUE(source.read_lengths.empty());
  ExpectNothingOpen();
}

TEST_F(PfsReaderTest, EmptyFlatPackageReportsTheEndOfTheStream) {
  // Gives the flat reader a valid pointer to go with the length 0. Its end-of-stream status comes
  // back unchanged, whereas an empty plain source in the corruption cases ends in a format error.
  u8 nothing = 0;
  ReadStream* source = CreateFlatPackageReader(&nothing, 0);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(reader->OpenContainer(source, ""), SR_END_OF_STREAM);
  source->Release();
  ExpectNothingOpen();
}

TEST_F(PfsReaderTest, SourceFailurePartWayIsReturnedUnchanged) {
  // The first read delivers a full piece and the second fails. The status must be the source's own
  // and not a format error, and the partial copy must not count as a container.
  ScriptedSource source({{SR_SUCCESS, std::string(8192, 'x')}, {SR_BAD_STATE, ""}});
  EXPECT_EQ(reader->OpenContainer(&source, ""), SR_BAD_STATE);
  ExpectNothingOpen();
}

TEST_F(PfsReaderTest, SecondOpenContainerIsRefusedAndLeavesTheFirstUntouched) {
  pkgwriter::Container package;
  package.entries.push_back(FullEntry(1, 10));
  package.entries.push_back(FullEntry(2, 10));
  ASSERT_EQ(OpenBytes(pkgwriter::WriteContainer(package)), SR_SUCCESS);
  // There is no current entry right after opening, and NextEntry does not treat that as a start at
  // the first one.
  ASSERT_EQ(reader->NextEntry(), SR_NOT_FOUND);
  ASSERT_EQ(reader->FindEntry(AsGuid(GuidNumber(2))), SR_SUCCESS);
  CountingSource other(pkgwriter::WriteContainer(pkgwriter::Container{}));
  EXPECT_EQ(reader->OpenContainer(&other, ""), SR_BAD_CONTAINER_STATE);
  // The refusal comes before the new source is touched. The current entry survives as well: the
  // read below still delivers the second entry's data.
  EXPECT_EQ(other.opens, 0);
  EXPECT_EQ(reader->GetEntryCount(), 2u);
  EXPECT_EQ(ReadPart("D"), AsString(package.entries[1].data.bytes));
}

TEST_F(PfsReaderTest, NestedContainerIsReadFromAnOpenDataPart) {
  pkgwriter::Container inner;
  inner.format_version = 2;
  inner.entries.push_back(FullEntry(7, 12345));
  Bytes inner_bytes = pkgwriter::WriteContainer(inner);
  pkgwriter::Container outer;
  outer.entries.push_back(FullEntry(1, 10));
  outer.entries.push_back(pkgwriter::MakeEntry(GuidNumber(2), inner_bytes));
  ASSERT_EQ(OpenBytes(pkgwriter::WriteContainer(outer)), SR_SUCCESS);
  ASSERT_EQ(reader->FindEntry(AsGuid(GuidNumber(2))), SR_SUCCESS);
  ReadStream* part = reader->GetEntryStream();
  ASSERT_EQ(part->Open("D"), SR_SUCCESS);

  PfsReader* nested = CreatePfsReader(manager);
  ASSERT_NE(nested, nullptr);
  // Copies from the open part up to its end, so the nested container's size is the part's size.
  // Both readers share one manager but keep separate copies.
  ASSERT_EQ(nested->OpenContainer(part, nullptr), SR_SUCCESS);
  EXPECT_EQ(nested->GetContainerSize(), inner_bytes.size());
  // The caller's stream is still open, at the end of the part.
  char byte;
  u32 count = 0;
  EXPECT_EQ(part->Read(&byte, 1, &count), SR_END_OF_STREAM);
  // The outer reader's current entry is still the nested one, and closing the part allows "D" to
  // be opened again at the end of the test.
  EXPECT_EQ(part->Close(), SR_SUCCESS);

  ASSERT_EQ(nested->FirstEntry(), SR_SUCCESS);
  u8 info[88];
  ASSERT_EQ(nested->GetEntryInfo(info), SR_SUCCESS);
  EXPECT_EQ(0, std::memcmp(info + kPfsEntrySigningKeyGuid,
                           inner.entries[0].signing_key.bytes.data(), 16));
  nested->Release();
  // The outer container is unaffected.
  EXPECT_EQ(ReadPart("D"), AsString(inner_bytes));
}

// A nested container read in place answers what a copy of it answers, for
// intact and damaged bytes alike, spread over many pieces of the outer copy.
TEST_F(PfsReaderTest, NestedContainerInPlaceAnswersAsItsCopy) {
  pkgwriter::Container inner;
  inner.format_version = 2;
  inner.entries.push_back(FullEntry(7, 12345));
  inner.entries.push_back(FullEntry(8, 3000));
  const Bytes intact = pkgwriter::WriteContainer(inner);
  struct Damage {
    const char* name;
    size_t at;  // the byte flipped; past the end for none
  };
  // The offsets follow the layout of the 16101 bytes: 16 + 41 lies inside the first entry's
  // 88-byte header, and 16 + 88 + 5000 inside its data. Going back over the 16-byte footer and the
  // 5-byte metadata signature and then 7 more gives 16073, inside the second entry's 13 metadata
  // bytes.
  const Damage damages[] = {
      {"intact", intact.size()},
      {"entry header", 16 + 41},
      {"first entry's data", 16 + 88 + 5000},
      {"second entry's metadata", intact.size() - 16 - 5 - 7},
      {"footer magic", intact.size() - 1},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    Bytes inner_bytes = intact;
    if (damage.at < inner_bytes.size()) inner_bytes[damage.at] ^= 0x20;
    pkgwriter::Container outer;
    outer.entries.push_back(FullEntry(1, 10));
    outer.entries.push_back(pkgwriter::MakeEntry(GuidNumber(2), inner_bytes));
    // A reader takes one container, so each round needs a fresh one. If creating it fails, the
    // null pointer keeps TearDown from releasing anything.
    reader->Release();
    reader = CreatePfsReader(manager);
    ASSERT_NE(reader, nullptr);
    // The source's 1000-byte reads make the outer copy's pieces as short.
    ASSERT_EQ(OpenBytes(pkgwriter::WriteContainer(outer), 1000), SR_SUCCESS);
    ASSERT_EQ(reader->FindEntry(AsGuid(GuidNumber(2))), SR_SUCCESS);

    PfsReader* copied = CreatePfsReader(manager);
    PfsReader* in_place = CreatePfsReader(manager);
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(in_place, nullptr);
    ReadStream* part = reader->GetEntryStream();
    ASSERT_EQ(part->Open("D"), SR_SUCCESS);
    // The result of opening a copy serves as the expected answer. The part is closed right after
    // it, because opening in place is refused while the outer reader has a part open.
    const StreamStatus expected = copied->OpenContainer(part, nullptr);
    part->Close();
    // Taken after the copy was made, so the copy's memory is not counted against the in-place
    // open.
    const uint64_t pool_before = pei.counters().pool_bytes;
    EXPECT_EQ(OpenContainerInPlace(in_place, reader), expected);
    // Only bookkeeping is allocated, never room for the nested bytes.
    EXPECT_LT(pei.counters().pool_bytes - pool_before, inner_bytes.size() / 2);
    EXPECT_EQ(in_place->GetEntryCount(), copied->GetEntryCount());
    if (expected == SR_SUCCESS) {
      // Success is allowed for the undamaged bytes alone; the four damaged variants must end in a
      // format error, so agreement between the two readers is not enough.
      EXPECT_EQ(damage.at, intact.size());
      EXPECT_EQ(in_place->GetContainerSize(), inner_bytes.size());
      ASSERT_EQ(in_place->FindEntry(AsGuid(GuidNumber(7))), SR_SUCCESS);
      ReadStream* data = in_place->GetEntryStream();
      ASSERT_EQ(data->Open("D"), SR_SUCCESS);
      std::string got(12345, '\0');
      u32 count = 0;
      // One read has to return all 12345 bytes although the outer copy holds them in pieces of at
      // most 1000, so the data is gathered across many pieces.
      ASSERT_EQ(data->Read(got.data(), 12345, &count), SR_SUCCESS);
      EXPECT_EQ(count, 12345u);
      EXPECT_EQ(got, AsString(Pattern(12345, 7)));
      data->Close();
    } else {
      EXPECT_EQ(expected, SR_FORMAT_ERROR);
    }
    // Released before the next round releases the outer reader, whose bytes it uses instead of a
    // copy.
    in_place->Release();
    copied->Release();
  }
}

// Goes through the refusals one by one with the same nested reader. Each must leave it empty and
// usable, as the successful open after them shows.
TEST_F(PfsReaderTest, NestedContainerInPlaceNeedsACurrentEntryAndBytesInPlace) {
  pkgwriter::Container inner;
  inner.entries.push_back(FullEntry(7, 100));
  pkgwriter::Container outer;
  outer.entries.push_back(pkgwriter::MakeEntry(GuidNumber(2), pkgwriter::WriteContainer(inner)));
  const Bytes outer_bytes = pkgwriter::WriteContainer(outer);
  ASSERT_EQ(OpenBytes(outer_bytes), SR_SUCCESS);
  PfsReader* nested = CreatePfsReader(manager);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(OpenContainerInPlace(nested, reader), SR_RANGE_ERROR);  // no current entry
  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);
  // The outer container must be open, and none of its parts.
  PfsReader* unopened = CreatePfsReader(manager);
  ASSERT_NE(unopened, nullptr);
  EXPECT_EQ(OpenContainerInPlace(nested, unopened), SR_BAD_CONTAINER_STATE);
  unopened->Release();
  ReadStream* open_part = reader->GetEntryStream();
  ASSERT_EQ(open_part->Open("D"), SR_SUCCESS);
  // An open part blocks the in-place open even though the current entry is the right one; closing
  // it is enough to make the same call succeed.
  EXPECT_EQ(OpenContainerInPlace(nested, reader), SR_BAD_CONTAINER_STATE);
  open_part->Close();
  ASSERT_EQ(OpenContainerInPlace(nested, reader), SR_SUCCESS);
  EXPECT_EQ(OpenContainerInPlace(nested, reader), SR_BAD_CONTAINER_STATE);  // one container
  nested->Release();

  // A manager whose store only copies its bytes out: the reader is left as
  // it was, and a copy of the part opens in it.
  PfsReader* picky = CreatePfsReader(GetBufferManager(&kPickyStore));
  ASSERT_NE(picky, nullptr);
  BytesSource source(AsString(outer_bytes));
  ASSERT_EQ(picky->OpenContainer(&source, ""), SR_SUCCESS);
  ASSERT_EQ(picky->FirstEntry(), SR_SUCCESS);
  nested = CreatePfsReader(manager);
  ASSERT_NE(nested, nullptr);
  // Refused as unsupported and not as damaged, so a caller can tell that copying the part is still
  // worth trying. The same nested reader then opens the copy.
  EXPECT_EQ(OpenContainerInPlace(nested, picky), SR_UNSUPPORTED);
  EXPECT_EQ(nested->GetContainerSize(), 0u);
  ReadStream* part = picky->GetEntryStream();
  ASSERT_EQ(part->Open("D"), SR_SUCCESS);
  EXPECT_EQ(nested->OpenContainer(part, nullptr), SR_SUCCESS);
  part->Close();
  EXPECT_EQ(nested->GetEntryCount(), 1u);
  nested->Release();
  picky->Release();
}

// ---------------------------------------------------------------- lookups

class PfsLookupTest : public PfsReaderTest {
 protected:
  // Kept as a member so that the tests can compare what they read with the entries that were
  // written.
  pkgwriter::Container package;
  void SetUp() override {
    // The base class creates the reader that the rest of this method uses, so it has to run first.
    PfsReaderTest::SetUp();
    package.format_version = 2;
    package.entries.push_back(FullEntry(1, 10));
    package.entries.push_back(FullEntry(2, 20));
    package.entries.push_back(FullEntry(2, 30));  // same GUID as the one before
    ASSERT_EQ(OpenBytes(pkgwriter::WriteContainer(package)), SR_SUCCESS);
  }
  // FullEntry puts its number into the last of the eight version bytes, so this identifies the
  // entry. It cannot separate the second and third entries, which both carry 2.
  u8 CurrentSeed() {
    u8 info[88];
    EXPECT_EQ(reader->GetEntryInfo(info), SR_SUCCESS);
    return info[kPfsEntryVersion + 7];
  }
  // Tells the two entries with the same GUID apart, since their data sizes are 20 and 30. The
  // field is copied out because the byte array gives no alignment guarantee.
  u32 CurrentDataSize() {
    u8 info[88];
    EXPECT_EQ(reader->GetEntryInfo(info), SR_SUCCESS);
    u32 v;
    std::memcpy(&v, info + kPfsEntryDataSize, 4);
    return v;
  }
};

TEST_F(PfsLookupTest, FindEntryTakesTheFirstMatchInContainerOrder) {
  ASSERT_EQ(reader->FindEntry(AsGuid(GuidNumber(2))), SR_SUCCESS);
  EXPECT_EQ(CurrentDataSize(), 20u);
  // Moving on from the match follows the container's order and reaches the second entry with this
  // GUID, which FindEntry by itself would not return.
  ASSERT_EQ(reader->NextEntry(), SR_SUCCESS);
  EXPECT_EQ(CurrentDataSize(), 30u);
}

TEST_F(PfsLookupTest, MissingGuidClearsTheCurrentEntry) {
  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);
  // A failed search does not fall back to the entry that was current before. Queries then report
  // SR_NOT_FOUND, opening a part gives SR_RANGE_ERROR, and NextEntry has no place to continue
  // from.
  EXPECT_EQ(reader->FindEntry(AsGuid(GuidNumber(5))), SR_NOT_FOUND);
  u8 info[88];
  EXPECT_EQ(reader->GetEntryInfo(info), SR_NOT_FOUND);
  EXPECT_EQ(reader->GetEntryStream()->Open("D"), SR_RANGE_ERROR);
  EXPECT_EQ(reader->NextEntry(), SR_NOT_FOUND);
}

TEST_F(PfsLookupTest, NextEntryPastTheLastClearsAndDoesNotStartOver) {
  EXPECT_EQ(reader->NextEntry(), SR_NOT_FOUND);  // no current entry yet
  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);
  EXPECT_EQ(CurrentSeed(), 1);
  ASSERT_EQ(reader->NextEntry(), SR_SUCCESS);
  ASSERT_EQ(reader->NextEntry(), SR_SUCCESS);
  EXPECT_EQ(reader->NextEntry(), SR_NOT_FOUND);
  u8 info[88];
  EXPECT_EQ(reader->GetEntryInfo(info), SR_NOT_FOUND);
  // Calling it again after the end gives the same answer. A loop that overshoots does not wrap
  // round to the first entry; FirstEntry is needed for that.
  EXPECT_EQ(reader->NextEntry(), SR_NOT_FOUND);
  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);
  EXPECT_EQ(CurrentSeed(), 1);
}

TEST_F(PfsLookupTest, OpenSubStreamFreezesTheCurrentEntry) {
  ASSERT_EQ(reader->FindEntry(AsGuid(GuidNumber(2))), SR_SUCCESS);
  ReadStream* s = reader->GetEntryStream();
  ASSERT_EQ(s->Open("D"), SR_SUCCESS);
  EXPECT_EQ(s->Open("D"), SR_ALREADY_OPEN);
  // The refused open of another part leaves the open one where it was: the
  // read below still gets the data part.
  EXPECT_EQ(s->Open("d"), SR_ALREADY_OPEN);
  // Moving is refused even when the target exists, because the open part belongs to the current
  // entry. The refusal changes nothing, so queries go on describing the second entry.
  EXPECT_EQ(reader->FindEntry(AsGuid(GuidNumber(1))), SR_BAD_CONTAINER_STATE);
  EXPECT_EQ(reader->FirstEntry(), SR_BAD_CONTAINER_STATE);
  EXPECT_EQ(reader->NextEntry(), SR_BAD_CONTAINER_STATE);
  // Queries stay available.
  EXPECT_EQ(CurrentDataSize(), 20u);
  EXPECT_EQ(reader->GetEntryCount(), 3u);
  EXPECT_NE(reader->GetContainerSize(), 0u);
  char buffer[32];
  u32 count = 0;
  ASSERT_EQ(s->Read(buffer, sizeof buffer, &count), SR_SUCCESS);
  // The buffer is larger than the part, so the count of 20 limits the comparison to the bytes that
  // were delivered.
  EXPECT_EQ(std::string(buffer, count), AsString(package.entries[1].data.bytes));
  ASSERT_EQ(s->Close(), SR_SUCCESS);
  EXPECT_EQ(s->Close(), SR_NOT_OPEN);
  // The current entry survived; moving is allowed again.
  EXPECT_EQ(CurrentDataSize(), 20u);
  EXPECT_EQ(reader->NextEntry(), SR_SUCCESS);
  EXPECT_EQ(CurrentDataSize(), 30u);
}

TEST_F(PfsLookupTest, ReleasingTheEntryStreamClosesItsSubStream) {
  ASSERT_EQ(reader->FirstEntry(), SR_SUCCESS);
  ReadStream* s = reader->GetEntryStream();
  ASSERT_EQ(s->Open("R"), SR_SUCCESS);
  // Release closes the open part but does not destroy the stream, which belongs to the reader. The
  // same pointer stays usable afterwards, and the current entry can move again.
  s->Release();
  EXPECT_EQ(s->Close(), SR_NOT_OPEN);
  EXPECT_EQ(reader->NextEntry(), SR_SUCCESS);
  s->Release();  // nothing open: nothing happens
  EXPECT_EQ(ReadPart("R"), AsString(package.entries[1].metadata.bytes));
}

TEST_F(PfsLookupTest, SubStreamNamesAreExactlyTheFiveLetters) {
  ReadStream* s = reader->GetEntryStream();
  for (const char* name : {"X", "DD", "", "a", "Dx", "AD"}) {
    // The name is checked before the current entry: there is none here, and yet an unknown name
    // gives SR_UNSUPPORTED and not SR_RANGE_ERROR. Case counts, and so does the length, so "a",
    // "Dx" and "AD" all fail.
    EXPECT_EQ(s->Open(name), SR_UNSUPPORTED) << name;
  }
  EXPECT_EQ(s->Open(nullptr), SR_UNSUPPORTED);
  // Without a current entry only "A" opens.
  for (const char* name : {"D", "d", "R", "r"}) EXPECT_EQ(s->Open(name), SR_RANGE_ERROR) << name;
  ASSERT_EQ(s->Open("A"), SR_SUCCESS);
  char magic[8];
  u32 count = 0;
  ASSERT_EQ(s->Read(magic, 8, &count), SR_SUCCESS);
  EXPECT_EQ(std::string(magic, 8), "PFS.HDR.");
  EXPECT_EQ(s->Close(), SR_SUCCESS);
}

TEST_F(PfsReaderTest, EntryStreamWithNothingOpenRefusesReadAndClose) {
  ReadStream* s = reader->GetEntryStream();
  char buffer[4];
  u32 count = 0;
  EXPECT_EQ(s->Read(buffer, 4, &count), SR_NOT_OPEN);
  EXPECT_EQ(s->Close(), SR_NOT_OPEN);
  // With no container open, a valid name gets the container state error, while Read and Close just
  // report that no part is open.
  EXPECT_EQ(s->Open("A"), SR_BAD_CONTAINER_STATE);
  ExpectNothingOpen();
}

// ---------------------------------------------------------------- version query

TEST_F(PfsReaderTest, ContainerVersionReadsOnlyTheHeaderAndKeepsTheCopy) {
  pkgwriter::Container package;
  package.format_version = 2;
  package.entries.push_back(FullEntry(1, 100));
  Bytes bytes = pkgwriter::WriteContainer(package);
  CountingSource source(bytes);
  // Opens the source with a null name and closes it again. The container does not count as open
  // afterwards, although its bytes are already held by the reader.
  EXPECT_EQ(reader->GetContainerVersion(&source), 2u);
  EXPECT_EQ(source.names, std::vector<std::string>{"<null>"});
  EXPECT_FALSE(source.open);
  ExpectNothingOpen();
  // The copy is parsed without reading a source again.
  CountingSource unused(Bytes{});
  // The second source is empty and would be refused as too short if it were read. Success with one
  // entry proves that the kept bytes were used.
  ASSERT_EQ(reader->OpenContainer(&unused, ""), SR_SUCCESS);
  EXPECT_TRUE(unused.read_lengths.empty());
  EXPECT_EQ(reader->GetEntryCount(), 1u);
  EXPECT_EQ(reader->GetContainerVersion(&unused), 0u);  // a container is open
}

TEST_F(PfsReaderTest, ContainerVersionIgnoresTheMagicAndFailsOnShortData) {
  pkgwriter::Container package;
  package.format_version = 7;
  package.header_magic = {'n', 'o', 't', ' ', 'a', 'n', 'y', '!'};
  CountingSource source(pkgwriter::WriteContainer(package));
  // Version 7 is returned although OpenContainer would refuse it, and the changed magic is not
  // checked. The query reports the field and does not judge the container.
  EXPECT_EQ(reader->GetContainerVersion(&source), 7u);

  // A new reader is needed because the first one keeps the copy it made and would answer from
  // that.
  PfsReader* other = CreatePfsReader(manager);
  ASSERT_NE(other, nullptr);
  CountingSource short_source(Bytes(10, 1));
  // 10 bytes are less than the 16-byte header, and 0 is the answer for a version that could not be
  // read.
  EXPECT_EQ(other->GetContainerVersion(&short_source), 0u);
  other->Release();

  // A source that does not open delivers nothing: no version, and no copy
  // is kept, so the source is read again once it opens.
  PfsReader* third = CreatePfsReader(manager);
  ASSERT_NE(third, nullptr);
  CountingSource unopened(pkgwriter::WriteContainer(package));
  unopened.open_status = SR_NOT_FOUND;
  EXPECT_EQ(third->GetContainerVersion(&unopened), 0u);
  unopened.open_status = SR_SUCCESS;
  EXPECT_EQ(third->GetContainerVersion(&unopened), 7u);
  third->Release();
}

// ---------------------------------------------------------------- memory

TEST(PfsReaderMemoryTest, EveryAllocationFailureIsReportedAndNothingBreaks) {
  pkgwriter::Container package;
  package.entries.push_back(FullEntry(1, 20000));
  package.entries.push_back(FullEntry(2, 10));
  package.entries.push_back(FullEntry(3, 10));
  const Bytes bytes = pkgwriter::WriteContainer(package);
  bool succeeded = false;
  // Fails allocation 1, then 2 and so on, until a run needs fewer allocations than n and succeeds.
  // The bound of 200 ends the loop if that does not happen, and the final check then reports it.
  for (uint32_t n = 1; n < 200 && !succeeded; ++n) {
    SCOPED_TRACE(n);
    HostPei::Options options;
    options.arena_bytes = 8u << 20;
    // A new host for each round starts with fresh memory and counters, so the failure count
    // checked below belongs to this round alone.
    HostPei pei(options);
    BufferManager* manager = GetBufferManager(GetBlockStore());
    ASSERT_NE(manager, nullptr);
    // The CRC's lane tables are taken once for the life of the module; a
    // failure there costs only speed, so they are taken before counting.
    u32 crc = 0;
    Crc32Start(&crc);
    pei.FailAllocationNumber(n);
    PfsReader* reader = CreatePfsReader(manager);
    // The failure hit the creation of the reader itself. Null is the right answer then, and there
    // is nothing to release.
    if (reader == nullptr) continue;
    BytesSource source(AsString(bytes));
    StreamStatus status = reader->OpenContainer(&source, "");
    if (status == SR_SUCCESS) {
      // Only a run that never reached the failing allocation succeeds.
      EXPECT_EQ(pei.counters().failed_calls, 0u);
      EXPECT_EQ(reader->GetEntryCount(), 3u);
      succeeded = true;
    } else {
      // Both statuses are accepted because a failed allocation may also surface while the
      // container is being checked. Exactly one failed call shows that the reported error comes
      // from the injected failure.
      EXPECT_TRUE(status == SR_OUT_OF_MEMORY || status == SR_FORMAT_ERROR) << status;
      EXPECT_EQ(pei.counters().failed_calls, 1u);
      EXPECT_EQ(reader->GetEntryCount(), 0u);
    }
    reader->Release();
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace
