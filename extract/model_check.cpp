#include "extract/model_check.h"

#include "entry/memory_services.h"
#include "extract/list_walks.h"
#include "extract/package_locator.h"
#include "extract/refusal.h"
#include "stream/stream.h"
#include "support/bytes.h"

const EFI_GUID gPlatformInfoPpiGuid = {
    0x669A9747, 0xA65E, 0x4F39, {0x8F, 0xD6, 0x95, 0x57, 0x57, 0x3B, 0xC9, 0xDA}};

namespace {

// The reason for a failure of OpenNestedPackage.
RefusalReason NestedFault(NestedOpen code) {
  if (code == NestedOpen::kCopyFailed) return RefusalReason::kNestedPackageNotCopied;
  if (code == NestedOpen::kNoPayload) return RefusalReason::kNestedPackageNoMarkerPair;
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
  if (EFI_ERROR((*services)->LocatePpi(services, &gPlatformInfoPpiGuid, 0, nullptr, &interface)) ||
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
  const ModelListEnd end =
      WalkModelList(text, length, [system_id](u16 number) { return number == system_id; });
  if (end == ModelListEnd::kStopped) return true;
  if (end == ModelListEnd::kNoModelSetting) return Unlisted(RefusalReason::kNoModelSetting);
  if (end == ModelListEnd::kValueUnended) return Unlisted(RefusalReason::kModelValueUnended);
  return Unlisted(RefusalReason::kSystemNotListed);
}

bool CheckSystemModel(const EFI_PEI_SERVICES** services, PfsReader* container) {
  u16 system_id = 0;
  if (!ReadSystemIdentifier(services, &system_id)) {
    return Unlisted(RefusalReason::kPlatformUnreadable);
  }
  if (container->FindEntry(&gSupportedModelsEntryGuid) != SR_SUCCESS) {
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

SelectResult SelectSystemPackage(u16 system_id, PfsReader** container, SystemPackageState* state) {
  PfsReader* package = *container;
  *state = SystemPackageState::kNone;
  // The position of the entry examined, and of the last system package.
  u32 index = 0;
  u32 last_system_package = kRefusalNoIndex;
  StreamStatus walk = package->FirstEntry();
  for (; walk == SR_SUCCESS; ++index) {
    *state = SystemPackageState::kNone;
    u8 info[kPfsEntryHeaderSizeV2];
    if (package->GetEntryInfo(info) != SR_SUCCESS) return SelectResult::kNoEntryInfo;
    if (!GuidEquals(info + kPfsEntryGuid, &gSystemPackageEntryGuid)) {
      walk = package->NextEntry();
      continue;
    }

    *state = SystemPackageState::kUnlisted;
    last_system_package = index;
    u32 list_size = ReadU32(info + kPfsEntryMetadataSize);
    if (!SystemListFits(list_size)) {
      ReportRefusal(RefusalStep::kSystemPackage, RefusalReason::kSystemListTooLarge, index,
                    list_size);
      return SelectResult::kListTooLarge;
    }
    ReadStream* stream = package->GetEntryStream();
    if (stream->Open("R") != SR_SUCCESS) {
      ReportRefusal(RefusalStep::kSystemPackage, RefusalReason::kSystemListUnopened, index);
      return SelectResult::kListNotOpen;
    }
    char list[kMaxSystemList];
    u32 delivered = 0;
    StreamStatus read = stream->Read(list, list_size, &delivered);
    stream->Close();
    if (read != SR_SUCCESS) {
      ReportRefusal(RefusalStep::kSystemPackage, RefusalReason::kSystemListUnreadable, index);
      return SelectResult::kListUnreadable;
    }

    if (WalkSystemList(list, delivered, [system_id](const char* item) {
          return SystemListItemNames(item, system_id);
        }) == SystemListEnd::kStopped) {
      *state = SystemPackageState::kListed;
      const NestedOpen opened = OpenNestedPackage(stream, container);
      if (opened != NestedOpen::kOpened) {
        ReportRefusal(RefusalStep::kSystemPackage, NestedFault(opened), index);
      }
      return static_cast<SelectResult>(opened);
    }
    walk = package->NextEntry();
  }
  // A refusal only when the last entry was a system package (*state).
  ReportRefusal(RefusalStep::kSystemPackage, RefusalReason::kLastSystemPackageUnlisted,
                last_system_package);
  return SelectResult::kNotListed;
}
