// Module-wide state of the CRC: the byte table lives in the module's data;
// the lane tables that speed up long inputs live in pool memory, taken on
// the first Crc32Start. (host/module_reset.h says why it is a global.)
#pragma once

#include "support/types.h"

inline constexpr u32 kCrcLaneSize = 8;

struct CrcState {
  bool byte_table_built;
  // kCrcLaneSize tables of 256 entries; null while the pool could not serve
  // them, and then long inputs go byte by byte (the value is the same).
  u32 (*lane_tables)[256];
};

inline constexpr CrcState kCrcLoadState = {false, nullptr};

extern CrcState gCrcState;
