// Version map bytes -> VersionMapReader::Open, then enumeration, lookup by
// GUID and GetEntryInfo of every entry.
//
// The bytes are also split into records here, straight from the record
// layout (fixed part, name up to N characters or an early zero, one ending
// character; no record beyond the 1024-byte window; version type characters
// from the allowed set; an entry allocation the platform can serve). Open
// must succeed exactly when that split does, and the entries must be those
// records, in order. Name buffers carry guard bytes that must stay
// untouched, also when the buffer is too small.
#include <cstring>
#include <vector>

#include "decode/version_map_reader.h"
#include "fuzz/common/byte_source.h"
#include "fuzz/common/fuzz_check.h"
#include "host/host_pei.h"

namespace {

struct Record {
  u8 guid[16];
  u8 type[4];
  u16 version[4];
  u32 name_length;
  std::vector<u8> name;  // N low bytes (zero from an early zero on), then a zero
};

u16 Le16(const u8* p) { return (u16)(p[0] | p[1] << 8); }

bool AllowedType(u8 c) {
  static const char kSet[] = " 2345ACHNXhx";
  return c != 0 && std::memchr(kSet, c, sizeof kSet - 1) != nullptr;
}

// Splits the map into records; false when the module must refuse it. Adds
// the bytes of the entry allocations to *entry_bytes.
bool SplitRecords(const u8* data, size_t size, std::vector<Record>* records, size_t* entry_bytes) {
  if (size == 0) return false;
  size_t at = 0;
  while (at < size) {
    const size_t room = size - at < kVersionMapWindowSize ? size - at : kVersionMapWindowSize;
    const u8* r = data + at;
    if (room < kVersionMapRecordFixedSize) return false;
    Record record;
    std::memcpy(record.guid, r + 4, 16);
    for (int i = 0; i < 4; ++i) record.version[i] = Le16(r + 20 + 2 * i);
    std::memcpy(record.type, r + 28, 4);
    for (u8 c : record.type)
      if (!AllowedType(c)) return false;
    record.name_length = Le16(r + 32);
    size_t used = kVersionMapRecordFixedSize;
    bool ended = false;
    for (u32 i = 0; i < record.name_length; ++i) {
      if (used + 2 > room) return false;
      const u16 c = Le16(r + used);
      used += 2;
      if (c == 0) ended = true;
      record.name.push_back(ended ? 0 : (u8)c);
      if (ended) break;
    }
    if (!ended) {
      if (used + 2 > room) return false;
      used += 2;
    }
    // Each entry is one pool allocation of 52 + 2N bytes, which the
    // platform serves only up to its largest pool request.
    if (52 + 2 * record.name_length > HostPei::kMaxPoolRequest) return false;
    *entry_bytes += 52 + 2 * record.name_length;
    record.name.resize(record.name_length, 0);
    record.name.push_back(0);
    records->push_back(record);
    at += used;
  }
  return true;
}

constexpr u32 kArenaBytes = 8u << 20;
constexpr u8 kGuard = 0xA5;
constexpr size_t kGuardSize = 16;

bool GuardsIntact(const std::vector<u8>& buffer, size_t inner) {
  for (size_t i = 0; i < kGuardSize; ++i) {
    if (buffer[i] != kGuard || buffer[kGuardSize + inner + i] != kGuard) return false;
  }
  return true;
}

// The current entry's fixed fields; without a name buffer when name is null.
void CheckFields(VersionMapReader* reader, const Record& expected, u32 name_size, char* name) {
  EFI_GUID guid;
  u8 type[4];
  u16 version[4];
  u32 name_length = 0xFFFFFFFFu;
  FUZZ_CHECK(reader->GetEntryInfo(&guid, type, version, &name_length, name_size, name) ==
             SR_SUCCESS);
  FUZZ_CHECK(std::memcmp(&guid, expected.guid, 16) == 0);
  FUZZ_CHECK(std::memcmp(type, expected.type, 4) == 0);
  FUZZ_CHECK(std::memcmp(version, expected.version, 8) == 0);
  FUZZ_CHECK(name_length == expected.name_length);
}

void CheckCurrent(VersionMapReader* reader, const Record& expected) {
  // Room for the name: the name bytes and a zero, inside guards.
  const size_t room = expected.name_length + 1;
  std::vector<u8> name(kGuardSize * 2 + room, kGuard);
  CheckFields(reader, expected, (u32)room, reinterpret_cast<char*>(name.data() + kGuardSize));
  FUZZ_CHECK(std::memcmp(name.data() + kGuardSize, expected.name.data(), room) == 0);
  FUZZ_CHECK(GuardsIntact(name, room));

  // One byte too few: refused, and nothing written to the buffer.
  std::vector<u8> small(kGuardSize * 2 + room - 1, kGuard);
  FUZZ_CHECK(reader->GetEntryInfo(nullptr, nullptr, nullptr, nullptr, (u32)(room - 1),
                                  reinterpret_cast<char*>(small.data() + kGuardSize)) ==
             SR_BUFFER_TOO_SMALL);
  for (u8 b : small) FUZZ_CHECK(b == kGuard);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostPei::Options options;
  options.arena_bytes = kArenaBytes;
  options.hob_bytes = 64u << 10;
  // A fresh environment for each input, on the mapping of the one before.
  options.keep_arena = true;
  HostPei pei(options);

  std::vector<Record> records;
  size_t entry_bytes = 0;
  const bool valid = SplitRecords(data, size, &records, &entry_bytes);
  // Many records with long declared names can use up the arena; then a
  // refusal is right too. Half the arena leaves room for the window and the
  // platform's red zones.
  const bool fits = entry_bytes + records.size() * 64 < kArenaBytes / 2;

  ByteSource source(data, (u32)size);
  VersionMapReader* reader = CreateVersionMapReader(&source);
  FUZZ_CHECK(reader != nullptr);
  const StreamStatus status = reader->Open("");
  if (status == SR_SUCCESS) FUZZ_CHECK(valid);
  if (valid && fits) FUZZ_CHECK(status == SR_SUCCESS);
  if (status != SR_SUCCESS) {
    // A failed Open leaves the reader closed, and the source with it.
    FUZZ_CHECK(!source.is_open());
    FUZZ_CHECK(reader->FirstEntry() == SR_NOT_OPEN);
    FUZZ_CHECK(reader->Close() == SR_NOT_OPEN);
    return 0;
  }

  size_t index = 0;
  for (StreamStatus s = reader->FirstEntry(); s == SR_SUCCESS; s = reader->NextEntry()) {
    FUZZ_CHECK(index < records.size());
    CheckCurrent(reader, records[index]);
    ++index;
  }
  FUZZ_CHECK(index == records.size());
  FUZZ_CHECK(reader->NextEntry() == SR_NOT_FOUND);

  // FindEntry makes the first record with the GUID current (its fields are
  // checked here, its name in the walk above).
  for (const Record& r : records) {
    FUZZ_CHECK(reader->FindEntry(reinterpret_cast<const EFI_GUID*>(r.guid)) == SR_SUCCESS);
    size_t first = 0;
    while (std::memcmp(records[first].guid, r.guid, 16) != 0) ++first;
    CheckFields(reader, records[first], 0, nullptr);
  }

  FUZZ_CHECK(reader->Close() == SR_SUCCESS);
  FUZZ_CHECK(!source.is_open());
  return 0;
}
