// The PEI services table and the PPI descriptor of the PI specification
// (volume 1, PEI core interface), with every slot in the order PI gives it
// so that the module works under any conforming PEI core.
#pragma once

#include "pi/uefi_base.h"

// Declared ahead of its definition because the function types below take pointers to the table,
// while the table itself is made of those function types.
struct EFI_PEI_SERVICES;

// One entry of a PPI list. It holds pointers only, so the GUID and the interface must stay valid
// for as long as the PPI is installed.
typedef struct {
  UINTN Flags;
  const EFI_GUID* Guid;
  VOID* Ppi;
} EFI_PEI_PPI_DESCRIPTOR;
// Three members of 4 bytes each. A build with 8-byte pointers stops here instead of producing
// lists that an IA-32 core would misread.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);

#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001u
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040u
// Mask of the two notify kinds, 0x20 | 0x40; a descriptor with neither bit is not a notification.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060u
// Set on the last real entry, not on an extra empty one after it. A list of a single PPI therefore
// has Flags 0x80000010; without the bit the core would read on past the array.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

// Boot modes.
#define BOOT_WITH_FULL_CONFIGURATION 0x00u
// The values are distinct codes, not flags, so a mode has to be compared whole: 0x03 is not the
// combination of 0x01 and 0x02.
#define BOOT_WITH_MINIMAL_CONFIGURATION 0x01u
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES 0x02u
#define BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS 0x03u
#define BOOT_WITH_DEFAULT_SETTINGS 0x04u
#define BOOT_ON_S4_RESUME 0x05u
#define BOOT_ON_S5_RESUME 0x06u
#define BOOT_WITH_MFG_MODE_SETTINGS 0x07u
#define BOOT_ON_S2_RESUME 0x10u
#define BOOT_ON_S3_RESUME 0x11u
#define BOOT_ON_FLASH_UPDATE 0x12u
#define BOOT_IN_RECOVERY_MODE 0x20u

// Both the table and the pointer to it are read-only through this type, unlike the service
// parameters, whose inner pointer may be changed.
typedef const EFI_PEI_SERVICES* const* PEI_SERVICES_POINTER;

typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REINSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                  const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                                  const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                               const EFI_GUID* Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                               const VOID* NotifyList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices,
                                                  EFI_BOOT_MODE* BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices,
                                                  EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES** PeiServices,
                                                 VOID** HobList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES** PeiServices, UINT16 Type,
                                               UINT16 Length, VOID** Hob);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_NEXT_VOLUME2)(const EFI_PEI_SERVICES** PeiServices,
                                                          UINTN Instance,
                                                          EFI_PEI_FV_HANDLE* VolumeHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_NEXT_FILE2)(const EFI_PEI_SERVICES** PeiServices,
                                                        EFI_FV_FILETYPE SearchType,
                                                        EFI_PEI_FV_HANDLE FvHandle,
                                                        EFI_PEI_FILE_HANDLE* FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_SECTION_DATA2)(const EFI_PEI_SERVICES** PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID** SectionData);
typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PEI_MEMORY)(const EFI_PEI_SERVICES** PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                       UINT64 MemoryLength);
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_PAGES)(const EFI_PEI_SERVICES** PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES** PeiServices, UINTN Size,
                                                  VOID** Buffer);
typedef VOID(EFIAPI* EFI_PEI_COPY_MEM)(VOID* Destination, VOID* Source, UINTN Length);
typedef VOID(EFIAPI* EFI_PEI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REPORT_STATUS_CODE)(const EFI_PEI_SERVICES** PeiServices,
                                                       UINT32 Type, UINT32 Value, UINT32 Instance,
                                                       const EFI_GUID* CallerId, const VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_RESET_SYSTEM)(const EFI_PEI_SERVICES** PeiServices);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_BY_NAME)(const EFI_GUID* FileName,
                                                     EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE* FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_GET_FILE_INFO)(EFI_PEI_FILE_HANDLE FileHandle,
                                                      VOID* FileInfo);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle,
                                                        VOID* VolumeInfo);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_SECTION_DATA3)(
    const EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
    EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData, UINT32* AuthenticationStatus);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_GET_FILE_INFO2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                       VOID* FileInfo);
typedef VOID(EFIAPI* EFI_PEI_RESET2_SYSTEM)(UINT32 ResetType, EFI_STATUS ResetStatus,
                                            UINTN DataSize, VOID* ResetData);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FREE_PAGES)(const EFI_PEI_SERVICES** PeiServices,
                                               EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

#define PEI_SERVICES_SIGNATURE 0x5652455320494550ull  // "PEI SERV"

// The order of members is a binary contract: callers reach a service by its offset alone. Slot n,
// counted from 0, lies at 24 + 4 * n, so inserting, removing or moving a member would make calls
// land in the wrong service.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // PPI functions
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  // Boot mode functions
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  // HOB functions
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  // Firmware volume functions
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  // PEI memory functions
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  // Status code
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  // Reset
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // I/O abstractions
  VOID* CpuIo;
  // These two slots hold pointers to interfaces, not functions, but still take 4 bytes each and
  // keep the later slots in place.
  VOID* PciCfg;
  // Future installed functions
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};

// Offsets a PEI core and the module must agree on (IA-32, 4-byte pointers).
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
// Third slot: 24 + 2 * 4 = 32.
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 40);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 48);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 52);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 56);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextFile) == 60);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindSectionData) == 64);
// The step from 64 to 72 leaves room for InstallPeiMemory at 68.
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 72);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 76);
static_assert(offsetof(EFI_PEI_SERVICES, CopyMem) == 80);
static_assert(offsetof(EFI_PEI_SERVICES, SetMem) == 84);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 132);
// The 24-byte header and 28 slots of 4 bytes: 24 + 112 = 136. A slot added or lost anywhere shows
// up here.
static_assert(sizeof(EFI_PEI_SERVICES) == 136);

// The PEIM entry point.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES** PeiServices);
