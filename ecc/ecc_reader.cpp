#include "ecc/ecc_reader.h"

#include "extract/refusal.h"
#include "pi/firmware_volume.h"
#include "support/bytes.h"

namespace {

// 1 when an odd number of bits of value are set.
u32 Parity(u32 value) {
  value ^= value >> 16;
  value ^= value >> 8;
  value ^= value >> 4;
  value ^= value >> 2;
  value ^= value >> 1;
  return value & 1u;
}

// Number of set bits of value.
u32 BitCount(u32 value) {
  u32 count = 0;
  for (; value != 0; value &= value - 1) ++count;
  return count;
}

// Index of the lowest set bit; value is not 0.
u32 LowestSetBit(u32 value) {
  u32 bit = 0;
  while ((value & 1u) == 0) {
    value >>= 1;
    ++bit;
  }
  return bit;
}

// Addresses in the descriptor and offsets from it are taken as they are:
// the region and the code table lie in memory-mapped flash.
const u8* AtAddress(uptr address) { return reinterpret_cast<const u8*>(address); }

// The code table that the index assigns to the descriptor file name, or null.
const u8* FindCodeTable(const u8* descriptor, const u8* index, const EFI_GUID* name) {
  const u32 count = index[kIndexEntryCountOffset];
  for (u32 i = 0; i < count; ++i) {
    const u8* entry = index + kIndexEntriesOffset + kIndexEntrySize * i;
    if (GuidEquals(entry, name)) {
      const u32 table_offset = ReadU32(entry + kIndexEntryTableOffset);
      return AtAddress(reinterpret_cast<uptr>(descriptor) + table_offset);
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS LocateRawSection(const EFI_PEI_SERVICES** services, const EFI_GUID* name,
                            const u8** data) {
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    EFI_STATUS status = (*services)->FfsFindNextVolume(services, instance, &volume);
    if (EFI_ERROR(status)) return status;

    EFI_PEI_FILE_HANDLE file = nullptr;
    while (!EFI_ERROR(
        (*services)->FfsFindNextFile(services, EFI_FV_FILETYPE_FREEFORM, volume, &file))) {
      // A file handle is the address of the file's header, which starts with
      // the file's name.
      if (!GuidEquals(file, name)) continue;
      void* section = nullptr;
      status = (*services)->FfsFindSectionData(services, EFI_SECTION_RAW, file, &section);
      if (EFI_ERROR(status)) return EFI_NOT_FOUND;
      *data = static_cast<const u8*>(section);
      return status;
    }
  }
}

void ComputePageCode(const u8* page, PageCode* code) {
  for (u32& word : code->columns) word = 0;
  for (u32& word : code->row_parities) word = 0;
  for (u32 row = 0; row < kEccRows; ++row) {
    u32 row_value = 0;
    for (u32 column = 0; column < kEccColumns; ++column) {
      const u8 byte = page[kEccColumns * row + column];
      code->columns[column] ^= byte;
      row_value ^= byte;
    }
    // The parity of a row's 64 bits is that of the XOR of its 8 bytes.
    code->row_parities[row / 32] |= Parity(row_value) << (row % 32);
  }
}

PageVerdict ComparePageCodes(const PageCode& computed, const PageCode& stored) {
  u32 column_bits = 0;
  for (u32 column = 0; column < kEccColumns; ++column) {
    column_bits += BitCount(computed.columns[column] ^ stored.columns[column]);
  }
  u32 row_bits = 0;
  for (u32 word = 0; word < 4; ++word) {
    row_bits += BitCount(computed.row_parities[word] ^ stored.row_parities[word]);
  }
  if (column_bits == 0 && row_bits == 0) return PageVerdict::kClean;
  if (column_bits == 1 && row_bits == 1) return PageVerdict::kDataBit;
  if (column_bits + row_bits == 1) return PageVerdict::kCodeBit;
  return PageVerdict::kUncorrectable;
}

bool LocatePageError(const PageCode& computed, const PageCode& stored, PageError* error) {
  u32 column = 0;
  u32 mask = 0;
  for (; column < kEccColumns; ++column) {
    mask = computed.columns[column] ^ stored.columns[column];
    if (mask != 0) break;
  }
  if (mask == 0) return false;

  // The highest parity word that differs names the row; none means row 0.
  u32 row = 0;
  for (u32 word = 4; word-- > 0;) {
    const u32 differs = computed.row_parities[word] ^ stored.row_parities[word];
    if (differs != 0) {
      row = 32 * word + LowestSetBit(differs);
      break;
    }
  }
  error->position = kEccColumns * row + column;
  error->mask = mask;
  return true;
}

void CorrectPageError(u8* page, const PageError& error) { page[error.position] ^= (u8)error.mask; }

namespace {

EFI_STATUS CheckPages(const EFI_PEI_SERVICES** services, const EFI_GUID* name) {
  const u8* descriptor = nullptr;
  const u8* index = nullptr;
  if (EFI_ERROR(LocateRawSection(services, name, &descriptor)) ||
      EFI_ERROR(LocateRawSection(services, &gCodeIndexFileGuid, &index))) {
    // A section is stored only when it is found.
    return Refuse(EFI_NOT_FOUND, RefusalStep::kPage,
                  descriptor == nullptr ? RefusalReason::kNoDataFile : RefusalReason::kNoCodeIndex);
  }
  const u32 data_address = ReadU32(descriptor + kDescriptorDataAddressOffset);
  const u32 data_length = ReadU32(descriptor + kDescriptorDataLengthOffset);

  const u8* table = FindCodeTable(descriptor, index, name);
  if (table == nullptr)
    return Refuse(EFI_NOT_FOUND, RefusalStep::kPage, RefusalReason::kNoCodeTable);
  const u32 flags = ReadU32(table + kCodeTableFlagsOffset);
  if (flags != 0) {
    return Refuse(EFI_NOT_FOUND, RefusalStep::kPage, RefusalReason::kCodeTableFlags,
                  kRefusalNoIndex, flags);
  }

  void* buffer = nullptr;
  EFI_STATUS status = (*services)->AllocatePool(services, kEccPageSize, &buffer);
  if (EFI_ERROR(status)) return Refuse(status, RefusalStep::kPage, RefusalReason::kOutOfMemory);
  u8* page = static_cast<u8*>(buffer);

  // Every page is examined; a trailing part shorter than a page is not.
  const u32 page_count = data_length / kEccPageSize;
  for (u32 p = 0; p < page_count; ++p) {
    CopyBytes(page, AtAddress((uptr)data_address + (uptr)kEccPageSize * p), kEccPageSize);
    PageCode computed;
    PageCode stored;
    ComputePageCode(page, &computed);
    CopyBytes(&stored, table + kCodeTablePagesOffset + sizeof(PageCode) * p, sizeof(PageCode));
    const PageVerdict verdict = ComparePageCodes(computed, stored);
    if (verdict == PageVerdict::kUncorrectable) {
      return Refuse(EFI_DEVICE_ERROR, RefusalStep::kPage, RefusalReason::kPageUncorrectable, p);
    }
    PageError error;
    if (verdict == PageVerdict::kDataBit && LocatePageError(computed, stored, &error)) {
      CorrectPageError(page, error);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI ReadProtectedData(const EFI_PEI_SERVICES** services, const EFI_GUID* name) {
  ClearRefusal();
  const EFI_STATUS status = CheckPages(services, name);
  if (!EFI_ERROR(status)) ClearRefusal();
  return status;
}
