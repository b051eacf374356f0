// Module-wide state of the package locator: its two copy buffers, taken from
// pool memory on first use (so that the image carries no 17 KiB of zeros)
// and kept for the life of the module. (host/module_reset.h says why it is a
// global.)
#pragma once

#include "support/types.h"

struct LocatorState {
  u8* split_copy_buffer;   // 1024 bytes: pieces of an update file
  u8* nested_copy_buffer;  // 16384 bytes: an entry's nested update file
};

inline constexpr LocatorState kLocatorLoadState = {nullptr, nullptr};

extern LocatorState gLocatorState;
