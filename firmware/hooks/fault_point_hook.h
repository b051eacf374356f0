// The firmware image's fault points (support/fault_point.h): none fails, and
// the block store shows its bytes in place.
#pragma once

inline constexpr bool FaultPointFails(FaultPoint) { return false; }
inline constexpr bool StoreCopiesOnly() { return false; }
