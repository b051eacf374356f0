// The package entries the module knows and the limits it applies, for the
// module and for tools that must agree with it (pkgtool includes this header
// instead of writing the values again).
#pragma once

#include "pi/uefi_base.h"
#include "support/types.h"

// ------------------------------------------------------------ entry GUIDs

// The model list: the "Model" setting names the systems the package is for.
inline constexpr EFI_GUID gSupportedModelsEntryGuid = {
    0x233AE3FB, 0xDA68, 0x4FD4, {0x92, 0xCB, 0xA6, 0x22, 0x9A, 0x61, 0x1D, 0x6F}};
// A package for particular systems: its metadata is the system list, its
// data an update file.
inline constexpr EFI_GUID gSystemPackageEntryGuid = {
    0xAC9FDA84, 0xF456, 0x4055, {0xB1, 0x3A, 0x7F, 0x43, 0x60, 0xAE, 0x0F, 0x90}};
// The flash-update option words; this entry never needs a signature.
inline constexpr EFI_GUID gOptionsEntryGuid = {
    0x352A8CAD, 0x5703, 0x4B46, {0xB3, 0xEA, 0x91, 0x26, 0x4D, 0xF6, 0x13, 0x7F}};
// The two image entries; a region image is preferred to a whole image.
inline constexpr EFI_GUID gRegionImageEntryGuid = {
    0xF6BAA1AC, 0x39BC, 0x4066, {0x92, 0xF3, 0x24, 0x71, 0xD1, 0xE7, 0xC5, 0xC6}};
inline constexpr EFI_GUID gWholeImageEntryGuid = {
    0x7EC6C2B0, 0x3FE3, 0x42A0, {0xA3, 0x16, 0x22, 0xDD, 0x05, 0x17, 0xC1, 0xE8}};
// The version map; the alternate one is read only when a package has no
// gVersionMapEntryGuid entry.
inline constexpr EFI_GUID gVersionMapEntryGuid = {
    0x4D583FD3, 0xF80E, 0x4055, {0xA1, 0x45, 0x9B, 0xEC, 0x16, 0xCB, 0x33, 0xB0}};
inline constexpr EFI_GUID gAlternateVersionMapEntryGuid = {
    0xFD041960, 0x0DC8, 0x4B9F, {0x82, 0x25, 0xBB, 0xA9, 0xE3, 0x7C, 0x71, 0xE0}};

// ----------------------------------------------------------------- limits

// Largest system list read; a longer one refuses the package. The module
// looks for a system package in the outer package only: one inside a system
// package is not looked into.
inline constexpr u32 kMaxSystemList = 3000;

// Region data passes through a scratch area of 32 pages: a region entry's
// data may be at most this long.
inline constexpr u32 kScratchPages = 32;
inline constexpr u32 kMaxRegionData = kScratchPages * 4096;
static_assert(kMaxRegionData == 131072);

// A region record: destination offset at 8, region length at 12, at most
// kRegionRecordSize bytes.
inline constexpr u32 kRegionRecordSize = 25;
inline constexpr u32 kRegionRecordDestination = 8;
inline constexpr u32 kRegionRecordLength = 12;

// The options entry: a word count of at most kMaxOptionWords, then at most
// kMaxOptionText bytes of words.
inline constexpr i32 kMaxOptionWords = 64;
inline constexpr u32 kMaxOptionText = 32768;

// A version map is read through a window of this size, so a record can be at
// most this long.
inline constexpr u32 kVersionMapWindowSize = 1024;

// The characters a version type may hold, in no particular order.
inline constexpr char kVersionTypeCharacters[] = " 2345ACHNXhx";
