// The host build's switch for the module's fault points (support/fault_point.h):
// the opens, reads, writes and closes of the module's streams, the buffers
// it takes from buffer managers, the queries of its readers and the
// memory-reader reads that can come out short, below the PEI services that
// HostPei::FailServiceCall fails. Points are counted from the last
// ResetFaultPoints (each HostPei resets them when it is made);
// FailFaultPoint(n) makes the n-th one from now fail, once. The state is the
// process's, as the module's own is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/fault_point.h"

// One count per kind: the last kind of FaultPoint is kShortRead.
inline constexpr size_t kFaultPointKinds = (size_t)FaultPoint::kShortRead + 1;
const char* FaultPointName(FaultPoint point);

struct FaultPointCounts {
  uint32_t total = 0;
  uint32_t per_kind[kFaultPointKinds] = {};
};

// Counters to zero, no failure armed, the block store showing bytes in place.
void ResetFaultPoints();
// The n-th point from now fails (1 the next one); 0 disarms, leaving the
// record of what failed.
void FailFaultPoint(uint32_t n);
const FaultPointCounts& FaultPointCountsSinceReset();
// Whether the armed point was reached, and which kind it was.
bool FaultPointFailed();
FaultPoint FailedFaultPoint();

// While on, the module's block store shows no bytes in place
// (StoreCopiesOnly): the readers copy what they would look at where it lies.
// Not a point: it counts nothing and stays on until turned off or reset.
void SetStoreCopiesOnly(bool on);
