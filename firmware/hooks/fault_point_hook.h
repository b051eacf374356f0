// The firmware image's fault points (support/fault_point.h): none fails.
#pragma once

inline constexpr bool FaultPointFails(FaultPoint) { return false; }
