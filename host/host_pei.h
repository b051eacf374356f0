#pragma once
#include "pi/pei_services.h"
void HostRegisterPeiServices(const EFI_PEI_SERVICES** services);
