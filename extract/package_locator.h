// Where the package lies in an update file, and how a package nested in an
// entry's data is opened.
//
// Update file framing: somewhere in the file, at a multiple of 1024 bytes
// from its start, a 16-byte header marker block is followed by the
// zlib-compressed package and a 16-byte footer marker block:
//
//   prefix (H bytes, H a multiple of 1024, may be 0) | header block |
//   payload (L bytes) | footer block | suffix (anything)
//
// Marker block (little-endian): payload length L (u32), 11 marker bytes
// (HeaderMarker or FooterMarker), and a check byte that makes the XOR of all
// 16 bytes zero. Both blocks of a pair carry the same L.
#pragma once

#include "stream/chunk_list.h"
#include "stream/mem_reader.h"
#include "stream/pfs_reader.h"
#include "stream/stream.h"

inline constexpr u32 kMarkerBlockSize = 16;
inline constexpr u32 kMarkerLength = 11;
inline constexpr u32 kMarkerScanStep = 1024;

extern const u8 HeaderMarker[kMarkerLength];
extern const u8 FooterMarker[kMarkerLength];

// What OpenNestedPackage did: opened, or the step that failed. The failure
// codes only tell the steps apart; SelectSystemPackage passes them on.
enum class NestedOpen : u32 {
  kOpened = 0,
  kCopyFailed = 1001,  // the entry's "D" could not be copied
  kNoPayload = 1002,   // no marked payload in it
  kInvalid = 1003,     // the payload is not a valid container
};

// True when the XOR of the 16 bytes of block is 0 and bytes 4 to 14 equal
// the 11 marker bytes.
bool CheckMarkerBlock(const u8* marker, const u8* block);

// Applies the scan to size bytes at data in place: candidates at 0, 1024,
// 2048, ... whose 16 bytes fit are tested for a header block whose footer
// (at candidate + 16 + L) fits, is valid and carries the same length. The
// first match wins; stores its offset and L.
bool ScanMarkedPayload(const void* data, u32 size, u32* header_offset, u32* payload_length);

// The same scan through reader (its range is moved and its stream opened and
// closed per block). Offsets count from the start of the reader's list: the
// prefix starts at 0 and is header_offset bytes long; the payload starts at
// header_offset + 16; the suffix starts at footer_end.
bool FindMarkedPayload(MemReader* reader, u32* prefix_start, u32* header_offset,
                       u32* payload_offset, u32* payload_length, u32* footer_end,
                       u32* suffix_length);

// Cuts the update file in list into prefix, payload and suffix, each copied
// into a new list owned by the caller; an empty part is stored as null. Any
// output may be null when that part is not wanted (it is then not copied).
// False when the list holds fewer than 32 bytes, no marked payload is found
// or a copy fails; outputs stored before a failed copy stay the caller's.
bool SplitUpdateFile(ChunkList* list, ChunkList** prefix, ChunkList** payload, ChunkList** suffix);

// Opens destination with destination_name and source with source_name, pumps
// the source into the destination when both opened, and closes each stream
// that opened. Returns the pump's failure, else the destination's open or
// close failure, else the source's.
StreamStatus CopyStream(WriteStream* destination, const char* destination_name, ReadStream* source,
                        const char* source_name, void* buffer, u32 buffer_size);

// source is a package entry's entry stream, not open. Copies its "D" part,
// finds the marked payload in it, inflates it and opens it as a container.
// Returns kOpened with an open container in *container, or the step that
// failed.
NestedOpen OpenNestedPackage(ReadStream* source, PfsReader** container);
