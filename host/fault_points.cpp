// The host build's definition of the module's fault points. It belongs to
// the module library of the host builds (as the host's services pointer
// does), so everything that links the module has it.
#include "host/fault_points.h"

namespace {

struct State {
  FaultPointCounts counts;
  uint32_t fail_at = 0;
  bool failed = false;
  FaultPoint failed_point = FaultPoint::kOpen;
  bool copies_only = false;
};

// Constant-initialised: no constructor runs for it.
State gState;

State& TheState() { return gState; }

}  // namespace

bool FaultPointFails(FaultPoint point) {
  State& s = TheState();
  ++s.counts.total;
  ++s.counts.per_kind[(size_t)point];
  if (s.fail_at == 0 || s.counts.total != s.fail_at) return false;
  s.failed = true;
  s.failed_point = point;
  return true;
}

const char* FaultPointName(FaultPoint point) {
  switch (point) {
    case FaultPoint::kOpen:
      return "open";
    case FaultPoint::kRead:
      return "read";
    case FaultPoint::kWrite:
      return "write";
    case FaultPoint::kClose:
      return "close";
    case FaultPoint::kAllocation:
      return "allocation";
    case FaultPoint::kQuery:
      return "query";
    case FaultPoint::kShortRead:
      return "short read";
  }
  return "?";
}

void ResetFaultPoints() { TheState() = State(); }

void FailFaultPoint(uint32_t n) {
  State& s = TheState();
  if (n == 0) {
    s.fail_at = 0;  // what failed stays on record
    return;
  }
  s.fail_at = s.counts.total + n;
  s.failed = false;
}

bool StoreCopiesOnly() { return TheState().copies_only; }
void SetStoreCopiesOnly(bool on) { TheState().copies_only = on; }

const FaultPointCounts& FaultPointCountsSinceReset() { return TheState().counts; }
bool FaultPointFailed() { return TheState().failed; }
FaultPoint FailedFaultPoint() { return TheState().failed_point; }
