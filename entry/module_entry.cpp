// The module's entry point and the two PPIs it installs.
#include "entry/module_entry.h"

#include "ecc/ecc_reader.h"
#include "entry/module_ppis.h"
#include "extract/extract_image.h"
#include "extract/image_selection.h"
#include "support/bytes.h"
#include "support/trace.h"

namespace {

// Trace record kinds written at entry.
constexpr u8 kTraceComponent = 1;
constexpr u8 kTraceModule = 3;

EFI_STATUS EFIAPI ExtractFromUpdateFile(const EFI_PEI_SERVICES** services, const VOID* input,
                                        UINT32 input_size, VOID* output, UINT32 output_size,
                                        UINT32* output_length) {
  return ExtractImage(services, input, input_size, output, output_size, output_length,
                      InputKind::kUpdateFile);
}

EFI_STATUS EFIAPI ExtractFromFlatPackage(const EFI_PEI_SERVICES** services, const VOID* input,
                                         UINT32 input_size, VOID* output, UINT32 output_size,
                                         UINT32* output_length) {
  return ExtractImage(services, input, input_size, output, output_size, output_length,
                      InputKind::kFlatPackage);
}

// Hands out the version of the last image whose version the package's map
// gave. The services pointer is every PPI function's first parameter; the
// record is module data, so nothing here needs a service.
EFI_STATUS EFIAPI GetImageVersion(const EFI_PEI_SERVICES** services, VOID* buffer,
                                  UINT32 buffer_size) {
  (void)services;
  if (buffer == nullptr || buffer_size < IMAGE_VERSION_RECORD_SIZE) return EFI_BUFFER_TOO_SMALL;
  const ImageVersionRecord* record = GetImageVersionRecord();
  // Version-type characters are never zero: a zero first byte means that no
  // version has been recorded since the module was loaded.
  if (record->version_type[0] == 0) return EFI_NOT_FOUND;
  CopyBytes(buffer, record, IMAGE_VERSION_RECORD_SIZE);
  return EFI_SUCCESS;
}

// The reader's first slot. It is kept so that ReadProtectedData stays the
// second slot callers index; it reads nothing it is given.
EFI_STATUS EFIAPI NoOperation(const EFI_PEI_SERVICES** services) {
  (void)services;
  return EFI_SUCCESS;
}

const EFI_GUID gExtractionPpiGuid = EXTRACTION_PPI_GUID;
const EFI_GUID gEccReaderPpiGuid = ECC_READER_PPI_GUID;

const EXTRACTION_PPI kExtractionPpi = {ExtractFromUpdateFile, ExtractFromFlatPackage,
                                       GetImageVersion};
const ECC_READER_PPI kEccReaderPpi = {NoOperation, ReadProtectedData};

const EFI_PEI_PPI_DESCRIPTOR kExtractionPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gExtractionPpiGuid,
    const_cast<EXTRACTION_PPI*>(&kExtractionPpi)};
const EFI_PEI_PPI_DESCRIPTOR kEccReaderPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEccReaderPpiGuid,
    const_cast<ECC_READER_PPI*>(&kEccReaderPpi)};

}  // namespace

extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE file_handle,
                                         const EFI_PEI_SERVICES** services) {
  u32 handle = (u32)(uptr)file_handle;
  TraceAppend(kTraceComponent, handle, kComponentBlob1.bytes, sizeof kComponentBlob1.bytes);
  TraceAppend(kTraceComponent, handle, kComponentBlob2.bytes, sizeof kComponentBlob2.bytes);
  // Blob 3 goes in twice on purpose: the records at entry are a fixed
  // sequence (1, 2, 3, 3, own) that readers of the trace block match as a
  // whole, so the repeat is part of the block's contents, not a slip.
  TraceAppend(kTraceComponent, handle, kComponentBlob3.bytes, sizeof kComponentBlob3.bytes);
  TraceAppend(kTraceComponent, handle, kComponentBlob3.bytes, sizeof kComponentBlob3.bytes);
  TraceAppend(kTraceModule, 0, kOwnComponentBlob.bytes, sizeof kOwnComponentBlob.bytes);

  // The reader is installed even when the extraction service could not be;
  // the entry point then answers with the extraction service's failure.
  EFI_STATUS extraction = (*services)->InstallPpi(services, &kExtractionPpiDescriptor);
  EFI_STATUS ecc_reader = (*services)->InstallPpi(services, &kEccReaderPpiDescriptor);
  return EFI_ERROR(extraction) ? extraction : ecc_reader;
}
