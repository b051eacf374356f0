// The C headers of the PPIs (firmware/Include/Ppi, shipped in
// ExtractionPeimPkg/Include) against the module's own definitions: platform
// code built from the headers must hand the module exactly the records it
// reads and call it with exactly the functions it installs. The headers are
// compiled twice: as C in ppi_headers.c (the layouts a C compiler gives them,
// compared here at run time) and here as C++, where their function types must
// be the module's.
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

// Defined in ppi_headers.c from the headers' GUID macros.
extern "C" EFI_GUID gExtractionPpiGuid, gEccReaderPpiGuid, gPlatformInfoPpiGuid,
    gVerificationPolicyPpiGuid, gKeyDirectoryPpiGuid, gEntryKeySetsPpiGuid;

namespace {

// The functions a platform calls and provides have the module's types.
static_assert(std::is_same_v<edk2::EXTRACTION_PPI_EXTRACT, EXTRACT_IMAGE_FUNCTION>);
static_assert(std::is_same_v<edk2::EXTRACTION_PPI_GET_IMAGE_VERSION, GET_IMAGE_VERSION_FUNCTION>);
static_assert(std::is_same_v<edk2::ECC_READER_PPI_NO_OPERATION, NO_OPERATION_FUNCTION>);
static_assert(
    std::is_same_v<edk2::ECC_READER_PPI_READ_PROTECTED_DATA, READ_PROTECTED_DATA_FUNCTION>);
static_assert(std::is_same_v<edk2::VERIFICATION_POLICY_PPI_QUERY, VERIFICATION_POLICY_QUERY>);
static_assert(std::is_same_v<decltype(edk2::KEY_DIRECTORY_KEY_DESCRIPTOR::KeyGuid), EFI_GUID>);

// The record layouts as the C++ compiler sees the headers.
static_assert(sizeof(edk2::PLATFORM_INFO_PPI) == sizeof(PlatformInfoPpi));
static_assert(offsetof(edk2::PLATFORM_INFO_PPI, Record) == offsetof(PlatformInfoPpi, Record));
static_assert(offsetof(edk2::PLATFORM_INFO_RECORD, SystemId) == offsetof(PlatformRecord, SystemId));
static_assert(sizeof(edk2::KEY_DIRECTORY_KEY_DESCRIPTOR) == sizeof(KeyDescriptor));
static_assert(offsetof(edk2::KEY_DIRECTORY_KEY_DESCRIPTOR, KeyGuid) ==
              offsetof(KeyDescriptor, KeyGuid));
static_assert(sizeof(edk2::KEY_DIRECTORY_PPI) == sizeof(KeyDirectoryPpi));
static_assert(offsetof(edk2::KEY_DIRECTORY_PPI, Slots) == offsetof(KeyDirectoryPpi, Slots));
static_assert(sizeof(edk2::ENTRY_KEY_RECORD) == sizeof(EntryKeyRecord));
static_assert(offsetof(edk2::ENTRY_KEY_RECORD, KeyFlags) == offsetof(EntryKeyRecord, KeyFlags));

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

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
  struct {
    const char* name;
    const EFI_GUID& header;
    const EFI_GUID& module;
  } guids[] = {
      {"EXTRACTION_PPI_GUID", gExtractionPpiGuid, kModuleExtractionPpiGuid},
      {"ECC_READER_PPI_GUID", gEccReaderPpiGuid, kModuleEccReaderPpiGuid},
      {"PLATFORM_INFO_PPI_GUID", gPlatformInfoPpiGuid, PlatformInfoPpiGuid},
      {"VERIFICATION_POLICY_PPI_GUID", gVerificationPolicyPpiGuid, VerificationPolicyPpiGuid},
      {"KEY_DIRECTORY_PPI_GUID", gKeyDirectoryPpiGuid, KeyDirectoryPpiGuid},
      {"ENTRY_KEY_SETS_PPI_GUID", gEntryKeySetsPpiGuid, EntryKeySetsPpiGuid},
  };
  for (const auto& guid : guids) EXPECT_TRUE(SameGuid(guid.header, guid.module)) << guid.name;
}

}  // namespace
