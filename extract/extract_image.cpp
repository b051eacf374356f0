#include "extract/extract_image.h"

#include "crypto/trust_policy.h"
#include "decode/decompress_stream.h"
#include "decode/flat_package_reader.h"
#include "entry/memory_services.h"
#include "extract/image_selection.h"
#include "extract/model_check.h"
#include "extract/module_limits.h"
#include "extract/package_locator.h"
#include "extract/refusal.h"
#include "extract/region_rules.h"
#include "extract/update_options.h"
#include "stream/buffer_manager.h"
#include "stream/chunk_list.h"
#include "stream/mem_reader.h"
#include "stream/pfs_reader.h"
#include "support/bytes.h"

const EFI_GUID gVerificationPolicyPpiGuid = {
    0x32C4E67E, 0x9934, 0x40E0, {0xB9, 0x2D, 0x4D, 0x8E, 0x52, 0x70, 0xB0, 0x85}};

namespace {

EFI_STATUS OpenFlatPackage(BufferManager* manager, const void* input, u32 input_size,
                           PfsReader** package) {
  ReadStream* flat = CreateFlatPackageReader(input, input_size);
  if (flat == nullptr) {
    return Refuse(EFI_OUT_OF_RESOURCES, RefusalStep::kLocate, RefusalReason::kOutOfMemory);
  }
  PfsReader* reader = CreatePfsReader(manager);
  if (reader == nullptr) {
    flat->Release();
    return Refuse(EFI_OUT_OF_RESOURCES, RefusalStep::kLocate, RefusalReason::kOutOfMemory);
  }
  StreamStatus opened = reader->OpenContainer(flat, "");
  flat->Release();
  if (opened != SR_SUCCESS) {
    reader->Release();
    // The container reader's own report names the fault; the value keeps it.
    return Refuse(EFI_NOT_FOUND, RefusalStep::kLocate, RefusalReason::kFlatPackageInvalid,
                  kRefusalNoIndex, opened);
  }
  *package = reader;
  return EFI_SUCCESS;
}

// The payload between the marker blocks is inflated in place: the chunk list
// refers to the caller's input and nothing is copied before inflation.
EFI_STATUS OpenUpdateFile(BufferManager* manager, const void* input, u32 input_size,
                          PfsReader** package) {
  if (input_size == 0)
    return Refuse(EFI_NOT_FOUND, RefusalStep::kLocate, RefusalReason::kEmptyInput);
  u32 header_offset = 0;
  u32 payload_length = 0;
  if (!ScanMarkedPayload(input, input_size, &header_offset, &payload_length)) {
    return Refuse(EFI_NOT_FOUND, RefusalStep::kLocate, RefusalReason::kNoMarkerPair);
  }

  const u8* payload = static_cast<const u8*>(input) + header_offset + kMarkerBlockSize;
  ChunkList* list = ChunkListFromMemory(payload, payload_length);
  MemReader* memory_reader = list != nullptr ? CreateMemReader(list) : nullptr;
  ReadStream* compressed = memory_reader != nullptr ? memory_reader->GetStream() : nullptr;
  if (compressed == nullptr) {
    return Refuse(EFI_LOAD_ERROR, RefusalStep::kInflate, RefusalReason::kOutOfMemory);
  }

  ReadStream* inflated = CreateDecompressStream(compressed);
  PfsReader* reader = inflated != nullptr ? CreatePfsReader(manager) : nullptr;
  if (reader == nullptr) {
    if (inflated != nullptr) inflated->Release();
    memory_reader->Release();
    return Refuse(EFI_OUT_OF_RESOURCES, RefusalStep::kInflate, RefusalReason::kOutOfMemory);
  }
  StreamStatus opened = reader->OpenContainer(inflated, "");
  inflated->Release();
  memory_reader->Release();
  if (opened != SR_SUCCESS) {
    reader->Release();
    // A malformed container (SR_FORMAT_ERROR) and a failed inflation have
    // been reported by the container reader and the inflater; what is left
    // is the copy's memory.
    if (opened == SR_OUT_OF_MEMORY)
      ReportRefusal(RefusalStep::kInflate, RefusalReason::kOutOfMemory);
    return EFI_LOAD_ERROR;
  }
  *package = reader;
  return EFI_SUCCESS;
}

// Reads a whole part of the current entry: opens it by name, reads exactly
// length bytes into buffer, closes it.
bool ReadWholePart(ReadStream* entry, const char* name, void* buffer, u32 length) {
  if (entry->Open(name) != SR_SUCCESS) return false;
  u32 count = 0;
  StreamStatus status = entry->Read(buffer, length, &count);
  entry->Close();
  return status == SR_SUCCESS && count == length;
}

// Reads the data part of the current region entry, skip + length bytes: the
// first skip into scratch, the rest into destination. An empty part fails,
// as reading it whole does (its stream answers its end at once).
bool ReadRegionData(ReadStream* entry, u8* scratch, u32 skip, u8* destination, u32 length) {
  if (entry->Open("D") != SR_SUCCESS) return false;
  u32 skipped = 0;
  u32 count = 0;
  StreamStatus status = SR_SUCCESS;
  if (skip != 0 || length == 0) status = entry->Read(scratch, skip, &skipped);
  if (status == SR_SUCCESS && length != 0) status = entry->Read(destination, length, &count);
  entry->Close();
  return status == SR_SUCCESS && skipped == skip && count == length;
}

// Assembles the image from the regions of the nested region container: a
// first pass adds up the region lengths, a second copies each region's bytes
// to its place in the output.
EFI_STATUS BuildRegionImage(const EFI_PEI_SERVICES** services, BufferManager* manager,
                            PfsReader* package, u8* scratch, u8* output, u32 output_size,
                            u32* output_length) {
  u8 info[kPfsEntryHeaderSizeV2];
  if (package->GetEntryInfo(info) != SR_SUCCESS) {
    return Refuse(EFI_NO_MEDIA, RefusalStep::kImage, RefusalReason::kImageHeaderUnreadable);
  }

  ReadStream* image_stream = package->GetEntryStream();
  if (image_stream->Open("D") != SR_SUCCESS) {
    return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, RefusalReason::kRegionContainerUnopened);
  }
  PfsReader* regions = CreatePfsReader(manager);
  if (regions == nullptr) {
    image_stream->Close();
    return Refuse(EFI_OUT_OF_RESOURCES, RefusalStep::kRegions, RefusalReason::kOutOfMemory);
  }
  // The region container is read where the package holds it; only a manager
  // that cannot show its bytes in place makes the reader copy them.
  image_stream->Close();
  StreamStatus opened = OpenContainerInPlace(regions, package);
  const bool in_place = opened != SR_UNSUPPORTED;
  if (!in_place) {
    if (image_stream->Open("D") != SR_SUCCESS) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, RefusalReason::kRegionContainerUnopened);
    }
    opened = regions->OpenContainer(image_stream, nullptr);
    image_stream->Close();
  }
  if (opened != SR_SUCCESS) {
    return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, RefusalReason::kRegionContainerInvalid,
                  kRefusalNoIndex, opened);
  }

  u8 record[kRegionRecordSize];
  ReadStream* entry = regions->GetEntryStream();

  // First pass: the image length is the sum of the region lengths. A record
  // larger than the record buffer fails the call instead of overrunning it;
  // the buffer is cleared for each record, so a short one counts as length 0
  // here as in the copy pass.
  u32 total = 0;
  u32 counted = 0;
  for (StreamStatus s = regions->FirstEntry(); s == SR_SUCCESS;
       s = regions->NextEntry(), ++counted) {
    if (regions->GetEntryInfo(info) != SR_SUCCESS) continue;
    u32 record_size = ReadU32(info + kPfsEntryMetadataSize);
    const RefusalReason too_large = CheckRegionRecordSize(record_size);
    if (too_large != RefusalReason::kNone) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, too_large, counted, record_size);
    }
    FillBytes(record, 0, sizeof record);
    if (!ReadWholePart(entry, "R", record, record_size)) continue;
    const RefusalReason wraps = AddRegionLength(ReadU32(record + kRegionRecordLength), &total);
    if (wraps != RefusalReason::kNone) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, wraps, counted);
    }
  }
  *output_length = total;
  if (total > output_size) {
    return Refuse(EFI_NO_MEDIA, RefusalStep::kOutputSize, RefusalReason::kRegionsLargerThanOutput,
                  kRefusalNoIndex, total);
  }

  // Second pass: every region is copied, the later ones over the earlier.
  // Each must lie within the image the caller is told about (the total, which
  // fits the output).
  u32 entry_count = regions->GetEntryCount();
  u32 entry_index = 0;
  for (StreamStatus s = regions->FirstEntry();; s = regions->NextEntry()) {
    // The region's position in its container, for the reports.
    const u32 at = entry_index;
    if (s != SR_SUCCESS) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, RefusalReason::kRegionWalkEnded, at);
    }
    ++entry_index;
    FillBytes(record, 0, sizeof record);
    if (regions->GetEntryInfo(info) != SR_SUCCESS) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, RefusalReason::kRegionHeaderUnreadable,
                    at);
    }
    u32 record_size = ReadU32(info + kPfsEntryMetadataSize);
    u32 data_size = ReadU32(info + kPfsEntryDataSize);
    const RefusalReason sizes = CheckRegionSizes(record_size, data_size);
    if (sizes != RefusalReason::kNone) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, sizes, at,
                    RegionRefusalValue(sizes, record_size, data_size, 0, 0));
    }

    if (entry->Open("R") != SR_SUCCESS) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, RefusalReason::kRegionRecordUnreadable,
                    at);
    }
    u32 count = 0;
    StreamStatus read = entry->Read(record, record_size, &count);
    entry->Close();
    if (read != SR_SUCCESS) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, RefusalReason::kRegionRecordUnreadable,
                    at);
    }
    // A region container read in place has its data where the package holds
    // it, readable whole unless empty: the region goes from there straight
    // to its place in the output, after the checks. A copied one is read
    // whole into the scratch area first.
    const bool data_read =
        in_place ? RegionPartReadable(data_size) : ReadWholePart(entry, "D", scratch, data_size);
    if (!data_read) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, RefusalReason::kRegionDataUnreadable, at);
    }

    u32 destination = ReadU32(record + kRegionRecordDestination);
    u32 length = ReadU32(record + kRegionRecordLength);
    const RefusalReason place = CheckRegionPlace(destination, length, data_size, total);
    if (place != RefusalReason::kNone) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, place, at,
                    RegionRefusalValue(place, record_size, data_size, destination, length));
    }
    if (!in_place) {
      GetMemoryServices()->Copy(output + destination, scratch + (data_size - length), length);
    } else if (!ReadRegionData(entry, scratch, data_size - length, output + destination, length)) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, RefusalReason::kRegionDataUnreadable, at);
    }

    if (entry_index >= entry_count) {
      regions->Release();
      RecordImageVersion(services, package, &gRegionImageEntryGuid);
      return EFI_SUCCESS;
    }
  }
}

// The whole image is read straight into the output buffer.
EFI_STATUS CopyWholeImage(const EFI_PEI_SERVICES** services, PfsReader* package, u8* output,
                          u32 output_size, u32* output_length) {
  u8 info[kPfsEntryHeaderSizeV2];
  if (package->GetEntryInfo(info) != SR_SUCCESS) {
    return Refuse(EFI_NO_MEDIA, RefusalStep::kImage, RefusalReason::kImageHeaderUnreadable);
  }
  ReadStream* entry = package->GetEntryStream();
  if (entry->Open("D") != SR_SUCCESS) {
    return Refuse(EFI_NO_MEDIA, RefusalStep::kImage, RefusalReason::kImageDataUnreadable);
  }
  u32 data_size = ReadU32(info + kPfsEntryDataSize);
  *output_length = data_size;
  if (data_size > output_size) {
    return Refuse(EFI_NO_MEDIA, RefusalStep::kOutputSize, RefusalReason::kImageLargerThanOutput,
                  kRefusalNoIndex, data_size);
  }
  u32 count = 0;
  StreamStatus read = entry->Read(output, data_size, &count);
  entry->Close();
  if (read != SR_SUCCESS || count != data_size) {
    return Refuse(EFI_NO_MEDIA, RefusalStep::kImage, RefusalReason::kImageDataUnreadable);
  }
  RecordImageVersion(services, package, &gWholeImageEntryGuid);
  return EFI_SUCCESS;
}

}  // namespace

bool QueryVerificationPolicy(const EFI_PEI_SERVICES** services) {
  void* interface = nullptr;
  if (EFI_ERROR(
          (*services)->LocatePpi(services, &gVerificationPolicyPpiGuid, 0, nullptr, &interface))) {
    return false;
  }
  u8 waived = 0;
  EFI_STATUS status = static_cast<VerificationPolicyPpi*>(interface)->Query(services, &waived);
  return !EFI_ERROR(status) && waived == 1;
}

namespace {

// The nine steps. Which exits release the current container is fixed, and
// is the module's order, not an oversight: the package is released after a
// failed trust check (7), after a whole image (9, also when it does not fit),
// after a region image that was written, and when no image entry is found.
// Every other exit after step 3 leaves it allocated: no platform identifier
// (4), a system package that refuses (5), a model list that does not name
// the system (6), options that forbid the update (8) and a region image that
// fails. Nothing is lost by that: Free does nothing in PEI, so a release
// only hands the buffer manager's blocks to the next call, and the pool
// memory stays taken until the end of PEI either way.
EFI_STATUS ExtractSteps(const EFI_PEI_SERVICES** services, const void* input, u32 input_size,
                        void* output, u32 output_size, u32* output_length, InputKind input_kind) {
  // 1. The scratch area that region data passes through.
  EFI_PHYSICAL_ADDRESS scratch_address = 0;
  if (EFI_ERROR((*services)->AllocatePages(services, EfiBootServicesData, kScratchPages,
                                           &scratch_address))) {
    return Refuse(EFI_OUT_OF_RESOURCES, RefusalStep::kLocate, RefusalReason::kNoScratchPages);
  }
  u8* scratch = reinterpret_cast<u8*>((uptr)scratch_address);
  GetMemoryServices()->Zero(scratch, kMaxRegionData);

  // 2. The module's buffer manager holds every copy made from here on.
  BufferManager* manager = GetBufferManager(GetBlockStore());
  *output_length = 0;
  if (manager == nullptr) {
    return Refuse(EFI_OUT_OF_RESOURCES, RefusalStep::kLocate, RefusalReason::kOutOfMemory);
  }

  // 3. Find and open the package.
  PfsReader* package = nullptr;
  EFI_STATUS status = input_kind == InputKind::kFlatPackage
                          ? OpenFlatPackage(manager, input, input_size, &package)
                          : OpenUpdateFile(manager, input, input_size, &package);
  if (EFI_ERROR(status)) return status;

  // 4. The system identifier of this machine.
  u16 system_id = 0;
  // ReadSystemIdentifier reports why it could not.
  if (!ReadSystemIdentifier(services, &system_id)) return EFI_NOT_FOUND;

  // 5. A package for this particular system replaces the general one.
  // SelectSystemPackage reports each cause it returns; only those that end
  // on a system package refuse the package.
  PfsReader* selected = package;
  SystemPackageState selection = SystemPackageState::kNone;
  if (SelectSystemPackage(system_id, &selected, &selection) == SelectResult::kSelected) {
    package->Release();
    package = selected;
  } else if (selection != SystemPackageState::kNone) {
    return EFI_NOT_FOUND;
  }

  // 6. The package must name this system model (CheckSystemModel reports).
  if (!CheckSystemModel(services, package)) return EFI_SECURITY_VIOLATION;

  // 7. Its signatures must verify, unless the platform waives the check
  // (CheckPackageTrust reports).
  if (!QueryVerificationPolicy(services) && EFI_ERROR(CheckPackageTrust(package, services))) {
    package->Release();
    return EFI_SECURITY_VIOLATION;
  }

  // 8. During a flash update the package's options may forbid it. A boot
  // mode that cannot be read might be a flash update: the options apply.
  EFI_BOOT_MODE boot_mode = BOOT_WITH_FULL_CONFIGURATION;
  if (EFI_ERROR((*services)->GetBootMode(services, &boot_mode)) ||
      boot_mode == BOOT_ON_FLASH_UPDATE) {
    UpdateOptions options;
    if (!ReadUpdateOptions(package, &options)) return EFI_ABORTED;
    if (options.ForceUseSpi) {
      return Refuse(EFI_ABORTED, RefusalStep::kOptions, RefusalReason::kForceUseSpi);
    }
  }

  // 9. The newest image entry: a region image before a whole image. Once
  // the image is in the output and its version recorded, nothing reads the
  // package again: it is released, and the buffer manager's blocks that held
  // it serve the next call.
  u8* out = static_cast<u8*>(output);
  if (FindNewestEntry(package, &gRegionImageEntryGuid) == SR_SUCCESS) {
    status = BuildRegionImage(services, manager, package, scratch, out, output_size, output_length);
    if (!EFI_ERROR(status)) package->Release();
    return status;
  }
  if (FindNewestEntry(package, &gWholeImageEntryGuid) == SR_SUCCESS) {
    status = CopyWholeImage(services, package, out, output_size, output_length);
    package->Release();
    return status;
  }
  package->Release();
  return Refuse(EFI_NO_MEDIA, RefusalStep::kImage, RefusalReason::kNoImageEntry);
}

}  // namespace

EFI_STATUS ExtractImage(const EFI_PEI_SERVICES** services, const void* input, u32 input_size,
                        void* output, u32 output_size, u32* output_length, InputKind input_kind) {
  ClearRefusal();
  EFI_STATUS status =
      ExtractSteps(services, input, input_size, output, output_size, output_length, input_kind);
  if (!EFI_ERROR(status)) ClearRefusal();
  return status;
}
