#include "host/module_reset.h"

#include "decode/crc32_state.h"
#include "extract/image_version_state.h"
#include "extract/package_locator_state.h"
#include "host/refusal_record.h"
#include "stream/buffer_manager_state.h"

void ResetBufferManagerForTests() { gBufferManagerState = kBufferManagerLoadState; }

void ResetImageVersionRecordForTests() { gImageVersionRecord = kImageVersionLoadState; }

void ResetCrcForTests() { gCrcState = kCrcLoadState; }

void ResetPackageLocatorForTests() { gLocatorState = kLocatorLoadState; }

void ResetRefusalRecordForTests() { HostClearRefusal(); }

void HostResetModuleState() {
  // Add each subsystem's reset here.
  ResetCrcForTests();
  ResetBufferManagerForTests();
  ResetImageVersionRecordForTests();
  ResetPackageLocatorForTests();
  ResetRefusalRecordForTests();
}
