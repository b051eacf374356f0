// Image selection and the image version record. A package may hold several
// entries of one GUID in different versions; the newest is taken, both for
// the image entry of the container and for the image's record in the
// package's version map. The version of the image produced last (when its
// map names it) is kept for the extraction service to hand out.
//
// Version order: two 8-byte versions compare as 8 unsigned bytes in stored
// order, the first stored byte most significant. For the map's little-endian
// u16 numbers this is not numeric order: the low byte of the first number
// decides first, so (255, 0, 0, 0) is newer than (256, 0, 0, 0).
#pragma once

#include "decode/version_map_reader.h"
#include "pi/pei_services.h"
#include "stream/pfs_reader.h"
#include "support/bytes.h"

// The version of the last image whose version was found: the four
// version-type characters and the four u16 version numbers of its map record,
// in the map's order and byte order. All zero until a version is recorded;
// since version-type characters are never zero, a nonzero first byte means
// that one has been.
struct ImageVersionRecord {
  u8 version_type[4];
  u16 version[4];
};
static_assert(sizeof(ImageVersionRecord) == 12);

// The size of an entry's version, and of a map record's four numbers.
inline constexpr u32 kEntryVersionSize = 8;

// The choice both selections make, over any reader of entries:
// reader->FirstEntry() and reader->NextEntry() answer SR_SUCCESS while an
// entry is current, and fetch(reader, &guid, version) reads the current
// entry's GUID and 8 version bytes and answers whether it could. The first
// pass finds the greatest version of guid, the second makes the first entry
// with that version current. A tool takes the same entry from its own
// reading of a container:
//
//   struct Cursor {
//     const std::vector<Entry>& entries;
//     size_t at = 0;
//     StreamStatus Current() { return at < entries.size() ? SR_SUCCESS : SR_NOT_FOUND; }
//     StreamStatus FirstEntry() { at = 0; return Current(); }
//     StreamStatus NextEntry() { ++at; return Current(); }
//   } cursor{entries};
//   auto fetch = [](Cursor* c, EFI_GUID* g, u8* version) { ...; return true; };
//   if (SelectNewest(&cursor, &guid, fetch) == SR_SUCCESS) ...;  // entries[cursor.at]
//
// Always inlined: in the image each selection holds its own copy, as when
// the template was private to image_selection.cpp.
template <class Reader, class Fetch>
[[gnu::always_inline]] inline StreamStatus SelectNewest(Reader* reader, const EFI_GUID* guid,
                                                        Fetch fetch) {
  u8 best[kEntryVersionSize] = {};
  bool found = false;
  EFI_GUID entry_guid;
  u8 version[kEntryVersionSize];

  if (reader->FirstEntry() != SR_SUCCESS) return SR_NOT_FOUND;
  do {
    if (fetch(reader, &entry_guid, version) && GuidEquals(&entry_guid, guid) &&
        CompareBytes(version, best, kEntryVersionSize) >= 0) {
      CopyBytes(best, version, kEntryVersionSize);
      found = true;
    }
  } while (reader->NextEntry() == SR_SUCCESS);
  if (!found) return SR_NOT_FOUND;

  if (reader->FirstEntry() != SR_SUCCESS) return SR_NOT_FOUND;
  do {
    if (fetch(reader, &entry_guid, version) && GuidEquals(&entry_guid, guid) &&
        CompareBytes(version, best, kEntryVersionSize) == 0) {
      return SR_SUCCESS;
    }
  } while (reader->NextEntry() == SR_SUCCESS);
  return SR_NOT_FOUND;
}

// Makes the entry of guid with the greatest EntryVersion current (the first
// in container order among equals). SR_NOT_FOUND when the container cannot
// be enumerated or no readable entry has the GUID.
StreamStatus FindNewestEntry(PfsReader* container, const EFI_GUID* guid);

// The same over an open version map: makes the first record of guid with the
// greatest version current, or answers SR_NOT_FOUND.
StreamStatus FindNewestVersion(VersionMapReader* map, const EFI_GUID* guid);

// Looks image_guid up in the version map of container (the data of its
// gVersionMapEntryGuid entry, else of its gAlternateVersionMapEntryGuid entry) and, when
// the map has a record for it, keeps the newest record's version type and
// version in the module's ImageVersionRecord. Anything missing or unreadable
// leaves the record as it was; nothing is reported. The map's data stream is
// left open on the container. services is not used: the version map is read
// from the container, and the record is module data; the parameter keeps the
// step's calls alike.
void RecordImageVersion(const EFI_PEI_SERVICES** services, PfsReader* container,
                        const EFI_GUID* image_guid);

// The module's record, for reading.
const ImageVersionRecord* GetImageVersionRecord();
