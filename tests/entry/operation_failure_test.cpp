// Every operation of the module below the PEI services made to fail, one at
// a time: the opens, reads, writes and closes of its streams, the buffers it
// takes from its buffer managers, the queries of its readers after their
// parse and the memory-reader reads that can deliver a byte short
// (HostPei::FailModuleOperation). For each
// package of the table a reference run counts those operations; then for
// each number N a new platform fails the N-th. The result must be an error,
// or a success with exactly the reference image; nothing may be written
// outside the caller's buffers; a package that the module refuses without a
// fault (a signature that does not verify, an entry nobody signed, another
// model, options that forbid the update) must be refused under every fault; and the next call
// without a fault must give the reference result again. Some rows run with
// the module's block store showing no bytes in place (SetStoreCopiesOnly),
// so that the container readers take their copying paths.
//
// ReadProtectedData has no row: it reads the protected region in place and
// takes its one page buffer from AllocatePool, whose failure the service
// sweep (service_failure_test.cpp) covers; it opens no stream and takes no
// buffer from a buffer manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crypto/trust_policy.h"
#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "host/fault_points.h"
#include "host/host_pei.h"
#include "tests/common/platform_ppis.h"
#include "tests/common/region_image.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;
using pkgwriter::Entry;
using pkgwriter::Guid;
namespace guids = pkgwriter::guids;
using namespace platform_ppis;

constexpr uint16_t kSystemId = 0x0A1B;
constexpr uint16_t kOtherSystemId = 0x0C2D;
const Guid kKeyGuid = Guid::Parse("6A1F0C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
const EFI_GUID kExtractionGuid = EXTRACTION_PPI_GUID;
constexpr uint8_t kGuard = 0xEE;
constexpr size_t kGuardSize = 64;
constexpr uint32_t kOutputSize = 2048;

pkgwriter::PKey& TestKey() {
  static pkgwriter::PKey key = pkgwriter::GenerateRsaKey(1024);
  return key;
}
pkgwriter::PKey& OtherKey() {
  static pkgwriter::PKey key = pkgwriter::GenerateRsaKey(1024);
  return key;
}

const pkgwriter::SignOptions kPkcs1{pkgwriter::Digest::kSha256, pkgwriter::Padding::kPkcs1v15, -1};
const pkgwriter::SignOptions kPss{pkgwriter::Digest::kSha256, pkgwriter::Padding::kPss, 32};

Bytes Image(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 29);
  return b;
}

Entry Models() {
  return pkgwriter::MakeEntry(guids::kSupportedModels,
                              pkgwriter::ModelList({kOtherSystemId, kSystemId}));
}

Entry WholeImage(uint8_t seed) {
  return pkgwriter::MakeEntry(guids::kWholeImage, Image(1500, seed), {0, 0, 0, 0, 0, 0, 0, 2});
}

Entry RegionImage() {
  return TestRegionImageEntry({{0, 300, 400}, {250, 100, 100}, {350, 50, 80}});
}

Entry VersionMap(const Guid& image) {
  pkgwriter::VersionRecord record;
  record.guid = image;
  record.version = {3, 1, 4, 1};
  record.type = {'H', 'X', ' ', ' '};
  record.name = u"image";
  return pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap({record}));
}

Entry Options() {
  return pkgwriter::MakeEntry(guids::kOptions, pkgwriter::OptionsData({"update.exe", "-keeplogo"}));
}

// Signs every entry with data but the options entry, with key under kKeyGuid.
std::vector<Entry> Signed(std::vector<Entry> entries, const pkgwriter::SignOptions& options,
                          EVP_PKEY* key) {
  for (Entry& e : entries) {
    if (e.guid == guids::kOptions || e.data.bytes.empty()) continue;
    pkgwriter::SignData(e, key, options);
    e.signing_key = kKeyGuid;
  }
  return entries;
}

Bytes Container(std::vector<Entry> entries) {
  pkgwriter::Container c;
  c.format_version = 2;
  c.entries = std::move(entries);
  return pkgwriter::WriteContainer(c);
}

Bytes UpdateFile(const Bytes& package) {
  pkgwriter::UpdateFileOptions framing;
  framing.prefix = Bytes(1024, 0x4D);
  return pkgwriter::WriteUpdateFile(framing, package);
}

// ------------------------------------------------------------ the platform

enum class Trust { kDirectory, kKeySets };

EFI_STATUS EFIAPI TrustCheckRuns(const EFI_PEI_SERVICES**, uint8_t* waived) {
  *waived = 0;
  return EFI_SUCCESS;
}

struct Platform {
  PlatformRecord record{0, kSystemId};
  PlatformInfo info{0, &record};
  PolicyPpi policy{TrustCheckRuns};
  Bytes key_bytes;
  platform_ppis::KeyDescriptor descriptor{};
  KeySlot slot{&descriptor, 0};
  KeyDirectory directory{0, 1, &slot};
  // One key set binding the test key to every signed entry GUID.
  std::vector<EntryKeyRecord> set;
  EntryKeySet sets[2] = {};

  Platform(const pkgwriter::SignOptions& options)
      : key_bytes(pkgwriter::PublicKeyBytes(TestKey().get())) {
    descriptor.key_data = key_bytes.data();
    descriptor.key_length = (uint32_t)key_bytes.size();
    descriptor.key_flags = pkgwriter::KeyFlags(options);
    std::memcpy(descriptor.key_guid, kKeyGuid.bytes.data(), 16);
    for (const Guid& g : {guids::kSupportedModels, guids::kWholeImage, guids::kRegionImage,
                          guids::kSystemPackage, guids::kVersionMap}) {
      EntryKeyRecord r{};
      std::memcpy(&r.EntryGuid, g.bytes.data(), 16);
      std::memcpy(r.KeyData, key_bytes.data(), key_bytes.size());
      r.KeyLength = (uint32_t)key_bytes.size();
      r.KeyFlags = pkgwriter::KeyFlags(options);
      set.push_back(r);
    }
    set.push_back(EntryKeyRecord{});
    sets[0] = set.data();
  }
};

// One extraction of the table.
struct Case {
  const char* name;
  Bytes input;
  bool flat = false;
  Trust trust = Trust::kDirectory;
  pkgwriter::SignOptions options = kPkcs1;
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  // Without a fault: EFI_SUCCESS, or the refusal every fault must keep.
  EFI_STATUS reference = EFI_SUCCESS;
  // A region image: the first pass, which adds up the region lengths, skips
  // a region whose record it cannot read, so a fault there may give a
  // shorter image length, as long as every region still fits in it; the
  // bytes written stay the reference's.
  bool region_image = false;
  // Options that forbid the update: an options entry whose header cannot be
  // queried, whose data part does not open, or whose word count read
  // delivers nothing, counts as no options, so a fault there lets this image
  // through.
  Bytes image_without_options = {};
  // The block store shows no bytes in place, in the reference run too.
  bool copies_only = false;
  // The reference run records the image's version (from a version map).
  bool versioned = false;
};

std::vector<Case> Cases() {
  EVP_PKEY* key = TestKey().get();
  std::vector<Case> cases;
  cases.push_back(
      {"Pkcs1WholeImage", UpdateFile(Container(Signed({Models(), WholeImage(1)}, kPkcs1, key)))});
  cases.push_back({"PssRegionImageWithVersionMap",
                   UpdateFile(Container(Signed(
                       {Models(), RegionImage(), VersionMap(guids::kRegionImage)}, kPss, key))),
                   false, Trust::kDirectory, kPss, BOOT_WITH_FULL_CONFIGURATION, EFI_SUCCESS,
                   true});
  cases.back().versioned = true;
  cases.push_back({"KeySetsWholeImage",
                   UpdateFile(Container(Signed(
                       {Models(), WholeImage(2), VersionMap(guids::kWholeImage)}, kPkcs1, key))),
                   false, Trust::kKeySets});
  cases.back().versioned = true;
  {
    // The system's own package, nested in the general one, after another
    // system's.
    Bytes inner = UpdateFile(Container(Signed({Models(), WholeImage(3)}, kPkcs1, key)));
    Entry other = pkgwriter::MakeEntry(guids::kSystemPackage, inner);
    other.metadata.bytes = pkgwriter::SystemList({0x7777});
    Entry mine = pkgwriter::MakeEntry(guids::kSystemPackage, inner);
    mine.metadata.bytes = pkgwriter::SystemList({kOtherSystemId, kSystemId});
    cases.push_back({"SystemPackage", UpdateFile(Container({Models(), other, mine}))});
  }
  cases.push_back({"OptionsInFlashUpdate",
                   UpdateFile(Container(Signed({Models(), WholeImage(4), Options()}, kPkcs1, key))),
                   false, Trust::kDirectory, kPkcs1, BOOT_ON_FLASH_UPDATE});
  cases.push_back(
      {"FlatRegionImage",
       pkgwriter::WriteFlatPackage(Container(Signed({Models(), RegionImage()}, kPss, key))), true,
       Trust::kDirectory, kPss, BOOT_WITH_FULL_CONFIGURATION, EFI_SUCCESS, true});
  {
    // Refused without a fault: the image signed by a key the platform does
    // not hold, with the directory and with the key sets.
    std::vector<Entry> entries = Signed({Models(), WholeImage(5)}, kPkcs1, key);
    pkgwriter::SignData(entries[1], OtherKey().get(), kPkcs1);
    const Bytes file = UpdateFile(Container(entries));
    cases.push_back({"WrongSignature", file, false, Trust::kDirectory, kPkcs1,
                     BOOT_WITH_FULL_CONFIGURATION, EFI_SECURITY_VIOLATION});
    cases.push_back({"WrongSignatureKeySets", file, false, Trust::kKeySets, kPkcs1,
                     BOOT_WITH_FULL_CONFIGURATION, EFI_SECURITY_VIOLATION});
    // The version map left unsigned.
    entries = Signed({Models(), WholeImage(6)}, kPkcs1, key);
    entries.push_back(VersionMap(guids::kWholeImage));
    cases.push_back({"UnsignedEntry", UpdateFile(Container(entries)), false, Trust::kDirectory,
                     kPkcs1, BOOT_WITH_FULL_CONFIGURATION, EFI_SECURITY_VIOLATION});
    // A model list without this system.
    Entry models = pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList({0x7777}));
    cases.push_back(
        {"OtherModel", UpdateFile(Container(Signed({models, WholeImage(7)}, kPkcs1, key))), false,
         Trust::kDirectory, kPkcs1, BOOT_WITH_FULL_CONFIGURATION, EFI_SECURITY_VIOLATION});
    // Options that forbid this update in flash-update mode.
    Entry forbid = pkgwriter::MakeEntry(guids::kOptions,
                                        pkgwriter::OptionsData({"update.exe", "-ForceUseSpi"}));
    cases.push_back({"OptionsForbid",
                     UpdateFile(Container(Signed({Models(), WholeImage(8), forbid}, kPkcs1, key))),
                     false, Trust::kDirectory, kPkcs1, BOOT_ON_FLASH_UPDATE, EFI_ABORTED, false,
                     WholeImage(8).data.bytes});
  }
  // The region images once more with the store copying only: the region
  // container and every CRC check are read through copies.
  const std::pair<std::string, const char*> copied_rows[] = {
      {"PssRegionImageWithVersionMap", "PssRegionImageCopied"},
      {"FlatRegionImage", "FlatRegionImageCopied"}};
  for (const auto& row : copied_rows) {
    Case copied = *std::find_if(cases.begin(), cases.end(),
                                [&row](const Case& c) { return c.name == row.first; });
    copied.name = row.second;
    copied.copies_only = true;
    cases.push_back(copied);
  }
  return cases;
}

struct Result {
  EFI_STATUS status = EFI_UNSUPPORTED;
  uint32_t length = 0;
  std::vector<uint8_t> output;
  EFI_STATUS version_status = EFI_UNSUPPORTED;
  std::vector<uint8_t> version;
};

bool GuardsHold(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i < kGuardSize; ++i) {
    if (b[i] != kGuard || b[b.size() - 1 - i] != kGuard) return false;
  }
  return true;
}

// A platform for the case: module entry, then the platform's PPIs.
class CasePlatform {
 public:
  explicit CasePlatform(const Case& c) : case_(c), platform_(c.options), pei_(Options()) {
    EXPECT_EQ(ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), pei_.Services()),
              EFI_SUCCESS);
    pei_.set_boot_mode(c.boot_mode);
    pei_.InstallPpi(kPlatformInfoPpiGuid, &platform_.info);
    pei_.InstallPpi(kVerificationPolicyPpiGuid, &platform_.policy);
    if (c.trust == Trust::kDirectory) {
      pei_.InstallPpi(kKeyDirectoryPpiGuid, &platform_.directory);
    } else {
      pei_.InstallPpi(gEntryKeySetsPpiGuid, platform_.sets);
    }
    extraction_ = static_cast<EXTRACTION_PPI*>(pei_.LocatePpi(kExtractionGuid));
  }

  HostPei& pei() { return pei_; }

  // One extraction into a guarded buffer and the version record into
  // another; the fault (if one is armed) applies to the extraction alone.
  Result Extract() {
    SetStoreCopiesOnly(case_.copies_only);
    Result r;
    r.output.assign(2 * kGuardSize + kOutputSize, kGuard);
    auto extract =
        case_.flat ? extraction_->ExtractFromFlatPackage : extraction_->ExtractFromUpdateFile;
    r.status = extract(pei_.Services(), case_.input.data(), (uint32_t)case_.input.size(),
                       r.output.data() + kGuardSize, kOutputSize, &r.length);
    pei_.ClearFaults();
    r.version.assign(2 * kGuardSize + IMAGE_VERSION_RECORD_SIZE, kGuard);
    r.version_status = extraction_->GetImageVersion(pei_.Services(), r.version.data() + kGuardSize,
                                                    IMAGE_VERSION_RECORD_SIZE);
    EXPECT_TRUE(GuardsHold(r.output)) << "written outside the output buffer";
    EXPECT_TRUE(GuardsHold(r.version)) << "written outside the version buffer";
    return r;
  }

 private:
  static HostPei::Options Options() {
    HostPei::Options options;
    options.arena_bytes = 16u << 20;
    options.hob_bytes = 64u << 10;
    return options;
  }

  const Case& case_;
  Platform platform_;
  HostPei pei_;
  EXTRACTION_PPI* extraction_ = nullptr;
};

class OperationFailureSweep : public testing::TestWithParam<Case> {};

TEST_P(OperationFailureSweep, EveryOperationFailedInTurn) {
  const Case& c = GetParam();
  Result reference;
  FaultPointCounts reached;
  {
    CasePlatform platform(c);
    ResetFaultPoints();
    reference = platform.Extract();
    reached = FaultPointCountsSinceReset();
  }
  ASSERT_EQ(reference.status, c.reference);
  ASSERT_EQ(reference.version_status, c.versioned ? EFI_SUCCESS : EFI_NOT_FOUND);
  ASSERT_GT(reached.total, 0u);

  uint32_t failed_per_kind[kFaultPointKinds] = {};
  for (uint32_t n = 1; n <= reached.total; ++n) {
    CasePlatform platform(c);
    ResetFaultPoints();
    FailFaultPoint(n);
    const Result r = platform.Extract();
    // The same operations happen as without the fault up to the failed one.
    ASSERT_TRUE(FaultPointFailed()) << "operation " << n << " was never reached";
    const FaultPoint failed = FailedFaultPoint();
    ++failed_per_kind[(size_t)failed];
    const std::string where =
        "operation " + std::to_string(n) + " (" + FaultPointName(failed) + ")";
    if (c.reference != EFI_SUCCESS && r.status == EFI_SUCCESS && !c.image_without_options.empty()) {
      EXPECT_TRUE(failed == FaultPoint::kQuery || failed == FaultPoint::kOpen ||
                  failed == FaultPoint::kRead)
          << where;
      ASSERT_EQ(r.length, c.image_without_options.size()) << where;
      EXPECT_TRUE(std::equal(c.image_without_options.begin(), c.image_without_options.end(),
                             r.output.begin() + kGuardSize))
          << where;
    } else if (c.reference != EFI_SUCCESS) {
      EXPECT_TRUE(EFI_ERROR(r.status)) << where << ": a refused package extracted";
    } else if (r.status == EFI_SUCCESS) {
      // A success despite the fault is the reference image, byte for byte;
      // only the version may be missing.
      if (c.region_image && failed != FaultPoint::kAllocation) {
        EXPECT_LE(r.length, reference.length) << where;
      } else {
        EXPECT_EQ(r.length, reference.length) << where;
      }
      EXPECT_EQ(r.output, reference.output) << where;
      if (r.version_status == EFI_SUCCESS) {
        EXPECT_EQ(r.version, reference.version) << where;
      }
    }
    if (EFI_ERROR(r.status)) {
      EXPECT_EQ(r.version_status, EFI_NOT_FOUND) << where << ": a failed call recorded a version";
    }
    // The next call, without a fault, gives the reference result.
    const Result next = platform.Extract();
    EXPECT_EQ(next.status, reference.status) << where;
    EXPECT_EQ(next.length, reference.length) << where;
    EXPECT_EQ(next.output, reference.output) << where;
    EXPECT_EQ(next.version, reference.version) << where;
    if (HasFailure()) return;
  }
  for (size_t i = 0; i < kFaultPointKinds; ++i) {
    EXPECT_EQ(failed_per_kind[i], reached.per_kind[i]) << FaultPointName((FaultPoint)i);
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, OperationFailureSweep, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
