/** @file
  Example platform PEIM for the extraction PEIM: plays the platform's part
  (the system identifier, the signature policy, the public key) and uses
  both services the module installs.

  Each outcome is one line on the debug log, starting "ExtractionSample: ".
**/

#include <PiPei.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>

#include <Ppi/EccReaderPpi.h>
#include <Ppi/ExtractionPpi.h>
#include <Ppi/KeyDirectoryPpi.h>
#include <Ppi/PlatformInfoPpi.h>
#include <Ppi/VerificationPolicyPpi.h>

///
/// The identifier of this system; an update package's model list must name it.
///
#define SAMPLE_SYSTEM_ID  0x0C35

///
/// Room for the extracted image.
///
#define SAMPLE_IMAGE_PAGES  4

/**
  This platform never waives the signature check.

  @param[in]  PeiServices  The PEI services table pointer.
  @param[out] Waived       Receives 0.

  @retval EFI_SUCCESS  Always.
**/
STATIC
EFI_STATUS
EFIAPI
SampleQueryPolicy (
  IN  CONST EFI_PEI_SERVICES  **PeiServices,
  OUT UINT8                   *Waived
  )
{
  *Waived = 0;
  return EFI_SUCCESS;
}

STATIC CONST PLATFORM_INFO_RECORD  mPlatformRecord = { 0, SAMPLE_SYSTEM_ID };
STATIC CONST PLATFORM_INFO_PPI     mPlatformInfo   = { 0, &mPlatformRecord };
STATIC CONST VERIFICATION_POLICY_PPI  mPolicy      = { SampleQueryPolicy };

/**
  Finds the first raw section of a free-form file in the firmware volumes.

  @param[in]  Name  The file name.
  @param[out] Data  The section's data.
  @param[out] Size  Its size in bytes.

  @retval EFI_SUCCESS    Found.
  @retval EFI_NOT_FOUND  No volume holds such a file with a raw section.
**/
STATIC
EFI_STATUS
FindRawData (
  IN  CONST EFI_GUID  *Name,
  OUT CONST UINT8     **Data,
  OUT UINT32          *Size
  )
{
  UINTN                      Instance;
  EFI_PEI_FV_HANDLE          Volume;
  EFI_PEI_FILE_HANDLE        File;
  VOID                       *Section;
  EFI_COMMON_SECTION_HEADER  *Header;

  for (Instance = 0; !EFI_ERROR (PeiServicesFfsFindNextVolume (Instance, &Volume)); Instance++) {
    if (EFI_ERROR (PeiServicesFfsFindFileByName (Name, Volume, &File))) {
      continue;
    }

    if (EFI_ERROR (PeiServicesFfsFindSectionData (EFI_SECTION_RAW, File, &Section))) {
      continue;
    }

    Header = (EFI_COMMON_SECTION_HEADER *)Section - 1;
    *Data  = Section;
    *Size  = SECTION_SIZE (Header) - sizeof (*Header);
    return EFI_SUCCESS;
  }

  return EFI_NOT_FOUND;
}

/**
  Installs PlatformInfoPpi, VerificationPolicyPpi and KeyDirectoryPpi. The
  key directory holds the one key of the key file, whose descriptor is
  copied to memory and pointed at the key material behind it in the flash.

  @retval EFI_SUCCESS    The PPIs are installed.
  @retval EFI_NOT_FOUND  The key file is missing or too short.
  @retval others         No memory, or the PPIs could not be installed.
**/
STATIC
EFI_STATUS
InstallPlatformPpis (
  VOID
  )
{
  EFI_STATUS                    Status;
  CONST UINT8                   *KeyFile;
  UINT32                        KeyFileSize;
  KEY_DIRECTORY_KEY_DESCRIPTOR  *Descriptor;
  KEY_DIRECTORY_SLOT            *Slot;
  KEY_DIRECTORY_PPI             *Directory;
  EFI_PEI_PPI_DESCRIPTOR        *PpiList;

  Status = FindRawData (&gExtractionSampleKeyFileGuid, &KeyFile, &KeyFileSize);
  if (EFI_ERROR (Status) || (KeyFileSize < sizeof (*Descriptor))) {
    return EFI_NOT_FOUND;
  }

  Descriptor = AllocateCopyPool (sizeof (*Descriptor), KeyFile);
  Slot       = AllocateZeroPool (sizeof (*Slot));
  Directory  = AllocateZeroPool (sizeof (*Directory));
  PpiList    = AllocateZeroPool (3 * sizeof (*PpiList));
  if ((Descriptor == NULL) || (Slot == NULL) || (Directory == NULL) || (PpiList == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }

  if (Descriptor->KeyLength > KeyFileSize - sizeof (*Descriptor)) {
    return EFI_NOT_FOUND;
  }

  Descriptor->KeyData  = KeyFile + sizeof (*Descriptor);
  Slot->Descriptor     = Descriptor;
  Directory->KeyCount  = 1;
  Directory->Slots     = Slot;

  PpiList[0].Flags = EFI_PEI_PPI_DESCRIPTOR_PPI;
  PpiList[0].Guid  = &gPlatformInfoPpiGuid;
  PpiList[0].Ppi   = (VOID *)&mPlatformInfo;
  PpiList[1].Flags = EFI_PEI_PPI_DESCRIPTOR_PPI;
  PpiList[1].Guid  = &gVerificationPolicyPpiGuid;
  PpiList[1].Ppi   = (VOID *)&mPolicy;
  PpiList[2].Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  PpiList[2].Guid  = &gKeyDirectoryPpiGuid;
  PpiList[2].Ppi   = Directory;
  return PeiServicesInstallPpi (PpiList);
}

/**
  Extracts the image of the update file in the flash.

  @param[in] PeiServices  The PEI services table pointer.
  @param[in] Extraction   The module's ExtractionPpi.
**/
STATIC
VOID
ExtractUpdate (
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST EXTRACTION_PPI    *Extraction
  )
{
  EFI_STATUS   Status;
  CONST UINT8  *UpdateFile;
  UINT32       UpdateFileSize;
  VOID         *Image;
  UINT32       ImageLength;

  Status = FindRawData (&gExtractionSampleUpdateFileGuid, &UpdateFile, &UpdateFileSize);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "ExtractionSample: no update file (%r)\n", Status));
    return;
  }

  Image = AllocatePages (SAMPLE_IMAGE_PAGES);
  if (Image == NULL) {
    DEBUG ((DEBUG_INFO, "ExtractionSample: no memory for the image\n"));
    return;
  }

  ImageLength = 0;
  Status      = Extraction->ExtractFromUpdateFile (
                              PeiServices,
                              UpdateFile,
                              UpdateFileSize,
                              Image,
                              EFI_PAGES_TO_SIZE (SAMPLE_IMAGE_PAGES),
                              &ImageLength
                              );
  DEBUG ((
    DEBUG_INFO,
    "ExtractionSample: ExtractFromUpdateFile %r, image of %u bytes, first byte 0x%02x\n",
    Status,
    ImageLength,
    EFI_ERROR (Status) ? 0 : *(UINT8 *)Image
    ));
}

/**
  The entry point: installs the platform PPIs, then uses the module's two
  services.

  @param[in] FileHandle   This PEIM's file.
  @param[in] PeiServices  The PEI services table pointer.

  @retval EFI_SUCCESS  Always; the outcomes are on the debug log.
**/
EFI_STATUS
EFIAPI
ExtractionSamplePeiEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  EFI_STATUS      Status;
  EXTRACTION_PPI  *Extraction;
  ECC_READER_PPI  *EccReader;

  Status = InstallPlatformPpis ();
  DEBUG ((DEBUG_INFO, "ExtractionSample: platform PPIs installed: %r\n", Status));
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  Status = PeiServicesLocatePpi (&gExtractionPpiGuid, 0, NULL, (VOID **)&Extraction);
  if (!EFI_ERROR (Status)) {
    ExtractUpdate (PeiServices, Extraction);
  }

  Status = PeiServicesLocatePpi (&gEccReaderPpiGuid, 0, NULL, (VOID **)&EccReader);
  if (!EFI_ERROR (Status)) {
    Status = EccReader->ReadProtectedData (PeiServices, &gExtractionSampleProtectedDataGuid);
    DEBUG ((DEBUG_INFO, "ExtractionSample: ReadProtectedData %r\n", Status));
  }

  return EFI_SUCCESS;
}
