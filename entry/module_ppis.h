// The two PPIs the module installs, as their callers see them. Each interface
// is a plain table of EFIAPI function pointers: no header, no revision, no
// self pointer; callers pass the PEI services pointer themselves.
#pragma once

#include "pi/pei_services.h"

#define EXTRACTION_PPI_GUID                                                        \
  {                                                                                \
    0x006FA410, 0x0E53, 0x497E, { 0x81, 0xFE, 0xAB, 0xD1, 0xDD, 0x44, 0x6C, 0x74 } \
  }
#define ECC_READER_PPI_GUID                                                        \
  {                                                                                \
    0xD118FA79, 0xE938, 0x439A, { 0x85, 0x86, 0x13, 0x97, 0xBA, 0xE4, 0xD6, 0x47 } \
  }

// Size of the version record that GetImageVersion hands out: four
// version-type characters, then four u16 version numbers.
#define IMAGE_VERSION_RECORD_SIZE 12

typedef EFI_STATUS(EFIAPI* EXTRACT_IMAGE_FUNCTION)(const EFI_PEI_SERVICES** PeiServices,
                                                   const VOID* Input, UINT32 InputSize,
                                                   VOID* Output, UINT32 OutputSize,
                                                   UINT32* OutputLength);
typedef EFI_STATUS(EFIAPI* GET_IMAGE_VERSION_FUNCTION)(const EFI_PEI_SERVICES** PeiServices,
                                                       VOID* Buffer, UINT32 BufferSize);
// Takes whatever its caller passes (cdecl: the caller cleans up) and does nothing.
typedef EFI_STATUS(EFIAPI* NO_OPERATION_FUNCTION)(const EFI_PEI_SERVICES** PeiServices);
typedef EFI_STATUS(EFIAPI* READ_PROTECTED_DATA_FUNCTION)(const EFI_PEI_SERVICES** PeiServices,
                                                         const EFI_GUID* FileName);

typedef struct {
  EXTRACT_IMAGE_FUNCTION ExtractFromUpdateFile;
  EXTRACT_IMAGE_FUNCTION ExtractFromFlatPackage;
  GET_IMAGE_VERSION_FUNCTION GetImageVersion;
} EXTRACTION_PPI;

typedef struct {
  NO_OPERATION_FUNCTION NoOperation;
  READ_PROTECTED_DATA_FUNCTION ReadProtectedData;
} ECC_READER_PPI;

static_assert(sizeof(EXTRACTION_PPI) == 3 * sizeof(void*));
static_assert(sizeof(ECC_READER_PPI) == 2 * sizeof(void*));
