// Puts module-wide state back to its load-time values. The module keeps its
// state from call to call for the whole PEI phase; the host plays many PEI
// phases in one process (a HostPei each), and state allocated from an earlier
// phase's arena would dangle in the next. The module never calls these.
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
