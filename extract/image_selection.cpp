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

constexpr u32 kMapCopyPiece = 1024;

bool FetchContainerEntry(PfsReader* container, EFI_GUID* guid, u8* version) {
  u8 header[kPfsEntryHeaderSizeV2];
  if (container->GetEntryInfo(header) != SR_SUCCESS) return false;
  CopyBytes(guid, header + kPfsEntryGuid, sizeof(EFI_GUID));
  CopyBytes(version, header + kPfsEntryVersion, kEntryVersionSize);
  return true;
}

bool FetchMapEntry(VersionMapReader* map, EFI_GUID* guid, u8* version) {
  u8 type[4];
  u16 numbers[4];
  if (map->GetEntryInfo(guid, type, numbers, nullptr, 0, nullptr) != SR_SUCCESS) return false;
  CopyBytes(version, numbers, kEntryVersionSize);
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
