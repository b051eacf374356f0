#include "extract/model_check.h"

#include "entry/memory_services.h"
#include "extract/package_locator.h"
#include "extract/refusal.h"
#include "stream/stream.h"
#include "support/bytes.h"
#include "support/format.h"

const EFI_GUID PlatformInfoPpiGuid = {
    0x669A9747, 0xA65E, 0x4F39, {0x8F, 0xD6, 0x95, 0x57, 0x57, 0x3B, 0xC9, 0xDA}};
const EFI_GUID SupportedModelsEntryGuid = {
    0x233AE3FB, 0xDA68, 0x4FD4, {0x92, 0xCB, 0xA6, 0x22, 0x9A, 0x61, 0x1D, 0x6F}};
const EFI_GUID SystemPackageEntryGuid = {
    0xAC9FDA84, 0xF456, 0x4055, {0xB1, 0x3A, 0x7F, 0x43, 0x60, 0xAE, 0x0F, 0x90}};

namespace {

u32 ReadU32(const u8* p) {
  return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

// Position of the first c in text[from, end), or -1.
i32 FindChar(const char* text, i32 from, i32 end, char c) {
  for (i32 at = from; at < end; ++at) {
    if (text[at] == c) return at;
  }
  return -1;
}

// Where a value that starts at from ends: the first ";" from there, else the
// first NUL byte, else -1.
i32 FindValueEnd(const char* text, i32 from, i32 end) {
  i32 found = FindChar(text, from, end, ';');
  return found >= 0 ? found : FindChar(text, from, end, 0);
}

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
i32 HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when the text from name up to its NUL byte is exactly "Model". The
// caller has put a NUL byte at or after name inside the text, and the walk
// stops at the first difference, so it never passes that byte.
bool IsModelName(const char* name) {
  static constexpr char kModel[] = "Model";
  for (u32 i = 0; i < sizeof(kModel); ++i) {
    if (name[i] != kModel[i]) return false;
  }
  return true;
}

// The reason for a failure code of OpenNestedPackage.
RefusalReason NestedFault(u32 code) {
  if (code == NESTED_COPY_FAILED) return RefusalReason::kNestedPackageNotCopied;
  if (code == NESTED_NO_PAYLOAD) return RefusalReason::kNestedPackageNoMarkerPair;
  return RefusalReason::kNestedPackageInvalid;
}

// Reports why the model list does not list the system; answers false.
bool Unlisted(RefusalReason reason) {
  ReportRefusal(RefusalStep::kModelList, reason);
  return false;
}

}  // namespace

bool ReadSystemIdentifier(const EFI_PEI_SERVICES** services, u16* system_id) {
  void* interface = nullptr;
  if (EFI_ERROR((*services)->LocatePpi(services, &PlatformInfoPpiGuid, 0, nullptr, &interface)) ||
      interface == nullptr) {
    ReportRefusal(RefusalStep::kPlatform, RefusalReason::kNoPlatformInfo);
    return false;
  }
  const PlatformRecord* record = static_cast<const PlatformInfoPpi*>(interface)->Record;
  if (record == nullptr) {
    ReportRefusal(RefusalStep::kPlatform, RefusalReason::kNoPlatformRecord);
    return false;
  }
  *system_id = record->SystemId;
  return true;
}

bool ModelIsListed(u16 system_id, char* text, i32 length) {
  if (length <= 0) return Unlisted(RefusalReason::kNoModelSetting);
  i32 position = 0;
  i32 value = -1;
  while (value < 0) {
    i32 equals = FindChar(text, position, length, '=');
    if (equals < 0) return Unlisted(RefusalReason::kNoModelSetting);
    text[equals] = 0;
    if (IsModelName(text + position)) {
      value = equals + 1;
      break;
    }
    // Another setting: go on after its ";" (or its NUL byte), or right after
    // its "=" when it has neither.
    i32 next = FindValueEnd(text, equals + 1, length);
    position = (next >= 0 ? next : equals) + 1;
    if (position >= length) return Unlisted(RefusalReason::kNoModelSetting);
  }

  i32 end = FindValueEnd(text, value, length);
  if (end < 0) return Unlisted(RefusalReason::kModelValueUnended);
  // The character at end is ";" or NUL, neither a digit nor a comma, so the
  // digit reading and the comma test below stop at end at the latest.
  for (i32 cursor = value; cursor < end; cursor = end - cursor > 5 ? cursor + 5 : end) {
    u16 number = 0;
    i32 at = cursor;
    for (; at < end && at - cursor < 4; ++at) {
      i32 digit = HexDigit(text[at]);
      if (digit < 0) break;
      number = (u16)(number << 4 | digit);
    }
    if (number == system_id) return true;
    if (at >= end || text[at] != ',') return Unlisted(RefusalReason::kSystemNotListed);
    if (length - (at + 1) >= 3 && text[at + 1] == 'E' && text[at + 2] == 'N' &&
        text[at + 3] == 'D') {
      return Unlisted(RefusalReason::kSystemNotListed);
    }
  }
  return Unlisted(RefusalReason::kSystemNotListed);
}

bool CheckSystemModel(const EFI_PEI_SERVICES** services, PfsReader* container) {
  u16 system_id = 0;
  if (!ReadSystemIdentifier(services, &system_id)) {
    return Unlisted(RefusalReason::kPlatformUnreadable);
  }
  if (container->FindEntry(&SupportedModelsEntryGuid) != SR_SUCCESS) {
    return Unlisted(RefusalReason::kNoModelList);
  }

  ReadStream* stream = container->GetEntryStream();
  if (stream->Open("D") != SR_SUCCESS) return Unlisted(RefusalReason::kModelListUnreadable);
  const MemoryServices* memory = GetMemoryServices();
  u8 info[kPfsEntryHeaderSizeV2];
  char* text = nullptr;
  u32 delivered = 0;
  RefusalReason fault = RefusalReason::kModelListUnreadable;
  bool read = container->GetEntryInfo(info) == SR_SUCCESS;
  if (read) {
    u32 size = ReadU32(info + kPfsEntryDataSize);
    text = static_cast<char*>(memory->Allocate(size));
    read = text != nullptr;
    if (read) {
      memory->Zero(text, size);
      read = stream->Read(text, size, &delivered) == SR_SUCCESS;
    } else {
      fault = RefusalReason::kOutOfMemory;
    }
  }
  // Closed on every path, so that the container stays usable after a refusal.
  stream->Close();
  if (!read) ReportRefusal(RefusalStep::kModelList, fault);
  // A count above the largest signed length makes the walk answer false.
  bool listed = read && ModelIsListed(system_id, text, (i32)delivered);
  memory->Free(text);
  return listed;
}

u32 SelectSystemPackage(u16 system_id, PfsReader** container, u32* state) {
  PfsReader* package = *container;
  *state = SYSTEM_PACKAGE_NONE;
  // The position of the entry examined, and of the last system package.
  u32 index = 0;
  u32 last_system_package = kRefusalNoIndex;
  StreamStatus walk = package->FirstEntry();
  for (; walk == SR_SUCCESS; ++index) {
    *state = SYSTEM_PACKAGE_NONE;
    u8 info[kPfsEntryHeaderSizeV2];
    if (package->GetEntryInfo(info) != SR_SUCCESS) return SELECT_NO_ENTRY_INFO;
    if (!GuidEquals(info + kPfsEntryGuid, &SystemPackageEntryGuid)) {
      walk = package->NextEntry();
      continue;
    }

    *state = SYSTEM_PACKAGE_UNLISTED;
    last_system_package = index;
    u32 list_size = ReadU32(info + kPfsEntryMetadataSize);
    if (list_size > kMaxSystemList) {
      ReportRefusal(RefusalStep::kSystemPackage, RefusalReason::kSystemListTooLarge, index,
                    list_size);
      return SELECT_LIST_TOO_LARGE;
    }
    ReadStream* stream = package->GetEntryStream();
    if (stream->Open("R") != SR_SUCCESS) {
      ReportRefusal(RefusalStep::kSystemPackage, RefusalReason::kSystemListUnopened, index);
      return SELECT_LIST_NOT_OPEN;
    }
    char list[kMaxSystemList];
    u32 delivered = 0;
    StreamStatus read = stream->Read(list, list_size, &delivered);
    stream->Close();
    if (read != SR_SUCCESS) {
      ReportRefusal(RefusalStep::kSystemPackage, RefusalReason::kSystemListUnreadable, index);
      return SELECT_LIST_UNREADABLE;
    }

    // "%04X," : four upper-case digits and the comma, five characters.
    char identifier[6];
    FormatAscii(identifier, sizeof(identifier), "%04X,", (u32)system_id);
    // Items of five characters from offset 0, each window checked against the
    // bytes delivered before it is looked at.
    for (u32 offset = 0; FitsWithin(offset, 3, delivered); offset += 5) {
      if (list[offset] == 'E' && list[offset + 1] == 'N' && list[offset + 2] == 'D') break;
      if (!FitsWithin(offset, 5, delivered)) break;
      if (CompareBytes(list + offset, identifier, 5) == 0) {
        *state = SYSTEM_PACKAGE_LISTED;
        const u32 opened = OpenNestedPackage(stream, container);
        if (opened != 0) {
          ReportRefusal(RefusalStep::kSystemPackage, NestedFault(opened), index);
        }
        return opened;
      }
    }
    walk = package->NextEntry();
  }
  // A refusal only when the last entry was a system package (*state).
  ReportRefusal(RefusalStep::kSystemPackage, RefusalReason::kLastSystemPackageUnlisted,
                last_system_package);
  return SELECT_NOT_LISTED;
}
