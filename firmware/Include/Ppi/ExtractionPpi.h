/** @file
  ExtractionPpi: installed by ExtractionPeim. Extracts the image that an
  update package carries into the caller's buffer, after checking that the
  package is intact, meant for this system and trusted, and hands out the
  version record of the last image extracted.

  The interface is a plain table of three functions: no revision, no self
  pointer; the caller passes the PEI services pointer itself.
**/

#ifndef EXTRACTION_PPI_H_
#define EXTRACTION_PPI_H_

#define EXTRACTION_PPI_GUID \
  { 0x006FA410, 0x0E53, 0x497E, { 0x81, 0xFE, 0xAB, 0xD1, 0xDD, 0x44, 0x6C, 0x74 } }

///
/// Size of the version record that GetImageVersion writes: four
/// version-type characters, then four UINT16 version numbers.
///
#define EXTRACTION_IMAGE_VERSION_SIZE  12

typedef struct _EXTRACTION_PPI EXTRACTION_PPI;

/**
  Extracts the image of an update package.

  ExtractFromUpdateFile takes an update file (the package found in it by
  its marker blocks); ExtractFromFlatPackage takes a package as a chain of
  records. Each extraction takes 128 KiB of pages and pool memory, which
  stays allocated until the end of PEI.

  @param[in]  PeiServices   The PEI services table pointer.
  @param[in]  Input         The update file or flat package.
  @param[in]  InputSize     Its size in bytes.
  @param[out] Output        Buffer for the image.
  @param[in]  OutputSize    Size of Output in bytes.
  @param[out] OutputLength  0 once the scratch memory is had; then the image
                            length, also when the image does not fit.

  @retval EFI_SUCCESS             The image is in Output.
  @retval EFI_OUT_OF_RESOURCES    No scratch pages or pool memory.
  @retval EFI_NOT_FOUND           No package in Input, no PlatformInfoPpi, or
                                  the system package for this system is unusable.
  @retval EFI_LOAD_ERROR          The update file's package does not inflate, or
                                  its container is damaged (a CRC or the footer).
  @retval EFI_SECURITY_VIOLATION  The model list does not name this system, or
                                  the signature check failed.
  @retval EFI_ABORTED             The package's options forbid it in this boot mode.
  @retval EFI_NO_MEDIA            No image entry, an image larger than OutputSize
                                  (OutputLength tells its size), or a region that
                                  cannot be placed.
**/
typedef
EFI_STATUS
(EFIAPI *EXTRACTION_PPI_EXTRACT)(
  IN  CONST EFI_PEI_SERVICES  **PeiServices,
  IN  CONST VOID              *Input,
  IN  UINT32                  InputSize,
  OUT VOID                    *Output,
  IN  UINT32                  OutputSize,
  OUT UINT32                  *OutputLength
  );

/**
  Copies the version record of the image that the last successful
  extraction produced.

  @param[in]  PeiServices  The PEI services table pointer.
  @param[out] Buffer       Receives EXTRACTION_IMAGE_VERSION_SIZE bytes.
  @param[in]  BufferSize   Size of Buffer in bytes.

  @retval EFI_SUCCESS           The record is in Buffer.
  @retval EFI_NOT_FOUND         No extraction has recorded a version since the
                                module was loaded.
  @retval EFI_BUFFER_TOO_SMALL  Buffer is NULL, or BufferSize is below
                                EXTRACTION_IMAGE_VERSION_SIZE.
**/
typedef
EFI_STATUS
(EFIAPI *EXTRACTION_PPI_GET_IMAGE_VERSION)(
  IN  CONST EFI_PEI_SERVICES  **PeiServices,
  OUT VOID                    *Buffer,
  IN  UINT32                  BufferSize
  );

struct _EXTRACTION_PPI {
  EXTRACTION_PPI_EXTRACT              ExtractFromUpdateFile;
  EXTRACTION_PPI_EXTRACT              ExtractFromFlatPackage;
  EXTRACTION_PPI_GET_IMAGE_VERSION    GetImageVersion;
};

extern EFI_GUID  gExtractionPpiGuid;

#endif
