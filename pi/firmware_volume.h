// Firmware volume, FFS file and section layouts of the PI specification (volume 3).
#pragma once

#include "pi/uefi_base.h"

#define EFI_FVH_SIGNATURE 0x4856465Fu  // "_FVH"
// When this bit is set, erased flash reads as ones, so a file's State byte has to be inverted
// before its bits are tested.
#define EFI_FVB2_ERASE_POLARITY 0x00000800u

typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP_ENTRY;

#pragma pack(push, 4)
// Packing to 4 moves no field, since none needs padding, but lowers the alignment that the UINT64
// would demand to 4 bytes.
typedef struct {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  // Length of the whole header, block map included. The map varies, so sizeof is no substitute:
  // one run of blocks and the terminator give 56 + 8 + 8 = 72 bytes, not 64.
  UINT16 HeaderLength;
  UINT16 Checksum;
  // Counted from the start of the volume; zero means that there is no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // Declared with one entry, but the list runs on until an entry whose two fields are both zero.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;
#pragma pack(pop)
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);

typedef struct {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

#define EFI_FIRMWARE_FILE_SYSTEM2_GUID                                             \
  {                                                                                \
    0x8c8ce578, 0x8a3d, 0x4f1c, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xc3, 0x2d, 0xd3 } \
  }
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID                                             \
  {                                                                                \
    0x5473c07a, 0x3dcb, 0x4dca, { 0xbd, 0x6f, 0x1e, 0x96, 0x89, 0xe7, 0x34, 0x9a } \
  }

// FFS file types.
#define EFI_FV_FILETYPE_ALL 0x00u
#define EFI_FV_FILETYPE_RAW 0x01u
#define EFI_FV_FILETYPE_FREEFORM 0x02u
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03u
#define EFI_FV_FILETYPE_PEI_CORE 0x04u
#define EFI_FV_FILETYPE_DXE_CORE 0x05u
#define EFI_FV_FILETYPE_PEIM 0x06u
#define EFI_FV_FILETYPE_DRIVER 0x07u
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08u
#define EFI_FV_FILETYPE_APPLICATION 0x09u
#define EFI_FV_FILETYPE_MM 0x0Au
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0Bu
#define EFI_FV_FILETYPE_FFS_PAD 0xF0u

// FFS file attributes.
#define FFS_ATTRIB_LARGE_FILE 0x01u
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02u
#define FFS_ATTRIB_FIXED 0x04u
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38u
#define FFS_ATTRIB_CHECKSUM 0x40u

// FFS file states (bits set when the erase polarity is 0, cleared when it is 1).
#define EFI_FILE_HEADER_CONSTRUCTION 0x01u
#define EFI_FILE_HEADER_VALID 0x02u
#define EFI_FILE_DATA_VALID 0x04u
#define EFI_FILE_MARKED_FOR_UPDATE 0x08u
#define EFI_FILE_DELETED 0x10u
#define EFI_FILE_HEADER_INVALID 0x20u

// Checksum byte of a file whose FFS_ATTRIB_CHECKSUM attribute is clear.
#define FFS_FIXED_CHECKSUM 0xAAu

typedef struct {
  UINT8 Header;
  UINT8 File;
} EFI_FFS_INTEGRITY_CHECK_BYTES;

typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK_BYTES IntegrityCheck;
  EFI_FV_FILETYPE Type;
  UINT8 Attributes;
  // Counts the header as well as the data. In a large file it is zero, and ExtendedSize of the
  // longer header holds the length.
  UINT8 Size[3];
  UINT8 State;
} EFI_FFS_FILE_HEADER;
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);

#pragma pack(push, 4)
typedef struct {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK_BYTES IntegrityCheck;
  EFI_FV_FILETYPE Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
  UINT64 ExtendedSize;
} EFI_FFS_FILE_HEADER2;
#pragma pack(pop)
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);

// Section types.
#define EFI_SECTION_ALL 0x00u
#define EFI_SECTION_COMPRESSION 0x01u
#define EFI_SECTION_GUID_DEFINED 0x02u
#define EFI_SECTION_DISPOSABLE 0x03u
#define EFI_SECTION_PE32 0x10u
#define EFI_SECTION_PIC 0x11u
#define EFI_SECTION_TE 0x12u
#define EFI_SECTION_DXE_DEPEX 0x13u
#define EFI_SECTION_VERSION 0x14u
#define EFI_SECTION_USER_INTERFACE 0x15u
#define EFI_SECTION_COMPATIBILITY16 0x16u
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17u
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18u
#define EFI_SECTION_RAW 0x19u
#define EFI_SECTION_PEI_DEPEX 0x1Bu
#define EFI_SECTION_MM_DEPEX 0x1Cu

typedef struct {
  UINT8 Size[3];
  UINT8 Type;
} EFI_COMMON_SECTION_HEADER;
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

// Used when the 24-bit Size is 0xFFFFFF; ExtendedSize then holds the length. Size and Type lie
// where the short header has them, so they can be read before the form is known.
typedef struct {
  UINT8 Size[3];
  UINT8 Type;
  UINT32 ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);

typedef struct {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  // Counted from the start of the section, so fields specific to the GUID can lie between this
  // header and the data.
  UINT16 DataOffset;
  UINT16 Attributes;
} EFI_GUID_DEFINED_SECTION;
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);

#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED 0x01u
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID 0x02u

// Reads the 24-bit size of a file or section header.
inline UINT32 Read24(const UINT8 Size[3]) {
  // Reading byte by byte needs no alignment, and the lowest byte comes first: {0x34, 0x12, 0x01}
  // gives 0x34 + 0x1200 + 0x10000 = 0x11234.
  return (UINT32)Size[0] | ((UINT32)Size[1] << 8) | ((UINT32)Size[2] << 16);
}
