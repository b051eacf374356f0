// The version map reader: reads a package's version map from a source stream
// when it is opened, keeps one entry per record in memory, and lets its user
// enumerate the entries, find them by GUID and copy their fields out.
//
// Version map: records back to back up to the end of the source, with no
// header, count or terminator of their own. Each record (little-endian):
//   0  u32       header version (kept, not interpreted)
//   4  EFI_GUID  the package entry the record describes
//   20 4 x u16   version numbers
//   28 4 chars   version type, each one of ' ' 2 3 4 5 A C H N X h x
//   32 u16       name length N
//   34 N + 1 UCS-2 characters: the name and one character that ends it
// A zero among the first N characters ends the name, and the record, early.
// The source is read through a 1024-byte window, so a record can be at most
// 1024 bytes long (N at most 494), and the source must fill each Read except
// at its end. Every malformed record makes Open answer SR_OUT_OF_MEMORY.
#pragma once

#include "extract/module_limits.h"
#include "pi/uefi_base.h"
#include "stream/stream.h"

inline constexpr u32 kVersionMapRecordFixedSize = 34;  // up to the name's first character

// One record as kept in memory: one allocation of 52 + 2N bytes.
struct VersionMapEntry {
  u32 tag;  // "VMaE"
  ListNode link;
  u32 size;  // the allocation size, 52 + 2N
  u32 header_version;
  EFI_GUID guid;
  u16 version[4];
  u8 version_type[4];
  u16 name_length;  // N as read
  // N + 1 characters: the name, then a zero character. Characters after an
  // early zero are stored as zero.
  u16 name[1];
};

// Six slots in this order. There is no Release: the reader object is never
// freed; its entries are freed by Close.
class VersionMapReader {
 public:
  // Opens the source with name and reads the whole map. A failure after the
  // source was opened closes the reader (and so the source) again.
  virtual StreamStatus Open(const char* name) = 0;
  // Frees the entries and answers the status of the source's Close.
  virtual StreamStatus Close() = 0;
  // The first entry (in record order) whose GUID equals guid becomes current.
  virtual StreamStatus FindEntry(const EFI_GUID* guid) = 0;
  virtual StreamStatus FirstEntry() = 0;
  // The entry after the current one; SR_NOT_FOUND, with no current entry,
  // after the last one or when there is no current entry.
  virtual StreamStatus NextEntry() = 0;
  // Copies the current entry's fields to each output that is not null: the
  // GUID, 4 version-type characters, the four version numbers and the name
  // length. The name goes out as single bytes (the low byte of each
  // character) followed by a zero byte, and needs name_size > name length
  // (SR_BUFFER_TOO_SMALL otherwise, after the other outputs were written).
  virtual StreamStatus GetEntryInfo(EFI_GUID* guid, u8* version_type, u16* version,
                                    u32* name_length, u32 name_size, char* name) = 0;

 protected:
  ~VersionMapReader() = default;
};

// A closed reader over source (not owned); null when it cannot be allocated.
VersionMapReader* CreateVersionMapReader(ReadStream* source);
