/* The module's PPI headers (firmware/Include/Ppi) compiled as C, as platform
   code includes them: the GUID macros as initialisers and the layouts a C
   compiler gives the types, for ppi_headers_test.cpp to compare with the
   module's own definitions. */
#include <stddef.h>

#include "tests/firmware/edk2_base_types.h"

#include <Ppi/EccReaderPpi.h>
#include <Ppi/EntryKeySetsPpi.h>
#include <Ppi/ExtractionPpi.h>
#include <Ppi/KeyDirectoryPpi.h>
#include <Ppi/PlatformInfoPpi.h>
#include <Ppi/VerificationPolicyPpi.h>

#include "tests/firmware/ppi_headers.h"

/* The GUID variables the headers declare are the platform's to define (its
   build generates them); the module's host build defines its own of the same
   names, so this unit lists the macros' values instead. */
#define GUID(macro) {#macro, macro}

const PpiHeaderGuid kPpiHeaderGuids[] = {
    GUID(EXTRACTION_PPI_GUID),
    GUID(ECC_READER_PPI_GUID),
    GUID(PLATFORM_INFO_PPI_GUID),
    GUID(VERIFICATION_POLICY_PPI_GUID),
    GUID(KEY_DIRECTORY_PPI_GUID),
    GUID(ENTRY_KEY_SETS_PPI_GUID),
    {NULL, {0, 0, 0, {0}}},
};

/* IA-32: 32-bit pointers, 4-byte alignment of UINT32. */
_Static_assert(sizeof(EXTRACTION_PPI) == 12, "three function pointers");
_Static_assert(sizeof(ECC_READER_PPI) == 8, "two function pointers");
_Static_assert(sizeof(KEY_DIRECTORY_KEY_DESCRIPTOR) == 28, "key descriptor");
_Static_assert(sizeof(ENTRY_KEY_RECORD) == 1048, "entry key record");

#define FACT(expression) {#expression, (unsigned long)(expression)}

const PpiHeaderFact kPpiHeaderFacts[] = {
    FACT(sizeof(EXTRACTION_PPI)),
    FACT(offsetof(EXTRACTION_PPI, ExtractFromUpdateFile)),
    FACT(offsetof(EXTRACTION_PPI, ExtractFromFlatPackage)),
    FACT(offsetof(EXTRACTION_PPI, GetImageVersion)),
    FACT(EXTRACTION_IMAGE_VERSION_SIZE),
    FACT(sizeof(ECC_READER_PPI)),
    FACT(offsetof(ECC_READER_PPI, NoOperation)),
    FACT(offsetof(ECC_READER_PPI, ReadProtectedData)),
    FACT(sizeof(PLATFORM_INFO_RECORD)),
    FACT(offsetof(PLATFORM_INFO_RECORD, SystemId)),
    FACT(sizeof(PLATFORM_INFO_PPI)),
    FACT(offsetof(PLATFORM_INFO_PPI, Record)),
    FACT(sizeof(VERIFICATION_POLICY_PPI)),
    FACT(sizeof(KEY_DIRECTORY_KEY_DESCRIPTOR)),
    FACT(offsetof(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyData)),
    FACT(offsetof(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyLength)),
    FACT(offsetof(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyFlags)),
    FACT(offsetof(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyGuid)),
    FACT(sizeof(KEY_DIRECTORY_SLOT)),
    FACT(offsetof(KEY_DIRECTORY_SLOT, Descriptor)),
    FACT(sizeof(KEY_DIRECTORY_PPI)),
    FACT(offsetof(KEY_DIRECTORY_PPI, KeyCount)),
    FACT(offsetof(KEY_DIRECTORY_PPI, Slots)),
    FACT(sizeof(ENTRY_KEY_RECORD)),
    FACT(offsetof(ENTRY_KEY_RECORD, KeyData)),
    FACT(offsetof(ENTRY_KEY_RECORD, KeyLength)),
    FACT(offsetof(ENTRY_KEY_RECORD, KeyFlags)),
    FACT(ENTRY_KEY_DATA_SIZE),
    FACT(sizeof(((ENTRY_KEY_SETS_PPI*)0)->KeySets[0])),
    FACT(EXTRACTION_KEY_RSA),
    FACT(EXTRACTION_KEY_DIGEST_SHA256),
    FACT(EXTRACTION_KEY_DIGEST_SHA512),
    FACT(EXTRACTION_KEY_ENCODING_PKCS1),
    FACT(EXTRACTION_KEY_ENCODING_PSS),
    {NULL, 0},
};
