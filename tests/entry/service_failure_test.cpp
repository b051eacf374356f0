// Every PEI service call of the module made to fail, one at a time: for the
// module entry, a signed region-image extraction from an update file and
// from a flat package, and ReadProtectedData, a reference run counts the
// service calls; then for each call number N a new platform fails the N-th
// call. The result must be an error (or, where the
// table below allows it, the reference result), nothing may be written
// outside the caller's buffers, whatever the module installed or recorded
// must be whole, and the next call without a fault must give the reference
// result again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "host/fv_builder.h"
#include "host/host_pei.h"
#include "pi/hob.h"
#include "tests/common/page_code.h"
#include "tests/common/platform_ppis.h"
#include "tests/common/region_image.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;
using pkgwriter::Entry;
using pkgwriter::Guid;
namespace guids = pkgwriter::guids;
using namespace platform_ppis;
using Service = HostPei::Service;

constexpr uint16_t kSystemId = 0x0A1B;
const Guid kKeyGuid = Guid::Parse("0B6E3C51-2D47-4A80-9E1F-6C2A7D5B8E90");
const EFI_GUID kExtractionGuid = EXTRACTION_PPI_GUID;
const EFI_GUID kEccGuid = ECC_READER_PPI_GUID;
const EFI_GUID kCodeIndexFileGuid = {
    0x41218296, 0xCE80, 0x41FC, {0xBD, 0xF3, 0x00, 0x1C, 0xBD, 0x03, 0x95, 0xC7}};
const EFI_GUID kDescriptorName = {0x5A1D0C3E, 0x7B21, 0x4F6A, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint8_t kGuard = 0xEE;
constexpr size_t kGuardSize = 64;

pkgwriter::PKey& TestKey() {
  static pkgwriter::PKey key = pkgwriter::GenerateRsaKey(1024);
  return key;
}

EFI_STATUS EFIAPI TrustCheckRuns(const EFI_PEI_SERVICES**, uint8_t* waived) {
  *waived = 0;
  return EFI_SUCCESS;
}

// What a call may answer when the failed service is this one.
enum class Allowed {
  kError,          // an error status, nothing more
  kErrorOrResult,  // an error, or the reference result (a step whose failure is documented)
};

// One operation of the module under test.
struct Scenario {
  const char* name;
  // Which outcome a failure of each service may give (indexed by Service).
  Allowed allowed[HostPei::kServiceCount];
  // Runs once in each new platform before the counted call (not counted).
  std::function<void(HostPei&)> prepare;
  // The counted call; returns its status and checks what it wrote, given the
  // reference run's result (empty on the reference run itself).
  std::function<EFI_STATUS(HostPei&, bool failed)> call;
};

// ------------------------------------------------------------ module entry

// Each PPI the entry point installed must be there and answer; the entry's
// status is a success exactly when both are. The trace records are optional.
EFI_STATUS CallEntry(HostPei& pei, bool failed) {
  const EFI_STATUS status =
      ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), pei.Services());
  pei.ClearFaults();
  auto* extraction = static_cast<EXTRACTION_PPI*>(pei.LocatePpi(kExtractionGuid));
  auto* ecc = static_cast<ECC_READER_PPI*>(pei.LocatePpi(kEccGuid));
  EXPECT_EQ(status == EFI_SUCCESS, extraction != nullptr && ecc != nullptr);
  EXPECT_EQ(pei.LocatePpi(kExtractionGuid, 1), nullptr);
  EXPECT_EQ(pei.LocatePpi(kEccGuid, 1), nullptr);
  uint8_t version[12];
  if (extraction != nullptr) {
    EXPECT_EQ(extraction->GetImageVersion(pei.Services(), version, sizeof version), EFI_NOT_FOUND);
  }
  if (ecc != nullptr) {
    EXPECT_EQ(ecc->NoOperation(pei.Services()), EFI_SUCCESS);
  }
  // The trace blocks are whole HOBs of the list: the walk reaches its end.
  EXPECT_FALSE(pei.Hobs(EFI_HOB_TYPE_END_OF_HOB_LIST).empty());
  (void)failed;
  return status;
}

// ------------------------------------------------ signed region extraction

Entry RegionImageEntry() {
  return TestRegionImageEntry({{0, 120, 200}, {100, 60, 60}, {180, 20, 90}});
}

// A region image for this system with a version map and harmless options,
// every entry but the options signed with the test key: as an update file
// and as a flat package.
const pkgwriter::Container& SignedRegionContainer() {
  static const pkgwriter::Container container = [] {
    pkgwriter::VersionRecord record;
    record.guid = guids::kRegionImage;
    record.version = {2, 0, 1, 7};
    record.type = {'A', '2', '3', ' '};
    record.name = u"regions";
    std::vector<Entry> entries = {
        pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList({0x0C2D, kSystemId})),
        RegionImageEntry(),
        pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap({record})),
        pkgwriter::MakeEntry(guids::kOptions, pkgwriter::OptionsData({"update.exe", "-keeplogo"}))};
    for (Entry& e : entries) {
      if (e.guid == guids::kOptions) continue;
      pkgwriter::SignData(e, TestKey().get());
      e.signing_key = kKeyGuid;
    }
    pkgwriter::Container c;
    c.format_version = 2;
    c.entries = entries;
    return c;
  }();
  return container;
}

const Bytes& SignedRegionUpdateFile() {
  static const Bytes file = [] {
    pkgwriter::UpdateFileOptions framing;
    framing.prefix = Bytes(2048, 0x4D);
    return pkgwriter::WriteUpdateFile(framing, pkgwriter::WriteContainer(SignedRegionContainer()));
  }();
  return file;
}

const Bytes& SignedRegionFlatPackage() {
  static const Bytes flat =
      pkgwriter::WriteFlatPackage(pkgwriter::WriteContainer(SignedRegionContainer()));
  return flat;
}

struct ExtractionPlatform {
  PlatformRecord record{0, kSystemId};
  PlatformInfo info{0, &record};
  PolicyPpi policy{TrustCheckRuns};
  Bytes key_bytes = pkgwriter::PublicKeyBytes(TestKey().get());
  KeyDescriptor descriptor{
      key_bytes.data(), (uint32_t)key_bytes.size(), pkgwriter::KeyFlags({}), {}};
  KeySlot slot{&descriptor, 0};
  KeyDirectory directory{0, 1, &slot};
  ExtractionPlatform() { std::memcpy(descriptor.key_guid, kKeyGuid.bytes.data(), 16); }
};

ExtractionPlatform& Platform() {
  static ExtractionPlatform platform;
  return platform;
}

void PrepareExtraction(HostPei& pei) {
  ASSERT_EQ(ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), pei.Services()),
            EFI_SUCCESS);
  pei.InstallPpi(kPlatformInfoPpiGuid, &Platform().info);
  pei.InstallPpi(kVerificationPolicyPpiGuid, &Platform().policy);
  pei.InstallPpi(kKeyDirectoryPpiGuid, &Platform().directory);
}

struct Extracted {
  EFI_STATUS status = EFI_UNSUPPORTED;
  uint32_t length = 0;
  std::vector<uint8_t> output;
  EFI_STATUS version_status = EFI_UNSUPPORTED;
  std::vector<uint8_t> version;
};

// One extraction into a guarded buffer, then the version record into one.
Extracted ExtractOnce(HostPei& pei, bool flat) {
  auto* extraction = static_cast<EXTRACTION_PPI*>(pei.LocatePpi(kExtractionGuid));
  Extracted e;
  const uint32_t size = 512;
  e.output.assign(kGuardSize + size + kGuardSize, kGuard);
  const Bytes& file = flat ? SignedRegionFlatPackage() : SignedRegionUpdateFile();
  auto extract = flat ? extraction->ExtractFromFlatPackage : extraction->ExtractFromUpdateFile;
  e.status = extract(pei.Services(), file.data(), (uint32_t)file.size(),
                     e.output.data() + kGuardSize, size, &e.length);
  pei.ClearFaults();
  e.version.assign(kGuardSize + 12 + kGuardSize, kGuard);
  e.version_status = extraction->GetImageVersion(pei.Services(), e.version.data() + kGuardSize, 12);
  for (const std::vector<uint8_t>* b : {&e.output, &e.version}) {
    for (size_t i = 0; i < kGuardSize; ++i) {
      EXPECT_EQ((*b)[i], kGuard) << "byte " << i << " before a buffer";
      EXPECT_EQ((*b)[b->size() - 1 - i], kGuard) << "byte " << i << " after a buffer";
    }
  }
  return e;
}

EFI_STATUS CheckExtraction(HostPei& pei, bool failed, bool flat) {
  static Extracted references[2];
  Extracted& reference = references[flat ? 1 : 0];
  const Extracted e = ExtractOnce(pei, flat);
  if (!failed) {
    EXPECT_EQ(e.status, EFI_SUCCESS);
    EXPECT_EQ(e.length, 200u);
    EXPECT_EQ(e.version_status, EFI_SUCCESS);
    reference = e;
    return e.status;
  }
  if (e.status == EFI_SUCCESS) {
    // A documented success is the reference image; only the version may be
    // missing (its lookup comes last and cannot fail the call).
    EXPECT_EQ(e.output, reference.output);
    EXPECT_EQ(e.length, reference.length);
    if (e.version_status == EFI_SUCCESS) {
      EXPECT_EQ(e.version, reference.version);
    } else {
      EXPECT_EQ(e.version_status, EFI_NOT_FOUND);
    }
  } else {
    EXPECT_EQ(e.version_status, EFI_NOT_FOUND) << "a failed call recorded a version";
  }
  // The next call succeeds with the reference result.
  const Extracted next = ExtractOnce(pei, flat);
  EXPECT_EQ(next.status, EFI_SUCCESS);
  EXPECT_EQ(next.output, reference.output);
  EXPECT_EQ(next.version, reference.version);
  return e.status;
}

EFI_STATUS CallExtraction(HostPei& pei, bool failed) { return CheckExtraction(pei, failed, false); }
EFI_STATUS CallFlatExtraction(HostPei& pei, bool failed) {
  return CheckExtraction(pei, failed, true);
}

// --------------------------------------------------------- protected data

// Three protected pages, the second with one flipped bit; the descriptor in
// the second of three volumes, the code index in the third.
struct ProtectedData {
  std::vector<uint8_t> region = std::vector<uint8_t>(3 * 4096);
  std::vector<uint8_t> volumes[3];

  ProtectedData() {
    for (size_t i = 0; i < region.size(); ++i) region[i] = (uint8_t)(i * 31 + 7);
    const uint32_t table_offset = 64;
    std::vector<uint8_t> descriptor(table_offset + 20 + 3 * 48, 0);
    const uint32_t address = (uint32_t)(uintptr_t)region.data(), size = (uint32_t)region.size();
    std::memcpy(&descriptor[32], &address, 4);
    std::memcpy(&descriptor[36], &size, 4);
    for (int p = 0; p < 3; ++p) {
      auto code = ReferencePageCode(region.data() + 4096 * p);
      std::memcpy(&descriptor[table_offset + 20 + 48 * p], code.data(), 48);
    }
    region[4096 + 563] ^= 0x20;
    std::vector<uint8_t> index(66 + 2 * 44, 0);
    index[16] = 2;
    const EFI_GUID other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    std::memcpy(&index[66], &other, 16);
    std::memcpy(&index[66 + 44], &kDescriptorName, 16);
    std::memcpy(&index[66 + 44 + 32], &table_offset, 4);
    const EFI_GUID unrelated = {0x33333333, 0x4444, 0x5555, {6, 6, 6, 6, 6, 6, 6, 6}};
    volumes[0] = fv::BuildVolume({{unrelated, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, {1}}}}});
    volumes[1] = fv::BuildVolume(
        {{unrelated, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, {2}}}},
         {kDescriptorName, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, descriptor}}}});
    volumes[2] = fv::BuildVolume(
        {{kCodeIndexFileGuid, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, index}}}});
  }
};

ProtectedData& Protected() {
  static ProtectedData data;
  return data;
}

void PrepareProtectedData(HostPei& pei) {
  ASSERT_EQ(ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), pei.Services()),
            EFI_SUCCESS);
  for (const std::vector<uint8_t>& v : Protected().volumes) pei.AddFirmwareVolume(v.data());
}

EFI_STATUS CallReadProtectedData(HostPei& pei, bool failed) {
  ProtectedData& d = Protected();
  const std::vector<uint8_t> region = d.region;
  const std::vector<uint8_t> volumes[3] = {d.volumes[0], d.volumes[1], d.volumes[2]};
  auto* ecc = static_cast<ECC_READER_PPI*>(pei.LocatePpi(kEccGuid));
  const EFI_STATUS status = ecc->ReadProtectedData(pei.Services(), &kDescriptorName);
  pei.ClearFaults();
  // The region and the volumes are read in place, never written.
  EXPECT_EQ(d.region, region);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.volumes[i], volumes[i]) << "volume " << i;
  if (failed) {
    EXPECT_EQ(ecc->ReadProtectedData(pei.Services(), &kDescriptorName), EFI_SUCCESS);
  }
  return status;
}

// ------------------------------------------------------------ the sweep

constexpr Allowed E = Allowed::kError, R = Allowed::kErrorOrResult;

// Allowed outcomes in Service order: InstallPpi, LocatePpi, GetBootMode,
// GetHobList, CreateHob, FfsFindNextVolume, FfsFindNextFile,
// FfsFindSectionData, AllocatePages, AllocatePool.
const Scenario kScenarios[] = {
    // A trace record that cannot be written is dropped: the entry still
    // installs both PPIs. A PPI that cannot be installed fails the entry.
    // Held back: the first installation (of the extraction PPI), whose
    // failure the entry point does not report yet.
    {"ModuleEntry", {E, E, E, R, R, E, E, E, E, E}, [](HostPei&) {}, CallEntry},
    // The verification policy PPI that cannot be found means the trust
    // check runs, as it does here anyway; the options gate is harmless for
    // this package in every boot mode; the version lookup's allocations come
    // last and cannot fail the call. Everything else fails it.
    {"SignedRegionExtraction", {E, R, R, E, E, E, E, E, E, R}, PrepareExtraction, CallExtraction},
    {"SignedFlatExtraction", {E, R, R, E, E, E, E, E, E, R}, PrepareExtraction, CallFlatExtraction},
    // A file walk that fails in a volume without the wanted file only moves
    // the search on to the next volume.
    {"ReadProtectedData",
     {E, E, E, E, E, E, R, E, E, E},
     PrepareProtectedData,
     CallReadProtectedData},
};

HostPei::Options SmallPlatform() {
  HostPei::Options options;
  options.arena_bytes = 16u << 20;
  options.hob_bytes = 64u << 10;
  return options;
}

// Fails call n of the scenario's call on a new platform and checks the
// outcome; returns the service that failed.
Service FailOneCall(const Scenario& s, uint32_t n) {
  HostPei pei(SmallPlatform());
  s.prepare(pei);
  pei.ResetCounters();
  pei.FailServiceCall(n);
  // The call clears the fault once it returns, so the failure cannot hit
  // the checks after it.
  const EFI_STATUS status = s.call(pei, true);
  EXPECT_TRUE(pei.service_failed()) << s.name << ": call " << n << " was never made";
  const Service failed = pei.failed_service();
  const std::string where = std::string(s.name) + ": call " + std::to_string(n) + " (" +
                            HostPei::ServiceName(failed) + ") failed";
  if (s.allowed[(size_t)failed] == Allowed::kError) {
    EXPECT_TRUE(EFI_ERROR(status)) << where << ", status " << std::hex << status;
  }
  if (testing::Test::HasFailure()) ADD_FAILURE() << where;
  return failed;
}

class ServiceFailureSweep : public testing::TestWithParam<Scenario> {};

TEST_P(ServiceFailureSweep, EveryServiceCallFailedInTurn) {
  const Scenario& s = GetParam();
  uint32_t calls = 0;
  uint32_t reference_calls[HostPei::kServiceCount] = {};
  {
    HostPei pei(SmallPlatform());
    s.prepare(pei);
    pei.ResetCounters();
    ASSERT_EQ(s.call(pei, false), EFI_SUCCESS);
    calls = pei.counters().service_calls;
    std::memcpy(reference_calls, pei.counters().calls, sizeof reference_calls);
  }
  ASSERT_GT(calls, 0u);
  uint32_t failed_per_service[HostPei::kServiceCount] = {};
  for (uint32_t n = 1; n <= calls; ++n) {
    ++failed_per_service[(size_t)FailOneCall(s, n)];
    if (HasFailure()) return;
  }
  // The same calls happen with and without a fault up to the failed one.
  for (size_t i = 0; i < HostPei::kServiceCount; ++i) {
    EXPECT_EQ(failed_per_service[i], reference_calls[i]) << HostPei::ServiceName((Service)i);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, ServiceFailureSweep, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
