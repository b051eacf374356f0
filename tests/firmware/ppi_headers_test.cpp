// The C headers of the PPIs (firmware/Include/Ppi, shipped in
// ExtractionPeimPkg/Include) against the module's own definitions: platform
// code built from the headers must hand the module exactly the records it
// reads and call it with exactly the functions it installs. The headers are
// compiled twice: here as C++, where every size and offset of their records
// must be the module's (a drift fails the build) and their function types
// must be the module's, and as C in ppi_headers.c, whose layouts and GUID
// values are compared here at run time (what a C compiler makes of them).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "crypto/trust_policy.h"
#include "entry/module_ppis.h"
#include "extract/extract_image.h"
#include "extract/model_check.h"
#include "tests/firmware/ppi_headers.h"

namespace {
// The module's GUIDs of its own PPIs, before the headers' macros of the same
// names replace the module's.
constexpr EFI_GUID kModuleExtractionPpiGuid = EXTRACTION_PPI_GUID;
constexpr EFI_GUID kModuleEccReaderPpiGuid = ECC_READER_PPI_GUID;
}  // namespace
#undef EXTRACTION_PPI_GUID
#undef ECC_READER_PPI_GUID

#define CONST const
#define IN
#define OUT
namespace edk2 {
#include <Ppi/EccReaderPpi.h>
#include <Ppi/EntryKeySetsPpi.h>
#include <Ppi/ExtractionPpi.h>
#include <Ppi/KeyDirectoryPpi.h>
#include <Ppi/PlatformInfoPpi.h>
#include <Ppi/VerificationPolicyPpi.h>
}  // namespace edk2

namespace {

// The functions a platform calls and provides have the module's types.
static_assert(std::is_same_v<edk2::EXTRACTION_PPI_EXTRACT, EXTRACT_IMAGE_FUNCTION>);
static_assert(std::is_same_v<edk2::EXTRACTION_PPI_GET_IMAGE_VERSION, GET_IMAGE_VERSION_FUNCTION>);
static_assert(std::is_same_v<edk2::ECC_READER_PPI_NO_OPERATION, NO_OPERATION_FUNCTION>);
static_assert(
    std::is_same_v<edk2::ECC_READER_PPI_READ_PROTECTED_DATA, READ_PROTECTED_DATA_FUNCTION>);
static_assert(std::is_same_v<edk2::VERIFICATION_POLICY_PPI_QUERY, VERIFICATION_POLICY_QUERY>);
static_assert(std::is_same_v<decltype(edk2::KEY_DIRECTORY_KEY_DESCRIPTOR::KeyGuid), EFI_GUID>);
static_assert(std::is_same_v<decltype(edk2::ENTRY_KEY_RECORD::EntryGuid), EFI_GUID>);

// Every record as the C++ compiler lays out the headers and the module's
// structs: a header that drifts from the module fails the build here. The
// fields carry the same names on both sides.
#define SAME_SIZE(header, module) \
  static_assert(sizeof(edk2::header) == sizeof(module), "size of " #header)
#define SAME_FIELD(header, module, field)                                   \
  static_assert(offsetof(edk2::header, field) == offsetof(module, field) && \
                    sizeof(edk2::header::field) == sizeof(module::field),   \
                #header "." #field)

SAME_SIZE(EXTRACTION_PPI, EXTRACTION_PPI);
SAME_FIELD(EXTRACTION_PPI, EXTRACTION_PPI, ExtractFromUpdateFile);
SAME_FIELD(EXTRACTION_PPI, EXTRACTION_PPI, ExtractFromFlatPackage);
SAME_FIELD(EXTRACTION_PPI, EXTRACTION_PPI, GetImageVersion);
static_assert(EXTRACTION_IMAGE_VERSION_SIZE == IMAGE_VERSION_RECORD_SIZE);

SAME_SIZE(ECC_READER_PPI, ECC_READER_PPI);
SAME_FIELD(ECC_READER_PPI, ECC_READER_PPI, NoOperation);
SAME_FIELD(ECC_READER_PPI, ECC_READER_PPI, ReadProtectedData);

SAME_SIZE(PLATFORM_INFO_RECORD, PlatformRecord);
SAME_FIELD(PLATFORM_INFO_RECORD, PlatformRecord, Reserved);
SAME_FIELD(PLATFORM_INFO_RECORD, PlatformRecord, SystemId);
SAME_SIZE(PLATFORM_INFO_PPI, PlatformInfoPpi);
SAME_FIELD(PLATFORM_INFO_PPI, PlatformInfoPpi, Reserved);
SAME_FIELD(PLATFORM_INFO_PPI, PlatformInfoPpi, Record);

SAME_SIZE(VERIFICATION_POLICY_PPI, VerificationPolicyPpi);
SAME_FIELD(VERIFICATION_POLICY_PPI, VerificationPolicyPpi, Query);

SAME_SIZE(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyDescriptor);
SAME_FIELD(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyDescriptor, KeyData);
SAME_FIELD(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyDescriptor, KeyLength);
SAME_FIELD(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyDescriptor, KeyFlags);
SAME_FIELD(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyDescriptor, KeyGuid);
SAME_SIZE(KEY_DIRECTORY_SLOT, KeyDirectorySlot);
SAME_FIELD(KEY_DIRECTORY_SLOT, KeyDirectorySlot, Descriptor);
SAME_FIELD(KEY_DIRECTORY_SLOT, KeyDirectorySlot, Reserved);
SAME_SIZE(KEY_DIRECTORY_PPI, KeyDirectoryPpi);
SAME_FIELD(KEY_DIRECTORY_PPI, KeyDirectoryPpi, Reserved);
SAME_FIELD(KEY_DIRECTORY_PPI, KeyDirectoryPpi, KeyCount);
SAME_FIELD(KEY_DIRECTORY_PPI, KeyDirectoryPpi, Slots);

SAME_SIZE(ENTRY_KEY_RECORD, EntryKeyRecord);
SAME_FIELD(ENTRY_KEY_RECORD, EntryKeyRecord, EntryGuid);
SAME_FIELD(ENTRY_KEY_RECORD, EntryKeyRecord, KeyData);
SAME_FIELD(ENTRY_KEY_RECORD, EntryKeyRecord, KeyLength);
SAME_FIELD(ENTRY_KEY_RECORD, EntryKeyRecord, KeyFlags);
static_assert(ENTRY_KEY_DATA_SIZE == kEntryKeyDataSize);
static_assert(sizeof(edk2::ENTRY_KEY_SETS_PPI::KeySets[0]) == sizeof(EntryKeySet));

// The key flags a platform sets from the headers' macros.
static_assert(EXTRACTION_KEY_RSA == kKeyModeRsa);
// Any digest kind other than SHA-256 and SHA-512 selects SHA-1.
static_assert((EXTRACTION_KEY_DIGEST_SHA1 & ~kDigestKindMask) == 0 &&
              EXTRACTION_KEY_DIGEST_SHA1 != kDigestSha256 &&
              EXTRACTION_KEY_DIGEST_SHA1 != kDigestSha512);
static_assert(EXTRACTION_KEY_DIGEST_SHA256 == kDigestSha256);
static_assert(EXTRACTION_KEY_DIGEST_SHA512 == kDigestSha512);
static_assert(EXTRACTION_KEY_ENCODING_PKCS1 == kKeyEncodingPkcs1);
static_assert(EXTRACTION_KEY_ENCODING_PSS == kKeyEncodingPss);

#undef SAME_SIZE
#undef SAME_FIELD

TEST(PpiHeaders, CLayoutsAreTheModules) {
  // Each fact of the C translation unit, with the module's value for it.
  const std::map<std::string, unsigned long> module = {
      {"sizeof(EXTRACTION_PPI)", sizeof(EXTRACTION_PPI)},
      {"offsetof(EXTRACTION_PPI, ExtractFromUpdateFile)",
       offsetof(EXTRACTION_PPI, ExtractFromUpdateFile)},
      {"offsetof(EXTRACTION_PPI, ExtractFromFlatPackage)",
       offsetof(EXTRACTION_PPI, ExtractFromFlatPackage)},
      {"offsetof(EXTRACTION_PPI, GetImageVersion)", offsetof(EXTRACTION_PPI, GetImageVersion)},
      {"EXTRACTION_IMAGE_VERSION_SIZE", IMAGE_VERSION_RECORD_SIZE},
      {"sizeof(ECC_READER_PPI)", sizeof(ECC_READER_PPI)},
      {"offsetof(ECC_READER_PPI, NoOperation)", offsetof(ECC_READER_PPI, NoOperation)},
      {"offsetof(ECC_READER_PPI, ReadProtectedData)", offsetof(ECC_READER_PPI, ReadProtectedData)},
      {"sizeof(PLATFORM_INFO_RECORD)", sizeof(PlatformRecord)},
      {"offsetof(PLATFORM_INFO_RECORD, SystemId)", offsetof(PlatformRecord, SystemId)},
      {"sizeof(PLATFORM_INFO_PPI)", sizeof(PlatformInfoPpi)},
      {"offsetof(PLATFORM_INFO_PPI, Record)", offsetof(PlatformInfoPpi, Record)},
      {"sizeof(VERIFICATION_POLICY_PPI)", sizeof(VerificationPolicyPpi)},
      {"sizeof(KEY_DIRECTORY_KEY_DESCRIPTOR)", sizeof(KeyDescriptor)},
      {"offsetof(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyData)", offsetof(KeyDescriptor, KeyData)},
      {"offsetof(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyLength)", offsetof(KeyDescriptor, KeyLength)},
      {"offsetof(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyFlags)", offsetof(KeyDescriptor, KeyFlags)},
      {"offsetof(KEY_DIRECTORY_KEY_DESCRIPTOR, KeyGuid)", offsetof(KeyDescriptor, KeyGuid)},
      {"sizeof(KEY_DIRECTORY_SLOT)", sizeof(KeyDirectorySlot)},
      {"offsetof(KEY_DIRECTORY_SLOT, Descriptor)", offsetof(KeyDirectorySlot, Descriptor)},
      {"sizeof(KEY_DIRECTORY_PPI)", sizeof(KeyDirectoryPpi)},
      {"offsetof(KEY_DIRECTORY_PPI, KeyCount)", offsetof(KeyDirectoryPpi, KeyCount)},
      {"offsetof(KEY_DIRECTORY_PPI, Slots)", offsetof(KeyDirectoryPpi, Slots)},
      {"sizeof(ENTRY_KEY_RECORD)", sizeof(EntryKeyRecord)},
      {"offsetof(ENTRY_KEY_RECORD, KeyData)", offsetof(EntryKeyRecord, KeyData)},
      {"offsetof(ENTRY_KEY_RECORD, KeyLength)", offsetof(EntryKeyRecord, KeyLength)},
      {"offsetof(ENTRY_KEY_RECORD, KeyFlags)", offsetof(EntryKeyRecord, KeyFlags)},
      {"ENTRY_KEY_DATA_SIZE", kEntryKeyDataSize},
      {"sizeof(((ENTRY_KEY_SETS_PPI*)0)->KeySets[0])", sizeof(EntryKeySet)},
      {"EXTRACTION_KEY_RSA", kKeyModeRsa},
      {"EXTRACTION_KEY_DIGEST_SHA256", kDigestSha256},
      {"EXTRACTION_KEY_DIGEST_SHA512", kDigestSha512},
      {"EXTRACTION_KEY_ENCODING_PKCS1", kKeyEncodingPkcs1},
      {"EXTRACTION_KEY_ENCODING_PSS", kKeyEncodingPss},
  };
  size_t compared = 0;
  for (const PpiHeaderFact* fact = kPpiHeaderFacts; fact->text != nullptr; ++fact, ++compared) {
    auto found = module.find(fact->text);
    ASSERT_NE(found, module.end()) << fact->text << " has no module value in this test";
    EXPECT_EQ(fact->value, found->second) << fact->text;
  }
  EXPECT_EQ(compared, module.size()) << "facts of the C translation unit and of this test differ";
}

TEST(PpiHeaders, GuidMacrosAreTheModules) {
  const std::map<std::string, const EFI_GUID*> module = {
      {"EXTRACTION_PPI_GUID", &kModuleExtractionPpiGuid},
      {"ECC_READER_PPI_GUID", &kModuleEccReaderPpiGuid},
      {"PLATFORM_INFO_PPI_GUID", &gPlatformInfoPpiGuid},
      {"VERIFICATION_POLICY_PPI_GUID", &gVerificationPolicyPpiGuid},
      {"KEY_DIRECTORY_PPI_GUID", &gKeyDirectoryPpiGuid},
      {"ENTRY_KEY_SETS_PPI_GUID", &gEntryKeySetsPpiGuid},
  };
  size_t compared = 0;
  for (const PpiHeaderGuid* guid = kPpiHeaderGuids; guid->text != nullptr; ++guid, ++compared) {
    auto found = module.find(guid->text);
    ASSERT_NE(found, module.end()) << guid->text << " has no module GUID in this test";
    EXPECT_EQ(std::memcmp(&guid->value, found->second, sizeof(EFI_GUID)), 0) << guid->text;
  }
  EXPECT_EQ(compared, module.size()) << "GUIDs of the C translation unit and of this test differ";
}

}  // namespace
