// Trace records as later boot phases find them in the HOB list of the host PEI
// environment, and the component information blobs the module entry writes.
#include "support/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_pei.h"

namespace {

const EFI_GUID kForeignGuid = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

struct Record {
  uint8_t kind;
  uint32_t value;
  std::vector<uint8_t> payload;
  uint32_t offset;  // within the HOB
};

// One trace block as found in the HOB list.
struct Block {
  const uint8_t* hob;
  uint16_t hob_length() const { return Le16(hob + 2); }
  uint32_t used() const { return Le32(hob + 24); }
  std::vector<Record> records() const {
    std::vector<Record> out;
    for (uint32_t at = 28; at < 24 + used();) {
      Record r;
      r.offset = at;
      r.kind = hob[at];
      r.value = Le32(hob + at + 1);
      uint32_t n = Le32(hob + at + 5);
      r.payload.assign(hob + at + 9, hob + at + 9 + n);
      out.push_back(r);
      at += 9 + n;
    }
    return out;
  }
  // Every byte after the records up to the end of the HOB is zero.
  bool FreeSpaceIsZero() const {
    for (uint32_t at = 24 + used(); at < hob_length(); ++at)
      if (hob[at] != 0) return false;
    return true;
  }
};

uint32_t HobLengthFor(uint32_t data_size) { return (24 + data_size + 7) & ~7u; }

std::vector<Block> TraceBlocks(const HostPei& pei) {
  std::vector<Block> out;
  for (const EFI_HOB_GENERIC_HEADER* h : pei.Hobs(EFI_HOB_TYPE_GUID_EXTENSION)) {
    auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (std::memcmp(&g->Name, &gTraceBlockGuid, 16) == 0)
      out.push_back({reinterpret_cast<const uint8_t*>(h)});
  }
  return out;
}

// A GUID extension HOB made as another module would make it.
uint8_t* MakeGuidHob(HostPei& pei, const EFI_GUID& name, uint32_t data_size) {
  const EFI_PEI_SERVICES** s = pei.Services();
  void* hob = nullptr;
  EXPECT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)(24 + data_size), &hob),
            EFI_SUCCESS);
  auto* bytes = static_cast<uint8_t*>(hob);
  std::memcpy(bytes + 8, &name, 16);
  return bytes;
}

// A trace block left by an earlier module, with the used size given.
uint8_t* MakeTraceBlock(HostPei& pei, uint32_t data_size, uint32_t used) {
  uint8_t* block = MakeGuidHob(pei, gTraceBlockGuid, data_size);
  std::memcpy(block + 24, &used, 4);
  return block;
}

void Append(uint8_t kind, uint32_t value, uint32_t length, uint8_t fill = 0x5A) {
  std::vector<uint8_t> payload(length, fill);
  TraceAppend(kind, value, payload.data(), length);
}

// The five records of the module entry, written as the entry writes them.
TEST(TraceAppend, EntryRecordsGoIntoOneFreshBlock) {
  HostPei pei;
  const uint32_t handle = 0x00C0FFEE;
  TraceAppend(1, handle, kComponentBlob1.bytes, sizeof kComponentBlob1.bytes);
  std::vector<Block> blocks = TraceBlocks(pei);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].hob_length(), 24 + 1024);
  EXPECT_EQ(blocks[0].used(), 4u + 9 + 83);

  TraceAppend(1, handle, kComponentBlob2.bytes, sizeof kComponentBlob2.bytes);
  TraceAppend(1, handle, kComponentBlob3.bytes, sizeof kComponentBlob3.bytes);
  TraceAppend(1, handle, kComponentBlob3.bytes, sizeof kComponentBlob3.bytes);
  TraceAppend(3, 0, kOwnComponentBlob.bytes, sizeof kOwnComponentBlob.bytes);

  blocks = TraceBlocks(pei);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].used(), 472u);
  EXPECT_TRUE(blocks[0].FreeSpaceIsZero());
  std::vector<Record> records = blocks[0].records();
  ASSERT_EQ(records.size(), 5u);
  const uint8_t* payloads[] = {kComponentBlob1.bytes, kComponentBlob2.bytes, kComponentBlob3.bytes,
                               kComponentBlob3.bytes, kOwnComponentBlob.bytes};
  const uint32_t lengths[] = {83, 85, 85, 85, 85};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].kind, i < 4 ? 1 : 3);
    EXPECT_EQ(records[i].value, i < 4 ? handle : 0u);
    EXPECT_EQ(records[i].payload, std::vector<uint8_t>(payloads[i], payloads[i] + lengths[i]));
  }
  EXPECT_EQ(records[0].offset, 28u);
}

// Rollover: a record that does not fit opens a new block after the current
// one, of 1024 data bytes unless the record needs 1020 bytes or more.
struct RolloverCase {
  const char* what;
  std::vector<uint32_t> before;      // payload sizes appended first
  uint32_t payload;                  // of the record under test
  std::vector<uint32_t> data_sizes;  // of every block afterwards
  std::vector<uint32_t> used;        // of every block afterwards
  uint32_t offset;                   // of the record in the last block
};

TEST(TraceAppend, RecordsThatDoNotFitOpenANewBlock) {
  const RolloverCase cases[] = {
      {"exactly the 10 free bytes", {1001}, 1, {1024}, {1024}, 24 + 1014},
      {"10 bytes free, 14 needed", {1001}, 5, {1024, 1024}, {1014, 18}, 28},
      {"1020 needed: a full 1024 block", {10}, 1011, {1024, 1024}, {23, 1024}, 28},
      {"after a full block", {10, 1011}, 0, {1024, 1024, 1024}, {23, 1024, 13}, 28},
      {"1021 needed", {10}, 1012, {1024, 1025}, {23, 1025}, 28},
      {"2000 bytes into an empty list", {}, 2000, {1024, 2013}, {4, 2013}, 28},
      {"only the last block is used", {2000}, 3, {1024, 2013, 1024}, {4, 2013, 16}, 28},
  };
  for (const RolloverCase& c : cases) {
    SCOPED_TRACE(c.what);
    HostPei pei;
    for (uint32_t n : c.before) Append(1, 0, n);
    Append(3, 0xABCD, c.payload, 0xC3);
    std::vector<Block> blocks = TraceBlocks(pei);
    ASSERT_EQ(blocks.size(), c.data_sizes.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(blocks[i].hob_length(), HobLengthFor(c.data_sizes[i]));
      EXPECT_EQ(blocks[i].used(), c.used[i]);
      EXPECT_TRUE(blocks[i].FreeSpaceIsZero());
    }
    std::vector<Record> last = blocks.back().records();
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back().offset, c.offset);
    EXPECT_EQ(last.back().kind, 3);
    EXPECT_EQ(last.back().value, 0xABCDu);
    EXPECT_EQ(last.back().payload, std::vector<uint8_t>(c.payload, 0xC3));
  }
}

TEST(TraceAppend, GoesToTheLastTraceBlockPassingOverOtherGuidHobs) {
  HostPei pei;
  uint8_t* first = MakeTraceBlock(pei, 1024, 4);
  MakeGuidHob(pei, kForeignGuid, 40);
  uint8_t* second = MakeTraceBlock(pei, 1024, 4);
  MakeGuidHob(pei, kForeignGuid, 40);

  Append(1, 7, 20);
  Append(1, 8, 20);
  EXPECT_EQ(Le32(first + 24), 4u);
  EXPECT_EQ(Le32(second + 24), 4u + 2 * 29);
  EXPECT_EQ(second[28], 1);
  EXPECT_EQ(Le32(second + 29), 7u);
  EXPECT_EQ(Le32(second + 28 + 29 + 1), 8u);
  EXPECT_EQ(TraceBlocks(pei).size(), 2u);
}

// A block left behind with a used size that cannot be right is not written
// into: the record goes to a new block and the old one stays as it was.
TEST(TraceAppend, BlockWithImpossibleUsedSizeIsLeftAlone) {
  for (uint32_t used : {0u, 3u, 1025u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(used);
    HostPei pei;
    uint8_t* old = MakeTraceBlock(pei, 1024, used);
    std::vector<uint8_t> before(old, old + 24 + 1024);
    Append(1, 1, 5);
    EXPECT_EQ(std::vector<uint8_t>(old, old + 24 + 1024), before);
    std::vector<Block> blocks = TraceBlocks(pei);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].used(), 4u + 14);
  }
  // A block whose HOB ends before its used size would: it is not read.
  HostPei pei;
  uint8_t* old = MakeGuidHob(pei, gTraceBlockGuid, 0);
  ASSERT_EQ(Le16(old + 2), 24u);
  Append(1, 1, 5);
  std::vector<Block> blocks = TraceBlocks(pei);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].hob, old);
  EXPECT_EQ(blocks[1].used(), 4u + 14);
}

// HOB lengths are 16-bit multiples of 8: a record too large for any block is
// dropped rather than written past a HOB whose length wrapped.
TEST(TraceAppend, RecordTooLargeForAnyHobIsDropped) {
  HostPei pei;
  Append(1, 1, 70000);
  Append(1, 2, 0xFFF8 - 24 - 13 + 1);
  EXPECT_TRUE(TraceBlocks(pei).empty());
  Append(1, 3, 0xFFF8 - 24 - 13);
  std::vector<Block> blocks = TraceBlocks(pei);
  ASSERT_EQ(blocks.size(), 2u);  // the empty first block, then the large one
  EXPECT_EQ(blocks[1].hob_length(), 0xFFF8);
  EXPECT_EQ(blocks[1].used(), 0xFFF8u - 24);
}

TEST(TraceAppend, RecordIsDroppedWhenCreateHobFails) {
  // Room for the PHIT and the end of the list only.
  HostPei::Options none;
  none.hob_bytes = 512;
  {
    HostPei pei(none);
    Append(1, 1, 20);
    EXPECT_TRUE(pei.Hobs(EFI_HOB_TYPE_GUID_EXTENSION).empty());
  }
  // Room for one block: the record that needs a second one is dropped and the
  // full block is left as it was.
  HostPei::Options one;
  one.hob_bytes = 56 + 1048 + 8 + 200;
  {
    HostPei pei(one);
    Append(1, 1, 1001);
    Append(1, 2, 11);
    std::vector<Block> blocks = TraceBlocks(pei);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].used(), 1014u);
    EXPECT_EQ(blocks[0].records().size(), 1u);
  }
}

// A core that answers success without a HOB list, or without the HOB it was
// asked for: nothing is written anywhere, and a later call writes again.
TEST(TraceAppend, RecordIsDroppedWhenTheCoreAnswersWithoutAResult) {
  for (HostPei::Service service : {HostPei::Service::kGetHobList, HostPei::Service::kCreateHob}) {
    SCOPED_TRACE(HostPei::ServiceName(service));
    HostPei pei;
    pei.AnswerWithoutResult(service, true);
    Append(1, 1, 20);
    EXPECT_TRUE(pei.Hobs(EFI_HOB_TYPE_GUID_EXTENSION).empty());
    pei.AnswerWithoutResult(service, false);
    Append(1, 2, 20);
    std::vector<Block> blocks = TraceBlocks(pei);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].records().size(), 1u);
    EXPECT_EQ(blocks[0].records()[0].value, 2u);
  }
}

// ------------------------------------------------------- component blobs

// EFI_GUID bytes of a GUID in registry form.
std::vector<uint8_t> GuidBytes(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  std::vector<uint8_t> b;
  for (size_t i = 0; i < 32; i += 2)
    b.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
  return b;
}

struct BlobCase {
  const uint8_t* bytes;
  size_t size;
  const char* component;
  uint16_t major;
  uint16_t minor;
  uint32_t build;
  const char* name;
};

TEST(ComponentBlobs, HoldTheirItemsInTypeOrder) {
  static_assert(sizeof kComponentBlob1.bytes == 83);
  static_assert(sizeof kComponentBlob2.bytes == 85);
  static_assert(sizeof kComponentBlob3.bytes == 85);
  static_assert(sizeof kOwnComponentBlob.bytes == 85);
  const BlobCase cases[] = {
      {kComponentBlob1.bytes, 83, "201AA84C-9A2B-42EE-B799-72887E5F4FE9", 5, 0, 10942, "p4"},
      {kComponentBlob2.bytes, 85, "AB294DA3-B1D4-4C0D-8694-7294F2C8E516", 19, 0, 12144, "p21"},
      {kComponentBlob3.bytes, 85, "73E43F7C-4A26-495E-826A-0B40CED62303", 4, 0, 14763, "p12"},
      {kOwnComponentBlob.bytes, 85, "CF5014F8-2EBE-4D57-AA83-D7A3607371EA", 47, 0, 15475, "p59"},
  };
  const std::vector<uint8_t> layout = GuidBytes("059EF06E-C652-4A45-9FBE-5975E369461C");
  const std::vector<uint8_t> family = GuidBytes("7AA80CF5-9185-5271-B430-D8BDFCAA9B90");
  for (const BlobCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> expected = layout;
    auto item = [&](uint8_t type, const std::vector<uint8_t>& value) {
      expected.push_back(type);
      expected.push_back((uint8_t)value.size());
      expected.push_back((uint8_t)(value.size() >> 8));
      expected.insert(expected.end(), value.begin(), value.end());
    };
    item(0x08, GuidBytes(c.component));
    item(0x0A, family);
    item(0x03, {(uint8_t)c.major, (uint8_t)(c.major >> 8)});
    item(0x04, {(uint8_t)c.minor, (uint8_t)(c.minor >> 8)});
    item(0x01, {(uint8_t)c.build, (uint8_t)(c.build >> 8), (uint8_t)(c.build >> 16),
                (uint8_t)(c.build >> 24)});
    std::vector<uint8_t> text;
    for (const char* p = c.name;; ++p) {  // UCS-2 with its terminating zero
      text.push_back((uint8_t)*p);
      text.push_back(0);
      if (*p == 0) break;
    }
    item(0x06, text);
    item(0xFF, {});
    EXPECT_EQ(expected.size(), c.size);
    EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + c.size), expected);
  }
}

}  // namespace
