// What the host side of the OVMF boot test and the test caller PEIM agree on:
// the names of the data files the host side puts into the PEI volume, their
// layouts, and the values the caller expects the module to hand back. Plain
// constants only, so that both the hosted test and the freestanding caller
// include it.
#pragma once

#include "pi/uefi_base.h"

namespace ovmf_boot {

// The module's FFS file name (FILE_GUID of firmware/ExtractionPeim.inf): the
// caller finds the module's file handle by it.
inline constexpr EFI_GUID kModuleFileGuid = {
    0xA6C60948, 0x98E1, 0x4302, {0xAC, 0x21, 0x81, 0x7F, 0x5E, 0xD6, 0x97, 0xA8}};

// Free-form files, each with one raw section, made at test time.
// An update file whose package is signed with the run's test key.
inline constexpr EFI_GUID kSignedUpdateGuid = {
    0x68AFD43D, 0x61F3, 0x4571, {0xAE, 0x7B, 0xBB, 0x61, 0x13, 0xB4, 0xAE, 0xE8}};
// The same package with one byte of the image changed after signing: the
// stored sizes and CRCs fit the changed data, the signature does not.
inline constexpr EFI_GUID kTamperedUpdateGuid = {
    0xBCF363DE, 0x7988, 0x4CE4, {0xB3, 0x8C, 0x43, 0x39, 0x06, 0x2B, 0x41, 0x7E}};
// A signed update file whose options entry carries ForceUseSpi.
inline constexpr EFI_GUID kForceSpiUpdateGuid = {
    0xC5EE2084, 0xD477, 0x4082, {0xB6, 0x75, 0x03, 0xE2, 0x19, 0xBF, 0x68, 0xF1}};
// The run's test public key as a key directory descriptor (28 bytes: key
// material address, key length, key flags, key GUID) followed by the key
// material (modulus, then exponent). The address is stored as the offset 28
// and turned into the memory address when the volume is patched.
inline constexpr EFI_GUID kTestKeyRecordGuid = {
    0x7BFABCB3, 0xF756, 0x4AAF, {0xB6, 0x34, 0x88, 0xFA, 0xC9, 0xE9, 0x23, 0xEA}};
inline constexpr UINT32 kKeyRecordDataOffset = 28;
// The GUID by which the package's entries name the test key.
inline constexpr EFI_GUID kTestKeyGuid = {
    0x3A4901DE, 0xCBEC, 0x4591, {0x90, 0x47, 0xC4, 0xE4, 0x1C, 0x1D, 0xD4, 0xB5}};

// Protected data: a descriptor (data address at offset 32, relocated when the
// volume is patched; data length at 36), its code table at kCodeTableOffset
// and the protected region itself at kRegionOffset, all in one raw section;
// the code index file (the module's fixed name) lists it. The region as
// stored differs from its codes in one bit.
inline constexpr EFI_GUID kProtectedDataGuid = {
    0xC938967C, 0x9F99, 0x436B, {0x8F, 0x47, 0x7A, 0xD7, 0xFA, 0x94, 0x92, 0xBB}};
inline constexpr EFI_GUID kCodeIndexFileGuid = {
    0x41218296, 0xCE80, 0x41FC, {0xBD, 0xF3, 0x00, 0x1C, 0xBD, 0x03, 0x95, 0xC7}};
inline constexpr UINT32 kCodeTableOffset = 64;
inline constexpr UINT32 kRegionOffset = 256;
inline constexpr UINT32 kRegionPages = 2;
inline constexpr UINT32 kRegionSize = kRegionPages * 4096;
// The flipped bit: bit 5 of byte 8 * 70 + 3 (row 70, column 3) of page 1.
inline constexpr UINT32 kFlippedByte = 4096 + 8 * 70 + 3;
inline constexpr UINT8 kFlippedMask = 0x20;
// A name no file of the volumes has.
inline constexpr EFI_GUID kUnknownDataGuid = {
    0x0BADF11E, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// The files of the example platform PEIM (samples/edk2/ExtractionSamplePkg,
// the names its .dec gives them), in the EDK2 platform build: a signed update
// file without a version map (so that the caller, which runs after it, still
// finds no version recorded), the test key as descriptor and key material,
// and a second protected data file, which the code index lists as well.
inline constexpr EFI_GUID kSampleUpdateGuid = {
    0x44DAC50B, 0xC67B, 0x4DDE, {0xAA, 0x77, 0x73, 0x0F, 0x55, 0x83, 0x2C, 0xCC}};
inline constexpr EFI_GUID kSampleKeyFileGuid = {
    0x20BCD6F2, 0xDDC4, 0x4F56, {0xA8, 0x4F, 0x40, 0x72, 0x55, 0x07, 0xB7, 0x18}};
inline constexpr EFI_GUID kSampleProtectedDataGuid = {
    0x193A6C91, 0x1E6E, 0x4980, {0xAD, 0x9E, 0xD7, 0x72, 0xEA, 0x48, 0x75, 0x83}};

// The platform the caller plays.
inline constexpr UINT16 kSystemId = 0x0C35;

// The image the signed packages carry.
inline constexpr UINT32 kImageSize = 3000;
inline constexpr UINT8 ImageByte(UINT32 i) { return static_cast<UINT8>(i * 13 + 0x5A); }

// The version map's record of the image, as GetImageVersion hands it out:
// four version-type characters (each from the version map's set: space,
// 2 to 5, A, C, H, N, X, h, x), then four u16 version numbers.
inline constexpr char kVersionType[4] = {'A', 'X', '2', ' '};
inline constexpr UINT16 kVersion[4] = {7, 3, 2024, 11};

}  // namespace ovmf_boot
