// The module-level image version record, written only by RecordImageVersion
// (host/module_reset.h says why it is a global).
#pragma once

#include "extract/image_selection.h"

inline constexpr ImageVersionRecord kImageVersionLoadState = {{0, 0, 0, 0}, {0, 0, 0, 0}};

extern ImageVersionRecord gImageVersionRecord;
