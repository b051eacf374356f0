// The work behind both extraction operations: finds and opens the package in
// the caller's input, checks that it is for this machine and trusted,
// honours the flash-update options, and writes the image it carries into the
// caller's buffer.
#pragma once

#include "pi/pei_services.h"
#include "support/types.h"

// What the caller's input is. The byte is the one the two PPI functions pass
// on; any value other than kFlatPackage reads as an update file.
enum class InputKind : u8 {
  kUpdateFile = 0,   // a zlib package between marker blocks
  kFlatPackage = 1,  // a package as a chain of records
};

// The platform PPI that may waive the trust check.
extern const EFI_GUID gVerificationPolicyPpiGuid;

// The verification policy's one operation: stores 1 in *waived when the
// platform waives the trust check.
typedef EFI_STATUS(EFIAPI* VERIFICATION_POLICY_QUERY)(const EFI_PEI_SERVICES** services,
                                                      u8* waived);
struct VerificationPolicyPpi {
  VERIFICATION_POLICY_QUERY Query;
};

// True only when the platform's policy PPI exists, answers success and
// stores exactly 1.
bool QueryVerificationPolicy(const EFI_PEI_SERVICES** services);

// Extracts the image of input (an update file or a flat package, as
// input_kind says) into output. *output_length receives 0 once the
// scratch area is allocated, and later the image length (also when it does
// not fit). A region image is as long as its regions together, and each
// region must lie within that length. Returns EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND,
// EFI_LOAD_ERROR, EFI_SECURITY_VIOLATION, EFI_ABORTED or EFI_NO_MEDIA.
EFI_STATUS ExtractImage(const EFI_PEI_SERVICES** services, const void* input, u32 input_size,
                        void* output, u32 output_size, u32* output_length, InputKind input_kind);
