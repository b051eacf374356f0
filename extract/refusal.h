// Why a call of the module ended with an error: the step that refused and
// the precise reason, with the entry and a value where the cause has them.
//
// Every exit of the extraction and of ReadProtectedData that returns an
// error reports here first. The report is a hook with one definition per
// build, chosen by CMake: the firmware image is built without
// MODULE_REFUSAL_RECORD and the hook is an empty always-inline function that
// leaves no code behind; the host builds define it and the hook fills the
// record that the host PEI environment keeps (host/refusal_record.h).
//
// Reading the record from host code (tests, tools):
//
//   #include "host/refusal_record.h"
//   EFI_STATUS status = ppi->ExtractFromUpdateFile(services, ...);
//   if (const ModuleRefusal* refusal = HostLastRefusal()) {
//     printf("%s: %s\n", RefusalStepName(refusal->step),
//            RefusalReasonName(refusal->reason));
//     if (refusal->entry != kRefusalNoIndex) ...;  // the entry's position
//     if (refusal->value != kRefusalNoValue) ...;  // the size needed, ...
//   }
//
// The record is cleared when ExtractImage or ReadProtectedData starts and
// again when it succeeds, so HostLastRefusal() is null after a success and
// names the cause after a refusal. HostResetModuleState clears it too.
//
// Within one call the last report stands: the container reader and the
// inflater report their own causes (step container or inflate), and a caller
// that opens a nested container replaces that report with its own step.
#pragma once

#include "pi/uefi_base.h"
#include "support/types.h"

// The steps, in the order the module takes them; page is ReadProtectedData's.
enum class RefusalStep : u8 {
  kNone,
  kLocate,
  kInflate,
  kContainer,
  kPlatform,
  kSystemPackage,
  kModelList,
  kTrust,
  kOptions,
  kImage,
  kRegions,
  kOutputSize,
  kPage,
};

// One code per distinct cause. The text of each (RefusalReasonName) is
// stable: tools print it and tests compare it.
enum class RefusalReason : u8 {
  kNone,
  // Memory of the platform (any step).
  kNoScratchPages,
  kOutOfMemory,
  // locate
  kEmptyInput,
  kNoMarkerPair,
  kFlatPackageInvalid,
  // inflate
  kInflateStartFailed,
  kCompressedDataInvalid,
  kCompressedDataUnreadable,
  // container
  kContainerHeaderShort,
  kContainerMagic,
  kContainerVersion,
  kEntryHeaderShort,
  kEntryPartsWrap,
  kPartCrc,
  kEntriesMissPayloadEnd,
  kFooterShort,
  kFooterMagic,
  kFooterPayloadSize,
  kPayloadCrc,
  // platform
  kNoPlatformInfo,
  kNoPlatformRecord,
  // system package
  kSystemListTooLarge,
  kSystemListUnopened,
  kSystemListUnreadable,
  kLastSystemPackageUnlisted,
  kNestedPackageNotCopied,
  kNestedPackageNoMarkerPair,
  kNestedPackageInvalid,
  // model list
  kPlatformUnreadable,
  kNoModelList,
  kModelListUnreadable,
  kNoModelSetting,
  kModelValueUnended,
  kSystemNotListed,
  // trust
  kNoKeys,
  kKeyDirectoryNotRelocated,
  kNothingSigned,
  kEntryWalkFailed,
  kKeyNotInDirectory,
  kKeyUnusable,
  kDataUnreadable,
  kSignatureLength,
  kSignatureMismatch,
  kNoKeySets,
  kNoEntries,
  kEntryNotNamed,
  kNoNamedEntry,
  kNoSetAccepts,
  kEntryNotVerified,
  // options
  kTooManyOptionWords,
  kOptionCountUnreadable,
  kOptionWordsUnreadable,
  kExclusiveOptions,
  kForceUseSpi,
  // image
  kNoImageEntry,
  kImageHeaderUnreadable,
  kImageDataUnreadable,
  // regions
  kRegionContainerUnopened,
  kRegionContainerInvalid,
  kRegionRecordTooLarge,
  kRegionTotalWraps,
  kRegionWalkEnded,
  kRegionHeaderUnreadable,
  kRegionDataTooLarge,
  kRegionRecordUnreadable,
  kRegionDataUnreadable,
  kRegionLongerThanData,
  kRegionBeyondImage,
  // output size
  kImageLargerThanOutput,
  kRegionsLargerThanOutput,
  // page
  kNoDataFile,
  kNoCodeIndex,
  kNoCodeTable,
  kCodeTableFlags,
  kPageUncorrectable,
  kCount,
};

// Entry and value of a report that has none.
inline constexpr u32 kRefusalNoIndex = 0xFFFFFFFFu;
inline constexpr u32 kRefusalNoValue = 0xFFFFFFFFu;

// The record. entry: the position of the entry in its container (0 first),
// or of the page for ReadProtectedData. value: what the reason says it is
// (the size needed, the size found, the key slot, the part ...).
struct ModuleRefusal {
  RefusalStep step;
  RefusalReason reason;
  u32 entry;
  u32 value;
};

// The step's text, as the tools print it: "locate", "inflate", "container",
// "platform", "system package", "model list", "trust", "options", "image",
// "regions", "output size", "page" ("" for kNone and unknown values).
constexpr const char* RefusalStepName(RefusalStep step) {
  constexpr const char* kNames[] = {"",         "locate",         "inflate",    "container",
                                    "platform", "system package", "model list", "trust",
                                    "options",  "image",          "regions",    "output size",
                                    "page"};
  const u32 index = (u32)step;
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "";
}

// The reason's text: lower case, words separated by spaces.
constexpr const char* RefusalReasonName(RefusalReason reason) {
  constexpr const char* kNames[] = {
      "",
      "no scratch pages",
      "out of memory",
      "empty input",
      "no marker pair",
      "flat package invalid",
      "inflate start failed",
      "compressed data invalid",
      "compressed data unreadable",
      "container header short",
      "container magic",
      "container version",
      "entry header short",
      "entry parts wrap",
      "part crc",
      "entries miss payload end",
      "footer short",
      "footer magic",
      "footer payload size",
      "payload crc",
      "no platform info",
      "no platform record",
      "system list too large",
      "system list unopened",
      "system list unreadable",
      "last system package unlisted",
      "nested package not copied",
      "nested package no marker pair",
      "nested package invalid",
      "platform unreadable",
      "no model list",
      "model list unreadable",
      "no model setting",
      "model value unended",
      "system not listed",
      "no keys",
      "key directory not relocated",
      "nothing signed",
      "entry walk failed",
      "key not in directory",
      "key unusable",
      "data unreadable",
      "signature length",
      "signature mismatch",
      "no key sets",
      "no entries",
      "entry not named",
      "no named entry",
      "no set accepts",
      "entry not verified",
      "too many option words",
      "option count unreadable",
      "option words unreadable",
      "exclusive options",
      "force use spi",
      "no image entry",
      "image header unreadable",
      "image data unreadable",
      "region container unopened",
      "region container invalid",
      "region record too large",
      "region total wraps",
      "region walk ended",
      "region header unreadable",
      "region data too large",
      "region record unreadable",
      "region data unreadable",
      "region longer than data",
      "region beyond image",
      "image larger than output",
      "regions larger than output",
      "no data file",
      "no code index",
      "no code table",
      "code table flags",
      "page uncorrectable",
  };
  static_assert(sizeof kNames / sizeof kNames[0] == (u32)RefusalReason::kCount);
  const u32 index = (u32)reason;
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "";
}

// Every (step, reason) the module reports, with the status the call then
// answers. Out of memory is the only reason of several steps, and at inflate
// it has two statuses (the payload's reader, or the copy of the inflated
// package). At page, out of memory answers whatever AllocatePool answered
// (EFI_OUT_OF_RESOURCES as a rule). docs/decisions.md is checked against this
// table.
struct RefusalCause {
  RefusalStep step;
  RefusalReason reason;
  EFI_STATUS status;
};
inline constexpr RefusalCause kRefusalCauses[] = {
    {RefusalStep::kLocate, RefusalReason::kNoScratchPages, EFI_OUT_OF_RESOURCES},
    {RefusalStep::kLocate, RefusalReason::kOutOfMemory, EFI_OUT_OF_RESOURCES},
    {RefusalStep::kLocate, RefusalReason::kEmptyInput, EFI_NOT_FOUND},
    {RefusalStep::kLocate, RefusalReason::kNoMarkerPair, EFI_NOT_FOUND},
    {RefusalStep::kLocate, RefusalReason::kFlatPackageInvalid, EFI_NOT_FOUND},
    {RefusalStep::kInflate, RefusalReason::kOutOfMemory, EFI_LOAD_ERROR},
    {RefusalStep::kInflate, RefusalReason::kOutOfMemory, EFI_OUT_OF_RESOURCES},
    {RefusalStep::kInflate, RefusalReason::kInflateStartFailed, EFI_LOAD_ERROR},
    {RefusalStep::kInflate, RefusalReason::kCompressedDataInvalid, EFI_LOAD_ERROR},
    {RefusalStep::kInflate, RefusalReason::kCompressedDataUnreadable, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kContainerHeaderShort, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kContainerMagic, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kContainerVersion, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kEntryHeaderShort, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kOutOfMemory, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kEntryPartsWrap, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kPartCrc, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kEntriesMissPayloadEnd, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kFooterShort, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kFooterMagic, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kFooterPayloadSize, EFI_LOAD_ERROR},
    {RefusalStep::kContainer, RefusalReason::kPayloadCrc, EFI_LOAD_ERROR},
    {RefusalStep::kPlatform, RefusalReason::kNoPlatformInfo, EFI_NOT_FOUND},
    {RefusalStep::kPlatform, RefusalReason::kNoPlatformRecord, EFI_NOT_FOUND},
    {RefusalStep::kSystemPackage, RefusalReason::kSystemListTooLarge, EFI_NOT_FOUND},
    {RefusalStep::kSystemPackage, RefusalReason::kSystemListUnopened, EFI_NOT_FOUND},
    {RefusalStep::kSystemPackage, RefusalReason::kSystemListUnreadable, EFI_NOT_FOUND},
    {RefusalStep::kSystemPackage, RefusalReason::kLastSystemPackageUnlisted, EFI_NOT_FOUND},
    {RefusalStep::kSystemPackage, RefusalReason::kNestedPackageNotCopied, EFI_NOT_FOUND},
    {RefusalStep::kSystemPackage, RefusalReason::kNestedPackageNoMarkerPair, EFI_NOT_FOUND},
    {RefusalStep::kSystemPackage, RefusalReason::kNestedPackageInvalid, EFI_NOT_FOUND},
    {RefusalStep::kModelList, RefusalReason::kPlatformUnreadable, EFI_SECURITY_VIOLATION},
    {RefusalStep::kModelList, RefusalReason::kNoModelList, EFI_SECURITY_VIOLATION},
    {RefusalStep::kModelList, RefusalReason::kModelListUnreadable, EFI_SECURITY_VIOLATION},
    {RefusalStep::kModelList, RefusalReason::kOutOfMemory, EFI_SECURITY_VIOLATION},
    {RefusalStep::kModelList, RefusalReason::kNoModelSetting, EFI_SECURITY_VIOLATION},
    {RefusalStep::kModelList, RefusalReason::kModelValueUnended, EFI_SECURITY_VIOLATION},
    {RefusalStep::kModelList, RefusalReason::kSystemNotListed, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kNoKeys, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kKeyDirectoryNotRelocated, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kNothingSigned, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kEntryWalkFailed, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kKeyNotInDirectory, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kKeyUnusable, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kDataUnreadable, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kSignatureLength, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kSignatureMismatch, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kNoKeySets, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kNoEntries, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kEntryNotNamed, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kNoNamedEntry, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kNoSetAccepts, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kEntryNotVerified, EFI_SECURITY_VIOLATION},
    {RefusalStep::kTrust, RefusalReason::kOutOfMemory, EFI_SECURITY_VIOLATION},
    {RefusalStep::kOptions, RefusalReason::kTooManyOptionWords, EFI_ABORTED},
    {RefusalStep::kOptions, RefusalReason::kOptionCountUnreadable, EFI_ABORTED},
    {RefusalStep::kOptions, RefusalReason::kOptionWordsUnreadable, EFI_ABORTED},
    {RefusalStep::kOptions, RefusalReason::kOutOfMemory, EFI_ABORTED},
    {RefusalStep::kOptions, RefusalReason::kExclusiveOptions, EFI_ABORTED},
    {RefusalStep::kOptions, RefusalReason::kForceUseSpi, EFI_ABORTED},
    {RefusalStep::kImage, RefusalReason::kNoImageEntry, EFI_NO_MEDIA},
    {RefusalStep::kImage, RefusalReason::kImageHeaderUnreadable, EFI_NO_MEDIA},
    {RefusalStep::kImage, RefusalReason::kImageDataUnreadable, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionContainerUnopened, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionContainerInvalid, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionRecordTooLarge, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionTotalWraps, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionWalkEnded, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionHeaderUnreadable, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionDataTooLarge, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionRecordUnreadable, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionDataUnreadable, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionLongerThanData, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kRegionBeyondImage, EFI_NO_MEDIA},
    {RefusalStep::kRegions, RefusalReason::kOutOfMemory, EFI_OUT_OF_RESOURCES},
    {RefusalStep::kOutputSize, RefusalReason::kImageLargerThanOutput, EFI_NO_MEDIA},
    {RefusalStep::kOutputSize, RefusalReason::kRegionsLargerThanOutput, EFI_NO_MEDIA},
    {RefusalStep::kPage, RefusalReason::kNoDataFile, EFI_NOT_FOUND},
    {RefusalStep::kPage, RefusalReason::kNoCodeIndex, EFI_NOT_FOUND},
    {RefusalStep::kPage, RefusalReason::kNoCodeTable, EFI_NOT_FOUND},
    {RefusalStep::kPage, RefusalReason::kCodeTableFlags, EFI_NOT_FOUND},
    {RefusalStep::kPage, RefusalReason::kOutOfMemory, EFI_OUT_OF_RESOURCES},
    {RefusalStep::kPage, RefusalReason::kPageUncorrectable, EFI_DEVICE_ERROR},
};

// The hook. The module calls ClearRefusal when a call starts and when it
// succeeds, and ReportRefusal at each exit that refuses. A caller that knows
// more than the code that reported (the entry's position) adds it with
// AmendRefusal: kRefusalNoIndex and kRefusalNoValue keep the field as it is.
#if defined(MODULE_REFUSAL_RECORD)
void ReportRefusal(RefusalStep step, RefusalReason reason, u32 entry = kRefusalNoIndex,
                   u32 value = kRefusalNoValue);
void AmendRefusal(u32 entry, u32 value);
void ClearRefusal();
#else
// Nothing in the image: always inlined, the calls and the work that only
// feeds their arguments are removed. Were the hook ever defined out of line,
// a call would name a symbol that the image does not provide, and
// firmware/module_imports.allow fails the build.
[[gnu::always_inline]] inline void ReportRefusal(RefusalStep, RefusalReason, u32 = kRefusalNoIndex,
                                                 u32 = kRefusalNoValue) {}
[[gnu::always_inline]] inline void AmendRefusal(u32, u32) {}
[[gnu::always_inline]] inline void ClearRefusal() {}
#endif

// Reports and answers status: `return Refuse(EFI_NO_MEDIA, step, reason);`.
[[gnu::always_inline]] inline EFI_STATUS Refuse(EFI_STATUS status, RefusalStep step,
                                                RefusalReason reason, u32 entry = kRefusalNoIndex,
                                                u32 value = kRefusalNoValue) {
  ReportRefusal(step, reason, entry, value);
  return status;
}
