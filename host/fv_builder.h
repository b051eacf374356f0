// Builds firmware volumes in the PI format for tests and tools: a volume
// header with a block map, FFS files 8-byte aligned with valid header and
// file checksums, and sections 4-byte aligned inside them.
#pragma once

#include <cstdint>
#include <vector>

#include "pi/firmware_volume.h"

namespace fv {

struct Section {
  uint8_t type;
  std::vector<uint8_t> data;
};

struct File {
  EFI_GUID name;
  uint8_t type;
  std::vector<Section> sections;
  uint8_t attributes = 0;
};

struct VolumeOptions {
  uint32_t size = 0;           // 0: just large enough, rounded to 4 KiB
  bool erase_polarity = true;  // erased flash reads 0xFF
  uint32_t block_size = 4096;
};

// The bytes of one section (header and data, not padded).
std::vector<uint8_t> SectionBytes(const Section& section);
// The bytes of one FFS file (header, sections, checksums, state "data valid").
std::vector<uint8_t> FileBytes(const File& file, bool erase_polarity = true);
// A whole volume holding the files in order.
std::vector<uint8_t> BuildVolume(const std::vector<File>& files, const VolumeOptions& options = {});

}  // namespace fv
