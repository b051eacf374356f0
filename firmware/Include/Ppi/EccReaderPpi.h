/** @file
  EccReaderPpi: installed by ExtractionPeim. Checks, and corrects where
  single bits have flipped, data that the platform keeps in memory-mapped
  firmware volumes together with page codes.

  The data is described by a free-form file whose first raw section holds
  the data address (UINT32 at offset 32) and the data length (UINT32 at
  offset 36); the code index, the free-form file named
  {41218296-CE80-41FC-BDF3-001CBD0395C7}, names the page code table of each
  described file.
**/

#ifndef ECC_READER_PPI_H_
#define ECC_READER_PPI_H_

#define ECC_READER_PPI_GUID \
  { 0xD118FA79, 0xE938, 0x439A, { 0x85, 0x86, 0x13, 0x97, 0xBA, 0xE4, 0xD6, 0x47 } }

typedef struct _ECC_READER_PPI ECC_READER_PPI;

/**
  Does nothing.

  @param[in] PeiServices  The PEI services table pointer.

  @retval EFI_SUCCESS  Always.
**/
typedef
EFI_STATUS
(EFIAPI *ECC_READER_PPI_NO_OPERATION)(
  IN CONST EFI_PEI_SERVICES  **PeiServices
  );

/**
  Checks the data that a free-form file of the mapped firmware volumes
  describes against its page codes, and corrects single-bit errors in place.

  @param[in] PeiServices  The PEI services table pointer.
  @param[in] FileName     Name of the free-form file that describes the data.

  @retval EFI_SUCCESS    The data is intact, or was corrected.
  @retval EFI_NOT_FOUND  No such file, or the code index does not list it.
  @retval others         The data could not be read or corrected.
**/
typedef
EFI_STATUS
(EFIAPI *ECC_READER_PPI_READ_PROTECTED_DATA)(
  IN CONST EFI_PEI_SERVICES  **PeiServices,
  IN CONST EFI_GUID          *FileName
  );

struct _ECC_READER_PPI {
  ECC_READER_PPI_NO_OPERATION           NoOperation;
  ECC_READER_PPI_READ_PROTECTED_DATA    ReadProtectedData;
};

extern EFI_GUID  gEccReaderPpiGuid;

#endif
