// The error-correcting page reader over firmware volumes mapped in the host
// PEI environment: codes, error location and correction on their own, then
// ReadProtectedData as a caller of EccReaderPpi sees it.
#include "ecc/ecc_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "host/fv_builder.h"
#include "host/host_pei.h"
#include "tests/common/page_code.h"
#include "tests/common/refusal_text.h"

namespace {

const EFI_GUID kDataFile = {
    0x5EC7A1D0, 0x1234, 0x4ABC, {0x9A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71}};
const EFI_GUID kOtherFile = {
    0x0BADF00D, 0x5678, 0x4DEF, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = (uint8_t)rng();
  return out;
}

// The page code from its definition, in the module's record.
PageCode ReferenceCode(const uint8_t* page) {
  const std::array<uint32_t, 12> words = ReferencePageCode(page);
  static_assert(sizeof(PageCode) == sizeof(words));
  PageCode code;
  std::memcpy(&code, words.data(), sizeof code);
  return code;
}

bool SameCode(const PageCode& a, const PageCode& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The module's code of a page of random bytes.
PageCode CodeOfRandomPage(uint32_t seed) {
  std::vector<uint8_t> page = RandomBytes(kEccPageSize, seed);
  PageCode code;
  ComputePageCode(page.data(), &code);
  return code;
}

// Changes word (column words 0 to 7, row parity words 8 to 11) of a code.
void DamageCode(PageCode& code, int word, uint32_t bits) {
  if (word < 8)
    code.columns[word] ^= bits;
  else
    code.row_parities[word - 8] ^= bits;
}

// ------------------------------------------------------------ page codes

TEST(ComputePageCode, MatchesTheDefinitionAndCoversTheFirstKilobyteOnly) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::vector<uint8_t> page = RandomBytes(kEccPageSize, seed);
    PageCode code;
    ComputePageCode(page.data(), &code);
    EXPECT_TRUE(SameCode(code, ReferenceCode(page.data())));
    for (size_t i = kEccCoveredBytes; i < kEccPageSize; ++i) page[i] ^= 0xFF;
    PageCode again;
    ComputePageCode(page.data(), &again);
    EXPECT_TRUE(SameCode(code, again));
  }
  // One set bit: bit 5 of byte 8 * 70 + 3.
  std::vector<uint8_t> page(kEccPageSize, 0);
  page[8 * 70 + 3] = 0x20;
  PageCode code;
  ComputePageCode(page.data(), &code);
  PageCode expected{};
  expected.columns[3] = 0x20;
  expected.row_parities[2] = 1u << 6;
  EXPECT_TRUE(SameCode(code, expected));
}

// ------------------------------------------------------------ verdicts

// Stored codes changed by XOR: column words 0 to 7, row parity words 8 to 11.
struct VerdictCase {
  const char* what;
  std::vector<std::pair<int, uint32_t>> code_xor;
  PageVerdict expected;
};

TEST(ComparePageCodes, CountsDifferingColumnAndRowBits) {
  const VerdictCase cases[] = {
      {"equal codes", {}, PageVerdict::kClean},
      {"one column bit and one row bit", {{3, 0x20}, {10, 1u << 6}}, PageVerdict::kDataBit},
      {"one column bit and one row bit, far apart",
       {{0, 0x01}, {11, 1u << 31}},
       PageVerdict::kDataBit},
      {"one column bit alone", {{6, 0x01}}, PageVerdict::kCodeBit},
      {"one column bit beyond the low byte", {{4, 0x100}}, PageVerdict::kCodeBit},
      {"one row parity bit alone", {{8, 1}}, PageVerdict::kCodeBit},
      {"two bits of one column word", {{2, 0x11}, {9, 1}}, PageVerdict::kUncorrectable},
      {"bits of two column words", {{1, 0x01}, {5, 0x01}, {9, 1}}, PageVerdict::kUncorrectable},
      {"two row bits, columns equal", {{8, 1u << 5}, {10, 1u << 26}}, PageVerdict::kUncorrectable},
      {"two row bits of one word", {{9, 0x3}}, PageVerdict::kUncorrectable},
      {"one column bit, two row bits", {{7, 0x80}, {8, 1}, {11, 1}}, PageVerdict::kUncorrectable},
      {"two column bits alone", {{0, 0x03}}, PageVerdict::kUncorrectable},
  };
  const PageCode computed = CodeOfRandomPage(98);
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.what);
    PageCode stored = computed;
    for (auto [word, bits] : c.code_xor) DamageCode(stored, word, bits);
    EXPECT_EQ(ComparePageCodes(computed, stored), c.expected);
    EXPECT_EQ(ComparePageCodes(stored, computed), c.expected);
  }
}

// --------------------------------------------------------- error location

struct LocateCase {
  const char* what;
  int column;           // column word changed in the stored code, -1 none
  uint32_t column_xor;  // by this
  int second_column;    // another column word changed, -1 none
  std::vector<std::pair<int, uint32_t>> parity_xor;  // parity word (8..11), bits
  bool found;
  uint32_t position;
  uint32_t mask;
};

TEST(LocatePageError, ColumnFromTheFirstDifferingWordRowFromTheHighestParityWord) {
  const LocateCase cases[] = {
      {"equal codes", -1, 0, -1, {}, false, 0, 0},
      {"row parities alone", -1, 0, -1, {{9, 0x10}, {11, 1}}, false, 0, 0},
      {"row 70, column 3", 3, 0x20, -1, {{10, 1u << 6}}, true, 563, 0x20},
      {"column word 0 alone", 0, 0x81, -1, {}, true, 0, 0x81},
      {"column word 7 alone", 7, 0x01, -1, {}, true, 7, 0x01},
      {"lowest bit of the word", 2, 0x04, -1, {{9, 0x90}}, true, 8 * 36 + 2, 0x04},
      {"highest word wins", 5, 0x40, -1, {{8, 0x08}, {11, 0x80000000u}}, true, 8 * 127 + 5, 0x40},
      {"row 0 of word 8", 1, 0x02, -1, {{8, 0x01}}, true, 1, 0x02},
      {"first differing column", 6, 0x10, 2, {{8, 1u << 31}}, true, 8 * 31 + 2, 0x10},
      {"mask beyond 8 bits", 4, 0x100, -1, {}, true, 4, 0x100},
  };
  const PageCode computed = CodeOfRandomPage(99);
  for (const LocateCase& c : cases) {
    SCOPED_TRACE(c.what);
    PageCode stored = computed;
    if (c.column >= 0) stored.columns[c.column] ^= c.column_xor;
    if (c.second_column >= 0) stored.columns[c.second_column] ^= c.column_xor;
    for (auto [word, bits] : c.parity_xor) stored.row_parities[word - 8] ^= bits;
    PageError error{0xDEAD, 0xBEEF};
    ASSERT_EQ(LocatePageError(computed, stored, &error), c.found);
    if (!c.found) continue;
    EXPECT_EQ(error.position, c.position);
    EXPECT_EQ(error.mask, c.mask);
  }
}

// Every single flipped bit of the covered kilobyte is located and restored.
TEST(CorrectPageError, RestoresEverySingleBitFlipOfTheCoveredBytes) {
  const std::vector<uint8_t> clean = RandomBytes(kEccPageSize, 7);
  PageCode stored;
  ComputePageCode(clean.data(), &stored);
  std::vector<uint8_t> page = clean;
  for (uint32_t offset = 0; offset < kEccCoveredBytes; ++offset) {
    for (int bit = 0; bit < 8; ++bit) {
      page[offset] ^= (uint8_t)(1u << bit);
      PageCode computed;
      ComputePageCode(page.data(), &computed);
      PageError error;
      ASSERT_TRUE(LocatePageError(computed, stored, &error)) << offset << " bit " << bit;
      ASSERT_EQ(error.position, offset);
      ASSERT_EQ(error.mask, 1u << bit);
      CorrectPageError(page.data(), error);
      ASSERT_EQ(page, clean) << offset << " bit " << bit;
    }
  }
}

TEST(CorrectPageError, FlipsTheLowEightBitsOfTheMaskOnly) {
  std::vector<uint8_t> page(kEccPageSize, 0x0F);
  CorrectPageError(page.data(), {1000, 0x1F0});
  CorrectPageError(page.data(), {3, 0x100});
  std::vector<uint8_t> expected(kEccPageSize, 0x0F);
  expected[1000] = 0xFF;
  EXPECT_EQ(page, expected);
}

// -------------------------------------------------- the whole operation

// Memory for a region: the given number of readable pages followed by pages
// that fault on any access, so that a read past what a case allows stops the
// test.
class Region {
 public:
  Region(uint32_t readable_pages, uint32_t guard_pages) {
    size_ = (size_t)(readable_pages + guard_pages) * kEccPageSize;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    base_ = static_cast<uint8_t*>(p);
    if (guard_pages != 0)
      mprotect(base_ + (size_t)readable_pages * kEccPageSize, (size_t)guard_pages * kEccPageSize,
               PROT_NONE);
  }
  ~Region() { munmap(base_, size_); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  uint8_t* page(uint32_t p) { return base_ + (size_t)p * kEccPageSize; }
  uint32_t address() const { return (uint32_t)(uintptr_t)base_; }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

struct CodeTable {
  uint32_t offset;  // from the descriptor's start
  uint32_t flags;
  std::vector<PageCode> codes;
};

struct IndexEntry {
  EFI_GUID file;
  uint32_t table_offset;
};

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &value, 4);
}

std::vector<uint8_t> DescriptorData(uint32_t address, uint32_t length,
                                    const std::vector<CodeTable>& tables) {
  std::vector<uint8_t> d(64, 0xEE);  // header bytes the operation does not read
  Put32(d, kDescriptorDataAddressOffset, address);
  Put32(d, kDescriptorDataLengthOffset, length);
  for (const CodeTable& t : tables) {
    size_t end = t.offset + kCodeTablePagesOffset + sizeof(PageCode) * t.codes.size();
    if (d.size() < end) d.resize(end, 0xEE);
    Put32(d, t.offset + kCodeTableFlagsOffset, t.flags);
    for (size_t p = 0; p < t.codes.size(); ++p)
      std::memcpy(d.data() + t.offset + kCodeTablePagesOffset + sizeof(PageCode) * p, &t.codes[p],
                  sizeof(PageCode));
  }
  return d;
}

std::vector<uint8_t> IndexData(const std::vector<IndexEntry>& entries, int count = -1) {
  std::vector<uint8_t> d(kIndexEntriesOffset + kIndexEntrySize * entries.size(), 0xCC);
  d[kIndexEntryCountOffset] = (uint8_t)(count < 0 ? entries.size() : count);
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t at = kIndexEntriesOffset + kIndexEntrySize * i;
    std::memcpy(d.data() + at, &entries[i].file, 16);
    Put32(d, at + kIndexEntryTableOffset, entries[i].table_offset);
  }
  return d;
}

fv::File FreeformFile(const EFI_GUID& name, std::vector<uint8_t> raw) {
  return {name, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, std::move(raw)}}};
}

// Records the buffers that AllocatePool hands out while a test runs, so that
// the working copy can be looked at after the call.
class PoolSpy {
 public:
  explicit PoolSpy(HostPei& pei) : table_(const_cast<EFI_PEI_SERVICES*>(*pei.Services())) {
    original_ = table_->AllocatePool;
    table_->AllocatePool = Record;
  }
  ~PoolSpy() {
    table_->AllocatePool = original_;
    last_ = nullptr;
  }
  static uint8_t* last() { return last_; }

 private:
  static EFI_STATUS EFIAPI Record(const EFI_PEI_SERVICES** services, UINTN size, VOID** buffer) {
    EFI_STATUS status = original_(services, size, buffer);
    if (!EFI_ERROR(status) && size == kEccPageSize) last_ = static_cast<uint8_t*>(*buffer);
    return status;
  }
  EFI_PEI_SERVICES* table_;
  static inline EFI_PEI_ALLOCATE_POOL original_ = nullptr;
  static inline uint8_t* last_ = nullptr;
};

class ReadProtectedDataTest : public testing::Test {
 protected:
  void AddVolume(const std::vector<fv::File>& files) {
    volumes_.push_back(fv::BuildVolume(files));
    pei.AddFirmwareVolume(volumes_.back().data());
  }
  // A descriptor for kDataFile with its code table at offset 64, and the code
  // index naming it.
  void AddProtectedRegion(uint32_t address, uint32_t length, const std::vector<PageCode>& codes,
                          uint32_t flags = 0) {
    AddVolume({FreeformFile(kDataFile, DescriptorData(address, length, {{64, flags, codes}})),
               FreeformFile(gCodeIndexFileGuid, IndexData({{kDataFile, 64}}))});
  }
  // Fills pages 0 .. count-1 of the region and returns their codes.
  static std::vector<PageCode> FillPages(Region& region, uint32_t count) {
    std::vector<PageCode> codes;
    for (uint32_t p = 0; p < count; ++p) {
      std::vector<uint8_t> bytes = RandomBytes(kEccPageSize, 100 + p);
      std::memcpy(region.page(p), bytes.data(), kEccPageSize);
      codes.push_back(ReferenceCode(region.page(p)));
    }
    return codes;
  }
  EFI_STATUS Read(const EFI_GUID& name) { return ReadProtectedData(pei.Services(), &name); }
  std::vector<uint8_t> WorkingCopy() const {
    EXPECT_NE(PoolSpy::last(), nullptr);
    if (PoolSpy::last() == nullptr) return {};
    return std::vector<uint8_t>(PoolSpy::last(), PoolSpy::last() + kEccPageSize);
  }
  static std::vector<uint8_t> Bytes(const uint8_t* p) { return {p, p + kEccPageSize}; }

  HostPei pei;
  PoolSpy spy{pei};
  std::vector<std::vector<uint8_t>> volumes_;
};

TEST_F(ReadProtectedDataTest, RegionShorterThanAPageIsNotRead) {
  Region region(0, 1);  // any read of the region faults
  AddProtectedRegion(region.address(), kEccPageSize - 1, {});
  EXPECT_EQ(Read(kDataFile), EFI_SUCCESS);
  EXPECT_EQ(pei.counters().pool_calls, 1u);
}

TEST_F(ReadProtectedDataTest, CleanPagesAreAllExamined) {
  Region region(3, 1);
  std::vector<PageCode> codes = FillPages(region, 3);
  // The trailing part of less than a page lies in the guard page: not read.
  AddProtectedRegion(region.address(), 3 * kEccPageSize + 100, codes);
  EXPECT_EQ(Read(kDataFile), EFI_SUCCESS);
  EXPECT_EQ(WorkingCopy(), Bytes(region.page(2)));  // the last page copied
}

// A damaged region of readable pages, and as many more pages by the
// descriptor that fault on any read: the walk must stop before them.
struct DamageCase {
  const char* what;
  uint32_t pages;       // readable pages, filled and coded
  uint32_t unreadable;  // further pages the descriptor claims
  std::vector<std::tuple<uint32_t, uint32_t, uint8_t>> flips;  // page, offset, xor
  bool zero_page_1;                                            // page 1 zeroed after coding
  std::vector<std::tuple<uint32_t, int, uint32_t>> code_xor;   // page, word 0..11, xor
  EFI_STATUS expected;
  uint32_t last_page;   // the page in the working copy at the end
  bool copy_clean;      // it holds that page as coded (else as stored)
  const char* refusal;  // the reader's step and reason ("" on success)
};

TEST_F(ReadProtectedDataTest, EveryPageIsExaminedAndUncorrectableDamageIsReported) {
  const DamageCase cases[] = {
      {"two bits in one page",
       2,
       1,
       {{1, 10, 0x01}, {1, 300, 0x08}},
       false,
       {},
       EFI_DEVICE_ERROR,
       1,
       false,
       "page: page uncorrectable"},
      {"one bit of a column flipped in two rows",
       2,
       1,
       {{1, 8 * 5 + 2, 0x04}, {1, 8 * 90 + 2, 0x04}},
       false,
       {},
       EFI_DEVICE_ERROR,
       1,
       false,
       "page: page uncorrectable"},
      {"zeroed page", 2, 1, {}, true, {}, EFI_DEVICE_ERROR, 1, false, "page: page uncorrectable"},
      {"corrected page, then a page with two bits",
       3,
       1,
       {{1, 563, 0x20}, {2, 0, 0x80}, {2, 1, 0x80}},
       false,
       {},
       EFI_DEVICE_ERROR,
       2,
       false,
       "page: page uncorrectable"},
      {"one flip in each of three pages",
       3,
       0,
       {{0, 0, 0x01}, {1, 563, 0x20}, {2, 1023, 0x80}},
       false,
       {},
       EFI_SUCCESS,
       2,
       true,
       ""},
      {"one damaged row parity bit", 2, 0, {}, false, {{0, 9, 1u << 17}}, EFI_SUCCESS, 1, true, ""},
      {"one damaged column bit, then a corrected page",
       2,
       0,
       {{1, 700, 0x02}},
       false,
       {{0, 4, 0x40}},
       EFI_SUCCESS,
       1,
       true,
       ""},
      {"a data bit and a code bit in one page",
       2,
       1,
       {{1, 100, 0x01}},
       false,
       {{1, 9, 1}},
       EFI_DEVICE_ERROR,
       1,
       false,
       "page: page uncorrectable"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    Region region(c.pages, c.unreadable == 0 ? 1 : c.unreadable);
    std::vector<PageCode> codes = FillPages(region, c.pages);
    codes.resize(c.pages + c.unreadable, PageCode{});
    const std::vector<uint8_t> clean_last = Bytes(region.page(c.last_page));
    for (auto [page, offset, bits] : c.flips) region.page(page)[offset] ^= bits;
    if (c.zero_page_1) std::memset(region.page(1), 0, kEccPageSize);
    for (auto [page, word, bits] : c.code_xor) DamageCode(codes[page], word, bits);
    pei.ClearFirmwareVolumes();
    AddProtectedRegion(region.address(), (c.pages + c.unreadable) * kEccPageSize, codes);
    EXPECT_EQ(Read(kDataFile), c.expected);
    EXPECT_EQ(RefusalText(), c.refusal);
    // The refusal names the page that could not be corrected.
    if (HostLastRefusal() != nullptr) {
      EXPECT_EQ(HostLastRefusal()->entry, c.last_page);
    }
    EXPECT_EQ(WorkingCopy(), c.copy_clean ? clean_last : Bytes(region.page(c.last_page)));
  }
}

// What the working copy of a one-page region holds after the call.
struct OnePageCase {
  const char* what;
  uint32_t page_offset;  // byte changed in the region
  uint8_t page_xor;
  uint32_t damaged_word;  // word (0 to 11) changed in the stored code
  uint32_t damage;
  uint32_t fixed_offset;  // byte the working copy has changed from the region
  uint8_t fixed_xor;
};

TEST_F(ReadProtectedDataTest, WorkingCopyOfAOnePageRegion) {
  const OnePageCase cases[] = {
      {"flip outside the covered kilobyte goes unnoticed", 2000, 0x08, 0, 0, 0, 0},
      {"flip in the covered bytes is restored", 1023, 0x80, 0, 0, 1023, 0x80},
      {"flip in the first byte is restored", 0, 0x01, 0, 0, 0, 0x01},
      // A damaged bit of the stored code leaves the data as it is.
      {"damaged bit of column word 0", 0, 0, 0, 0x10, 0, 0},
      {"damaged bit of column word 6", 0, 0, 6, 0x01, 0, 0},
      {"damaged row parity bit", 0, 0, 11, 1u << 31, 0, 0},
  };
  for (const OnePageCase& c : cases) {
    SCOPED_TRACE(c.what);
    Region region(1, 1);
    std::vector<PageCode> codes = FillPages(region, 1);
    region.page(0)[c.page_offset] ^= c.page_xor;
    DamageCode(codes[0], (int)c.damaged_word, c.damage);
    pei.ClearFirmwareVolumes();
    AddProtectedRegion(region.address(), kEccPageSize, codes);
    ASSERT_EQ(Read(kDataFile), EFI_SUCCESS);
    std::vector<uint8_t> expected = Bytes(region.page(0));
    expected[c.fixed_offset] ^= c.fixed_xor;
    EXPECT_EQ(WorkingCopy(), expected);
  }
}

// Statuses: each case builds its own volumes around one clean page.
struct StatusCase {
  const char* what;
  bool descriptor;  // the kDataFile descriptor exists
  bool index;       // the code index file exists
  std::vector<IndexEntry> entries;
  int count;                          // entry count byte, -1: the number of entries
  std::vector<uint32_t> table_flags;  // tables at 64, 128, ...
  uint32_t fail_allocation;           // FailAllocationNumber, 0 none
  EFI_STATUS expected;
  const char* refusal;  // the reader's step and reason ("" on success)
};

TEST_F(ReadProtectedDataTest, Statuses) {
  const StatusCase cases[] = {
      {"clean page", true, true, {{kDataFile, 64}}, -1, {0}, 0, EFI_SUCCESS, ""},
      {"flags word 1",
       true,
       true,
       {{kDataFile, 64}},
       -1,
       {1},
       0,
       EFI_NOT_FOUND,
       "page: code table flags"},
      {"first of two entries used",
       true,
       true,
       {{kDataFile, 64}, {kDataFile, 128}},
       -1,
       {0, 1},
       0,
       EFI_SUCCESS,
       ""},
      {"first of two entries used, unusable",
       true,
       true,
       {{kDataFile, 128}, {kDataFile, 64}},
       -1,
       {0, 1},
       0,
       EFI_NOT_FOUND,
       "page: code table flags"},
      {"entry for another file only",
       true,
       true,
       {{kOtherFile, 64}},
       -1,
       {0},
       0,
       EFI_NOT_FOUND,
       "page: no code table"},
      {"entry count 0",
       true,
       true,
       {{kDataFile, 64}},
       0,
       {0},
       0,
       EFI_NOT_FOUND,
       "page: no code table"},
      {"entry beyond the count",
       true,
       true,
       {{kOtherFile, 64}, {kDataFile, 64}},
       1,
       {0},
       0,
       EFI_NOT_FOUND,
       "page: no code table"},
      {"no code index file", true, false, {}, -1, {0}, 0, EFI_NOT_FOUND, "page: no code index"},
      {"no descriptor file",
       false,
       true,
       {{kDataFile, 64}},
       -1,
       {0},
       0,
       EFI_NOT_FOUND,
       "page: no data file"},
      {"page buffer not allocated",
       true,
       true,
       {{kDataFile, 64}},
       -1,
       {0},
       1,
       EFI_OUT_OF_RESOURCES,
       "page: out of memory"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    Region region(1, 1);
    std::vector<PageCode> codes = FillPages(region, 1);
    std::vector<CodeTable> tables;
    for (size_t i = 0; i < c.table_flags.size(); ++i)
      tables.push_back({(uint32_t)(64 * (i + 1)), c.table_flags[i], codes});
    std::vector<fv::File> files;
    if (c.descriptor)
      files.push_back(
          FreeformFile(kDataFile, DescriptorData(region.address(), kEccPageSize, tables)));
    if (c.index) files.push_back(FreeformFile(gCodeIndexFileGuid, IndexData(c.entries, c.count)));
    pei.ClearFirmwareVolumes();
    AddVolume(files);
    pei.ClearFaults();
    pei.FailAllocationNumber(c.fail_allocation);
    EXPECT_EQ(Read(kDataFile), c.expected);
    EXPECT_EQ(RefusalText(), c.refusal);
  }
}

TEST_F(ReadProtectedDataTest, FilesAreFoundInAnyVolume) {
  Region region(1, 1);
  std::vector<PageCode> codes = FillPages(region, 1);
  AddVolume({FreeformFile(kOtherFile, {1, 2, 3})});
  AddVolume({FreeformFile(gCodeIndexFileGuid, IndexData({{kDataFile, 64}}))});
  AddVolume(
      {FreeformFile(kDataFile, DescriptorData(region.address(), kEccPageSize, {{64, 0, codes}}))});
  EXPECT_EQ(Read(kDataFile), EFI_SUCCESS);
}

// ------------------------------------------------------ raw section lookup

TEST_F(ReadProtectedDataTest, LocateRawSectionTakesTheFirstFreeformFileOfThatName) {
  const std::vector<uint8_t> wanted = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  fv::File raw_type_file = {kDataFile, EFI_FV_FILETYPE_RAW, {{EFI_SECTION_RAW, {9, 9, 9, 9}}}};
  fv::File two_sections = {kDataFile,
                           EFI_FV_FILETYPE_FREEFORM,
                           {{EFI_SECTION_USER_INTERFACE, {'x', 0}}, {EFI_SECTION_RAW, wanted}}};
  AddVolume({FreeformFile(kOtherFile, {1, 2, 3, 4})});
  AddVolume({raw_type_file, two_sections, FreeformFile(kDataFile, {7, 7, 7, 7})});

  const u8* data = nullptr;
  ASSERT_EQ(LocateRawSection(pei.Services(), &kDataFile, &data), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(data, data + wanted.size()), wanted);

  // No such file in any volume: the status of FfsFindNextVolume past the last.
  EXPECT_EQ(LocateRawSection(pei.Services(), &gCodeIndexFileGuid, &data), EFI_NOT_FOUND);
}

TEST_F(ReadProtectedDataTest, LocateRawSectionStopsAtTheFirstMatchingFile) {
  // The first file of that name has no raw section; a later one does.
  AddVolume({{kDataFile, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_USER_INTERFACE, {'x', 0}}}}});
  AddVolume({FreeformFile(kDataFile, {1, 2, 3, 4})});
  const u8* data = nullptr;
  EXPECT_EQ(LocateRawSection(pei.Services(), &kDataFile, &data), EFI_NOT_FOUND);
}

}  // namespace
