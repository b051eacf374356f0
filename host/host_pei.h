// The host PEI environment: a stand-in for a PEI core that the module cannot
// tell from the real one. It builds a real EFI_PEI_SERVICES table whose slots
// behave as the PI specification says for everything the module uses:
//   - PPI database (InstallPpi with descriptor lists, LocatePpi by GUID and
//     instance, optionally returning the descriptor);
//   - boot mode get and set;
//   - AllocatePages (page aligned) and AllocatePool from a bounded arena, with
//     counters and fault injection; pool requests above 65520 bytes fail, as
//     in a real core, whose pool allocations are HOBs with 16-bit lengths;
//   - CopyMem and SetMem;
//   - a HOB list in PI format (PHIT first, end of list last) that CreateHob
//     appends to;
//   - firmware volumes mapped in memory, walked by FfsFindNextVolume,
//     FfsFindNextFile and FfsFindSectionData over real FV, FFS and section
//     headers;
//   - every other slot answers EFI_UNSUPPORTED;
//   - fault injection on every service the module calls: the N-th call of
//     any of them fails with that service's error status and writes nothing.
// Constructing a HostPei registers its services pointer as the one that the
// host build's GetPeiServicesPointer returns; destroying it unregisters it.
// One HostPei exists at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/fault_points.h"
#include "pi/hob.h"
#include "pi/pei_services.h"

void HostRegisterPeiServices(const EFI_PEI_SERVICES** services);

class HostPei {
 public:
  // Largest AllocatePool request a PEI core serves.
  static constexpr uint32_t kMaxPoolRequest = 65520;

  struct Options {
    uint32_t arena_bytes = 256u << 20;  // pages and pool together
    uint32_t hob_bytes = 1u << 20;      // room for the HOB list
    EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
    // The arena's mapping outlives the environment and serves the next one
    // of the same size (its pages stay resident; what they held stays too,
    // as pool memory of a real core is not cleared). For fuzzers, which
    // make one environment after another.
    bool keep_arena = false;
  };

  // The services of the table that the module calls, in table order. Calls
  // through the table are counted and can be made to fail; the environment's
  // own methods (InstallPpi, LocatePpi below) are not counted.
  enum class Service : uint8_t {
    kInstallPpi,
    kLocatePpi,
    kGetBootMode,
    kGetHobList,
    kCreateHob,
    kFfsFindNextVolume,
    kFfsFindNextFile,
    kFfsFindSectionData,
    kAllocatePages,
    kAllocatePool,
  };
  static constexpr size_t kServiceCount = 10;
  static const char* ServiceName(Service service);
  // What an injected failure of the service returns: EFI_OUT_OF_RESOURCES
  // for InstallPpi, CreateHob and the allocations, EFI_NOT_FOUND for
  // LocatePpi and the firmware-volume walk, EFI_DEVICE_ERROR for GetHobList
  // and GetBootMode.
  static EFI_STATUS FailureStatus(Service service);

  // Counters of allocation calls since construction (or ResetCounters).
  struct Counters {
    uint32_t pool_calls = 0;             // AllocatePool calls, failed ones included
    uint32_t page_calls = 0;             // AllocatePages calls, failed ones included
    uint32_t failed_calls = 0;           // calls that returned an error
    uint64_t pool_bytes = 0;             // bytes handed out by AllocatePool
    uint64_t page_bytes = 0;             // bytes handed out by AllocatePages
    uint64_t peak_bytes = 0;             // highest arena use (pool + pages)
    uint32_t service_calls = 0;          // calls of the services above through the table
    uint32_t calls[kServiceCount] = {};  // the same per service
    uint32_t allocations() const { return pool_calls + page_calls; }
  };

  HostPei();
  explicit HostPei(const Options& options);
  ~HostPei();
  HostPei(const HostPei&) = delete;
  HostPei& operator=(const HostPei&) = delete;

  // The PEI services pointer (pointer to the pointer to the table).
  const EFI_PEI_SERVICES** Services() const;

  // PPI database, as a platform PEIM would use it through the table.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  // Installs one PPI with a descriptor owned by the environment.
  EFI_STATUS InstallPpi(const EFI_GUID& guid, void* interface);
  void* LocatePpi(const EFI_GUID& guid, uint32_t instance = 0) const;
  // Takes every PPI of that GUID out of the database, as a platform that
  // changes between calls (fuzzers playing one platform after another).
  void UninstallPpi(const EFI_GUID& guid);

  EFI_BOOT_MODE boot_mode() const { return boot_mode_; }
  void set_boot_mode(EFI_BOOT_MODE mode) { boot_mode_ = mode; }

  // Fault injection on AllocatePool and AllocatePages together: the N-th call
  // from now (1 for the next one) fails with EFI_OUT_OF_RESOURCES; 0 turns
  // it off.
  void FailAllocationNumber(uint32_t n);
  // Every call that would bring the bytes handed out from now past budget
  // fails; UINT64_MAX turns it off.
  void SetAllocationByteBudget(uint64_t budget);
  // Fault injection on every service of the list above: the N-th call of any
  // of them from now (1 for the next one) returns FailureStatus and changes
  // nothing, neither the environment nor what the caller's pointers address;
  // 0 turns it off. An allocation failed this way also counts as a failed
  // allocation call.
  void FailServiceCall(uint32_t n);
  // Fault injection below the services (host/fault_points.h): the N-th
  // open, read, write or close of one of the module's streams, buffer it
  // takes from a buffer manager, query of one of its readers, or memory read
  // that can come out one byte short, from now (1 for the next one) fails as
  // that operation fails, changing nothing; 0 turns it off. Constructing a
  // HostPei resets the count; ClearFaults turns this off too.
  void FailModuleOperation(uint32_t n);
  // A core whose GetHobList or CreateHob (the service given) answers
  // EFI_SUCCESS with a null pointer, CreateHob making no HOB, while on;
  // ClearFaults turns both off.
  void AnswerWithoutResult(Service service, bool on) {
    const uint32_t bit = 1u << (uint32_t)service;
    without_result_ = on ? without_result_ | bit : without_result_ & ~bit;
  }
  // The service whose call the injection failed, once it has.
  bool service_failed() const { return service_failed_; }
  Service failed_service() const { return failed_service_; }
  void ClearFaults();
  const Counters& counters() const { return counters_; }
  void ResetCounters() { counters_ = Counters(); }
  // Whether [p, p+n) lies wholly inside memory handed out by the arena.
  bool InArena(const void* p, size_t n) const;

  // The HOB list: first HOB (PHIT) and a walk over all HOBs of one type.
  void* HobList() const;
  std::vector<const EFI_HOB_GENERIC_HEADER*> Hobs(uint16_t type) const;

  // Firmware volumes: each base must hold an EFI_FIRMWARE_VOLUME_HEADER and
  // stay mapped while the environment uses it. Instances are numbered in the
  // order of addition.
  void AddFirmwareVolume(const void* base);
  void ClearFirmwareVolumes();

 private:
  struct Impl;
  friend struct Impl;
  EFI_STATUS AllocatePool(uint32_t size, void** buffer);
  EFI_STATUS AllocatePages(uint32_t pages, EFI_PHYSICAL_ADDRESS* memory);
  bool TakeAllocation(uint64_t bytes);
  bool FailsNow(Service service);
  bool AnswersWithoutResult(Service service) const {
    return (without_result_ >> (uint32_t)service & 1) != 0;
  }
  EFI_HOB_HANDOFF_INFO_TABLE* Phit() const;
  void UpdateFreeMemory();
  void* AppendHob(uint16_t type, uint16_t length);

  EFI_PEI_SERVICES table_;
  const EFI_PEI_SERVICES* table_pointer_;
  EFI_BOOT_MODE boot_mode_;
  Options options_;
  Counters counters_;
  uint32_t fail_countdown_ = 0;
  uint64_t byte_budget_ = UINT64_MAX;
  uint64_t bytes_since_budget_ = 0;
  uint32_t service_countdown_ = 0;
  bool service_failed_ = false;
  uint32_t without_result_ = 0;  // a bit per service
  Service failed_service_ = Service::kInstallPpi;

  // The arena: pool grows up from the bottom, pages come down from the top.
  uint8_t* arena_ = nullptr;
  uint32_t pool_top_ = 0;
  uint32_t pages_bottom_ = 0;

  uint8_t* hob_memory_ = nullptr;
  struct PpiEntry {
    const EFI_GUID* guid;
    EFI_PEI_PPI_DESCRIPTOR* descriptor;
  };
  std::vector<PpiEntry> ppis_;
  std::vector<EFI_PEI_PPI_DESCRIPTOR*> owned_descriptors_;
  std::vector<const void*> volumes_;
};
