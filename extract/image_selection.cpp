#include "extract/image_selection.h"

#include "entry/memory_services.h"
#include "extract/image_version_state.h"
#include "extract/module_limits.h"
#include "stream/buffer_manager.h"
#include "stream/mem_reader.h"
#include "stream/mem_writer.h"
#include "support/bytes.h"

ImageVersionRecord gImageVersionRecord = kImageVersionLoadState;

namespace {

constexpr u32 kVersionSize = 8;
constexpr u32 kMapCopyPiece = 1024;

// Greater than, equal to or less than zero as version a is newer than, as
// new as or older than version b.
int CompareVersions(const u8* a, const u8* b) { return CompareBytes(a, b, kVersionSize); }

// The two passes shared by both selections. Fetch(reader, guid, version)
// reads the current entry's GUID and 8 version bytes and answers whether it
// could. The first pass finds the greatest version of the GUID, the second
// makes the first entry with that version current.
template <class Reader, class Fetch>
StreamStatus SelectNewest(Reader* reader, const EFI_GUID* guid, Fetch fetch) {
  u8 best[kVersionSize] = {};
  bool found = false;
  EFI_GUID entry_guid;
  u8 version[kVersionSize];

  if (reader->FirstEntry() != SR_SUCCESS) return SR_NOT_FOUND;
  do {
    if (fetch(reader, &entry_guid, version) && GuidEquals(&entry_guid, guid) &&
        CompareVersions(version, best) >= 0) {
      CopyBytes(best, version, kVersionSize);
      found = true;
    }
  } while (reader->NextEntry() == SR_SUCCESS);
  if (!found) return SR_NOT_FOUND;

  if (reader->FirstEntry() != SR_SUCCESS) return SR_NOT_FOUND;
  do {
    if (fetch(reader, &entry_guid, version) && GuidEquals(&entry_guid, guid) &&
        CompareVersions(version, best) == 0) {
      return SR_SUCCESS;
    }
  } while (reader->NextEntry() == SR_SUCCESS);
  return SR_NOT_FOUND;
}

bool FetchContainerEntry(PfsReader* container, EFI_GUID* guid, u8* version) {
  u8 header[kPfsEntryHeaderSizeV2];
  if (container->GetEntryInfo(header) != SR_SUCCESS) return false;
  CopyBytes(guid, header + kPfsEntryGuid, sizeof(EFI_GUID));
  CopyBytes(version, header + kPfsEntryVersion, kVersionSize);
  return true;
}

bool FetchMapEntry(VersionMapReader* map, EFI_GUID* guid, u8* version) {
  u8 type[4];
  u16 numbers[4];
  if (map->GetEntryInfo(guid, type, numbers, nullptr, 0, nullptr) != SR_SUCCESS) return false;
  CopyBytes(version, numbers, kVersionSize);
  return true;
}

}  // namespace

StreamStatus FindNewestEntry(PfsReader* container, const EFI_GUID* guid) {
  return SelectNewest(container, guid, FetchContainerEntry);
}

StreamStatus FindNewestVersion(VersionMapReader* map, const EFI_GUID* guid) {
  return SelectNewest(map, guid, FetchMapEntry);
}

void RecordImageVersion(const EFI_PEI_SERVICES** services, PfsReader* container,
                        const EFI_GUID* image_guid) {
  (void)services;
  if (container == nullptr || image_guid == nullptr) return;
  if (container->FindEntry(&gVersionMapEntryGuid) != SR_SUCCESS &&
      container->FindEntry(&gAlternateVersionMapEntryGuid) != SR_SUCCESS) {
    return;
  }

  // Copy the map's data into memory, then read it back as a version map.
  ReadStream* data = container->GetEntryStream();
  if (data->Open("D") != SR_SUCCESS) return;
  BufferManager* manager = GetBufferManager(GetBlockStore());
  if (manager == nullptr) return;
  MemWriter* writer = CreateMemWriter(manager);
  if (writer == nullptr) return;
  WriteStream* copy = writer->GetStream();
  if (copy == nullptr || copy->Open("") != SR_SUCCESS) return;
  u8 piece[kMapCopyPiece];
  if (PumpStream(copy, data, piece, kMapCopyPiece) != SR_SUCCESS) return;

  MemReader* reader = CreateMemReader(writer->GetChunkList());
  if (reader == nullptr) return;
  VersionMapReader* map = CreateVersionMapReader(reader->GetStream());
  if (map == nullptr) return;
  if (map->Open("") != SR_SUCCESS) return;
  if (FindNewestVersion(map, image_guid) != SR_SUCCESS) return;

  u8 type[4];
  u16 version[4];
  if (map->GetEntryInfo(nullptr, type, version, nullptr, 0, nullptr) != SR_SUCCESS) return;
  CopyBytes(gImageVersionRecord.version_type, type, sizeof type);
  CopyBytes(gImageVersionRecord.version, version, sizeof version);
}

const ImageVersionRecord* GetImageVersionRecord() { return &gImageVersionRecord; }
