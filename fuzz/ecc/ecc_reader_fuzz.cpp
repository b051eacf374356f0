// Input bytes -> ReadProtectedData through the installed EccReaderPpi: the
// fuzzer builds host firmware volumes holding the data descriptor and the
// code index from the input (ecc_reader_input.h), and the protected region
// lies in the fuzzer's own buffer. The reader takes the region's address,
// its length and the code table's place on trust, so the harness first
// makes them point inside its buffers: the address into the region buffer,
// the length and the code table offset of every index entry for the asked
// file so that the region and the table of its pages stay within what the
// fuzzer owns, and the entry count within the index. Everything else is as
// the input says.
//
// Checked: the region and the volumes are read, never written; the status
// is a success or EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES or EFI_DEVICE_ERROR (a
// page its code cannot correct).
#include <cstring>
#include <vector>

#include "ecc/ecc_reader.h"
#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/ecc/ecc_reader_input.h"
#include "host/fv_builder.h"
#include "host/host_pei.h"

namespace {

namespace in = ecc_input;

uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// Makes every address the reader will follow stay inside the fuzzer's
// buffers (see the top of the file).
void KeepInside(std::vector<uint8_t>& descriptor, std::vector<uint8_t>& index,
                const std::vector<uint8_t>& region) {
  if (descriptor.size() < kDescriptorDataLengthOffset + 4) {
    descriptor.resize(kDescriptorDataLengthOffset + 4, 0);
  }
  const uint32_t region_size = (uint32_t)region.size();
  const uint32_t start = Le32(&descriptor[kDescriptorDataAddressOffset]) % (region_size + 1);
  uint32_t length = Le32(&descriptor[kDescriptorDataLengthOffset]);
  if (length > region_size - start) length = region_size - start;

  if (index.size() < kIndexEntriesOffset) index.resize(kIndexEntriesOffset, 0);
  const uint32_t room = (uint32_t)(index.size() - kIndexEntriesOffset) / kIndexEntrySize;
  if (index[kIndexEntryCountOffset] > room) index[kIndexEntryCountOffset] = (uint8_t)room;
  // Every entry for the asked file gets a table that fits in the descriptor
  // with a code for each page of the (shortened) region.
  for (uint32_t i = 0; i < index[kIndexEntryCountOffset]; ++i) {
    uint8_t* entry = &index[kIndexEntriesOffset + i * kIndexEntrySize];
    if (std::memcmp(entry, &in::kDescriptorName, sizeof(EFI_GUID)) != 0) continue;
    const uint32_t size = (uint32_t)descriptor.size();
    const uint32_t offset =
        Le32(entry + kIndexEntryTableOffset) % (size - kCodeTablePagesOffset + 1);
    PutLe32(entry + kIndexEntryTableOffset, offset);
    const uint32_t pages = (size - kCodeTablePagesOffset - offset) / sizeof(PageCode);
    if (length / kEccPageSize > pages) length = pages * kEccPageSize;
  }
  PutLe32(&descriptor[kDescriptorDataAddressOffset], (uint32_t)(uintptr_t)(region.data() + start));
  PutLe32(&descriptor[kDescriptorDataLengthOffset], length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < in::kHeaderSize) return 0;
  const uint8_t control = data[0];
  size_t descriptor_size = data[1] | (size_t)data[2] << 8;
  size_t index_size = data[3] | (size_t)data[4] << 8;
  size_t at = in::kHeaderSize;
  if (descriptor_size > size - at) descriptor_size = size - at;
  std::vector<uint8_t> descriptor(data + at, data + at + descriptor_size);
  at += descriptor_size;
  if (index_size > size - at) index_size = size - at;
  std::vector<uint8_t> index(data + at, data + at + index_size);
  at += index_size;
  const std::vector<uint8_t> region(data + at, data + size);
  KeepInside(descriptor, index, region);

  std::vector<fv::File> files;
  if ((control & in::kDecoyFile) != 0) {
    files.push_back({in::kDescriptorName, EFI_FV_FILETYPE_RAW, {{EFI_SECTION_RAW, {1, 2, 3}}}});
  }
  fv::File descriptor_file{in::kDescriptorName, EFI_FV_FILETYPE_FREEFORM, {}};
  if ((control & in::kLeadingSection) != 0) {
    descriptor_file.sections.push_back({EFI_SECTION_USER_INTERFACE, {'d', 0, 0, 0}});
  }
  descriptor_file.sections.push_back({EFI_SECTION_RAW, descriptor});
  files.push_back(descriptor_file);
  const fv::File index_file{
      gCodeIndexFileGuid, EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, index}}};
  fv::VolumeOptions volume_options;
  volume_options.erase_polarity = (control & in::kNoErasePolarity) == 0;
  std::vector<std::vector<uint8_t>> volumes;
  if ((control & in::kSeparateVolumes) != 0) {
    volumes.push_back(fv::BuildVolume(files, volume_options));
    volumes.push_back(fv::BuildVolume({index_file}, volume_options));
  } else {
    files.push_back(index_file);
    volumes.push_back(fv::BuildVolume(files, volume_options));
  }
  const std::vector<std::vector<uint8_t>> volumes_before = volumes;

  HostPei::Options options;
  options.arena_bytes = 1u << 20;
  options.hob_bytes = 16u << 10;
  options.keep_arena = true;
  HostPei pei(options);
  FUZZ_CHECK(ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), pei.Services()) ==
             EFI_SUCCESS);
  for (const std::vector<uint8_t>& v : volumes) pei.AddFirmwareVolume(v.data());
  const EFI_GUID ecc_guid = ECC_READER_PPI_GUID;
  auto* ecc = static_cast<ECC_READER_PPI*>(pei.LocatePpi(ecc_guid));
  FUZZ_CHECK(ecc != nullptr);

  EFI_GUID name = in::kDescriptorName;
  if ((control & in::kUnknownName) != 0) name.Data1 ^= 1;
  const EFI_STATUS status = ecc->ReadProtectedData(pei.Services(), &name);
  FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_NOT_FOUND || status == EFI_OUT_OF_RESOURCES ||
             status == EFI_DEVICE_ERROR);
  FUZZ_CHECK(volumes == volumes_before);
  FUZZ_CHECK(region.empty() || std::memcmp(region.data(), data + at, region.size()) == 0);
  return 0;
}
