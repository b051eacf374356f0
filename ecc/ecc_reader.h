// The error-correcting page reader behind EccReaderPpi.
//
// A free-form firmware file (the data descriptor) describes a region of
// memory-mapped data; its first raw section holds, little-endian:
//   offset 32  u32  data address (memory address of the region)
//   offset 36  u32  data length
// The code index, the first raw section of the free-form file named
// gCodeIndexFileGuid, holds an entry count (u8 at offset 16) and 44-byte
// entries from offset 66:
//   offset 0   16   GUID of the data descriptor file the entry serves
//   offset 32  u32  offset of the code table from the descriptor's start
// A code table has a flags word at offset 8 (the table is used only when it is
// 0) and from offset 20 one 48-byte page code per 4096-byte page.
//
// A page code covers the first 1024 bytes of a page as 128 rows of 8 bytes
// (byte 8 * r + j is row r, column j): words 0 to 7 are the XOR of each
// column's 128 bytes, and bit b of word 8 + w is the parity of the 64 bits of
// row 32 * w + b. Bytes 1024 to 4095 of a page are not covered.
#pragma once

#include "pi/pei_services.h"
#include "support/types.h"

inline constexpr EFI_GUID gCodeIndexFileGuid = {
    0x41218296, 0xCE80, 0x41FC, {0xBD, 0xF3, 0x00, 0x1C, 0xBD, 0x03, 0x95, 0xC7}};

inline constexpr u32 kEccPageSize = 4096;
inline constexpr u32 kEccCoveredBytes = 1024;
inline constexpr u32 kEccRows = 128;
inline constexpr u32 kEccColumns = 8;

// Descriptor, index and code table layout.
inline constexpr u32 kDescriptorDataAddressOffset = 32;
inline constexpr u32 kDescriptorDataLengthOffset = 36;
inline constexpr u32 kIndexEntryCountOffset = 16;
inline constexpr u32 kIndexEntriesOffset = 66;
inline constexpr u32 kIndexEntrySize = 44;
inline constexpr u32 kIndexEntryTableOffset = 32;
inline constexpr u32 kCodeTableFlagsOffset = 8;
inline constexpr u32 kCodeTablePagesOffset = 20;

struct PageCode {
  u32 columns[kEccColumns];  // XOR of each column
  u32 row_parities[4];       // bit b of word w: parity of row 32 * w + b
};
static_assert(sizeof(PageCode) == 48);

// A located error: the byte position within the page and the bits to flip.
struct PageError {
  u32 position;
  u32 mask;
};

// Walks the firmware volumes (instance 0, 1, ...) and their free-form files
// for the first file named name and hands out the data of its first raw
// section. Returns the status of FfsFindNextVolume once the volumes are
// exhausted, EFI_NOT_FOUND when the matching file has no raw section.
EFI_STATUS LocateRawSection(const EFI_PEI_SERVICES** services, const EFI_GUID* name,
                            const u8** data);

// The code of the 1024 covered bytes of page.
void ComputePageCode(const u8* page, PageCode* code);

// How a page's computed code differs from its stored one, by the number of
// bits that differ over the eight column words (c) and over the four row
// parity words (r).
enum class PageVerdict : u8 {
  kClean = 0,          // c = 0, r = 0
  kDataBit = 1,        // c = 1, r = 1: one flipped data bit, which LocatePageError finds
  kCodeBit = 2,        // c = 1, r = 0 or c = 0, r = 1: one damaged bit of the stored
                       // code; the data is intact
  kUncorrectable = 3,  // anything else
};
PageVerdict ComparePageCodes(const PageCode& computed, const PageCode& stored);

// Compares a computed code with a stored one. The first column word that
// differs gives the column and the mask; the row comes from the highest row
// parity word that differs (its lowest differing bit), row 0 when none does.
// Returns false when all column words are equal, whatever the row parities.
bool LocatePageError(const PageCode& computed, const PageCode& stored, PageError* error);

// Flips the low 8 bits of the mask in the byte at the error position.
void CorrectPageError(u8* page, const PageError& error);

// Checks every page of the region that the data descriptor file name
// describes against its code table, and corrects a page's one flipped data bit
// in a working copy (which is not handed out). EFI_NOT_FOUND when the
// descriptor, the code index, an index entry for name or a usable code table
// is missing; the AllocatePool status when the page buffer cannot be had;
// EFI_DEVICE_ERROR at the first page that cannot be corrected; EFI_SUCCESS
// when every page is clean or correctable. Callable as a slot of the
// EccReaderPpi interface table.
EFI_STATUS EFIAPI ReadProtectedData(const EFI_PEI_SERVICES** services, const EFI_GUID* name);
