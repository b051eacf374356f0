// Points where the module's own operations can fail: every open, read, write
// and close of its streams and every buffer it takes from a buffer manager
// asks FaultPointFails first, and fails as that operation fails when it
// answers true. Each build has one definition, chosen by CMake through the
// folder it puts on the include path: the firmware image's answers a
// constant false, so the checks vanish from the image; the host build's
// counts the points and fails the one a test names (host/fault_points.h).
#pragma once

#include "support/types.h"

enum class FaultPoint : u8 { kOpen, kRead, kWrite, kClose, kAllocation };

#include "fault_point_hook.h"
