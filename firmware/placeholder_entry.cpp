// Stand-in entry point for the image until the module's own entry point
// exists (entry/module_entry.cpp); the build leaves this file out as soon as
// that file is there. It inflates a tiny built-in zlib stream so that the
// image links the module's memory services and zlib's inflate for real, and
// says on the QEMU debug console (port 0x402) that it ran, for the boot test.
#include <zlib.h>

#include "entry/memory_services.h"
#include "pi/pei_services.h"

namespace {

// zlib format (RFC 1950) of the three bytes "PEI".
const u8 kSample[] = {0x78, 0xda, 0x0b, 0x70, 0xf5, 0x04, 0x00, 0x01, 0xc6, 0x00, 0xdf};
const u8 kExpected[] = {'P', 'E', 'I'};

void DebugPortWrite(const char* text) {
  for (; *text != '\0'; ++text) asm volatile("outb %0, %1" : : "a"(*text), "Nd"(u16{0x402}));
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE file,
                                         const EFI_PEI_SERVICES** services) {
  static_cast<void>(file);
  static_cast<void>(services);
  const MemoryServices* memory = GetMemoryServices();

  z_stream inflater;
  memory->Zero(&inflater, sizeof(inflater));
  u8 output[sizeof(kExpected) + 1];
  inflater.next_in = const_cast<u8*>(kSample);
  inflater.avail_in = sizeof(kSample);
  inflater.next_out = output;
  inflater.avail_out = sizeof(output);
  if (inflateInit_(&inflater, "1.2.5", (int)sizeof(inflater)) != Z_OK) {
    DebugPortWrite("ExtractionPeim placeholder: inflateInit_ failed\n");
    return EFI_LOAD_ERROR;
  }
  int result = inflate(&inflater, Z_NO_FLUSH);
  u32 produced = (u32)sizeof(output) - inflater.avail_out;
  inflateEnd(&inflater);

  if (result != Z_STREAM_END || produced != sizeof(kExpected) ||
      memory->Compare(output, kExpected, sizeof(kExpected)) != 0) {
    DebugPortWrite("ExtractionPeim placeholder: inflate self-check failed\n");
    return EFI_LOAD_ERROR;
  }
  DebugPortWrite("ExtractionPeim placeholder: inflate self-check passed\n");
  return EFI_SUCCESS;
}
