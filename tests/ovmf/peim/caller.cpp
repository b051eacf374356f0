// Test caller PEIM of the OVMF boot test: runs after the extraction module in
// the PEI phase of real firmware, plays the platform (installs the PPIs the
// module reads, switches the boot mode), calls the module through the PPIs it
// installs on data the host side put into the PEI volume, and prints one line
// per check on the debug console. The host side of the test reads the lines;
// the machine is reset at the end so that QEMU exits.
#include "entry/module_ppis.h"
#include "pi/hob.h"
#include "pi/pei_services.h"
#include "tests/ovmf/boot_data.h"
#include "tests/ovmf/peim/debug_port.h"

namespace {

using test_peim::Checks;
using test_peim::DebugLine;
namespace data = ovmf_boot;

constexpr EFI_GUID kExtractionPpiGuid = EXTRACTION_PPI_GUID;
constexpr EFI_GUID kEccReaderPpiGuid = ECC_READER_PPI_GUID;

// {F894643D-C449-42D1-8EA8-85BDD8C65BDE}, installed by the PEI core with
// permanent memory.
constexpr EFI_GUID kMemoryDiscoveredPpiGuid = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};

// The platform PPIs the module reads, as a platform declares them from
// ExtractionPeim.dec.
constexpr EFI_GUID kPlatformInfoPpiGuid = {
    0x669A9747, 0xA65E, 0x4F39, {0x8F, 0xD6, 0x95, 0x57, 0x57, 0x3B, 0xC9, 0xDA}};
constexpr EFI_GUID kVerificationPolicyPpiGuid = {
    0x32C4E67E, 0x9934, 0x40E0, {0xB9, 0x2D, 0x4D, 0x8E, 0x52, 0x70, 0xB0, 0x85}};
constexpr EFI_GUID kKeyDirectoryPpiGuid = {
    0xACDC2CF7, 0x5524, 0x4D14, {0xA4, 0x2A, 0x01, 0x99, 0x2A, 0xC6, 0x13, 0xBE}};

// The name of the module's trace blocks (GUID extension HOBs).
constexpr EFI_GUID kTraceBlockGuid = {
    0xEB916BD4, 0x6691, 0x4549, {0x90, 0x9E, 0x08, 0xA7, 0xB6, 0x0A, 0xBF, 0x0F}};

constexpr EFI_FV_FILETYPE kFileTypeFreeform = 0x02;
constexpr EFI_FV_FILETYPE kFileTypePeim = 0x06;
constexpr EFI_SECTION_TYPE kSectionRaw = 0x19;

// ------------------------------------------------------------ the platform

// PlatformInfoPpi: the interface's second 32-bit field points to a record
// whose u16 at offset 4 is the system identifier.
struct PlatformRecord {
  UINT32 Reserved;
  UINT16 SystemId;
};
struct PlatformInfo {
  UINT32 Reserved;
  const PlatformRecord* Record;
};

// VerificationPolicyPpi: one function that stores 1 when the trust check is
// waived. This platform never waives it, and counts the questions.
struct VerificationPolicy {
  EFI_STATUS(EFIAPI* Query)(const EFI_PEI_SERVICES** services, UINT8* waived);
};

// KeyDirectoryPpi: a count and slots that point to key descriptors.
struct KeySlot {
  const void* Descriptor;
  UINT32 Reserved;
};
struct KeyDirectory {
  UINT32 Reserved;
  UINT32 KeyCount;
  const KeySlot* Slots;
};

UINT32 gPolicyQueries = 0;

EFI_STATUS EFIAPI QueryPolicy(const EFI_PEI_SERVICES**, UINT8* waived) {
  ++gPolicyQueries;
  *waived = 0;
  return EFI_SUCCESS;
}

PlatformRecord gPlatformRecord = {0, data::kSystemId};
PlatformInfo gPlatformInfo = {0, &gPlatformRecord};
VerificationPolicy gPolicy = {QueryPolicy};
KeySlot gKeySlot = {nullptr, 0};
KeyDirectory gKeyDirectory = {0, 1, &gKeySlot};

// One descriptor list each: a PPI that a platform PEIM installed before the
// caller ran is replaced by the caller's (ReInstallPpi) one at a time.
EFI_PEI_PPI_DESCRIPTOR gPlatformPpis[3] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPlatformInfoPpiGuid, &gPlatformInfo},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kVerificationPolicyPpiGuid, &gPolicy},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kKeyDirectoryPpiGuid, &gKeyDirectory},
};

// ------------------------------------------------------------ helpers

bool SameBytes(const void* a, const void* b, UINT32 length) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = static_cast<const UINT8*>(b);
  for (UINT32 i = 0; i < length; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

bool SameGuid(const void* a, const EFI_GUID& b) { return SameBytes(a, &b, sizeof(EFI_GUID)); }

UINT32 U32At(const UINT8* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<UINT32>(bytes[3]) << 24;
}

// The first file of the given type and name in the first volume, or null.
EFI_PEI_FILE_HANDLE FindFile(const EFI_PEI_SERVICES** services, EFI_FV_FILETYPE type,
                             const EFI_GUID& name) {
  EFI_PEI_FV_HANDLE volume = nullptr;
  if (EFI_ERROR((*services)->FfsFindNextVolume(services, 0, &volume))) return nullptr;
  EFI_PEI_FILE_HANDLE file = nullptr;
  while (!EFI_ERROR((*services)->FfsFindNextFile(services, type, volume, &file))) {
    if (SameGuid(file, name)) return file;
  }
  return nullptr;
}

// The first raw section of a free-form file of the first volume: its data
// and, from the section header in front of it, its size.
struct RawData {
  const UINT8* bytes = nullptr;
  UINT32 size = 0;
};

RawData FindRawSection(const EFI_PEI_SERVICES** services, const EFI_GUID& name) {
  RawData raw;
  EFI_PEI_FILE_HANDLE file = FindFile(services, kFileTypeFreeform, name);
  void* section = nullptr;
  if (file == nullptr || EFI_ERROR((*services)->FfsFindSectionData(services, kSectionRaw, file, &section))) {
    return raw;
  }
  raw.bytes = static_cast<const UINT8*>(section);
  // The common section header: a 24-bit size that counts the header.
  const UINT8* header = raw.bytes - 4;
  raw.size = (header[0] | header[1] << 8 | header[2] << 16) - 4;
  return raw;
}

// Where the firmware placed the volumes; the host side uses the PEI volume's
// address for data that must name memory addresses.
void ReportVolumes(const EFI_PEI_SERVICES** services) {
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if (EFI_ERROR((*services)->FfsFindNextVolume(services, instance, &volume))) return;
    DebugLine line;
    line.Text("caller: volume ").Decimal(instance).Text(" at ").Hex(reinterpret_cast<UINTN>(volume)).End();
  }
}

// ------------------------------------------------------------ the checks

// The descriptor's data address, relocated by the patcher, names the region
// behind the code table where the firmware placed it.
void CheckProtectedDataPlacement(const EFI_PEI_SERVICES** services, Checks& checks) {
  const char* name = "protected data descriptor points at its region";
  RawData descriptor = FindRawSection(services, data::kProtectedDataGuid);
  if (descriptor.bytes == nullptr) {
    checks.Fail(name).Text("no free-form file with a raw section of that name").End();
    return;
  }
  UINT32 address = U32At(descriptor.bytes + 32);
  UINT32 expected = reinterpret_cast<UINTN>(descriptor.bytes) + data::kRegionOffset;
  if (address != expected || descriptor.size != data::kRegionOffset + data::kRegionSize) {
    checks.Fail(name).Text("data address ").Hex(address).Text(", region at ").Hex(expected)
        .Text(", section of ").Decimal(descriptor.size).Text(" bytes").End();
    return;
  }
  checks.Pass(name);
}

// Locates a PPI of the module.
void* LocateModulePpi(const EFI_PEI_SERVICES** services, const EFI_GUID& guid, const char* name,
                      Checks& checks) {
  void* ppi = nullptr;
  EFI_STATUS status = (*services)->LocatePpi(services, &guid, 0, nullptr, &ppi);
  if (EFI_ERROR(status) || ppi == nullptr) {
    checks.Fail(name).Text("not installed (").Status(status).Text(")").End();
    return nullptr;
  }
  checks.Pass(name);
  return ppi;
}

// The key directory's one slot points at the test key's descriptor in the
// PEI volume (its key material address relocated when the volume was made);
// then the three platform PPIs go in, each in place of one that a platform
// PEIM installed before (the EDK2 platform's example PEIM does).
bool InstallPlatformPpis(const EFI_PEI_SERVICES** services, Checks& checks) {
  const char* name = "platform PPIs installed (platform info, verification policy, key directory)";
  RawData key = FindRawSection(services, data::kTestKeyRecordGuid);
  if (key.bytes == nullptr || key.size <= data::kKeyRecordDataOffset) {
    checks.Fail(name).Text("no test key record in the PEI volume").End();
    return false;
  }
  if (U32At(key.bytes) != reinterpret_cast<UINTN>(key.bytes) + data::kKeyRecordDataOffset ||
      U32At(key.bytes + 4) != key.size - data::kKeyRecordDataOffset) {
    checks.Fail(name).Text("test key record: key at ").Hex(U32At(key.bytes)).Text(", ")
        .Decimal(U32At(key.bytes + 4)).Text(" bytes; record at ").Hex(reinterpret_cast<UINTN>(key.bytes)).End();
    return false;
  }
  gKeySlot.Descriptor = key.bytes;
  for (EFI_PEI_PPI_DESCRIPTOR& ppi : gPlatformPpis) {
    EFI_PEI_PPI_DESCRIPTOR* installed = nullptr;
    void* interface = nullptr;
    EFI_STATUS status = (*services)->LocatePpi(services, ppi.Guid, 0, &installed, &interface);
    status = EFI_ERROR(status) ? (*services)->InstallPpi(services, &ppi)
                               : (*services)->ReInstallPpi(services, installed, &ppi);
    if (EFI_ERROR(status)) {
      checks.Fail(name).Text("status ").Status(status).End();
      return false;
    }
  }
  checks.Pass(name);
  return true;
}

// The module's entry point left five records in one trace block: four of
// kind 1 whose value is the module's file handle, then one of kind 3 with
// value 0; the payloads are component information blobs of 83 and 85 bytes.
void CheckTraceRecords(const EFI_PEI_SERVICES** services, Checks& checks) {
  const char* name = "five trace records of the module in the HOB list (kinds 1,1,1,1,3)";
  EFI_PEI_FILE_HANDLE module = FindFile(services, kFileTypePeim, data::kModuleFileGuid);
  if (module == nullptr) {
    checks.Fail(name).Text("the module's file is not in the first volume").End();
    return;
  }
  void* list = nullptr;
  EFI_STATUS status = (*services)->GetHobList(services, &list);
  if (EFI_ERROR(status) || list == nullptr) {
    checks.Fail(name).Text("GetHobList ").Status(status).End();
    return;
  }
  constexpr UINT32 kExpected = 5;
  const UINT8 kinds[kExpected] = {1, 1, 1, 1, 3};
  const UINT32 lengths[kExpected] = {83, 85, 85, 85, 85};
  const UINT32 values[kExpected] = {reinterpret_cast<UINTN>(module), reinterpret_cast<UINTN>(module),
                                    reinterpret_cast<UINTN>(module), reinterpret_cast<UINTN>(module), 0};
  UINT32 blocks = 0;
  UINT32 records = 0;
  for (const UINT8* hob = static_cast<const UINT8*>(list);;) {
    const EFI_HOB_GENERIC_HEADER* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      checks.Fail(name).Text("HOB of length ").Decimal(header->HobLength).Text(" at ").Hex(reinterpret_cast<UINTN>(hob)).End();
      return;
    }
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(hob + 8, kTraceBlockGuid)) {
      ++blocks;
      const UINT8* block = hob + sizeof(EFI_HOB_GUID_TYPE);
      UINT32 used = U32At(block);
      if (used < 4 || used > header->HobLength - sizeof(EFI_HOB_GUID_TYPE)) {
        checks.Fail(name).Text("trace block with used size ").Decimal(used).Text(" in a HOB of ")
            .Decimal(header->HobLength).Text(" bytes").End();
        return;
      }
      for (UINT32 at = 4; at + 9 <= used; ++records) {
        const UINT8* record = block + at;
        UINT32 value = U32At(record + 1);
        UINT32 length = U32At(record + 5);
        if (records >= kExpected || record[0] != kinds[records] || value != values[records] ||
            length != lengths[records]) {
          checks.Fail(name).Text("record ").Decimal(records).Text(": kind ").Decimal(record[0])
              .Text(", value ").Hex(value).Text(", payload of ").Decimal(length).Text(" bytes").End();
          return;
        }
        at += 9 + length;
      }
    }
    hob += header->HobLength;
  }
  if (blocks != 1 || records != kExpected) {
    checks.Fail(name).Decimal(records).Text(" records in ").Decimal(blocks).Text(" trace blocks").End();
    return;
  }
  checks.Pass(name);
}

// One extraction from the update file that the host side put into the PEI
// volume; the output buffer comes from the pool, one call each.
struct Extraction {
  EFI_STATUS status = EFI_NOT_FOUND;
  UINT8* output = nullptr;
  UINT32 length = 0;
};

constexpr UINT32 kOutputSize = 4096;

Extraction Extract(const EFI_PEI_SERVICES** services, const EXTRACTION_PPI* ppi, const EFI_GUID& file) {
  Extraction result;
  RawData input = FindRawSection(services, file);
  void* output = nullptr;
  if (input.bytes == nullptr || EFI_ERROR((*services)->AllocatePool(services, kOutputSize, &output))) {
    DebugLine line;
    line.Text("caller: no update file or no output buffer").End();
    return result;
  }
  result.output = static_cast<UINT8*>(output);
  result.length = 0xFFFFFFFF;
  result.status = ppi->ExtractFromUpdateFile(services, input.bytes, input.size, output, kOutputSize, &result.length);
  return result;
}

bool IsTheImage(const Extraction& extraction) {
  if (extraction.output == nullptr || extraction.length != data::kImageSize) return false;
  for (UINT32 i = 0; i < data::kImageSize; ++i) {
    if (extraction.output[i] != data::ImageByte(i)) return false;
  }
  return true;
}

void CheckExtraction(const EFI_PEI_SERVICES** services, const EXTRACTION_PPI* ppi, Checks& checks) {
  UINT8 version[IMAGE_VERSION_RECORD_SIZE];
  checks.ExpectStatus("GetImageVersion before any extraction is EFI_NOT_FOUND",
                      ppi->GetImageVersion(services, version, sizeof version), EFI_NOT_FOUND);

  UINT32 queries = gPolicyQueries;
  Extraction signed_file = Extract(services, ppi, data::kSignedUpdateGuid);
  if (checks.ExpectStatus("signed update file extracted", signed_file.status, EFI_SUCCESS)) {
    if (!IsTheImage(signed_file)) {
      checks.Fail("image bytes and length").Text("length ").Decimal(signed_file.length).Text(", expected ")
          .Decimal(data::kImageSize).End();
    } else {
      checks.Pass("image bytes and length");
    }
  }
  checks.Expect("verification policy asked once per extraction", gPolicyQueries == queries + 1,
                "the policy was not asked exactly once");

  EFI_STATUS status = ppi->GetImageVersion(services, version, sizeof version);
  UINT8 expected[IMAGE_VERSION_RECORD_SIZE];
  for (UINT32 i = 0; i < 4; ++i) {
    expected[i] = static_cast<UINT8>(data::kVersionType[i]);
    expected[4 + 2 * i] = static_cast<UINT8>(data::kVersion[i]);
    expected[5 + 2 * i] = static_cast<UINT8>(data::kVersion[i] >> 8);
  }
  if (status != EFI_SUCCESS || !SameBytes(version, expected, sizeof version)) {
    DebugLine& line = checks.Fail("GetImageVersion gives the version map's record");
    line.Text("status ").Status(status).Text(", record");
    for (UINT8 byte : version) line.Text(" ").Decimal(byte);
    line.End();
  } else {
    checks.Pass("GetImageVersion gives the version map's record");
  }

  Extraction tampered = Extract(services, ppi, data::kTamperedUpdateGuid);
  checks.ExpectStatus("tampered package is EFI_SECURITY_VIOLATION", tampered.status, EFI_SECURITY_VIOLATION);
}

// The options entry counts only in the flash-update boot mode: the same
// package is extracted before the switch and aborted after it.
void CheckOptionsGate(const EFI_PEI_SERVICES** services, const EXTRACTION_PPI* ppi, Checks& checks) {
  EFI_BOOT_MODE original = 0xFFFFFFFF;
  EFI_STATUS status = (*services)->GetBootMode(services, &original);
  if (EFI_ERROR(status) || original == BOOT_ON_FLASH_UPDATE) {
    checks.Fail("boot mode before the options gate").Text("status ").Status(status).Text(", mode ")
        .Hex(original).End();
    return;
  }
  DebugLine line;
  line.Text("caller: boot mode ").Hex(original).End();

  Extraction before = Extract(services, ppi, data::kForceSpiUpdateGuid);
  if (checks.ExpectStatus("ForceUseSpi package extracted outside flash update", before.status, EFI_SUCCESS)) {
    checks.Expect("ForceUseSpi package gives the image", IsTheImage(before), "other bytes or length");
  }
  if (!checks.ExpectStatus("SetBootMode(BOOT_ON_FLASH_UPDATE)",
                           (*services)->SetBootMode(services, BOOT_ON_FLASH_UPDATE), EFI_SUCCESS)) {
    return;
  }
  Extraction during = Extract(services, ppi, data::kForceSpiUpdateGuid);
  checks.ExpectStatus("ForceUseSpi package is EFI_ABORTED in flash update", during.status, EFI_ABORTED);

  (*services)->SetBootMode(services, original);
  EFI_BOOT_MODE restored = 0xFFFFFFFF;
  status = (*services)->GetBootMode(services, &restored);
  checks.Expect("boot mode restored", !EFI_ERROR(status) && restored == original, "GetBootMode differs");
}

void CheckProtectedData(const EFI_PEI_SERVICES** services, const ECC_READER_PPI* ppi, Checks& checks) {
  checks.ExpectStatus("ReadProtectedData with one flipped bit is EFI_SUCCESS",
                      ppi->ReadProtectedData(services, &data::kProtectedDataGuid), EFI_SUCCESS);
  checks.ExpectStatus("ReadProtectedData of an unknown GUID is EFI_NOT_FOUND",
                      ppi->ReadProtectedData(services, &data::kUnknownDataGuid), EFI_NOT_FOUND);
  // A free-form file that the code index does not list.
  checks.ExpectStatus("ReadProtectedData of a file the code index does not list is EFI_NOT_FOUND",
                      ppi->ReadProtectedData(services, &data::kTestKeyRecordGuid), EFI_NOT_FOUND);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TestPeimEntry(EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES** services) {
  // The text reaches the console only if the core applied the image's
  // relocations: it is linked at 0.
  DebugLine line;
  line.Text("caller: dispatched, file ").Hex(reinterpret_cast<UINTN>(file)).Text(", entry at ")
      .Hex(reinterpret_cast<UINTN>(&TestPeimEntry)).End();
  ReportVolumes(services);

  Checks checks;
  void* memory_discovered = nullptr;
  checks.ExpectStatus("permanent memory installed before the caller runs",
                      (*services)->LocatePpi(services, &kMemoryDiscoveredPpiGuid, 0, nullptr, &memory_discovered),
                      EFI_SUCCESS);
  CheckProtectedDataPlacement(services, checks);
  auto* extraction =
      static_cast<const EXTRACTION_PPI*>(LocateModulePpi(services, kExtractionPpiGuid, "ExtractionPpi", checks));
  auto* ecc_reader =
      static_cast<const ECC_READER_PPI*>(LocateModulePpi(services, kEccReaderPpiGuid, "EccReaderPpi", checks));
  CheckTraceRecords(services, checks);
  bool platform = InstallPlatformPpis(services, checks);
  if (extraction != nullptr && platform) {
    CheckExtraction(services, extraction, checks);
    CheckOptionsGate(services, extraction, checks);
  }
  if (ecc_reader != nullptr) CheckProtectedData(services, ecc_reader, checks);

  line.Text("caller: finished, ").Decimal(checks.passed()).Text(" checks passed, ")
      .Decimal(checks.failed()).Text(" failed").End();
  test_peim::ResetMachine();
}
