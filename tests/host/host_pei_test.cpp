// The host PEI environment must behave like a PEI core for every service the
// module uses; these tests go through the services table as the module does.
#include "host/host_pei.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/fv_builder.h"
#include "pi/firmware_volume.h"

namespace {

// The two GUIDs differ in every field, so a lookup that compared just part of a GUID would not
// take one for the other by luck.
const EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

// Each test gets a fresh HostPei, and s holds the services pointer taken from it in SetUp. A test
// that rebuilds pei with other options must fetch s again, because the old pointer came from the
// destroyed object.
class HostPeiTest : public testing::Test {
 protected:
  const EFI_PEI_SERVICES** s = nullptr;
  HostPei pei;
  void SetUp() override { s = pei.Services(); }
};

// Instance numbers count the PPIs of one GUID in order of installation, whether they came through
// the services table or through the direct pei.InstallPpi call. With first and then second
// installed under kGuidA, instance 0 is first, instance 1 is second and instance 2 does not exist.
TEST_F(HostPeiTest, LocatePpiByGuidAndInstanceWithDescriptor) {
  int first = 1, second = 2, other = 3;
  // One call installs the whole array: the walk goes on until the entry that carries the terminate
  // flag, here the second one. The test also compares the descriptor it gets back with &list[0],
  // so the environment must hand out the caller's own descriptor and not a copy.
  static EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, nullptr},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, nullptr}};
  // The interface pointers are filled in here because they point to locals of this run, while the
  // static array is initialized only once.
  list[0].Ppi = &first;
  list[1].Ppi = &other;
  ASSERT_EQ((*s)->InstallPpi(s, list), EFI_SUCCESS);
  ASSERT_EQ(pei.InstallPpi(kGuidA, &second), EFI_SUCCESS);

  void* ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  ASSERT_EQ((*s)->LocatePpi(s, &kGuidA, 0, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &first);
  EXPECT_EQ(descriptor, &list[0]);
  // A null descriptor argument is allowed and means that the caller wants the interface pointer
  // alone.
  ASSERT_EQ((*s)->LocatePpi(s, &kGuidA, 1, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &second);
  EXPECT_EQ((*s)->LocatePpi(s, &kGuidA, 2, nullptr, &ppi), EFI_NOT_FOUND);
  ASSERT_EQ((*s)->LocatePpi(s, &kGuidB, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &other);
}

TEST_F(HostPeiTest, InstallPpiChecksTheDescriptorFlags) {
  int x = 0;
  // This descriptor ends its list correctly but is a notification, not a PPI, so the flags alone
  // must cause the refusal. The last check shows that the refused entry was not installed under
  // its GUID.
  EFI_PEI_PPI_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidA, &x};
  EXPECT_EQ((*s)->InstallPpi(s, &notify), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*s)->InstallPpi(s, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pei.LocatePpi(kGuidA), nullptr);
}

TEST_F(HostPeiTest, BootModeGetAndSet) {
  // 99 is neither of the modes expected below, so the first check passes only if GetBootMode
  // really writes its result.
  EFI_BOOT_MODE mode = 99;
  (*s)->GetBootMode(s, &mode);
  EXPECT_EQ(mode, BOOT_WITH_FULL_CONFIGURATION);
  (*s)->SetBootMode(s, BOOT_ON_FLASH_UPDATE);
  (*s)->GetBootMode(s, &mode);
  EXPECT_EQ(mode, BOOT_ON_FLASH_UPDATE);
}

TEST_F(HostPeiTest, HobListStartsWithPhitAndEndsWithEndOfList) {
  void* hob = nullptr;
  ASSERT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_GUID_EXTENSION, 30, &hob), EFI_SUCCESS);
  auto* g = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  EXPECT_EQ(g->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(g->Header.HobLength, 32);  // rounded to 8
  ASSERT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_GUID_EXTENSION, 24, &hob), EFI_SUCCESS);

  void* list = nullptr;
  ASSERT_EQ((*s)->GetHobList(s, &list), EFI_SUCCESS);
  auto* phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  std::vector<uint16_t> types;
  auto* p = static_cast<uint8_t*>(list);
  for (;;) {
    auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(p);
    types.push_back(h->HobType);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    p += h->HobLength;
  }
  EXPECT_EQ(types,
            (std::vector<uint16_t>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_GUID_EXTENSION,
                                   EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_END_OF_HOB_LIST}));
  EXPECT_EQ((uintptr_t)phit->EfiEndOfHobList, (uintptr_t)p);
  EXPECT_EQ(pei.Hobs(EFI_HOB_TYPE_GUID_EXTENSION).size(), 2u);
}

// The handoff HOB takes 56 bytes and the end marker 8, so 192 of the 256 bytes are free. The first
// HOB takes 160 and leaves 32, too little for 64. The two requests alone, 224 bytes, would have
// fitted, so the fixed HOBs must count as well.
TEST_F(HostPeiTest, CreateHobRefusesWhenTheListIsFull) {
  HostPei::Options small;
  small.hob_bytes = 256;
  // The member is destroyed and built again in place, so the fixture's own teardown later destroys
  // the new object. The options can only be given at construction, and s must be refreshed
  // afterwards.
  pei.~HostPei();
  new (&pei) HostPei(small);
  s = pei.Services();
  void* hob = nullptr;
  EXPECT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_GUID_EXTENSION, 160, &hob), EFI_SUCCESS);
  EXPECT_EQ((*s)->CreateHob(s, EFI_HOB_TYPE_GUID_EXTENSION, 64, &hob), EFI_OUT_OF_RESOURCES);
}

TEST_F(HostPeiTest, PagesArePageAlignedAndRecordedInAHob) {
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ((*s)->AllocatePages(s, EfiBootServicesData, 32, &address), EFI_SUCCESS);
  EXPECT_EQ(address % 4096, 0u);
  EXPECT_TRUE(pei.InArena((void*)(uintptr_t)address, 32 * 4096));
  // Writing all 32 pages, 131072 bytes, shows that the whole range is usable memory and not only
  // its first page.
  std::memset((void*)(uintptr_t)address, 0xA5, 32 * 4096);
  // One allocation gives exactly one memory allocation HOB, whose base and length must match what
  // the caller received.
  auto hobs = pei.Hobs(EFI_HOB_TYPE_MEMORY_ALLOCATION);
  ASSERT_EQ(hobs.size(), 1u);
  auto* m = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hobs[0]);
  EXPECT_EQ(m->AllocDescriptor.MemoryBaseAddress, address);
  EXPECT_EQ(m->AllocDescriptor.MemoryLength, 32u * 4096);
  EXPECT_EQ(pei.counters().page_bytes, 32u * 4096);
}

TEST_F(HostPeiTest, FaultInjectionByCallNumberAndByBudget) {
  void* p = nullptr;
  EFI_PHYSICAL_ADDRESS a = 0;
  // Pool and page requests share one numbering: the pool call is number 1 and the page call number
  // 2, which fails. The pool call after it succeeds, so the fault strikes once.
  pei.FailAllocationNumber(2);
  EXPECT_EQ((*s)->AllocatePool(s, 8, &p), EFI_SUCCESS);
  EXPECT_EQ((*s)->AllocatePages(s, EfiBootServicesData, 1, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*s)->AllocatePool(s, 8, &p), EFI_SUCCESS);

  // The budget counts from this call, so the 16 pool bytes taken before do not matter. 60 leaves
  // 40; the request for 41 is refused and costs nothing; 40 then fits exactly, and even 1 byte
  // more fails.
  pei.SetAllocationByteBudget(100);
  EXPECT_EQ((*s)->AllocatePool(s, 60, &p), EFI_SUCCESS);
  EXPECT_EQ((*s)->AllocatePool(s, 41, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*s)->AllocatePool(s, 40, &p), EFI_SUCCESS);
  EXPECT_EQ((*s)->AllocatePool(s, 1, &p), EFI_OUT_OF_RESOURCES);
  pei.ClearFaults();
  EXPECT_EQ((*s)->AllocatePool(s, 1, &p), EFI_SUCCESS);

  // One byte above the largest pool request is refused even with no fault set.
  EXPECT_EQ((*s)->AllocatePool(s, HostPei::kMaxPoolRequest + 1, &p), EFI_OUT_OF_RESOURCES);
  // Refused requests count as calls but not as bytes. The eight pool calls ask for 8, 8, 60, 41,
  // 40, 1, 1 and the oversized amount. The four failures are the page call, 41, the first 1 and
  // the oversized one, which leaves 117 bytes granted.
  EXPECT_EQ(pei.counters().pool_calls, 8u);
  EXPECT_EQ(pei.counters().page_calls, 1u);
  EXPECT_EQ(pei.counters().failed_calls, 4u);
  EXPECT_EQ(pei.counters().pool_bytes, 8u + 8 + 60 + 40 + 1);
}

// Each service the module calls, called once through the table with its
// result pointer holding a marker; the call succeeds unless failed.
struct ServiceCall {
  // This value also selects the expected failure status and the slot in the per-service call
  // counters.
  HostPei::Service service;
  // A plain function pointer, so the lambdas below cannot capture anything: what they need comes
  // through the arguments or from static storage.
  EFI_STATUS (*call)(const EFI_PEI_SERVICES** s, uintptr_t* result);
};

// The volume is static because the environment is given a raw pointer to its bytes and file
// handles point into them. Repeated calls return the same bytes at the same address.
const std::vector<uint8_t>& OneFileVolume() {
  static const std::vector<uint8_t> volume =
      fv::BuildVolume({{kGuidA, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, {1, 2}}}}});
  return volume;
}

const ServiceCall kServiceCalls[] = {
    {HostPei::Service::kInstallPpi,
     [](const EFI_PEI_SERVICES** s, uintptr_t*) {
       // The descriptor is static so that it outlives the call, as the installed PPI may refer to
       // it. It uses kGuidB, which the test looks up to see whether a failed install left anything
       // behind.
       static EFI_PEI_PPI_DESCRIPTOR d = {
           EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB, nullptr};
       return (*s)->InstallPpi(s, &d);
     }},
    {HostPei::Service::kLocatePpi,
     [](const EFI_PEI_SERVICES** s, uintptr_t* r) {
       // This succeeds only after the test has installed a PPI under kGuidA.
       return (*s)->LocatePpi(s, &kGuidA, 0, nullptr, reinterpret_cast<void**>(r));
     }},
    {HostPei::Service::kGetBootMode,
     [](const EFI_PEI_SERVICES** s, uintptr_t* r) {
       return (*s)->GetBootMode(s, reinterpret_cast<EFI_BOOT_MODE*>(r));
     }},
    {HostPei::Service::kGetHobList,
     [](const EFI_PEI_SERVICES** s, uintptr_t* r) {
       return (*s)->GetHobList(s, reinterpret_cast<void**>(r));
     }},
    {HostPei::Service::kCreateHob,
     [](const EFI_PEI_SERVICES** s, uintptr_t* r) {
       return (*s)->CreateHob(s, EFI_HOB_TYPE_GUID_EXTENSION, 32, reinterpret_cast<void**>(r));
     }},
    {HostPei::Service::kFfsFindNextVolume,
     [](const EFI_PEI_SERVICES** s, uintptr_t* r) {
       return (*s)->FfsFindNextVolume(s, 0, reinterpret_cast<EFI_PEI_FV_HANDLE*>(r));
     }},
    {HostPei::Service::kFfsFindNextFile,
     [](const EFI_PEI_SERVICES** s, uintptr_t* r) {
       void* file = nullptr;
       EFI_STATUS status =
           (*s)->FfsFindNextFile(s, EFI_FV_FILETYPE_FREEFORM, (void*)OneFileVolume().data(), &file);
       if (!EFI_ERROR(status)) *r = (uintptr_t)file;
       return status;
     }},
    {HostPei::Service::kFfsFindSectionData,
     [](const EFI_PEI_SERVICES** s, uintptr_t* r) {
       const auto* fvh =
           reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(OneFileVolume().data());
       void* file = const_cast<uint8_t*>(OneFileVolume().data() + fvh->HeaderLength);
       return (*s)->FfsFindSectionData(s, EFI_SECTION_RAW, file, reinterpret_cast<void**>(r));
     }},
    {HostPei::Service::kAllocatePages,
     [](const EFI_PEI_SERVICES** s, uintptr_t* r) {
       // The address starts as the marker and is copied back whatever the status, so a failed call
       // that wrote to it would show. The local is needed because a physical address has 64 bits
       // even where uintptr_t has 32.
       EFI_PHYSICAL_ADDRESS a = *r;
       EFI_STATUS status = (*s)->AllocatePages(s, EfiBootServicesData, 1, &a);
       *r = (uintptr_t)a;
       return status;
     }},
    {HostPei::Service::kAllocatePool,
     [](const EFI_PEI_SERVICES** s, uintptr_t* r) {
       return (*s)->AllocatePool(s, 16, reinterpret_cast<void**>(r));
     }},
};

TEST_F(HostPeiTest, EveryServiceCanBeFailedByCallNumberAndChangesNothing) {
  static int ppi = 1;
  pei.InstallPpi(kGuidA, &ppi);
  pei.AddFirmwareVolume(OneFileVolume().data());
  for (const ServiceCall& c : kServiceCalls) {
    SCOPED_TRACE(HostPei::ServiceName(c.service));
    pei.ResetCounters();
    const uint8_t* hob_end =
        reinterpret_cast<const uint8_t*>(pei.Hobs(EFI_HOB_TYPE_END_OF_HOB_LIST)[0]);
    uintptr_t ok = 0;
    // The second call fails: the first is another service's.
    pei.FailServiceCall(2);
    EXPECT_EQ(kServiceCalls[1].call(s, &ok), EFI_SUCCESS);
    uintptr_t result = 0x5A5A5A5A;
    EXPECT_EQ(c.call(s, &result), HostPei::FailureStatus(c.service));
    EXPECT_EQ(result, 0x5A5A5A5Au);
    ASSERT_TRUE(pei.service_failed());
    EXPECT_EQ(pei.failed_service(), c.service);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(pei.Hobs(EFI_HOB_TYPE_END_OF_HOB_LIST)[0]), hob_end);
    EXPECT_EQ(pei.LocatePpi(kGuidB), nullptr);
    EXPECT_EQ(c.call(s, &result), EFI_SUCCESS);  // the fault is spent
    EXPECT_EQ(pei.counters().service_calls, 3u);
    EXPECT_EQ(pei.counters().calls[(size_t)c.service],
              c.service == HostPei::Service::kLocatePpi ? 3u : 2u);
    pei.UninstallPpi(kGuidB);
  }
  EXPECT_EQ(pei.LocatePpi(kGuidA), &ppi);
  pei.UninstallPpi(kGuidA);
  EXPECT_EQ(pei.LocatePpi(kGuidA), nullptr);
}

TEST(HostPeiKeptArena, TheNextEnvironmentTakesTheMappingBack) {
  HostPei::Options options;
  options.arena_bytes = 1u << 20;
  options.keep_arena = true;
  uintptr_t first = 0;
  for (int round = 0; round < 2; ++round) {
    HostPei pei(options);
    const EFI_PEI_SERVICES** s = pei.Services();
    void* p = nullptr;
    ASSERT_EQ((*s)->AllocatePool(s, 64, &p), EFI_SUCCESS);
    if (round == 0)
      first = (uintptr_t)p;
    else
      EXPECT_EQ((uintptr_t)p, first);
    EXPECT_TRUE(pei.InArena(p, 64));
  }
}

TEST_F(HostPeiTest, ArenaExhaustionFailsCleanly) {
  HostPei::Options tiny;
  // 64 KiB is 16 pages, so 32 pages cannot fit, and that refusal must not use up anything. 15
  // pages then take 61440 bytes and leave at most 4096. A pool request for all 4096 is expected to
  // fail, so something besides the requested bytes takes space too, while 1024 still fits.
  tiny.arena_bytes = 64 * 1024;
  pei.~HostPei();
  new (&pei) HostPei(tiny);
  s = pei.Services();
  EFI_PHYSICAL_ADDRESS a = 0;
  void* p = nullptr;
  EXPECT_EQ((*s)->AllocatePages(s, EfiBootServicesData, 32, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*s)->AllocatePages(s, EfiBootServicesData, 15, &a), EFI_SUCCESS);
  EXPECT_EQ((*s)->AllocatePool(s, 4096, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*s)->AllocatePool(s, 1024, &p), EFI_SUCCESS);
}

TEST_F(HostPeiTest, FirmwareVolumeWalkFindsFilesAndSectionsByType) {
  const EFI_GUID f1 = {1, 0, 0, {0}}, f2 = {2, 0, 0, {0}}, f3 = {3, 0, 0, {0}};
  std::vector<fv::File> files = {
      {f1,
       EFI_FV_FILETYPE_FREEFORM,
       {{EFI_SECTION_USER_INTERFACE, {'a', 0}}, {EFI_SECTION_RAW, {1, 2, 3}}}},
      {f2, EFI_FV_FILETYPE_RAW, {{EFI_SECTION_RAW, {9}}}},
      {f3, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, {4, 5, 6, 7, 8}}}},
  };
  std::vector<uint8_t> volume = fv::BuildVolume(files);
  std::vector<uint8_t> second = fv::BuildVolume({});
  pei.AddFirmwareVolume(volume.data());
  pei.AddFirmwareVolume(second.data());

  EFI_PEI_FV_HANDLE handle = nullptr;
  ASSERT_EQ((*s)->FfsFindNextVolume(s, 0, &handle), EFI_SUCCESS);
  EXPECT_EQ(handle, volume.data());
  ASSERT_EQ((*s)->FfsFindNextVolume(s, 1, &handle), EFI_SUCCESS);
  EXPECT_EQ((*s)->FfsFindNextVolume(s, 2, &handle), EFI_NOT_FOUND);

  EFI_PEI_FILE_HANDLE file = nullptr;
  std::vector<EFI_GUID> names;
  while ((*s)->FfsFindNextFile(s, EFI_FV_FILETYPE_FREEFORM, volume.data(), &file) == EFI_SUCCESS)
    names.push_back(static_cast<EFI_FFS_FILE_HEADER*>(file)->Name);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].Data1, 1u);
  EXPECT_EQ(names[1].Data1, 3u);

  file = nullptr;
  ASSERT_EQ((*s)->FfsFindNextFile(s, EFI_FV_FILETYPE_FREEFORM, volume.data(), &file), EFI_SUCCESS);
  void* data = nullptr;
  ASSERT_EQ((*s)->FfsFindSectionData(s, EFI_SECTION_RAW, file, &data), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(data, "\x01\x02\x03", 3), 0);
  EXPECT_EQ((*s)->FfsFindSectionData(s, EFI_SECTION_PE32, file, &data), EFI_NOT_FOUND);

  file = nullptr;
  EXPECT_EQ((*s)->FfsFindNextFile(s, EFI_FV_FILETYPE_FREEFORM, second.data(), &file),
            EFI_NOT_FOUND);
}

TEST_F(HostPeiTest, DeletedFilesAreSkipped) {
  const EFI_GUID f1 = {1, 0, 0, {0}}, f2 = {2, 0, 0, {0}};
  std::vector<uint8_t> volume =
      fv::BuildVolume({{f1, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, {1}}}},
                       {f2, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, {2}}}}});
  auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(volume.data());
  auto* first = reinterpret_cast<EFI_FFS_FILE_HEADER*>(volume.data() + header->HeaderLength);
  first->State &= (uint8_t)~EFI_FILE_DELETED;  // erase polarity 1: clearing a bit sets it
  EFI_PEI_FILE_HANDLE file = nullptr;
  ASSERT_EQ((*s)->FfsFindNextFile(s, EFI_FV_FILETYPE_FREEFORM, volume.data(), &file), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_FFS_FILE_HEADER*>(file)->Name.Data1, 2u);
}

TEST_F(HostPeiTest, VolumeWalkStaysInsideMalformedVolumes) {
  // Header fields that point past the volume find no file; the walk reads
  // nothing outside the volume's FvLength bytes (the sanitizer build checks
  // that: the volume is a heap block of exactly that size).
  struct Case {
    const char* name;
    void (*mutate)(std::vector<uint8_t>& volume);
  } cases[] = {
      {"extension header past the end",
       [](std::vector<uint8_t>& v) {
         auto* h = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data());
         h->ExtHeaderOffset = (UINT16)(v.size() - 4);
       }},
      {"extension header size wraps the offset",
       [](std::vector<uint8_t>& v) {
         auto* h = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data());
         h->ExtHeaderOffset = h->HeaderLength;
         auto* ext = reinterpret_cast<EFI_FIRMWARE_VOLUME_EXT_HEADER*>(v.data() + h->HeaderLength);
         ext->ExtHeaderSize = 0xFFFFFFF0u - h->HeaderLength;
       }},
      {"header longer than the volume",
       [](std::vector<uint8_t>& v) {
         reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data())->HeaderLength = 0xFFFF;
       }},
      {"large-file header in the last 24 bytes",
       [](std::vector<uint8_t>& v) {
         auto* h = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data());
         h->HeaderLength = (UINT16)(v.size() - sizeof(EFI_FFS_FILE_HEADER));
         auto* f = reinterpret_cast<EFI_FFS_FILE_HEADER*>(v.data() + h->HeaderLength);
         f->Attributes = FFS_ATTRIB_LARGE_FILE;
         f->Type = EFI_FV_FILETYPE_FREEFORM;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fv::VolumeOptions options;
    options.size = 4096;
    std::vector<uint8_t> volume = fv::BuildVolume({}, options);
    ASSERT_EQ(volume.size(), 4096u);
    c.mutate(volume);
    pei.ClearFirmwareVolumes();
    pei.AddFirmwareVolume(volume.data());
    EFI_PEI_FILE_HANDLE file = nullptr;
    EXPECT_EQ((*s)->FfsFindNextFile(s, EFI_FV_FILETYPE_ALL, volume.data(), &file), EFI_NOT_FOUND);
  }
}

// Slots the module does not use still hold callable functions that return an error, so a stray
// call shows up as a status and not as a jump through a null pointer.
TEST_F(HostPeiTest, UnusedSlotsAnswerUnsupported) {
  EXPECT_EQ((*s)->NotifyPpi(s, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ((*s)->InstallPeiMemory(s, 0, 0), EFI_UNSUPPORTED);
  EXPECT_EQ((*s)->FreePages(s, 0, 1), EFI_UNSUPPORTED);
  EXPECT_EQ((*s)->Hdr.Signature, PEI_SERVICES_SIGNATURE);
}

}  // namespace
