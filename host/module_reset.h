// Puts module-wide state back to its load-time values. The module keeps its
// state from call to call for the whole PEI phase; the host plays many PEI
// phases in one process (a HostPei each), and state allocated from an earlier
// phase's arena would dangle in the next. The module never calls these.
//
// The module's state that outlives a call sits in four headers, each of one
// shape: decode/crc32_state.h, extract/image_version_state.h,
// extract/package_locator_state.h and stream/buffer_manager_state.h. Each
// declares one struct, a constexpr kXxxLoadState with the values the loaded
// image starts with, and one global gXxx defined from it; the global has
// external linkage only so that the resets below can assign the load-time
// value again. The module reads and updates these globals and never resets
// them.
#pragma once

// The buffer manager list, the block handle counter and their cached memory
// services.
void ResetBufferManagerForTests();

// The image version record (all zero).
void ResetImageVersionRecordForTests();

// The CRC tables (the lane tables were pool memory of an earlier HostPei).
void ResetCrcForTests();

// The package locator's copy buffers (pool memory of an earlier HostPei).
void ResetPackageLocatorForTests();

// The refusal record (empty).
void ResetRefusalRecordForTests();

// Every subsystem's reset; a new HostPei calls it when it is constructed.
void HostResetModuleState();
