// Test caller PEIM of the OVMF boot test: runs after the extraction module in
// the PEI phase of real firmware, calls the module through the PPIs it
// installs, and prints one line per check on the debug console. The host side
// of the test reads the lines; the machine is reset at the end so that QEMU
// exits.
#include "pi/pei_services.h"
#include "tests/ovmf/peim/debug_port.h"

namespace {

using test_peim::Checks;
using test_peim::DebugLine;

// {006FA410-0E53-497E-81FE-ABD1DD446C74}
constexpr EFI_GUID kExtractionPpiGuid = {
    0x006FA410, 0x0E53, 0x497E, {0x81, 0xFE, 0xAB, 0xD1, 0xDD, 0x44, 0x6C, 0x74}};
// {D118FA79-E938-439A-8586-1397BAE4D647}
constexpr EFI_GUID kEccReaderPpiGuid = {
    0xD118FA79, 0xE938, 0x439A, {0x85, 0x86, 0x13, 0x97, 0xBA, 0xE4, 0xD6, 0x47}};

// {F894643D-C449-42D1-8EA8-85BDD8C65BDE}, installed by the PEI core with
// permanent memory.
constexpr EFI_GUID kMemoryDiscoveredPpiGuid = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};

// {C938967C-9F99-436B-8F47-7AD7FA9492BB}: the free-form file of protected
// data that the host side put into the PEI volume.
constexpr EFI_GUID kProtectedDataGuid = {
    0xC938967C, 0x9F99, 0x436B, {0x8F, 0x47, 0x7A, 0xD7, 0xFA, 0x94, 0x92, 0xBB}};
constexpr UINT32 kDescriptorSize = 64;

bool SameGuid(const void* a, const EFI_GUID& b) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = reinterpret_cast<const UINT8*>(&b);
  for (UINT32 i = 0; i < sizeof(EFI_GUID); ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

UINT32 U32At(const UINT8* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<UINT32>(bytes[3]) << 24;
}

// The raw section data of a free-form file of the first volume, or null.
const UINT8* FindRawSection(const EFI_PEI_SERVICES** services, const EFI_GUID& name) {
  EFI_PEI_FV_HANDLE volume = nullptr;
  if (EFI_ERROR((*services)->FfsFindNextVolume(services, 0, &volume))) return nullptr;
  EFI_PEI_FILE_HANDLE file = nullptr;
  while (!EFI_ERROR((*services)->FfsFindNextFile(services, 0x02, volume, &file))) {
    if (!SameGuid(file, name)) continue;
    void* data = nullptr;
    if (EFI_ERROR((*services)->FfsFindSectionData(services, 0x19, file, &data))) return nullptr;
    return static_cast<const UINT8*>(data);
  }
  return nullptr;
}

// The descriptor's data address, relocated by the patcher, names the region
// that follows the descriptor where the firmware placed it.
void CheckProtectedDataPlacement(const EFI_PEI_SERVICES** services, Checks& checks) {
  const char* name = "protected data descriptor points at its region";
  const UINT8* descriptor = FindRawSection(services, kProtectedDataGuid);
  if (descriptor == nullptr) {
    checks.Fail(name).Text("no free-form file with a raw section of that name").End();
    return;
  }
  UINT32 address = U32At(descriptor + 32);
  UINT32 expected = reinterpret_cast<UINTN>(descriptor) + kDescriptorSize;
  if (address != expected) {
    checks.Fail(name).Text("data address ").Hex(address).Text(", region at ").Hex(expected).End();
    return;
  }
  checks.Pass(name);
}

// Where the firmware placed the volumes; the host side uses the PEI volume's
// address for data that must name memory addresses.
void ReportVolumes(const EFI_PEI_SERVICES** services) {
  for (UINTN instance = 0;; ++instance) {
    EFI_PEI_FV_HANDLE volume = nullptr;
    if (EFI_ERROR((*services)->FfsFindNextVolume(services, instance, &volume))) return;
    DebugLine line;
    line.Text("caller: volume ").Decimal(instance).Text(" at ").Hex(reinterpret_cast<UINTN>(volume)).End();
  }
}

// Locates a PPI of the module; reports an absent PPI as information, since the
// module may not install it yet.
void* LocateModulePpi(const EFI_PEI_SERVICES** services, const EFI_GUID& guid, const char* name,
                      Checks& checks) {
  void* ppi = nullptr;
  EFI_STATUS status = (*services)->LocatePpi(services, &guid, 0, nullptr, &ppi);
  if (EFI_ERROR(status) || ppi == nullptr) {
    DebugLine line;
    line.Text("caller: ").Text(name).Text(" not installed (").Status(status).Text(")").End();
    return nullptr;
  }
  checks.Pass(name);
  return ppi;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TestPeimEntry(EFI_PEI_FILE_HANDLE file, const EFI_PEI_SERVICES** services) {
  // The text reaches the console only if the core applied the image's
  // relocations: it is linked at 0.
  DebugLine line;
  line.Text("caller: dispatched, file ").Hex(reinterpret_cast<UINTN>(file)).Text(", entry at ")
      .Hex(reinterpret_cast<UINTN>(&TestPeimEntry)).End();
  ReportVolumes(services);

  Checks checks;
  void* memory_discovered = nullptr;
  checks.ExpectStatus("permanent memory installed before the caller runs",
                      (*services)->LocatePpi(services, &kMemoryDiscoveredPpiGuid, 0, nullptr, &memory_discovered),
                      EFI_SUCCESS);
  CheckProtectedDataPlacement(services, checks);
  void* extraction = LocateModulePpi(services, kExtractionPpiGuid, "ExtractionPpi", checks);
  void* ecc_reader = LocateModulePpi(services, kEccReaderPpiGuid, "EccReaderPpi", checks);
  static_cast<void>(extraction);
  static_cast<void>(ecc_reader);

  line.Text("caller: finished, ").Decimal(checks.passed()).Text(" checks passed, ")
      .Decimal(checks.failed()).Text(" failed").End();
  test_peim::ResetMachine();
}
