#include "host/module_reset.h"

#include "extract/image_version_state.h"
#include "stream/buffer_manager_state.h"

void ResetBufferManagerForTests() { gBufferManagerState = kBufferManagerLoadState; }

void ResetImageVersionRecordForTests() { gImageVersionRecord = kImageVersionLoadState; }

void HostResetModuleState() {
  // Add each subsystem's reset here.
  ResetBufferManagerForTests();
  ResetImageVersionRecordForTests();
}
