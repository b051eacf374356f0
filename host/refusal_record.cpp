#include "host/refusal_record.h"

namespace {

ModuleRefusal gRefusal = {RefusalStep::kNone, RefusalReason::kNone, kRefusalNoIndex,
                          kRefusalNoValue};

}  // namespace

void ReportRefusal(RefusalStep step, RefusalReason reason, u32 entry, u32 value) {
  gRefusal = {step, reason, entry, value};
}

void AmendRefusal(u32 entry, u32 value) {
  if (entry != kRefusalNoIndex) gRefusal.entry = entry;
  if (value != kRefusalNoValue) gRefusal.value = value;
}

void ClearRefusal() {
  gRefusal = {RefusalStep::kNone, RefusalReason::kNone, kRefusalNoIndex, kRefusalNoValue};
}

const ModuleRefusal* HostLastRefusal() {
  return gRefusal.step == RefusalStep::kNone ? nullptr : &gRefusal;
}

void HostClearRefusal() { ClearRefusal(); }
