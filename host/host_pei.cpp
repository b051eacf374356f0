// The host PEI environment (see host_pei.h).
#include "host/host_pei.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "host/module_reset.h"
#include "pi/firmware_volume.h"

// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang (the fuzzer
// build) through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a compiler without __has_feature could not parse it in the same
// condition as the defined() check.
#define HOST_ASAN 1
#endif
#endif

#if defined(HOST_ASAN)
#include <sanitizer/asan_interface.h>
#define HOST_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define HOST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// The casts keep the arguments used, so builds without the sanitizer give no warnings about unused
// values.
#define HOST_POISON(p, n) ((void)(p), (void)(n))
#define HOST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr uint32_t kPageSize = 4096;
// Pool blocks are 8-byte aligned, with an unaddressable gap between them so
// that AddressSanitizer reports a module that reads or writes past its block.
constexpr uint32_t kPoolAlign = 8;
// The gap also lies before the first block and is kept between the pool and the lowest page.
constexpr uint32_t kPoolRedZone = 32;

// Says only that an environment exists. The table's slots do not use it; they go through
// Impl::From.
HostPei* gCurrent = nullptr;

// The arena mapping a keep_arena environment left for the next one.
struct KeptArena {
  uint8_t* base = nullptr;
  uint32_t bytes = 0;
};
// Holds at most one mapping, which belongs to this variable until a constructor takes it over or a
// destructor replaces it. A null base means there is none.
KeptArena gKeptArena;

// align must be a power of two; 13 with align 8 gives 16. A value within align - 1 of the 32-bit
// limit would wrap, so callers bound it where that matters.
uint32_t AlignUp(uint32_t value, uint32_t align) { return (value + align - 1) & ~(align - 1); }

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The EFIAPI slots of the table. Each finds its environment from the services
// pointer it is handed (the pointer is a member of the HostPei).
struct HostPei::Impl {
  // Steps back from the address of table_pointer_ to the object around it. This works only with
  // the exact pointer Services() returns; a copy of the table pointer kept elsewhere would lead to
  // a wrong object.
  static HostPei* From(const EFI_PEI_SERVICES** services) {
    return reinterpret_cast<HostPei*>(reinterpret_cast<uint8_t*>(services) -
                                      offsetof(HostPei, table_pointer_));
  }

  static EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES** services,
                                      const EFI_PEI_PPI_DESCRIPTOR* list) {
    HostPei* self = From(services);
    // The call is counted before its arguments are looked at, so a call with bad arguments also
    // uses up a step of the countdown. Host code calling HostPei::InstallPpi directly is not
    // counted.
    if (self->FailsNow(Service::kInstallPpi)) return FailureStatus(Service::kInstallPpi);
    return self->InstallPpi(list);
  }

  static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES** services, const EFI_GUID* guid,
                                     UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                     VOID** ppi) {
    HostPei* self = From(services);
    if (self->FailsNow(Service::kLocatePpi)) return FailureStatus(Service::kLocatePpi);
    return Find(self, guid, instance, descriptor, ppi);
  }

  // Walks the entries in the order they were installed and counts only those with the wanted GUID:
  // with A, B, A installed, instance 1 of A is the third entry. The host's LocatePpi uses this
  // too, past the fault injection, and passes no descriptor.
  static EFI_STATUS Find(const HostPei* self, const EFI_GUID* guid, UINTN instance,
                         EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
    if (guid == nullptr || ppi == nullptr) return EFI_INVALID_PARAMETER;
    UINTN seen = 0;
    for (const PpiEntry& entry : self->ppis_) {
      if (!SameGuid(*entry.guid, *guid)) continue;
      if (seen++ != instance) continue;
      if (descriptor != nullptr) *descriptor = entry.descriptor;
      *ppi = entry.descriptor->Ppi;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES** services, EFI_BOOT_MODE* mode) {
    HostPei* self = From(services);
    if (self->FailsNow(Service::kGetBootMode)) return FailureStatus(Service::kGetBootMode);
    if (mode == nullptr) return EFI_INVALID_PARAMETER;
    *mode = self->boot_mode_;
    return EFI_SUCCESS;
  }

  // Has no place among the countable services, so it never fails. The boot mode is held twice,
  // here and in the handoff HOB, and both must change together or GetBootMode and the HOB list
  // would disagree.
  static EFI_STATUS EFIAPI SetBootMode(const EFI_PEI_SERVICES** services, EFI_BOOT_MODE mode) {
    HostPei* self = From(services);
    self->boot_mode_ = mode;
    self->Phit()->BootMode = mode;
    return EFI_SUCCESS;
  }

  // When AnswersWithoutResult says so, the call succeeds with a null list, which shows whether a
  // caller looks at more than the status.
  static EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES** services, VOID** list) {
    HostPei* self = From(services);
    if (self->FailsNow(Service::kGetHobList)) return FailureStatus(Service::kGetHobList);
    if (list == nullptr) return EFI_INVALID_PARAMETER;
    *list = self->AnswersWithoutResult(Service::kGetHobList) ? nullptr : self->hob_memory_;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES** services, UINT16 type, UINT16 length,
                                     VOID** hob) {
    HostPei* self = From(services);
    if (self->FailsNow(Service::kCreateHob)) return FailureStatus(Service::kCreateHob);
    if (hob == nullptr) return EFI_INVALID_PARAMETER;
    if (self->AnswersWithoutResult(Service::kCreateHob)) {
      *hob = nullptr;
      return EFI_SUCCESS;
    }
    void* made = self->AppendHob(type, length);
    // A length too short for a header, one too large to round and a full list all end in this same
    // status.
    if (made == nullptr) return EFI_OUT_OF_RESOURCES;
    *hob = made;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FfsFindNextVolume(const EFI_PEI_SERVICES** services, UINTN instance,
                                             EFI_PEI_FV_HANDLE* volume) {
    HostPei* self = From(services);
    if (self->FailsNow(Service::kFfsFindNextVolume)) {
      return FailureStatus(Service::kFfsFindNextVolume);
    }
    if (volume == nullptr) return EFI_INVALID_PARAMETER;
    // The instance number is the position in the order of AddFirmwareVolume calls.
    if (instance >= self->volumes_.size()) return EFI_NOT_FOUND;
    *volume = const_cast<void*>(self->volumes_[instance]);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FfsFindNextFile(const EFI_PEI_SERVICES** services, EFI_FV_FILETYPE type,
                                           EFI_PEI_FV_HANDLE volume, EFI_PEI_FILE_HANDLE* file) {
    // The environment is needed only for the fault count. The walk itself works on the handle,
    // which need not be one of the registered volumes.
    if (From(services)->FailsNow(Service::kFfsFindNextFile)) {
      return FailureStatus(Service::kFfsFindNextFile);
    }
    if (volume == nullptr || file == nullptr) return EFI_INVALID_PARAMETER;
    return FindNextFile(static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(volume), type, file);
  }

  static EFI_STATUS EFIAPI FfsFindSectionData(const EFI_PEI_SERVICES** services,
                                              EFI_SECTION_TYPE type, EFI_PEI_FILE_HANDLE file,
                                              VOID** data) {
    if (From(services)->FailsNow(Service::kFfsFindSectionData)) {
      return FailureStatus(Service::kFfsFindSectionData);
    }
    if (file == nullptr || data == nullptr) return EFI_INVALID_PARAMETER;
    return FindSection(static_cast<const EFI_FFS_FILE_HEADER*>(file), type, data);
  }

  static EFI_STATUS EFIAPI AllocatePages(const EFI_PEI_SERVICES** services, EFI_MEMORY_TYPE type,
                                         UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
    // Unlike in the other slots, a null result pointer is turned away before the call is counted.
    if (memory == nullptr) return EFI_INVALID_PARAMETER;
    (void)type;
    return From(services)->AllocatePages(pages, memory);
  }

  static EFI_STATUS EFIAPI AllocatePool(const EFI_PEI_SERVICES** services, UINTN size,
                                        VOID** buffer) {
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    return From(services)->AllocatePool(size, buffer);
  }

  static VOID EFIAPI CopyMem(VOID* destination, VOID* source, UINTN length) {
    // memmove allows the two ranges to overlap. A length of zero is skipped because the C library
    // does not permit null pointers even then.
    if (length != 0) std::memmove(destination, source, length);
  }

  static VOID EFIAPI SetMem(VOID* buffer, UINTN size, UINT8 value) {
    if (size != 0) std::memset(buffer, value, size);
  }

  // The slots the module does not use.
  static EFI_STATUS EFIAPI ReInstallPpi(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR*,
                                        const EFI_PEI_PPI_DESCRIPTOR*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI NotifyPpi(const EFI_PEI_SERVICES**, const VOID*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI InstallPeiMemory(const EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS,
                                            UINT64) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ReportStatusCode(const EFI_PEI_SERVICES**, UINT32, UINT32, UINT32,
                                            const EFI_GUID*, const VOID*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ResetSystem(const EFI_PEI_SERVICES**) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FfsFindFileByName(const EFI_GUID*, EFI_PEI_FV_HANDLE,
                                             EFI_PEI_FILE_HANDLE*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE, VOID*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE, VOID*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FindSectionData3(const EFI_PEI_SERVICES**, EFI_SECTION_TYPE, UINTN,
                                            EFI_PEI_FILE_HANDLE, VOID**, UINT32*) {
    return EFI_UNSUPPORTED;
  }
  // Has no status to return, so the caller simply carries on after the call.
  static VOID EFIAPI ResetSystem2(UINT32, EFI_STATUS, UINTN, VOID*) {}
  static EFI_STATUS EFIAPI FreePages(const EFI_PEI_SERVICES**, EFI_PHYSICAL_ADDRESS, UINTN) {
    return EFI_UNSUPPORTED;
  }

  // ------------------------------------------------------------ volume walk
  static UINT8 FileState(const EFI_FIRMWARE_VOLUME_HEADER* fv, const EFI_FFS_FILE_HEADER* f) {
    UINT8 state = f->State;
    // After this a set bit means the same in both polarities: a stored 0xF8 becomes 0x07, whose
    // highest bit 0x04 is EFI_FILE_DATA_VALID.
    if ((fv->Attributes & EFI_FVB2_ERASE_POLARITY) != 0) state = (UINT8)~state;
    // The highest state bit set says what the file is.
    UINT8 highest = 0x80;
    while (highest != 0 && (state & highest) == 0) highest >>= 1;
    // Zero when no bit is set, which the walk treats as an unusable file.
    return highest;
  }

  // room: the bytes from the header to the end of the volume; a large-file
  // header that does not fit in them gives size 0.
  static uint32_t FileSize(const EFI_FFS_FILE_HEADER* f, uint32_t room, uint32_t* header_size) {
    if ((f->Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      if (room < sizeof(EFI_FFS_FILE_HEADER2)) {
        *header_size = sizeof(EFI_FFS_FILE_HEADER2);
        return 0;
      }
      *header_size = sizeof(EFI_FFS_FILE_HEADER2);
      uint64_t size = reinterpret_cast<const EFI_FFS_FILE_HEADER2*>(f)->ExtendedSize;
      // A size beyond 32 bits becomes 0, which is smaller than any header and so ends the walk.
      return size > 0xFFFFFFFFu ? 0 : (uint32_t)size;
    }
    *header_size = sizeof(EFI_FFS_FILE_HEADER);
    return Read24(f->Size);
  }

  static EFI_STATUS FindNextFile(const EFI_FIRMWARE_VOLUME_HEADER* fv, EFI_FV_FILETYPE type,
                                 EFI_PEI_FILE_HANDLE* file) {
    // Nothing is read outside the volume's FvLength bytes: header fields
    // that point past them end the walk.
    if (fv->Signature != EFI_FVH_SIGNATURE || fv->FvLength > 0xFFFFFFFFu) return EFI_NOT_FOUND;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(fv);
    uint32_t length = (uint32_t)fv->FvLength;
    if (length < sizeof *fv || fv->HeaderLength > length) return EFI_NOT_FOUND;
    // Offsets are rounded up to 8 below; this keeps the rounding from wrapping.
    if (length > 0xFFFFFFF8u) length = 0xFFFFFFF8u;
    uint32_t offset;
    // A null handle starts a new walk; a handle from an earlier call continues behind that file.
    if (*file == nullptr) {
      offset = fv->HeaderLength;
      if (fv->ExtHeaderOffset != 0) {
        if (fv->ExtHeaderOffset > length ||
            length - fv->ExtHeaderOffset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
          return EFI_NOT_FOUND;
        }
        auto* ext =
            reinterpret_cast<const EFI_FIRMWARE_VOLUME_EXT_HEADER*>(base + fv->ExtHeaderOffset);
        if (ext->ExtHeaderSize > length - fv->ExtHeaderOffset) return EFI_NOT_FOUND;
        // With an extended header the first file follows that header, not the fixed one.
        offset = fv->ExtHeaderOffset + ext->ExtHeaderSize;
      }
    } else {
      const auto* current = static_cast<const EFI_FFS_FILE_HEADER*>(*file);
      const uint32_t at = (uint32_t)(reinterpret_cast<const uint8_t*>(current) - base);
      if (at >= length) return EFI_NOT_FOUND;
      uint32_t header_size;
      // A file at offset 72 with size 41 ends at 113, and the loop below rounds this up to 120,
      // counted from the start of the volume.
      offset = at + FileSize(current, length - at, &header_size);
    }
    uint8_t erased = (fv->Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
    for (offset = AlignUp(offset, 8);
         offset <= length && length - offset >= sizeof(EFI_FFS_FILE_HEADER);) {
      const auto* f = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(base + offset);
      // Erased flash where a header would be: the rest of the volume is free.
      bool free_space = true;
      for (size_t i = 0; i < sizeof *f && free_space; ++i)
        free_space = reinterpret_cast<const uint8_t*>(f)[i] == erased;
      // Only a header-sized run of erased bytes is checked; nothing behind it is searched.
      if (free_space) break;
      uint32_t header_size;
      uint32_t size = FileSize(f, length - offset, &header_size);
      // A size of zero is caught here as well; without this the offset might not move and the loop
      // would not end.
      if (size < header_size || size > length - offset) break;
      UINT8 state = FileState(fv, f);
      // A file marked for update still counts, as its replacement is not yet complete. Files in
      // other states are stepped over by their size, not treated as the end.
      bool usable = state == EFI_FILE_DATA_VALID || state == EFI_FILE_MARKED_FOR_UPDATE;
      // Asking for all types leaves out pad files, but asking for the pad type itself finds them.
      bool wanted =
          type == EFI_FV_FILETYPE_ALL ? f->Type != EFI_FV_FILETYPE_FFS_PAD : f->Type == type;
      if (usable && wanted) {
        *file = const_cast<EFI_FFS_FILE_HEADER*>(f);
        return EFI_SUCCESS;
      }
      offset = AlignUp(offset + size, 8);
    }
    return EFI_NOT_FOUND;
  }

  // Looks only at the sections directly in the file, and does not open sections that contain
  // others. The caller gets a pointer behind the section header but no length.
  static EFI_STATUS FindSection(const EFI_FFS_FILE_HEADER* f, EFI_SECTION_TYPE type, VOID** data) {
    // The walk handed out this file, so its header and size lie inside the volume.
    uint32_t header_size;
    // Passing the full large-header size as room lets the large-file branch through.
    uint32_t size = FileSize(f, sizeof(EFI_FFS_FILE_HEADER2), &header_size);
    const uint8_t* file = reinterpret_cast<const uint8_t*>(f);
    for (uint32_t offset = header_size; offset + sizeof(EFI_COMMON_SECTION_HEADER) <= size;) {
      const auto* s = reinterpret_cast<const EFI_COMMON_SECTION_HEADER*>(file + offset);
      uint32_t section_size = Read24(s->Size);
      uint32_t section_header = sizeof(EFI_COMMON_SECTION_HEADER);
      // This size value means the real one is in the longer header, which must itself fit in the
      // file before it is read.
      if (section_size == 0xFFFFFF) {
        if (offset + sizeof(EFI_COMMON_SECTION_HEADER2) > size) break;
        section_size = reinterpret_cast<const EFI_COMMON_SECTION_HEADER2*>(s)->ExtendedSize;
        section_header = sizeof(EFI_COMMON_SECTION_HEADER2);
      }
      // A section shorter than its own header would not move the offset forward, and one longer
      // than the rest of the file would lead past its end.
      if (section_size < section_header || section_size > size - offset) break;
      if (s->Type == type) {
        *data = const_cast<uint8_t*>(file + offset + section_header);
        return EFI_SUCCESS;
      }
      // The padding between sections is not part of their sizes: a 6-byte section at offset 24
      // ends at 30, and the next starts at 32.
      offset = AlignUp(offset + section_size, 4);
    }
    return EFI_NOT_FOUND;
  }
};

HostPei::HostPei() : HostPei(Options()) {}

HostPei::HostPei(const Options& options) : boot_mode_(options.boot_mode), options_(options) {
  // The module's state and its services pointer belong to the process, so two environments would
  // overwrite each other's.
  if (gCurrent != nullptr) std::abort();  // one environment at a time
  gCurrent = this;
  // Drops counts, an armed failure and the copies-only setting left by an earlier environment.
  ResetFaultPoints();

  std::memset(&table_, 0, sizeof table_);
  table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  // Major version in the upper 16 bits and minor in the lower: 1.70.
  table_.Hdr.Revision = (1u << 16) | 70u;
  table_.Hdr.HeaderSize = sizeof table_;
  table_.InstallPpi = Impl::InstallPpi;
  table_.ReInstallPpi = Impl::ReInstallPpi;
  table_.LocatePpi = Impl::LocatePpi;
  table_.NotifyPpi = Impl::NotifyPpi;
  table_.GetBootMode = Impl::GetBootMode;
  table_.SetBootMode = Impl::SetBootMode;
  table_.GetHobList = Impl::GetHobList;
  table_.CreateHob = Impl::CreateHob;
  table_.FfsFindNextVolume = Impl::FfsFindNextVolume;
  table_.FfsFindNextFile = Impl::FfsFindNextFile;
  table_.FfsFindSectionData = Impl::FfsFindSectionData;
  table_.InstallPeiMemory = Impl::InstallPeiMemory;
  table_.AllocatePages = Impl::AllocatePages;
  table_.AllocatePool = Impl::AllocatePool;
  table_.CopyMem = Impl::CopyMem;
  table_.SetMem = Impl::SetMem;
  table_.ReportStatusCode = Impl::ReportStatusCode;
  table_.ResetSystem = Impl::ResetSystem;
  table_.FfsFindFileByName = Impl::FfsFindFileByName;
  table_.FfsGetFileInfo = Impl::FfsGetFileInfo;
  table_.FfsGetVolumeInfo = Impl::FfsGetVolumeInfo;
  table_.RegisterForShadow = Impl::RegisterForShadow;
  table_.FindSectionData3 = Impl::FindSectionData3;
  table_.ResetSystem2 = Impl::ResetSystem2;
  table_.FreePages = Impl::FreePages;
  // Services() hands out the address of this member, so the object must stay where it is while the
  // module uses it.
  table_pointer_ = &table_;

  // Pages are cut from the top of the arena, so its size must be a whole number of pages for them
  // to be page-aligned.
  options_.arena_bytes = AlignUp(options_.arena_bytes, kPageSize);
  // Only a mapping of exactly the same size is reused. Its bytes are not cleared, so memory from a
  // kept arena may hold old contents where a new mapping reads as zero.
  if (options_.keep_arena && gKeptArena.base != nullptr &&
      gKeptArena.bytes == options_.arena_bytes) {
    arena_ = gKeptArena.base;  // poisoned whole when it was kept
    // Ownership moves to this object, so that the mapping is not unmapped or handed out twice.
    gKeptArena = KeptArena();
  } else {
    void* arena = mmap(nullptr, options_.arena_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (arena == MAP_FAILED) std::abort();
    arena_ = static_cast<uint8_t*>(arena);
    // Everything starts out unaddressable, and the two allocators open just the bytes they hand
    // out.
    HOST_POISON(arena_, options_.arena_bytes);
  }
  // Pool blocks grow upward from offset 0 and pages downward from the end; the space between the
  // two marks is free.
  pool_top_ = 0;
  pages_bottom_ = options_.arena_bytes;

  options_.hob_bytes = AlignUp(options_.hob_bytes, 8);
  // Zeroed by calloc, which takes fresh pages for a list this large and so
  // leaves them untouched (and out of the process's resident memory) until
  // HOBs are written; malloc's alignment covers the 8 bytes HOBs need.
  hob_memory_ = static_cast<uint8_t*>(std::calloc(1, options_.hob_bytes));
  if (hob_memory_ == nullptr) std::abort();
  // The handoff table must be the first HOB, as Phit() and the list walk start at hob_memory_.
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_memory_);
  phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit->Header.HobLength = sizeof *phit;
  phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit->BootMode = boot_mode_;
  phit->EfiMemoryBottom = (uintptr_t)arena_;
  phit->EfiMemoryTop = (uintptr_t)arena_ + options_.arena_bytes;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob_memory_ + sizeof *phit);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof *end;
  // Points at the end marker itself, the place where AppendHob writes the next HOB.
  phit->EfiEndOfHobList = (uintptr_t)end;
  UpdateFreeMemory();

  // A new environment is a new PEI phase: the module starts from its
  // load-time state.
  HostResetModuleState();
  // Comes last, when the table, the arena and the HOB list are complete.
  HostRegisterPeiServices(Services());
}

HostPei::~HostPei() {
  // Withdrawn first, before the memory behind the services goes away.
  HostRegisterPeiServices(nullptr);
  if (options_.keep_arena) {
    // Only what was handed out is addressable: poison that again.
    HOST_POISON(arena_, pool_top_);
    HOST_POISON(arena_ + pages_bottom_, options_.arena_bytes - pages_bottom_);
    if (gKeptArena.base != nullptr) {
      // The sanitizer's marks belong to addresses, not to the mapping. Left in place, they would
      // make a later mapping at the same address look unaddressable.
      HOST_UNPOISON(gKeptArena.base, gKeptArena.bytes);
      munmap(gKeptArena.base, gKeptArena.bytes);
    }
    gKeptArena = KeptArena{arena_, options_.arena_bytes};
  } else {
    HOST_UNPOISON(arena_, options_.arena_bytes);
    munmap(arena_, options_.arena_bytes);
  }
  std::free(hob_memory_);
  // Only descriptors made by the GUID overload of InstallPpi are owned; those from an installed
  // list stay with the caller.
  for (EFI_PEI_PPI_DESCRIPTOR* d : owned_descriptors_) delete d;
  gCurrent = nullptr;
}

const EFI_PEI_SERVICES** HostPei::Services() const {
  return const_cast<const EFI_PEI_SERVICES**>(&table_pointer_);
}

EFI_HOB_HANDOFF_INFO_TABLE* HostPei::Phit() const {
  return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_memory_);
}

// Must follow every change of pool_top_ or pages_bottom_, or the handoff HOB would state free
// memory that is already taken.
void HostPei::UpdateFreeMemory() {
  Phit()->EfiFreeMemoryBottom = (uintptr_t)arena_ + pool_top_;
  Phit()->EfiFreeMemoryTop = (uintptr_t)arena_ + pages_bottom_;
}

// Writes the new HOB over the end marker and puts a new marker behind it. HOBs already in the list
// never move, so pointers to them stay valid.
void* HostPei::AppendHob(uint16_t type, uint16_t length) {
  if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
  uint32_t rounded = AlignUp(length, 8);
  // The length field has 16 bits: 0xFFF9 would round to 0x10000 and be stored as 0.
  if (rounded > 0xFFFF) return nullptr;
  EFI_HOB_HANDOFF_INFO_TABLE* phit = Phit();
  uint8_t* end = reinterpret_cast<uint8_t*>((uintptr_t)phit->EfiEndOfHobList);
  uint32_t used = (uint32_t)(end - hob_memory_);
  // Leaves room for the new end marker too, so the list can be closed after any append that
  // succeeds.
  if (rounded + sizeof(EFI_HOB_GENERIC_HEADER) > options_.hob_bytes - used) return nullptr;
  auto* hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(end);
  std::memset(hob, 0, rounded);
  hob->HobType = type;
  // The rounded length is stored, since walking the list adds it to reach the next header: a
  // request for 20 bytes is recorded as 24.
  hob->HobLength = (uint16_t)rounded;
  auto* new_end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(end + rounded);
  new_end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  new_end->HobLength = sizeof *new_end;
  new_end->Reserved = 0;
  phit->EfiEndOfHobList = (uintptr_t)new_end;
  return hob;
}

EFI_STATUS HostPei::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  // Check the whole list before installing any of it.
  size_t count = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR* d = list;; ++d) {
    // An entry without the PPI flag, such as a notification, makes the whole list fail with
    // nothing installed.
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr)
      return EFI_INVALID_PARAMETER;
    ++count;
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  for (size_t i = 0; i < count; ++i) {
    // The entry refers to the caller's descriptor and GUID without copying them, so both must
    // outlive it.
    auto* d = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(&list[i]);
    ppis_.push_back(PpiEntry{d->Guid, d});
  }
  return EFI_SUCCESS;
}

// Keeps the address of guid, so a temporary must not be passed. The descriptor lives until the
// environment ends, even if the PPI is uninstalled earlier.
EFI_STATUS HostPei::InstallPpi(const EFI_GUID& guid, void* interface) {
  auto* d = new EFI_PEI_PPI_DESCRIPTOR{
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid, interface};
  owned_descriptors_.push_back(d);
  return InstallPpi(d);
}

// Null stands both for a PPI that is not there and for one installed with a null interface.
void* HostPei::LocatePpi(const EFI_GUID& guid, uint32_t instance) const {
  void* ppi = nullptr;
  EFI_STATUS status = Impl::Find(this, &guid, instance, nullptr, &ppi);
  return EFI_ERROR(status) ? nullptr : ppi;
}

// 1 fails the next allocation that gets as far as TakeAllocation, 0 fails none. Requests that do
// not fit, or that fail as service calls, are not counted.
void HostPei::FailAllocationNumber(uint32_t n) { fail_countdown_ = n; }

// The count starts again with each call, so earlier allocations do not weigh on the new budget.
// UINT64_MAX means no budget.
void HostPei::SetAllocationByteBudget(uint64_t budget) {
  byte_budget_ = budget;
  bytes_since_budget_ = 0;
}

// Removes every instance with this GUID, so the instance numbers of other GUIDs are unchanged.
void HostPei::UninstallPpi(const EFI_GUID& guid) {
  std::erase_if(ppis_, [&](const PpiEntry& e) { return SameGuid(*e.guid, guid); });
}

// One countdown runs across all the counted services together. Arming it also clears the record of
// the last failure.
void HostPei::FailServiceCall(uint32_t n) {
  service_countdown_ = n;
  service_failed_ = false;
}

const char* HostPei::ServiceName(Service service) {
  // Indexed by the enumerator's value, so the names must stay in the order of Service.
  static const char* const kNames[kServiceCount] = {
      "InstallPpi",    "LocatePpi",         "GetBootMode",     "GetHobList",
      "CreateHob",     "FfsFindNextVolume", "FfsFindNextFile", "FfsFindSectionData",
      "AllocatePages", "AllocatePool"};
  return kNames[(size_t)service];
}

// Lookups fail the same way as when nothing is there, so the caller cannot tell an injected
// failure from a missing item.
EFI_STATUS HostPei::FailureStatus(Service service) {
  switch (service) {
    case Service::kLocatePpi:
    case Service::kFfsFindNextVolume:
    case Service::kFfsFindNextFile:
    case Service::kFfsFindSectionData:
      return EFI_NOT_FOUND;
    case Service::kGetHobList:
    case Service::kGetBootMode:
      return EFI_DEVICE_ERROR;
    default:
      return EFI_OUT_OF_RESOURCES;
  }
}

// Counts one call of the service through the table; true when fault
// injection makes it fail.
bool HostPei::FailsNow(Service service) {
  ++counters_.service_calls;
  ++counters_.calls[(size_t)service];
  // With 3 armed, two calls pass and the third fails. The countdown then rests at 0, which means
  // disarmed, so later calls pass again.
  if (service_countdown_ == 0 || --service_countdown_ != 0) return false;
  service_failed_ = true;
  failed_service_ = service;
  return true;
}

// Counted separately from the service calls: this arms the process-wide fault points inside the
// module.
void HostPei::FailModuleOperation(uint32_t n) { FailFaultPoint(n); }

// Disarms everything but keeps the counters and the record of which service or fault point failed,
// so these can still be read afterwards.
void HostPei::ClearFaults() {
  FailFaultPoint(0);
  service_countdown_ = 0;
  fail_countdown_ = 0;
  byte_budget_ = UINT64_MAX;
  bytes_since_budget_ = 0;
  without_result_ = 0;
}

// Applies fault injection to one allocation call of the given size; false
// when the call is to fail.
bool HostPei::TakeAllocation(uint64_t bytes) {
  // A call refused here is not charged to the byte budget.
  if (fail_countdown_ != 0 && --fail_countdown_ == 0) return false;
  if (byte_budget_ != UINT64_MAX) {
    // Compares with what is left, as a sum could overflow: with a budget of 100 and 60 used, 40
    // bytes pass and 41 do not. A refused request uses up nothing, so a smaller one may still
    // succeed.
    if (bytes > byte_budget_ - bytes_since_budget_) return false;
    bytes_since_budget_ += bytes;
  }
  return true;
}

EFI_STATUS HostPei::AllocatePool(uint32_t size, void** buffer) {
  ++counters_.pool_calls;
  if (FailsNow(Service::kAllocatePool)) {
    ++counters_.failed_calls;
    return FailureStatus(Service::kAllocatePool);
  }
  // The first block starts at 32. If it has 10 bytes, the pool ends at 42 and the next block
  // starts at 80.
  uint32_t start = AlignUp(pool_top_ + kPoolRedZone, kPoolAlign);
  // start is compared with pages_bottom_ before the subtraction, which would otherwise wrap. A
  // size of 0 is accepted and still gets an address of its own, because the gap moves the next
  // start.
  bool fits = size <= kMaxPoolRequest && start <= pages_bottom_ && size <= pages_bottom_ - start;
  // The fit is tested first, so a request that could not succeed anyway does not use up an armed
  // failure.
  if (!fits || !TakeAllocation(size)) {
    ++counters_.failed_calls;
    return EFI_OUT_OF_RESOURCES;
  }
  pool_top_ = start + size;
  counters_.pool_bytes += size;
  // Includes the gaps between blocks, so the peak can exceed the sum of the sizes asked for.
  uint64_t used = (uint64_t)pool_top_ + (options_.arena_bytes - pages_bottom_);
  if (used > counters_.peak_bytes) counters_.peak_bytes = used;
  // Opens exactly the requested bytes; the alignment bytes behind them stay unaddressable.
  HOST_UNPOISON(arena_ + start, size);
  UpdateFreeMemory();
  *buffer = arena_ + start;
  return EFI_SUCCESS;
}

EFI_STATUS HostPei::AllocatePages(uint32_t pages, EFI_PHYSICAL_ADDRESS* memory) {
  ++counters_.page_calls;
  if (FailsNow(Service::kAllocatePages)) {
    ++counters_.failed_calls;
    return FailureStatus(Service::kAllocatePages);
  }
  // Widened before multiplying, as a large page count would wrap in 32 bits and seem to fit.
  uint64_t bytes = (uint64_t)pages * kPageSize;
  // Zero pages are refused, and the red zone above the pool must remain free after the pages are
  // taken.
  bool fits =
      pages != 0 && bytes <= pages_bottom_ && pages_bottom_ - bytes >= pool_top_ + kPoolRedZone;
  if (!fits || !TakeAllocation(bytes)) {
    ++counters_.failed_calls;
    return EFI_OUT_OF_RESOURCES;
  }
  pages_bottom_ -= (uint32_t)bytes;
  counters_.page_bytes += bytes;
  uint64_t used = (uint64_t)pool_top_ + (options_.arena_bytes - pages_bottom_);
  if (used > counters_.peak_bytes) counters_.peak_bytes = used;
  HOST_UNPOISON(arena_ + pages_bottom_, bytes);
  UpdateFreeMemory();
  // A real core records page allocations in memory allocation HOBs.
  auto* hob = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(
      AppendHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  // A full HOB list does not undo the allocation; the pages are handed out without a record.
  if (hob != nullptr) {
    hob->AllocDescriptor.MemoryBaseAddress = (uintptr_t)(arena_ + pages_bottom_);
    hob->AllocDescriptor.MemoryLength = bytes;
    // Fixed, whatever memory type the caller asked for, because the slot does not pass it on.
    hob->AllocDescriptor.MemoryType = EfiBootServicesData;
  }
  *memory = (uintptr_t)(arena_ + pages_bottom_);
  return EFI_SUCCESS;
}

bool HostPei::InArena(const void* p, size_t n) const {
  uintptr_t a = (uintptr_t)p;
  uintptr_t lo = (uintptr_t)arena_;
  // n is checked against the arena size before it is subtracted, so neither difference can wrap.
  if (a < lo || n > options_.arena_bytes || a - lo > options_.arena_bytes - n) return false;
  uint32_t off = (uint32_t)(a - lo);
  // The range must lie wholly in the used pool or start in the used pages; one that touches the
  // free middle is refused. The gaps between pool blocks count as inside.
  return off + n <= pool_top_ || off >= pages_bottom_;
}

// Direct access for the host: not counted, and not subject to the faults of the GetHobList
// service.
void* HostPei::HobList() const { return hob_memory_; }

std::vector<const EFI_HOB_GENERIC_HEADER*> HostPei::Hobs(uint16_t type) const {
  std::vector<const EFI_HOB_GENERIC_HEADER*> found;
  const uint8_t* p = hob_memory_;
  for (;;) {
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    // Tested before the end check, so asking for the end type returns the marker itself. The
    // pointers refer to the live list and are valid while the environment exists.
    if (h->HobType == type) found.push_back(h);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    p += h->HobLength;
  }
  return found;
}

// Keeps only the pointer, so the caller must hold the volume's bytes for as long as it is
// registered. The contents are checked later, when files are searched.
void HostPei::AddFirmwareVolume(const void* base) { volumes_.push_back(base); }

void HostPei::ClearFirmwareVolumes() { volumes_.clear(); }
