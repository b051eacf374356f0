// The module's refusal record as the text a table row expects:
// "step: reason", "" when the record holds none.
#pragma once

#include <string>

#include "host/refusal_record.h"

inline std::string RefusalText() {
  const ModuleRefusal* refusal = HostLastRefusal();
  if (refusal == nullptr) return "";
  return std::string(RefusalStepName(refusal->step)) + ": " + RefusalReasonName(refusal->reason);
}
