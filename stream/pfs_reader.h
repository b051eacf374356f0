// The package container reader: turns a source stream into a verified,
// random-access container of entries.
//
// Container: a 16-byte header ("PFS.HDR.", format version, payload size),
// the entries back to back, and a 16-byte footer (payload size, payload CRC,
// "PFS.FTR."). Each entry is a 72-byte (version 1) or 88-byte (version 2)
// header followed by its data, data signature, metadata and metadata
// signature parts, each CRC-protected in the header.
#pragma once

#include "pi/uefi_base.h"
#include "stream/stream.h"

class BufferManager;

// Sizes and offsets of the entry header.
inline constexpr u32 kPfsHeaderSize = 16;
inline constexpr u32 kPfsFooterSize = 16;
inline constexpr u32 kPfsEntryHeaderSizeV1 = 72;
inline constexpr u32 kPfsEntryHeaderSizeV2 = 88;
inline constexpr u32 kPfsEntryGuid = 0;
inline constexpr u32 kPfsEntryVersion = 24;
inline constexpr u32 kPfsEntryDataSize = 40;
inline constexpr u32 kPfsEntryDataSignatureSize = 44;
inline constexpr u32 kPfsEntryMetadataSize = 48;
inline constexpr u32 kPfsEntryMetadataSignatureSize = 52;
inline constexpr u32 kPfsEntryMetadataCrc = 56;
inline constexpr u32 kPfsEntryMetadataSignatureCrc = 60;
inline constexpr u32 kPfsEntryDataCrc = 64;
inline constexpr u32 kPfsEntryDataSignatureCrc = 68;
inline constexpr u32 kPfsEntrySigningKeyGuid = 72;

// The reader's outer interface, ten slots in this order.
class PfsReader {
 public:
  // Releases the copy and the reader; an open sub-stream is not closed first.
  virtual void Release() = 0;
  // Copies the source into memory and verifies it. With a name the source is
  // opened with it and closed again; with null it must already be open and is
  // left open at its end.
  virtual StreamStatus OpenContainer(ReadStream* source, const char* name) = 0;
  // Bytes in the in-memory copy, 0 when no container is open.
  virtual u32 GetContainerSize() = 0;
  // The first entry whose 16 GUID bytes equal guid becomes current.
  virtual StreamStatus FindEntry(const EFI_GUID* guid) = 0;
  virtual StreamStatus FirstEntry() = 0;
  virtual StreamStatus NextEntry() = 0;
  // Copies the current entry's header: 72 bytes (version 1) or 88 (version 2).
  virtual StreamStatus GetEntryInfo(void* buffer) = 0;
  // The embedded entry stream; Open it with "D" (data), "d" (data signature),
  // "R" (metadata), "r" (metadata signature) or "A" (the whole copy).
  virtual ReadStream* GetEntryStream() = 0;
  virtual u32 GetEntryCount() = 0;
  virtual u32 GetContainerVersion(ReadStream* source) = 0;

 protected:
  ~PfsReader() = default;
};

// Creates a reader that keeps its copy in manager's memory; null when the
// reader or its work buffer cannot be allocated.
PfsReader* CreatePfsReader(BufferManager* manager);
