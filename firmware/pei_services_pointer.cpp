// Firmware build of GetPeiServicesPointer. On IA-32 the PEI core keeps the
// address of its services table pointer in the four bytes just below the
// interrupt descriptor table, so the pointer is found from the IDT register.
#include "entry/memory_services.h"

namespace {

// The 6-byte area SIDT stores: 16-bit limit, then the 32-bit table base.
struct [[gnu::packed]] DescriptorTableRegister {
  u16 limit;
  u32 base;
};
static_assert(sizeof(DescriptorTableRegister) == 6);

}  // namespace

const EFI_PEI_SERVICES** GetPeiServicesPointer() {
  DescriptorTableRegister idtr;
  asm volatile("sidt %0" : "=m"(idtr));
  const u32* below_table = reinterpret_cast<const u32*>(idtr.base - 4);
  return reinterpret_cast<const EFI_PEI_SERVICES**>(*below_table);
}
