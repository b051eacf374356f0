// Trace records in the HOB list, and the component information blobs that the
// module entry leaves there.
//
// A trace block is a GUID extension HOB named gTraceBlockGuid whose data area
// starts with a u32 used size (counting itself, 4 in a new block) followed by
// records packed back to back:
//   offset 0  u8   kind
//   offset 1  u32  value
//   offset 5  u32  payload length n
//   offset 9  n    payload
// The last trace block in the list is the current one; when a record does not
// fit there a new block is created at the end of the list. Blocks hold 1024
// data bytes unless their first record needs more.
#pragma once

#include "pi/hob.h"
#include "support/types.h"

inline constexpr EFI_GUID gTraceBlockGuid = {
    0xEB916BD4, 0x6691, 0x4549, {0x90, 0x9E, 0x08, 0xA7, 0xB6, 0x0A, 0xBF, 0x0F}};

// Data size of a block unless its first record needs more.
inline constexpr u32 kTraceBlockDataSize = 1024;
// Bytes of a record in front of its payload.
inline constexpr u32 kTraceRecordHeaderSize = 9;

// Appends one record to the current trace block, or to a new one when it does
// not fit. There is no result: a record that cannot be stored (no HOB could be
// created, or it would not fit in a HOB of 16-bit length) is dropped. The PEI
// services are found through GetPeiServicesPointer.
void TraceAppend(u8 kind, u32 value, const void* payload, u32 length);

// The first GUID extension HOB named name at or after hob, walking by
// HobLength up to the end-of-list HOB; null when there is none.
const EFI_HOB_GUID_TYPE* FindGuidHob(const void* hob, const EFI_GUID& name);

// The HOB after hob.
const void* NextHob(const void* hob);

// Component information blobs: the layout GUID, then items (u8 type, u16
// length, value) in the type order 0x08 (component GUID), 0x0A (family GUID),
// 0x03 (u16), 0x04 (u16), 0x01 (u32), 0x06 (UCS-2 text with its terminating
// zero), ended by the item of type 0xFF with length 0.
template <u32 N>
struct ComponentBlob {
  u8 bytes[N];
};

inline constexpr EFI_GUID gComponentBlobLayoutGuid = {
    0x059EF06E, 0xC652, 0x4A45, {0x9F, 0xBE, 0x59, 0x75, 0xE3, 0x69, 0x46, 0x1C}};

// The blobs of the module's parts, in the order the entry writes them
// (blob 3 twice), and the module's own blob.
extern const ComponentBlob<83> kComponentBlob1;
extern const ComponentBlob<85> kComponentBlob2;
extern const ComponentBlob<85> kComponentBlob3;
extern const ComponentBlob<85> kOwnComponentBlob;
