/** @file
  VerificationPolicyPpi: provided by the platform, optional. ExtractionPeim
  asks it once per extraction whether the signature check is waived. Without
  this PPI the check is made.
**/

#ifndef VERIFICATION_POLICY_PPI_H_
#define VERIFICATION_POLICY_PPI_H_

#define VERIFICATION_POLICY_PPI_GUID \
  { 0x32C4E67E, 0x9934, 0x40E0, { 0xB9, 0x2D, 0x4D, 0x8E, 0x52, 0x70, 0xB0, 0x85 } }

typedef struct _VERIFICATION_POLICY_PPI VERIFICATION_POLICY_PPI;

/**
  Tells whether the signature check is waived.

  @param[in]  PeiServices  The PEI services table pointer.
  @param[out] Waived       Receives 1 to waive the check; any other value
                           keeps it.

  @retval EFI_SUCCESS  *Waived holds the answer.
  @retval others       No answer: the check is made.
**/
typedef
EFI_STATUS
(EFIAPI *VERIFICATION_POLICY_PPI_QUERY)(
  IN  CONST EFI_PEI_SERVICES  **PeiServices,
  OUT UINT8                   *Waived
  );

struct _VERIFICATION_POLICY_PPI {
  VERIFICATION_POLICY_PPI_QUERY    Query;
};

extern EFI_GUID  gVerificationPolicyPpiGuid;

#endif
