#include "support/trace.h"

#include "entry/memory_services.h"
#include "pi/pei_services.h"
#include "support/bytes.h"

namespace {

constexpr u32 kGuidHobHeaderSize = sizeof(EFI_HOB_GUID_TYPE);  // 24
constexpr u32 kUsedSizeBytes = 4;
// A block whose first record needs this much or more is sized to that record.
constexpr u32 kLargeRecord = kTraceBlockDataSize - kUsedSizeBytes;  // 1020
// HOB lengths are 16-bit and a multiple of 8, so 0xFFF8 is the largest HOB a
// PEI core can make: a block sized to one record of more payload than this
// cannot exist.
constexpr u32 kMaxHobLength = 0xFFF8;
constexpr u32 kMaxPayload =
    kMaxHobLength - kGuidHobHeaderSize - kUsedSizeBytes - kTraceRecordHeaderSize;

void WriteU32(u8* p, u32 value) {
  p[0] = (u8)value;
  p[1] = (u8)(value >> 8);
  p[2] = (u8)(value >> 16);
  p[3] = (u8)(value >> 24);
}

// Makes an empty block with data_size bytes of data area (zeroed, used size
// 4) at the end of the HOB list; null when CreateHob fails.
u8* CreateBlock(const EFI_PEI_SERVICES** services, u32 data_size) {
  void* hob = nullptr;
  EFI_STATUS status = (*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION,
                                             (UINT16)(kGuidHobHeaderSize + data_size), &hob);
  if (EFI_ERROR(status) || hob == nullptr) return nullptr;
  u8* block = static_cast<u8*>(hob);
  CopyBytes(block + sizeof(EFI_HOB_GENERIC_HEADER), &gTraceBlockGuid, sizeof(EFI_GUID));
  // The core may round the length up; the whole data area it reports is cleared.
  u32 hob_length = static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobLength;
  ZeroBytes(block + kGuidHobHeaderSize, hob_length - kGuidHobHeaderSize);
  WriteU32(block + kGuidHobHeaderSize, kUsedSizeBytes);
  return block;
}

// The last trace block in the HOB list, or a new 1024-byte one when the list
// has none; null when that cannot be created.
u8* CurrentBlock(const EFI_PEI_SERVICES** services) {
  void* list = nullptr;
  // Without the list there is nowhere to write: the record is dropped.
  if (EFI_ERROR((*services)->GetHobList(services, &list)) || list == nullptr) return nullptr;
  const EFI_HOB_GUID_TYPE* last = FindGuidHob(list, gTraceBlockGuid);
  if (last == nullptr) return CreateBlock(services, kTraceBlockDataSize);
  for (;;) {
    const EFI_HOB_GUID_TYPE* next = FindGuidHob(NextHob(last), gTraceBlockGuid);
    if (next == nullptr) break;
    last = next;
  }
  return reinterpret_cast<u8*>(const_cast<EFI_HOB_GUID_TYPE*>(last));
}

// Free bytes of a block's data area. A block left by someone else whose used
// size is below its own 4 bytes or beyond the data area has no room: writing
// there would overwrite the used size or run past the HOB.
u32 RoomIn(const u8* block) {
  u32 hob_length = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(block)->HobLength;
  if (hob_length < kGuidHobHeaderSize + kUsedSizeBytes) return 0;
  u32 data_size = hob_length - kGuidHobHeaderSize;
  u32 used = ReadU32(block + kGuidHobHeaderSize);
  if (used < kUsedSizeBytes || used > data_size) return 0;
  return data_size - used;
}

}  // namespace

const void* NextHob(const void* hob) {
  const u8* at = static_cast<const u8*>(hob);
  return at + static_cast<const EFI_HOB_GENERIC_HEADER*>(hob)->HobLength;
}

const EFI_HOB_GUID_TYPE* FindGuidHob(const void* hob, const EFI_GUID& name) {
  for (;;) {
    const auto* header = static_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      const auto* guid_hob = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
      if (GuidEquals(&guid_hob->Name, &name)) return guid_hob;
    }
    hob = NextHob(hob);
  }
}

void TraceAppend(u8 kind, u32 value, const void* payload, u32 length) {
  if (length > kMaxPayload) return;
  const u32 needed = length + kTraceRecordHeaderSize;
  const EFI_PEI_SERVICES** services = GetPeiServicesPointer();

  u8* block = CurrentBlock(services);
  if (block == nullptr) return;
  if (RoomIn(block) < needed) {
    u32 data_size = needed >= kLargeRecord ? needed + kUsedSizeBytes : kTraceBlockDataSize;
    block = CreateBlock(services, data_size);
    if (block == nullptr) return;
  }

  u8* used_field = block + kGuidHobHeaderSize;
  const u32 used = ReadU32(used_field);
  u8* record = used_field + used;
  record[0] = kind;
  WriteU32(record + 1, value);
  WriteU32(record + 5, length);
  CopyBytes(record + kTraceRecordHeaderSize, payload, length);
  WriteU32(used_field, used + needed);
}

// ------------------------------------------------------ component blobs

namespace {

constexpr u8 kItemComponent = 0x08;
constexpr u8 kItemFamily = 0x0A;
constexpr u8 kItemMajor = 0x03;
constexpr u8 kItemMinor = 0x04;
constexpr u8 kItemBuild = 0x01;
constexpr u8 kItemName = 0x06;
constexpr u8 kItemEnd = 0xFF;

// The family every part of the module belongs to.
constexpr EFI_GUID gFamilyGuid = {
    0x7AA80CF5, 0x9185, 0x5271, {0xB4, 0x30, 0xD8, 0xBD, 0xFC, 0xAA, 0x9B, 0x90}};

// Layout GUID, two GUID items, two u16 items, one u32 item, the text item's
// header and the end item: everything but the text's characters.
constexpr u32 kBlobFixedBytes = 16 + 19 + 19 + 5 + 5 + 7 + 3 + 3;

template <u32 N>
class BlobWriter {
 public:
  constexpr explicit BlobWriter(ComponentBlob<N>* blob) : blob_(blob) {}

  constexpr void Byte(u8 value) { blob_->bytes[at_++] = value; }
  constexpr void U16(u16 value) {
    Byte((u8)value);
    Byte((u8)(value >> 8));
  }
  constexpr void U32(u32 value) {
    U16((u16)value);
    U16((u16)(value >> 16));
  }
  constexpr void Guid(const EFI_GUID& guid) {
    U32(guid.Data1);
    U16(guid.Data2);
    U16(guid.Data3);
    for (u8 b : guid.Data4) Byte(b);
  }
  constexpr void ItemHeader(u8 type, u16 length) {
    Byte(type);
    U16(length);
  }

 private:
  ComponentBlob<N>* blob_;
  u32 at_ = 0;
};

// Builds a blob at compile time; its size follows from the text's length
// (characters including the terminating zero).
template <u32 K>
constexpr ComponentBlob<kBlobFixedBytes + 2 * K> BuildBlob(const EFI_GUID& component, u16 major,
                                                           u16 minor, u32 build,
                                                           const char16_t (&name)[K]) {
  constexpr u32 kSize = kBlobFixedBytes + 2 * K;
  ComponentBlob<kSize> blob = {};
  BlobWriter<kSize> out(&blob);
  out.Guid(gComponentBlobLayoutGuid);
  out.ItemHeader(kItemComponent, 16);
  out.Guid(component);
  out.ItemHeader(kItemFamily, 16);
  out.Guid(gFamilyGuid);
  out.ItemHeader(kItemMajor, 2);
  out.U16(major);
  out.ItemHeader(kItemMinor, 2);
  out.U16(minor);
  out.ItemHeader(kItemBuild, 4);
  out.U32(build);
  out.ItemHeader(kItemName, (u16)(2 * K));
  for (char16_t c : name) out.U16((u16)c);
  out.ItemHeader(kItemEnd, 0);
  return blob;
}

}  // namespace

constexpr ComponentBlob<83> kComponentBlob1 =
    BuildBlob({0x201AA84C, 0x9A2B, 0x42EE, {0xB7, 0x99, 0x72, 0x88, 0x7E, 0x5F, 0x4F, 0xE9}}, 5, 0,
              10942, u"p4");
constexpr ComponentBlob<85> kComponentBlob2 =
    BuildBlob({0xAB294DA3, 0xB1D4, 0x4C0D, {0x86, 0x94, 0x72, 0x94, 0xF2, 0xC8, 0xE5, 0x16}}, 19, 0,
              12144, u"p21");
constexpr ComponentBlob<85> kComponentBlob3 =
    BuildBlob({0x73E43F7C, 0x4A26, 0x495E, {0x82, 0x6A, 0x0B, 0x40, 0xCE, 0xD6, 0x23, 0x03}}, 4, 0,
              14763, u"p12");
constexpr ComponentBlob<85> kOwnComponentBlob =
    BuildBlob({0xCF5014F8, 0x2EBE, 0x4D57, {0xAA, 0x83, 0xD7, 0xA3, 0x60, 0x73, 0x71, 0xEA}}, 47, 0,
              15475, u"p59");
