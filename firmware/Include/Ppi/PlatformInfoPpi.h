/** @file
  PlatformInfoPpi: provided by the platform, read by ExtractionPeim on every
  extraction. Names the system by its 16-bit identifier, which a package's
  model list must name. Only the record pointer and the identifier are read.
**/

#ifndef PLATFORM_INFO_PPI_H_
#define PLATFORM_INFO_PPI_H_

#define PLATFORM_INFO_PPI_GUID \
  { 0x669A9747, 0xA65E, 0x4F39, { 0x8F, 0xD6, 0x95, 0x57, 0x57, 0x3B, 0xC9, 0xDA } }

///
/// The platform record.
///
typedef struct {
  UINT32    Reserved;
  UINT16    SystemId;   ///< The system identifier.
} PLATFORM_INFO_RECORD;

typedef struct _PLATFORM_INFO_PPI PLATFORM_INFO_PPI;

struct _PLATFORM_INFO_PPI {
  UINT32                        Reserved;
  CONST PLATFORM_INFO_RECORD    *Record;
};

extern EFI_GUID  gPlatformInfoPpiGuid;

#endif
