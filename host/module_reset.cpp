#include "host/module_reset.h"

#include "stream/buffer_manager_state.h"

void ResetBufferManagerForTests() { gBufferManagerState = kBufferManagerLoadState; }

void HostResetModuleState() {
  // Add each subsystem's reset here.
  ResetBufferManagerForTests();
}
