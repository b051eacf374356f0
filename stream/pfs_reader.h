// The package container reader: turns a source stream into a verified,
// random-access container of entries.
//
// Container: a 16-byte header ("PFS.HDR.", format version, payload size),
// the entries back to back, ending exactly 16 + payload size bytes in, and a
// 16-byte footer (payload size, payload CRC, "PFS.FTR."). Each entry is a 72-byte (version 1) or
// 88-byte (version 2) header followed by its data, data signature, metadata and metadata signature
// parts, each CRC-protected in the header.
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
//
// OpenContainer reads the source once, to its end, into memory from the
// manager, then checks the header, every entry's four part CRCs, the footer
// and the payload CRC; a malformed container answers SR_FORMAT_ERROR and
// leaves the reader without a container (queries then answer
// SR_BAD_CONTAINER_STATE or 0). A reader serves one container.
//
// The entry stream reads one part of the current entry at a time. While a
// sub-stream is open the current entry cannot move (FindEntry, FirstEntry and
// NextEntry answer SR_BAD_CONTAINER_STATE); a second Open answers
// SR_ALREADY_OPEN, an unknown name SR_UNSUPPORTED, a part without a current
// entry SR_RANGE_ERROR, and Read or Close with nothing open SR_NOT_OPEN.
// Its Release closes the open sub-stream; the stream belongs to the reader.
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
  // The first entry whose 16 GUID bytes equal guid becomes current;
  // SR_NOT_FOUND, with no current entry, when none does.
  virtual StreamStatus FindEntry(const EFI_GUID* guid) = 0;
  virtual StreamStatus FirstEntry() = 0;
  // The entry after the current one; SR_NOT_FOUND without a current entry
  // (it does not start over) and after the last (which clears it).
  virtual StreamStatus NextEntry() = 0;
  // Copies the current entry's header: 72 bytes (version 1) or 88 (version 2).
  virtual StreamStatus GetEntryInfo(void* buffer) = 0;
  // The embedded entry stream; Open it with "D" (data), "d" (data signature),
  // "R" (metadata), "r" (metadata signature) or "A" (the whole copy).
  virtual ReadStream* GetEntryStream() = 0;
  virtual u32 GetEntryCount() = 0;
  // The format version of the container that source delivers, or 0, without
  // looking at entries; source is opened with a null name and closed. The
  // copy made here is kept: a later OpenContainer parses it without reading
  // a source. 0 when a container is open.
  virtual u32 GetContainerVersion(ReadStream* source) = 0;

 protected:
  ~PfsReader() = default;
};

// Creates a reader that keeps its copy in manager's memory; null when the
// reader or its work buffer cannot be allocated.
PfsReader* CreatePfsReader(BufferManager* manager);

// Opens in reader the container that the data part of outer's current entry
// holds, read where those bytes lie in outer's copy instead of copying them:
// reader's copy refers to outer's memory, so outer must outlive reader. The
// checks and the answers are OpenContainer's. SR_UNSUPPORTED, with reader
// left as it was, when outer's bytes can only be copied out of its manager
// (OpenContainer over outer's entry stream then serves); SR_RANGE_ERROR
// without a current entry in outer. Both readers come from CreatePfsReader.
StreamStatus OpenContainerInPlace(PfsReader* reader, PfsReader* outer);
