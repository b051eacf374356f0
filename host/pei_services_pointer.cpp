// Host build of GetPeiServicesPointer: the host PEI environment registers the
// services pointer of the phase it emulates.
#include "host/host_pei.h"
#include "entry/memory_services.h"

namespace {
const EFI_PEI_SERVICES** gRegisteredServices = nullptr;
}

void HostRegisterPeiServices(const EFI_PEI_SERVICES** services) { gRegisteredServices = services; }

const EFI_PEI_SERVICES** GetPeiServicesPointer() { return gRegisteredServices; }
