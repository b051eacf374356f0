// Which package applies to this machine. The platform names the machine by a
// 16-bit system identifier; a package lists the models it is for, and may
// carry a separate package for particular systems.
//
// Model list (data of the supported-models entry; nothing marks its end):
// settings "name=value;" back to back. Only the setting named exactly "Model"
// counts; its value is a row of items, four hexadecimal digits and a comma
// each, which the word END may end after a comma:
//   Model=0A1B,0C2D,END;
// The value ends at the first ";" after the "=", or, when the rest of the
// data holds none, at the first NUL byte.
//
// System list (metadata of a system-package entry, at most 3000 bytes):
// items of four upper-case hexadecimal digits and a comma, back to back, and
// END:
//   0A1B,0C2D,END
// The entry's data is an update file whose payload is the system's package.
#pragma once

#include "extract/module_limits.h"
#include "extract/package_locator.h"
#include "pi/pei_services.h"
#include "stream/pfs_reader.h"
#include "support/types.h"

// The platform PPI that names the machine: the interface's 32-bit field at
// offset 4 points to a platform record whose u16 at offset 4 is the system
// identifier. Nothing else of either is read.
extern const EFI_GUID gPlatformInfoPpiGuid;

struct PlatformRecord {
  u32 Reserved;
  u16 SystemId;
};

struct PlatformInfoPpi {
  u32 Reserved;
  const PlatformRecord* Record;
};
static_assert(sizeof(void*) == 4, "the platform record pointer is a 32-bit field");
static_assert(__builtin_offsetof(PlatformInfoPpi, Record) == 4);
static_assert(__builtin_offsetof(PlatformRecord, SystemId) == 4);

// The package entries read here and the system list's limit are in
// extract/module_limits.h.

// What SelectSystemPackage found, for its caller: what the entry examined
// last was.
enum class SystemPackageState : u32 {
  kNone = 0,      // no system package
  kUnlisted = 1,  // a system package that does not list this system
  kListed = 2,    // a system package that lists it
};

// What SelectSystemPackage did: replaced the container, or why not. The
// nested package's failures keep the codes of OpenNestedPackage.
enum class SelectResult : u32 {
  kSelected = 0,
  kNoEntryInfo = 1,
  kListTooLarge = 2,
  kListNotOpen = 3,
  kListUnreadable = 4,
  kNotListed = 5,
  kNestedCopyFailed = static_cast<u32>(NestedOpen::kCopyFailed),
  kNestedNoPayload = static_cast<u32>(NestedOpen::kNoPayload),
  kNestedInvalid = static_cast<u32>(NestedOpen::kInvalid),
};

// Locates PlatformInfoPpi and reads the system identifier through it. False
// when the PPI is not installed or gives no platform record.
bool ReadSystemIdentifier(const EFI_PEI_SERVICES** services, u16* system_id);

// True when the container's model list names the system that PlatformInfoPpi
// identifies. False when the PPI or the model list is missing or unreadable,
// memory runs out, or the system is not listed.
bool CheckSystemModel(const EFI_PEI_SERVICES** services, PfsReader* container);

// Whether the model list text of length bytes lists system_id: the walk of
// extract/list_walks.h with a visitor that stops at system_id. Every "=" that
// the walk reaches is overwritten with a NUL byte.
bool ModelIsListed(u16 system_id, char* text, i32 length);

// Looks for the first system-package entry of *container whose system list
// names system_id; when one does, opens the package in its data and stores
// it into *container (the outer container stays the caller's). Returns
// kSelected when the container was replaced, otherwise why not. *state says
// what the entry examined last was.
SelectResult SelectSystemPackage(u16 system_id, PfsReader** container, SystemPackageState* state);
