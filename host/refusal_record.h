// The host build's refusal record: what the module reported about the call
// that ended last (extract/refusal.h says what each field holds).
#pragma once

#include "extract/refusal.h"

// The cause of the last refusal, or null when the last call succeeded, no
// call has been made, or the record was cleared.
const ModuleRefusal* HostLastRefusal();

// Clears the record (the module does so at each call; HostResetModuleState
// does too).
void HostClearRefusal();
