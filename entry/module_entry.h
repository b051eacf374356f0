// The PEIM entry point: leaves five trace records in the HOB list and
// installs ExtractionPpi and EccReaderPpi (entry/module_ppis.h). Returns the
// status of the first installation that failed, or EFI_SUCCESS.
#pragma once

#include "pi/pei_services.h"

extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE file_handle,
                                         const EFI_PEI_SERVICES** services);
