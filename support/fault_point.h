// Points where the module's own operations can fail: every open, read, write
// and close of its streams, every buffer it takes from a buffer manager, the
// queries of its container and version-map readers after their parse, and
// every memory-reader read of more than one byte (which can be made to
// deliver one byte less, with success) ask FaultPointFails first, and fail
// as that operation fails when it answers true. Beside the points, one
// switch: while StoreCopiesOnly answers true, the module's block store shows
// no bytes in place, as a store that can only copy them out, so that the
// readers take their copying paths. Each build has one definition of both,
// chosen by CMake through the folder it puts on the include path: the
// firmware image's answer a constant false, so the checks vanish from the
// image; the host build's counts the points and fails the one a test names
// (host/fault_points.h).
#pragma once

#include "support/types.h"

enum class FaultPoint : u8 { kOpen, kRead, kWrite, kClose, kAllocation, kQuery, kShortRead };

#include "fault_point_hook.h"
