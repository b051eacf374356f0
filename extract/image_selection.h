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
