// The module as a caller sees it: the host PEI environment runs the entry
// point, the test locates the installed PPIs by GUID and calls through their
// tables with packages made by the package writer, while playing the
// platform (its PPIs and boot mode) through the environment.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "host/fv_builder.h"
#include "host/host_pei.h"
#include "pi/hob.h"
#include "tests/common/page_code.h"
#include "tests/common/platform_ppis.h"
#include "tests/common/refusal_text.h"
#include "tests/entry/region_cases.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;
using pkgwriter::Entry;
using pkgwriter::Guid;
namespace guids = pkgwriter::guids;
using namespace platform_ppis;
using entry_cases::kRegionFailures;
using entry_cases::kRegionLayouts;
using entry_cases::Region;
using entry_cases::RegionFailure;
using entry_cases::RegionImageEntry;
using entry_cases::RegionLayout;

// Name of the GUID HOB in which the trace test looks for the records left by the entry point.
const EFI_GUID kTraceBlockGuid = {
    0xEB916BD4, 0x6691, 0x4549, {0x90, 0x9E, 0x08, 0xA7, 0xB6, 0x0A, 0xBF, 0x0F}};
// File name that Build gives to the index leading from a protected file's name to its code table.
const EFI_GUID kCodeIndexFileGuid = {
    0x41218296, 0xCE80, 0x41FC, {0xBD, 0xF3, 0x00, 0x1C, 0xBD, 0x03, 0x95, 0xC7}};

// Both InstallPlatformInfo and ModelEntry use this ID by default, so a package passes the model
// check unless a test changes one of the two sides.
constexpr uint16_t kSystemId = 0x0A1B;
// Links a signed entry to its key: Package writes it as the entry's signing key, and
// InstallKeyDirectory copies the same bytes into the descriptor.
const Guid kKeyGuid = Guid::Parse("5F0C1C2E-8A39-4C4B-9D55-3E7A3C2B1A00");

// ----------------------------------------------------------- the platform

uint8_t gPolicyByte = 0;
// The PPI function receives no test object, so its answer is kept in globals. SetUp resets both,
// otherwise one test's policy would carry over into the next.
EFI_STATUS gPolicyStatus = EFI_SUCCESS;
// Writes the byte even when the status is an error. The PolicyFailingRunsTheCheck case depends on
// it: the byte says 1, and the failing status must still keep the check on.
EFI_STATUS EFIAPI QueryPolicy(const EFI_PEI_SERVICES**, uint8_t* waived) {
  *waived = gPolicyByte;
  return gPolicyStatus;
}

// Generated at the first call and kept for the life of the process, so the signatures made by
// Package and the public key in the directory belong to the same pair.
pkgwriter::PKey& TestKey() {
  static pkgwriter::PKey key = pkgwriter::GenerateRsaKey(1024);
  return key;
}

// Replaces slots of the environment's services table (which finds the
// environment from the services pointer, so the table itself is changed) for
// as long as it lives.
class ChangedServices {
 public:
  // table is declared before saved_ and is therefore bound first; saved_ then copies the slots as
  // they stand before a test changes them.
  explicit ChangedServices(const EFI_PEI_SERVICES** services)
      : table(*const_cast<EFI_PEI_SERVICES*>(*services)), saved_(table) {}
  // Puts the whole table back, whichever slots were changed, so a test need not undo its changes
  // one by one.
  ~ChangedServices() { table = saved_; }
  // With two copies, the first to be destroyed would restore the table while the other still
  // counted on its changes.
  ChangedServices(const ChangedServices&) = delete;
  ChangedServices& operator=(const ChangedServices&) = delete;
  EFI_PEI_SERVICES& table;

 private:
  const EFI_PEI_SERVICES saved_;
};

// InstallPpi answers these statuses for the module's two PPIs, after
// installing each that it answers EFI_SUCCESS for.
EFI_PEI_INSTALL_PPI gInstallPpi = nullptr;
EFI_STATUS gExtractionInstallStatus = EFI_SUCCESS;
EFI_STATUS gEccReaderInstallStatus = EFI_SUCCESS;
// An error status is returned without installing anything, so the number of PPIs in the
// environment grows just for the successes. A GUID other than the extraction PPI's gets the ECC
// reader's status.
EFI_STATUS EFIAPI InstallPpiAnswering(const EFI_PEI_SERVICES** services,
                                      const EFI_PEI_PPI_DESCRIPTOR* list) {
  const EFI_GUID extraction = EXTRACTION_PPI_GUID;
  EFI_STATUS status = std::memcmp(list->Guid, &extraction, sizeof extraction) == 0
                          ? gExtractionInstallStatus
                          : gEccReaderInstallStatus;
  return EFI_ERROR(status) ? status : gInstallPpi(services, list);
}

// Leaves the caller's boot mode variable unwritten, so the module has to go by the status alone.
EFI_STATUS EFIAPI BootModeUnavailable(const EFI_PEI_SERVICES**, EFI_BOOT_MODE*) {
  return EFI_NOT_READY;
}

// ------------------------------------------------------------ packages

std::array<uint8_t, 8> Version(uint8_t first) { return {first, 0, 0, 0, 0, 0, 0, 0}; }

// The default list holds the system ID the fake platform reports. Passing another list, such as
// {0x1111}, gives a package that the platform must refuse.
Entry ModelEntry(std::vector<uint16_t> ids = {kSystemId}) {
  return pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList(ids));
}

// Byte i is seed + 7 * i modulo 256, so Image(10, 1) starts 1, 8, 15. As 7 is odd, the pattern
// repeats after 256 bytes and no sooner, and a copy shifted by a few bytes does not compare equal.
Bytes Image(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = (uint8_t)(seed + i * 7);
  return b;
}

Entry OptionsEntry(std::vector<std::string> words) {
  // The word list begins with a program name, as a command line does, so the options under test
  // start at the second word.
  words.insert(words.begin(), "update.exe");
  return pkgwriter::MakeEntry(guids::kOptions, pkgwriter::OptionsData(words));
}

// The record ties a version and a four-character type to the GUID of an image entry. The GUID has
// to be that of the entry the module extracts for the version to be recorded.
Entry VersionMapEntry(const Guid& image, std::array<uint16_t, 4> version,
                      std::array<char, 4> type = {'A', '0', '1', ' '}) {
  pkgwriter::VersionRecord record;
  record.guid = image;
  record.version = version;
  record.type = type;
  record.name = u"image";
  return pkgwriter::MakeEntry(guids::kVersionMap, pkgwriter::VersionMap({record}));
}

// Signs every entry but the options entry with the test key.
Bytes Package(std::vector<Entry> entries, bool sign = true) {
  pkgwriter::Container c;
  c.format_version = 2;
  for (Entry& e : entries) {
    // Entries without data are left unsigned too. The options entry stays unsigned even in a
    // signed package, and OptionsGateTest expects such a package to be accepted when the options
    // do not stop it.
    if (sign && !(e.guid == guids::kOptions) && !e.data.bytes.empty()) {
      pkgwriter::SignData(e, TestKey().get());
      e.signing_key = kKeyGuid;
    }
  }
  c.entries = std::move(entries);
  return pkgwriter::WriteContainer(c);
}

// Puts filler before and after the package, so the module has to search for it. The default prefix
// of 2048 is a multiple of 1024, the step at which a package can be found; a test of the search
// passes other prefixes.
Bytes UpdateFile(const Bytes& package, size_t prefix = 2048) {
  pkgwriter::UpdateFileOptions options;
  options.prefix = Bytes(prefix, 0x4D);
  options.suffix = Bytes(300, 0x5A);
  return pkgwriter::WriteUpdateFile(options, package);
}

// ----------------------------------------------------------- the fixture

class ModuleTest : public testing::Test {
 protected:
  // Declared ahead of services, whose initialiser calls it. GoogleTest makes a new fixture object
  // for each test, so installed PPIs, HOBs and faults do not carry over.
  HostPei pei;
  const EFI_PEI_SERVICES** services = pei.Services();
  EXTRACTION_PPI* extraction = nullptr;
  ECC_READER_PPI* ecc = nullptr;
  // The platform's PPI structures are members because the environment is handed their addresses.
  // As locals of the Install helpers they would be gone before an extraction reads them.
  PlatformRecord platform_record;
  PlatformInfo platform_info;
  PolicyPpi policy{QueryPolicy};
  KeyDirectory directory{};
  KeyDescriptor descriptor{};
  KeySlot slot{};
  Bytes key_bytes;
  // Starts as an error, so a test that expects EFI_SUCCESS cannot pass unless ModuleEntry really
  // returned it.
  EFI_STATUS entry_status = EFI_UNSUPPORTED;

  void SetUp() override {
    gPolicyByte = 0;
    gPolicyStatus = EFI_SUCCESS;
    // The file handle is just a number here. It turns up again as the value of the first four
    // trace records, which EntryLeavesFiveTraceRecordsInOneBlock checks.
    entry_status = ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), services);
    const EFI_GUID extraction_guid = EXTRACTION_PPI_GUID;
    const EFI_GUID ecc_guid = ECC_READER_PPI_GUID;
    extraction = static_cast<EXTRACTION_PPI*>(pei.LocatePpi(extraction_guid));
    ecc = static_cast<ECC_READER_PPI*>(pei.LocatePpi(ecc_guid));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test calls through a
    // null PPI.
    ASSERT_NE(extraction, nullptr);
    ASSERT_NE(ecc, nullptr);
  }

  // The PPI points to a record that holds the ID. Both are members, so the pointers stay valid for
  // the whole test.
  void InstallPlatformInfo(uint16_t id = kSystemId) {
    platform_record.system_id = id;
    platform_info.record = &platform_record;
    pei.InstallPpi(kPlatformInfoPpiGuid, &platform_info);
  }
  // A byte of 1 waives the signature check, as long as gPolicyStatus is a success; a byte of 2
  // does not.
  void InstallPolicy(uint8_t byte) {
    gPolicyByte = byte;
    pei.InstallPpi(kVerificationPolicyPpiGuid, &policy);
  }
  void InstallKeyDirectory() {
    // The descriptor keeps a pointer into this vector, so key_bytes must not be changed or resized
    // once the directory is installed.
    key_bytes = pkgwriter::PublicKeyBytes(TestKey().get());
    descriptor.key_data = key_bytes.data();
    descriptor.key_length = (uint32_t)key_bytes.size();
    descriptor.key_flags = pkgwriter::KeyFlags({});
    std::memcpy(descriptor.key_guid, kKeyGuid.bytes.data(), 16);
    // The module reaches the key by a chain: directory, slot, descriptor, key bytes. Each link is
    // a member of the fixture, and key_count says that there is one slot.
    slot.descriptor = &descriptor;
    directory.key_count = 1;
    directory.slots = &slot;
    pei.InstallPpi(kKeyDirectoryPpiGuid, &directory);
  }
  // The usual platform: this system, a key directory with the test key.
  void InstallPlatform() {
    // No policy PPI is installed here, so signatures are checked and the packages of tests that
    // use this platform have to be signed.
    InstallPlatformInfo();
    InstallKeyDirectory();
  }

  EFI_STATUS Extract(const Bytes& input, std::vector<uint8_t>& output, uint32_t* length,
                     bool flat = false) {
    auto f = flat ? extraction->ExtractFromFlatPackage : extraction->ExtractFromUpdateFile;
    return f(services, input.data(), (uint32_t)input.size(), output.data(), (uint32_t)output.size(),
             length);
  }
};

// ---------------------------------------------------------- entry, records

TEST_F(ModuleTest, EntryInstallsBothPpisAndSucceeds) {
  EXPECT_EQ(entry_status, EFI_SUCCESS);
  EXPECT_EQ(ecc->NoOperation(nullptr), EFI_SUCCESS);
}

// Both installations are made whatever the first answers; the entry point
// answers with the first failure.
TEST_F(ModuleTest, EntryReturnsTheFirstInstallationFailure) {
  struct {
    EFI_STATUS extraction, ecc_reader, expected;
  } const cases[] = {
      {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
      {EFI_OUT_OF_RESOURCES, EFI_SUCCESS, EFI_OUT_OF_RESOURCES},
      {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES},
  };
  const EFI_GUID ecc_guid = ECC_READER_PPI_GUID;
  ChangedServices changed(services);
  // Has to be read before the slot is replaced on the next line; otherwise InstallPpiAnswering
  // would call itself without end.
  gInstallPpi = changed.table.InstallPpi;
  changed.table.InstallPpi = InstallPpiAnswering;
  uint32_t ecc_readers = 1;  // the one the fixture's entry installed
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.extraction << " " << c.ecc_reader);
    gExtractionInstallStatus = c.extraction;
    gEccReaderInstallStatus = c.ecc_reader;
    EXPECT_EQ(ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), services), c.expected);
    // The count goes 2, 3, 3, 3 over the four cases. In the second case it rises although the
    // extraction PPI failed, which shows that the second installation is still tried.
    if (!EFI_ERROR(c.ecc_reader)) ++ecc_readers;
    // Instances are numbered from 0, so the last one must exist at ecc_readers - 1 and nothing may
    // exist at ecc_readers. Together the two lines fix the exact number.
    EXPECT_NE(pei.LocatePpi(ecc_guid, ecc_readers - 1), nullptr);
    EXPECT_EQ(pei.LocatePpi(ecc_guid, ecc_readers), nullptr);
  }
}

TEST_F(ModuleTest, EntryLeavesFiveTraceRecordsInOneBlock) {
  std::vector<const EFI_HOB_GUID_TYPE*> blocks;
  for (const EFI_HOB_GENERIC_HEADER* h : pei.Hobs(EFI_HOB_TYPE_GUID_EXTENSION)) {
    auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (std::memcmp(&g->Name, &kTraceBlockGuid, 16) == 0) blocks.push_back(g);
  }
  ASSERT_EQ(blocks.size(), 1u);
  // 24 bytes are the HOB's own header, 8 of generic header and 16 of GUID; the other 1024 are the
  // block's data.
  EXPECT_EQ(blocks[0]->Header.HobLength, 24 + 1024);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(blocks[0] + 1);
  uint32_t used;
  std::memcpy(&used, data, 4);
  // The count includes its own four bytes: 4, plus five record headers of 9 bytes (45), plus the
  // payloads 83 + 4 * 85 (423), makes 472.
  EXPECT_EQ(used, 472u);
  struct Expected {
    uint8_t kind;
    uint32_t value;
    uint32_t length;
  } expected[] = {{1, 0x1234, 83}, {1, 0x1234, 85}, {1, 0x1234, 85}, {1, 0x1234, 85}, {3, 0, 85}};
  // Records follow the count without padding: one byte of kind, four of value, four of length,
  // then the payload. The numbers can be unaligned, hence the memcpy calls.
  const uint8_t* p = data + 4;
  std::vector<Bytes> payloads;
  for (const Expected& e : expected) {
    uint32_t value, length;
    std::memcpy(&value, p + 1, 4);
    std::memcpy(&length, p + 5, 4);
    EXPECT_EQ(p[0], e.kind);
    EXPECT_EQ(value, e.value);
    // Fatal, because this length decides how far the payload copy below reaches and where the next
    // record is read.
    ASSERT_EQ(length, e.length);
    payloads.emplace_back(p + 9, p + 9 + length);
    p += 9 + length;
  }
  EXPECT_EQ(payloads[2], payloads[3]);  // blob 3 twice
  EXPECT_NE(payloads[1], payloads[2]);
  for (const Bytes& b : payloads) {  // every blob starts with the layout GUID
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 16),
              std::vector<uint8_t>(payloads[0].begin(), payloads[0].begin() + 16));
  }
}

// ------------------------------------------------------- GetImageVersion

TEST_F(ModuleTest, GetImageVersionBufferRulesAndNothingRecorded) {
  uint8_t buffer[12];
  // Nothing is recorded yet, so these two answers also show that the buffer is checked before the
  // record is looked for. 11 is one byte short, and a null buffer counts as too small even with
  // the right size.
  EXPECT_EQ(extraction->GetImageVersion(services, buffer, 11), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(extraction->GetImageVersion(services, nullptr, 12), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(extraction->GetImageVersion(services, buffer, 12), EFI_NOT_FOUND);
}

// ---------------------------------------------------------- whole image

TEST_F(ModuleTest, SignedWholeImageIsExtractedAndItsVersionRecorded) {
  InstallPlatform();
  Bytes image = Image(5000, 3);
  Bytes package =
      Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, image),
               VersionMapEntry(guids::kWholeImage, {1, 2, 3, 4}, {'H', 'X', ' ', ' '})});
  std::vector<uint8_t> out(8192, 0xEE);
  uint32_t length = 99;
  ASSERT_EQ(Extract(UpdateFile(package), out, &length), EFI_SUCCESS);
  ASSERT_EQ(length, image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), out.begin()));
  EXPECT_EQ(out[image.size()], 0xEE);

  uint8_t version[12];
  ASSERT_EQ(extraction->GetImageVersion(services, version, 12), EFI_SUCCESS);
  const uint8_t want[12] = {'H', 'X', ' ', ' ', 1, 0, 2, 0, 3, 0, 4, 0};
  EXPECT_EQ(std::memcmp(version, want, 12), 0);

  // A later extraction without a version map keeps the earlier record.
  Bytes plain = Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(10, 1))});
  ASSERT_EQ(Extract(UpdateFile(plain), out, &length), EFI_SUCCESS);
  ASSERT_EQ(extraction->GetImageVersion(services, version, 12), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(version, want, 12), 0);
}

TEST_F(ModuleTest, BothOperationsDifferOnlyInTheInputKind) {
  InstallPlatform();
  Bytes image = Image(3000, 9);
  Bytes package = Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, image)});
  pkgwriter::FlatPackageOptions pieces;
  pieces.piece_size = 700;
  Bytes flat = pkgwriter::WriteFlatPackage(package, pieces);
  std::vector<uint8_t> out(4096);
  uint32_t length = 0;
  ASSERT_EQ(Extract(flat, out, &length, /*flat=*/true), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), out.begin()));
  // Each operation refuses the other's input.
  EXPECT_EQ(Extract(flat, out, &length, false), EFI_NOT_FOUND);
  EXPECT_EQ(Extract(UpdateFile(package), out, &length, true), EFI_NOT_FOUND);
}

// A package whose stated payload ends inside its last entry's header (the
// footer's CRC covering just that payload) does not open, either way it comes.
TEST_F(ModuleTest, PackageWhosePayloadEndsInsideAnEntryDoesNotOpen) {
  InstallPlatformInfo();
  // The containers below are written directly, without Package, and so carry no signatures. With
  // the check waived, the sound one can succeed and the cut one fails for its structure.
  InstallPolicy(1);  // no signatures needed
  pkgwriter::Container c;
  c.entries = {ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(64, 1))};
  pkgwriter::ContainerLayout layout;
  const Bytes sound = pkgwriter::WriteContainer(c, &layout);
  // The stated payload stops 24 bytes into the second entry's header. The offset comes from the
  // layout of the sound container, so it stays right if the first entry changes size.
  const uint32_t stated = (uint32_t)(layout.entries[1].header.offset + 24 - layout.payload.offset);
  c.header_payload_size = c.footer_payload_size = stated;
  // The header size, the footer size and the CRC all agree on the shortened payload. Were one left
  // as it was, the package could be refused for that mismatch and the broken entry never reached.
  c.payload_crc = pkgwriter::Crc32(sound.data() + layout.payload.offset, stated);
  const Bytes cut = pkgwriter::WriteContainer(c);
  std::vector<uint8_t> out(64);
  uint32_t length = 0;
  // The control: the same entries uncut do extract. For the cut package the status depends on the
  // operation, EFI_LOAD_ERROR for an update file and EFI_NOT_FOUND for a flat package.
  ASSERT_EQ(Extract(UpdateFile(sound), out, &length), EFI_SUCCESS);
  EXPECT_EQ(Extract(UpdateFile(cut), out, &length), EFI_LOAD_ERROR);
  EXPECT_EQ(Extract(pkgwriter::WriteFlatPackage(cut), out, &length, /*flat=*/true), EFI_NOT_FOUND);
}

TEST_F(ModuleTest, WholeImageExactFitAndOneByteOver) {
  InstallPlatform();
  Bytes package = Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(1000, 5))});
  Bytes file = UpdateFile(package);
  // The two capacities stand on either side of the limit for a 1000-byte image: the first just
  // holds it, the second lacks one byte.
  std::vector<uint8_t> exact(1000), small(999);
  uint32_t length = 0;
  EXPECT_EQ(Extract(file, exact, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 1000u);
  EXPECT_EQ(Extract(file, small, &length), EFI_NO_MEDIA);
  EXPECT_EQ(length, 1000u);  // the image length, though it does not fit
}

// ---------------------------------------------------------- region image

TEST_F(ModuleTest, RegionsAreAssembledLaterOverEarlier) {
  InstallPlatform();
  // Region a covers bytes 0 to 15 and region b bytes 8 to 23, so they overlap in 8 to 15, where b
  // must win.
  Bytes a(16, 0xA1), b(16, 0xB2);
  Bytes package = Package({ModelEntry(), RegionImageEntry({{0, 16, a}, {8, 16, b}}),
                           pkgwriter::MakeEntry(guids::kWholeImage, Image(64, 0))});
  std::vector<uint8_t> out(40, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(Extract(UpdateFile(package), out, &length), EFI_SUCCESS);
  // The length is the sum of the region lengths, 16 + 16, not the furthest end, 24. Bytes 24 to 31
  // therefore count as image though no region writes them, and they keep their filler. The 64-byte
  // whole image in the same package is passed over.
  EXPECT_EQ(length, 32u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0xA1) << i;
  for (int i = 8; i < 24; ++i) EXPECT_EQ(out[i], 0xB2) << i;
  for (int i = 24; i < 40; ++i) EXPECT_EQ(out[i], 0xEE) << i;
}

// Calls in a row reuse the memory of the packages before them: whole and
// region images alike, the later calls take far less pool than the first,
// give the same images and record their versions.
TEST_F(ModuleTest, LaterCallsReuseTheBlocksOfEarlierPackages) {
  InstallPlatform();
  const Bytes image = Image(200000, 3);
  std::vector<Region> regions;
  for (uint32_t at = 0; at < image.size(); at += 50000) {
    regions.push_back({at, 50000, Bytes(image.begin() + at, image.begin() + at + 50000)});
  }
  const Guid whole = guids::kWholeImage;
  const Guid region = guids::kRegionImage;
  const struct {
    const char* name;
    Bytes file;
  } files[] = {
      {"whole", UpdateFile(Package({ModelEntry(), pkgwriter::MakeEntry(whole, image),
                                    VersionMapEntry(whole, {1, 2, 3, 4}, {'H', 'X', ' ', ' '})}))},
      {"regions",
       UpdateFile(Package({ModelEntry(), RegionImageEntry(regions),
                           VersionMapEntry(region, {5, 6, 7, 8}, {'H', 'X', ' ', ' '})}))},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    std::vector<uint64_t> pool;
    for (int call = 0; call < 3; ++call) {
      pei.ResetCounters();
      std::vector<uint8_t> out(image.size(), 0);
      uint32_t length = 0;
      ASSERT_EQ(Extract(file.file, out, &length), EFI_SUCCESS) << call;
      ASSERT_EQ(length, image.size());
      EXPECT_EQ(out, image) << call;
      uint8_t version[12] = {};
      ASSERT_EQ(extraction->GetImageVersion(services, version, sizeof version), EFI_SUCCESS)
          << call;
      EXPECT_EQ(version[4], file.name[0] == 'w' ? 1 : 5);
      pool.push_back(pei.counters().pool_bytes);
    }
    // The very first call takes room for its package; later calls, of this
    // file or the other, only what every call takes afresh (inflate's state
    // and window, the readers' work buffers).
    if (&file == &files[0]) {
      EXPECT_GT(pool[0], image.size()) << pool[0];
    }
    EXPECT_LT(pool[1], image.size() / 2) << pool[1];
    EXPECT_EQ(pool[2], pool[1]);
  }
}

class RegionLayoutTest : public ModuleTest, public testing::WithParamInterface<RegionLayout> {};

TEST_P(RegionLayoutTest, IsAssembled) {
  InstallPlatform();
  const RegionLayout& c = GetParam();
  std::vector<uint8_t> out(40, 0xEE);
  uint32_t length = 0;
  ASSERT_EQ(Extract(UpdateFile(Package({ModelEntry(), RegionImageEntry(c.regions)})), out, &length),
            EFI_SUCCESS);
  EXPECT_EQ(length, c.expected_length);
  Bytes expected;
  // The runs have to add up to the 40 bytes of the output, since the vectors are compared in full,
  // including the bytes that must stay untouched.
  for (auto [count, value] : c.runs) expected.insert(expected.end(), count, value);
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegionLayoutTest, testing::ValuesIn(kRegionLayouts),
                         [](const testing::TestParamInfo<RegionLayout>& info) {
                           return info.param.name;
                         });

TEST_F(ModuleTest, RegionTakesTheLastBytesOfItsData) {
  InstallPlatform();
  Bytes data = Image(100, 0);
  // The second region takes 60 of its entry's 100 bytes, so data bytes 40 to 99 land at output
  // bytes 4 to 63. With the 4 bytes of the first region the length is 64.
  Bytes package =
      Package({ModelEntry(), RegionImageEntry({{0, 4, Bytes(4, 0x11)}, {4, 60, data}})});
  std::vector<uint8_t> out(64, 0);
  uint32_t length = 0;
  ASSERT_EQ(Extract(UpdateFile(package), out, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 64u);
  EXPECT_TRUE(std::equal(data.begin() + 40, data.end(), out.begin() + 4));
}

TEST_F(ModuleTest, NewestRegionImageIsUsed) {
  InstallPlatform();
  // The second and third images tie on version 2. A search that let an equal version replace the
  // one already held would give 3s.
  Bytes package = Package({ModelEntry(), RegionImageEntry({{0, 4, Bytes(4, 1)}}, Version(1)),
                           RegionImageEntry({{0, 4, Bytes(4, 2)}}, Version(2)),
                           RegionImageEntry({{0, 4, Bytes(4, 3)}}, Version(2))});
  std::vector<uint8_t> out(4);
  uint32_t length = 0;
  ASSERT_EQ(Extract(UpdateFile(package), out, &length), EFI_SUCCESS);
  EXPECT_EQ(out, Bytes(4, 2));  // greatest version, first of equals
}

class RegionFailureTest : public ModuleTest, public testing::WithParamInterface<RegionFailure> {};

TEST_P(RegionFailureTest, FailsWithNoMediaAndWritesOnlyInsideTheOutput) {
  InstallPlatform();
  const RegionFailure& c = GetParam();
  Bytes package = Package({ModelEntry(), RegionImageEntry(c.regions)});
  std::vector<uint8_t> memory(c.output_size + 64, 0xEE);
  std::vector<uint8_t> out(c.output_size);
  uint32_t length = 7;
  auto f = extraction->ExtractFromUpdateFile;
  Bytes file = UpdateFile(package);
  EXPECT_EQ(
      f(services, file.data(), (uint32_t)file.size(), memory.data() + 32, c.output_size, &length),
      EFI_NO_MEDIA);
  EXPECT_EQ(length, c.expected_length);
  EXPECT_EQ(RefusalText(), c.refusal);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(memory[i], 0xEE);
  for (size_t i = 32 + c.output_size; i < memory.size(); ++i) EXPECT_EQ(memory[i], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegionFailureTest, testing::ValuesIn(kRegionFailures),
                         [](const testing::TestParamInfo<RegionFailure>& info) {
                           return info.param.name;
                         });

TEST_F(ModuleTest, RegionRecordLargerThanItsBufferOrEmptyFails) {
  InstallPlatform();
  // A region entry whose record is 26 bytes long, and one whose record is
  // empty (it reads as the end of its stream).
  for (size_t record_size : {26u, 0u}) {
    SCOPED_TRACE(record_size);
    pkgwriter::Container nested;
    Entry e =
        pkgwriter::MakeEntry(Guid::Parse("00000001-0000-0000-0000-000000000000"), Bytes(4, 1));
    e.metadata.bytes = pkgwriter::RegionRecord(0, 4, Bytes(10, 0));
    e.metadata.bytes.resize(record_size);
    nested.entries.push_back(e);
    Entry region = pkgwriter::MakeEntry(guids::kRegionImage, pkgwriter::WriteContainer(nested));
    Bytes package = Package({ModelEntry(), region});
    std::vector<uint8_t> out(16);
    uint32_t length = 0;
    EXPECT_EQ(Extract(UpdateFile(package), out, &length), EFI_NO_MEDIA);
  }
}

// --------------------------------------------------- finding the package

TEST_F(ModuleTest, PackageIsFoundOnlyAtMultiplesOf1024) {
  InstallPlatform();
  Bytes package = Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(10, 1))});
  std::vector<uint8_t> out(64);
  uint32_t length = 5;
  EXPECT_EQ(Extract(UpdateFile(package, 0), out, &length), EFI_SUCCESS);
  EXPECT_EQ(Extract(UpdateFile(package, 3072), out, &length), EFI_SUCCESS);
  EXPECT_EQ(Extract(UpdateFile(package, 1000), out, &length), EFI_NOT_FOUND);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Extract(Bytes(), out, &length), EFI_NOT_FOUND);
  EXPECT_EQ(RefusalText(), "locate: empty input");
  Bytes corrupt = UpdateFile(package);
  corrupt[2048 + 16 + 40] ^= 0xFF;  // inside the compressed package
  EXPECT_EQ(Extract(corrupt, out, &length), EFI_LOAD_ERROR);
}

// The record describes the call that ended last: a success leaves none, and
// each refusal replaces the one before.
TEST_F(ModuleTest, RefusalRecordDescribesTheLastCallOnly) {
  InstallPlatform();
  Bytes package = Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(100, 1))});
  std::vector<uint8_t> out(64);
  uint32_t length = 0;
  EXPECT_EQ(Extract(UpdateFile(package, 1000), out, &length), EFI_NOT_FOUND);
  EXPECT_EQ(RefusalText(), "locate: no marker pair");
  EXPECT_EQ(Extract(UpdateFile(package), out, &length), EFI_NO_MEDIA);
  EXPECT_EQ(RefusalText(), "output size: image larger than output");
  ASSERT_NE(HostLastRefusal(), nullptr);
  EXPECT_EQ(HostLastRefusal()->value, 100u);  // the size needed
  std::vector<uint8_t> room(100);
  EXPECT_EQ(Extract(UpdateFile(package), room, &length), EFI_SUCCESS);
  EXPECT_EQ(HostLastRefusal(), nullptr);
}

TEST_F(ModuleTest, ScratchPagesThatCannotBeHadLeaveTheLengthAlone) {
  InstallPlatform();
  Bytes file =
      UpdateFile(Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(10, 1))}));
  std::vector<uint8_t> out(64);
  uint32_t length = 77;
  pei.FailAllocationNumber(1);
  EXPECT_EQ(Extract(file, out, &length), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(RefusalText(), "locate: no scratch pages");
}

// ------------------------------------------------- machine, trust, options

TEST_F(ModuleTest, NoPlatformInfoIsNotFound) {
  InstallKeyDirectory();
  Bytes file =
      UpdateFile(Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(10, 1))}));
  std::vector<uint8_t> out(64);
  uint32_t length = 0;
  EXPECT_EQ(Extract(file, out, &length), EFI_NOT_FOUND);
}

TEST_F(ModuleTest, ModelRefusalComesBeforeTheOptions) {
  InstallPlatform();
  // In this boot mode -ForceUseSpi alone would give EFI_ABORTED. Getting EFI_SECURITY_VIOLATION
  // shows that the model list, which lacks this system's ID, is judged first.
  pei.set_boot_mode(BOOT_ON_FLASH_UPDATE);
  Bytes file = UpdateFile(Package({ModelEntry({0x1111}), OptionsEntry({"-ForceUseSpi"}),
                                   pkgwriter::MakeEntry(guids::kWholeImage, Image(10, 1))}));
  std::vector<uint8_t> out(64);
  uint32_t length = 0;
  EXPECT_EQ(Extract(file, out, &length), EFI_SECURITY_VIOLATION);
}

TEST_F(ModuleTest, SystemPackageReplacesTheGeneralOne) {
  InstallPlatform();
  Bytes inner_image = Image(200, 77);
  Bytes inner = Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, inner_image)});
  Entry system = pkgwriter::MakeEntry(guids::kSystemPackage, UpdateFile(inner, 1024));
  system.metadata.bytes = pkgwriter::SystemList({0x0C2D, kSystemId});
  Bytes outer = Package(
      {ModelEntry({0x0C2D}), system, pkgwriter::MakeEntry(guids::kWholeImage, Image(200, 1))});
  std::vector<uint8_t> out(256);
  uint32_t length = 0;
  ASSERT_EQ(Extract(UpdateFile(outer), out, &length), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(inner_image.begin(), inner_image.end(), out.begin()));
}

struct TrustCase {
  const char* name;
  bool install_policy;
  uint8_t policy_byte;
  EFI_STATUS policy_status;
  bool sign;
  bool keys;
  EFI_STATUS expected;
  const char* refusal;  // the module's step and reason ("" on success)
};

class TrustGateTest : public ModuleTest, public testing::WithParamInterface<TrustCase> {};

TEST_P(TrustGateTest, PolicyWaivesOrTheKeysDecide) {
  const TrustCase& c = GetParam();
  InstallPlatformInfo();
  if (c.keys) InstallKeyDirectory();
  if (c.install_policy) {
    InstallPolicy(c.policy_byte);
    gPolicyStatus = c.policy_status;
  }
  Bytes file = UpdateFile(
      Package({ModelEntry(), pkgwriter::MakeEntry(guids::kWholeImage, Image(10, 1))}, c.sign));
  std::vector<uint8_t> out(64);
  uint32_t length = 0;
  EXPECT_EQ(Extract(file, out, &length), c.expected);
  EXPECT_EQ(RefusalText(), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustGateTest,
    testing::Values(
        TrustCase{"WaivedUnsigned", true, 1, EFI_SUCCESS, false, false, EFI_SUCCESS, ""},
        TrustCase{"PolicyTwoRunsTheCheck", true, 2, EFI_SUCCESS, false, true,
                  EFI_SECURITY_VIOLATION, "trust: key not in directory"},
        TrustCase{"PolicyFailingRunsTheCheck", true, 1, EFI_DEVICE_ERROR, false, true,
                  EFI_SECURITY_VIOLATION, "trust: key not in directory"},
        TrustCase{"NoPolicyUnsigned", false, 0, EFI_SUCCESS, false, true, EFI_SECURITY_VIOLATION,
                  "trust: key not in directory"},
        TrustCase{"NoPolicyNoKeys", false, 0, EFI_SUCCESS, true, false, EFI_SECURITY_VIOLATION,
                  "trust: no keys"},
        TrustCase{"NoPolicySigned", false, 0, EFI_SUCCESS, true, true, EFI_SUCCESS, ""}),
    [](const testing::TestParamInfo<TrustCase>& info) { return info.param.name; });

TEST_F(ModuleTest, TamperedSignedDataIsRefused) {
  InstallPlatform();
  std::vector<Entry> entries = {ModelEntry(),
                                pkgwriter::MakeEntry(guids::kWholeImage, Image(50, 1))};
  Bytes good = Package(entries);
  // The same entries signed, then one image byte changed: the writer computes
  // the CRCs of what it writes, so only the signature tells.
  pkgwriter::Container c;
  c.format_version = 2;
  for (Entry& e : entries) {
    pkgwriter::SignData(e, TestKey().get());
    e.signing_key = kKeyGuid;
  }
  entries[1].data.bytes[10] ^= 1;
  c.entries = entries;
  std::vector<uint8_t> out(64);
  uint32_t length = 0;
  EXPECT_EQ(Extract(UpdateFile(good), out, &length), EFI_SUCCESS);
  EXPECT_EQ(Extract(UpdateFile(pkgwriter::WriteContainer(c)), out, &length),
            EFI_SECURITY_VIOLATION);
}

struct OptionsCase {
  const char* name;
  std::vector<std::string> words;
  EFI_STATUS in_flash_update;
  const char* refusal;  // the module's step and reason in boot mode 18
};

class OptionsGateTest : public ModuleTest, public testing::WithParamInterface<OptionsCase> {};

TEST_P(OptionsGateTest, OptionsCountOnlyInFlashUpdateBootMode) {
  InstallPlatform();
  const OptionsCase& c = GetParam();
  Bytes file = UpdateFile(Package({ModelEntry(), OptionsEntry(c.words),
                                   pkgwriter::MakeEntry(guids::kWholeImage, Image(10, 1))}));
  std::vector<uint8_t> out(64);
  uint32_t length = 0;
  EXPECT_EQ(Extract(file, out, &length), EFI_SUCCESS);
  {  // A boot mode that cannot be read counts as a flash update.
    ChangedServices changed(services);
    changed.table.GetBootMode = BootModeUnavailable;
    EXPECT_EQ(Extract(file, out, &length), c.in_flash_update);
  }
  pei.set_boot_mode(BOOT_ON_FLASH_UPDATE);
  EXPECT_EQ(Extract(file, out, &length), c.in_flash_update);
  EXPECT_EQ(RefusalText(), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsGateTest,
    testing::Values(
        OptionsCase{"ForceUseSpi", {"-ForceUseSpi"}, EFI_ABORTED, "options: force use spi"},
        OptionsCase{"EcOnlyAndBaseOnly",
                    {"-econly", "/baseonly"},
                    EFI_ABORTED,
                    "options: exclusive options"},
        OptionsCase{"Harmless", {"-keeplogo", "/s"}, EFI_SUCCESS, ""}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

// ------------------------------------------------------- memory running out

// The version is looked up last and cannot fail the call, so a failure among
// the final allocations (those of the version map reader) still gives the
// whole image; every earlier one is an error.
TEST_F(ModuleTest, EveryAllocationFailureIsAnErrorAndTheNextCallSucceeds) {
  InstallPlatform();
  Bytes file = UpdateFile(Package({ModelEntry(), RegionImageEntry({{0, 100, Image(300, 1)}}),
                                   VersionMapEntry(guids::kRegionImage, {1, 0, 0, 0})}));
  constexpr size_t kGuard = 64;
  std::vector<uint8_t> memory(kGuard + 256 + kGuard);
  auto call = [&](uint32_t* length) {
    std::fill(memory.begin(), memory.end(), 0xEE);
    return extraction->ExtractFromUpdateFile(services, file.data(), (uint32_t)file.size(),
                                             memory.data() + kGuard, 256, length);
  };
  uint32_t length = 0;
  pei.ResetCounters();
  ASSERT_EQ(call(&length), EFI_SUCCESS);
  const std::vector<uint8_t> reference = memory;
  uint32_t allocations = pei.counters().allocations();
  ASSERT_GT(allocations, 10u);
  uint32_t first_success = 0;
  for (uint32_t n = 1; n <= allocations; ++n) {
    pei.FailAllocationNumber(n);
    EFI_STATUS status = call(&length);
    for (size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(memory[i], 0xEE) << "allocation " << n;
      ASSERT_EQ(memory[kGuard + 256 + i], 0xEE) << "allocation " << n;
    }
    if (status == EFI_SUCCESS) {
      if (first_success == 0) first_success = n;
      EXPECT_EQ(memory, reference) << "allocation " << n;
      EXPECT_EQ(length, 100u) << "allocation " << n;
    } else {
      EXPECT_TRUE(EFI_ERROR(status)) << "allocation " << n;
      EXPECT_EQ(first_success, 0u)
          << "allocation " << n << " failed after " << first_success << " succeeded";
    }
    pei.ClearFaults();
    ASSERT_EQ(call(&length), EFI_SUCCESS) << "after failing allocation " << n;
  }
  // Every allocation up to the signature checks and the image fails the call.
  EXPECT_GT(first_success, allocations / 2);
}

// ------------------------------------------------------ protected data

// A protected region of two pages with its codes, described by a free-form
// file whose raw section holds the descriptor and the code table, and the
// code index file naming it.
struct ProtectedData {
  std::vector<uint8_t> region = std::vector<uint8_t>(2 * 4096);
  // The environment is given a pointer to these bytes, so the structure has to outlive the calls
  // that read the volume.
  std::vector<uint8_t> volume;
};

void Build(ProtectedData& d, const EFI_GUID& name) {
  for (size_t i = 0; i < d.region.size(); ++i) d.region[i] = (uint8_t)(i * 31 + 7);
  const uint32_t table_offset = 64;
  std::vector<uint8_t> descriptor(table_offset + 20 + 2 * 48, 0);
  uint32_t address = (uint32_t)(uintptr_t)d.region.data(), size = (uint32_t)d.region.size();
  std::memcpy(&descriptor[32], &address, 4);
  std::memcpy(&descriptor[36], &size, 4);
  for (int p = 0; p < 2; ++p) {
    auto code = ReferencePageCode(d.region.data() + 4096 * p);
    std::memcpy(&descriptor[table_offset + 20 + 48 * p], code.data(), 48);
  }
  std::vector<uint8_t> index(66 + 44, 0);
  index[16] = 1;
  std::memcpy(&index[66], &name, 16);
  std::memcpy(&index[66 + 32], &table_offset, 4);
  d.volume =
      fv::BuildVolume({{name, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, descriptor}}},
                       {kCodeIndexFileGuid, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, index}}}});
}

TEST_F(ModuleTest, ReadProtectedDataThroughThePpi) {
  const EFI_GUID name = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  const EFI_GUID unknown = {0x87654321, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  ProtectedData d;
  Build(d, name);
  pei.AddFirmwareVolume(d.volume.data());
  EXPECT_EQ(ecc->ReadProtectedData(services, &name), EFI_SUCCESS);
  // Flipped after the codes were computed, so the second page no longer matches its code. The read
  // is still expected to succeed, as one wrong bit can be corrected.
  d.region[4096 + 563] ^= 0x20;  // one flipped bit in the second page
  // Taken after the flip, so the comparison below shows that the wrong bit is still in the region
  // and was not repaired in place.
  std::vector<uint8_t> before = d.region;
  EXPECT_EQ(ecc->ReadProtectedData(services, &name), EFI_SUCCESS);
  EXPECT_EQ(d.region, before);  // the region itself is read, never written
  EXPECT_EQ(ecc->ReadProtectedData(services, &unknown), EFI_NOT_FOUND);
}

}  // namespace
