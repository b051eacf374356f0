// The module-level image version record. It lives at file scope with external
// linkage so that the host environment, which plays one PEI phase after
// another in the same process, can put it back to its load-time value; the
// module itself writes it only in RecordImageVersion.
#pragma once

#include "extract/image_selection.h"

inline constexpr ImageVersionRecord kImageVersionLoadState = {{0, 0, 0, 0}, {0, 0, 0, 0}};

extern ImageVersionRecord gImageVersionRecord;
