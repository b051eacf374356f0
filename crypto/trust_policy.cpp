#include "crypto/trust_policy.h"

#include "entry/memory_services.h"
#include "support/bytes.h"

namespace {

// The update options entry; it never needs a signature.
// {352A8CAD-5703-4B46-B3EA-91264DF6137F}
constexpr EFI_GUID kOptionsEntryGuid = {
    0x352A8CAD, 0x5703, 0x4B46, {0xB3, 0xEA, 0x91, 0x26, 0x4D, 0xF6, 0x13, 0x7F}};

// Entry data is hashed in pieces of this size.
constexpr u32 kReadBufferSize = 8192;

// Users of GetEntryInfo provide room for the longer (version 2) header.
constexpr u32 kHeaderBufferSize = kPfsEntryHeaderSizeV2;

u32 ReadU32(const u8* p) {
  return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

u32 DataSizeOf(const u8* header) { return ReadU32(header + kPfsEntryDataSize); }

bool IsOptionsEntry(const u8* header) { return GuidEquals(header + kPfsEntryGuid, &kOptionsEntryGuid); }

bool IsZeroGuid(const EFI_GUID* guid) {
  constexpr u8 kZero[sizeof(EFI_GUID)] = {};
  return GuidEquals(guid, kZero);
}

// Feeds the current entry's data part to the context. True only when every
// piece was taken, the part was read to its end and closed cleanly. A failed
// Open leaves a status that is neither 0 nor the end, so it fails here too.
bool HashDataPart(ReadStream* entry, SignatureContext* context, u8* buffer) {
  StreamStatus status = entry->Open("D");
  bool taken = true;
  while (status == SR_SUCCESS) {
    u32 received = 0;
    status = entry->Read(buffer, kReadBufferSize, &received);
    if (status == SR_SUCCESS && !SignatureUpdate(context, buffer, received)) {
      taken = false;
      break;
    }
  }
  StreamStatus closed = entry->Close();
  return taken && status == SR_END_OF_STREAM && closed == SR_SUCCESS;
}

// Reads the current entry's data-signature part into signature; true only
// when the part holds exactly length bytes. The part is closed whether or not
// it opened, and that close must succeed.
bool ReadSignaturePart(ReadStream* entry, u8* signature, u32 length, u8* buffer) {
  bool exact = false;
  if (entry->Open("d") == SR_SUCCESS) {
    u32 received = 0;
    if (entry->Read(signature, length, &received) == SR_SUCCESS && received == length) {
      u32 further = 0;
      exact = entry->Read(buffer, kReadBufferSize, &further) == SR_END_OF_STREAM;
    }
  }
  StreamStatus closed = entry->Close();
  return exact && closed == SR_SUCCESS;
}

// ---------------------------------------------------------------- key directory

// The first descriptor named by signingKey decides; a package entry whose key
// the directory does not hold does not verify. A slot without a descriptor
// names no key.
bool VerifyWithDirectory(PfsReader* package, const KeyDirectoryPpi* directory,
                         const u8* signingKey) {
  if (directory->Slots == nullptr) return false;
  for (u32 slot = 0; slot < directory->KeyCount; ++slot) {
    const KeyDescriptor* descriptor = directory->Slots[slot].Descriptor;
    if (descriptor == nullptr || !GuidEquals(&descriptor->KeyGuid, signingKey)) continue;
    return VerifyEntrySignature(package->GetEntryStream(), descriptor->KeyFlags,
                                descriptor->KeyData, descriptor->KeyLength);
  }
  return false;
}

// ---------------------------------------------------------------- key sets

// What the key-sets policy remembers of each entry, by position in the
// container. Lookups by GUID reach the first entry with that GUID, as
// FindEntry does, so a later entry with the same GUID is never marked.
struct EntryMark {
  EFI_GUID guid;
  u8 needsSignature;  // not the options entry, and its data part is not empty
  u8 pending;         // verified by the set being tried
  u8 marked;          // verified by a set that accepted
};

bool IsListed(const EntryKeySet* sets, const u8* guid) {
  for (const EntryKeySet* set = sets; *set != nullptr; ++set) {
    for (const EntryKeyRecord* record = *set; !IsZeroGuid(&record->EntryGuid); ++record) {
      if (GuidEquals(&record->EntryGuid, guid)) return true;
    }
  }
  return false;
}

EntryMark* FirstMarkOf(EntryMark* marks, u32 count, const EFI_GUID* guid) {
  for (u32 index = 0; index < count; ++index) {
    if (GuidEquals(&marks[index].guid, guid)) return &marks[index];
  }
  return nullptr;
}

// Every entry must be listed by some set, except the options entry, and at
// least one such entry must exist. Fills marks with the entries in order.
bool CheckCoverage(PfsReader* package, const EntryKeySet* sets, EntryMark* marks, u32 count) {
  u8 header[kHeaderBufferSize];
  ZeroBytes(header, sizeof header);
  StreamStatus status = package->FirstEntry();
  if (status != SR_SUCCESS) return false;
  u32 index = 0;
  u32 examined = 0;
  while (status == SR_SUCCESS) {
    if (index >= count || package->GetEntryInfo(header) != SR_SUCCESS) return false;
    EntryMark& mark = marks[index++];
    CopyBytes(&mark.guid, header + kPfsEntryGuid, sizeof(EFI_GUID));
    const bool options = IsOptionsEntry(header);
    mark.needsSignature = !options && DataSizeOf(header) != 0;
    if (!options) {
      if (!IsListed(sets, header + kPfsEntryGuid)) return false;
      ++examined;
    }
    status = package->NextEntry();
  }
  // An enumeration that stops short of the last entry has not examined them all.
  return status == SR_NOT_FOUND && examined > 0;
}

// A set accepts when every one of its records that names a present entry
// with data verifies, and at least one did; it then leaves those entries
// pending.
bool SetAccepts(PfsReader* package, const EntryKeyRecord* set, EntryMark* marks, u32 count) {
  for (u32 index = 0; index < count; ++index) marks[index].pending = 0;
  u8 header[kHeaderBufferSize];
  ZeroBytes(header, sizeof header);
  u32 verified = 0;
  for (const EntryKeyRecord* record = set; !IsZeroGuid(&record->EntryGuid); ++record) {
    StreamStatus found = package->FindEntry(&record->EntryGuid);
    if (found == SR_NOT_FOUND) continue;
    if (found != SR_SUCCESS) return false;
    if (package->GetEntryInfo(header) == SR_SUCCESS && DataSizeOf(header) == 0) continue;
    // Key material longer than the record holds would be read past its end.
    if (record->KeyLength > kEntryKeyDataSize ||
        !VerifyEntrySignature(package->GetEntryStream(), record->KeyFlags, record->KeyData,
                              record->KeyLength)) {
      return false;
    }
    ++verified;
    EntryMark* mark = FirstMarkOf(marks, count, &record->EntryGuid);
    if (mark != nullptr) mark->pending = 1;
  }
  return verified > 0;
}

bool AllMarked(const EntryMark* marks, u32 count) {
  for (u32 index = 0; index < count; ++index) {
    if (marks[index].needsSignature && !marks[index].marked) return false;
  }
  return true;
}

bool TryKeySets(PfsReader* package, const EntryKeySet* sets, EntryMark* marks, u32 count) {
  if (!CheckCoverage(package, sets, marks, count)) return false;
  for (const EntryKeySet* set = sets; *set != nullptr; ++set) {
    if (!SetAccepts(package, *set, marks, count)) continue;
    for (u32 index = 0; index < count; ++index) marks[index].marked |= marks[index].pending;
    if (AllMarked(marks, count)) return true;
  }
  return false;
}

EFI_STATUS LocateKeyPpi(const EFI_PEI_SERVICES** services, const EFI_GUID* guid,
                        void** interface) {
  *interface = nullptr;
  return (*services)->LocatePpi(services, guid, 0, nullptr, interface);
}

}  // namespace

bool VerifyEntrySignature(ReadStream* entry, KeyFlags flags, const u8* key, u32 keyLength) {
  if ((flags & 1) == 0 || key == nullptr || entry == nullptr) return false;
  u32 contextSize = 0;
  u32 signatureLength = 0;
  if (!SignatureSizes(flags, keyLength, &contextSize, &signatureLength)) return false;

  const MemoryServices* memory = GetMemoryServices();
  void* contextMemory = memory->Allocate(contextSize);
  u8* signature = static_cast<u8*>(memory->Allocate(signatureLength));
  u8* buffer = static_cast<u8*>(memory->Allocate(kReadBufferSize));

  bool verified = false;
  if (contextMemory != nullptr && signature != nullptr && buffer != nullptr &&
      SignatureInit(contextMemory, contextSize, flags, keyLength)) {
    SignatureContext* context = static_cast<SignatureContext*>(contextMemory);
    verified = HashDataPart(entry, context, buffer) &&
               ReadSignaturePart(entry, signature, signatureLength, buffer) &&
               SignatureVerify(context, key, keyLength, signature, signatureLength);
    SignatureRelease(context);
  }
  if (buffer != nullptr) memory->Free(buffer);
  if (signature != nullptr) memory->Free(signature);
  if (contextMemory != nullptr) memory->Free(contextMemory);
  return verified;
}

EFI_STATUS DecideTrust(const TrustCounts& counts) {
  if (counts.Counted == 0) return EFI_NOT_FOUND;
  if (counts.Verified == counts.Others) return EFI_SUCCESS;
  return EFI_SECURITY_VIOLATION;
}

EFI_STATUS CheckKeyDirectoryTrust(PfsReader* package, const KeyDirectoryPpi* directory,
                                  TrustCounts* counts) {
  TrustCounts tally = {0, 0, 0, 0};
  // Cleared once: a version-1 header is 72 bytes long, so its signing key
  // reads as the all-zero GUID for every entry.
  u8 header[kHeaderBufferSize];
  ZeroBytes(header, sizeof header);
  StreamStatus status = package->FirstEntry();
  EFI_STATUS result = EFI_SUCCESS;
  if (directory != nullptr) {
    while (status == SR_SUCCESS) {
      if (package->GetEntryInfo(header) == SR_SUCCESS && DataSizeOf(header) > 0) {
        ++tally.Counted;
        if (IsOptionsEntry(header)) {
          ++tally.Options;
        } else {
          ++tally.Others;
          if (VerifyWithDirectory(package, directory, header + kPfsEntrySigningKeyGuid)) {
            ++tally.Verified;
          }
        }
      }
      status = package->NextEntry();
    }
    if (status != SR_END_OF_STREAM && status != SR_NOT_FOUND) result = EFI_INVALID_PARAMETER;
  }
  if (counts != nullptr) *counts = tally;
  return result == EFI_SUCCESS ? DecideTrust(tally) : result;
}

bool CheckKeySetsTrust(PfsReader* package, const EntryKeySet* sets) {
  if (sets == nullptr) return false;
  const u32 count = package->GetEntryCount();
  if (count == 0 || count > 0xFFFFFFFFu / sizeof(EntryMark)) return false;
  const MemoryServices* memory = GetMemoryServices();
  const u32 bytes = count * (u32)sizeof(EntryMark);
  EntryMark* marks = static_cast<EntryMark*>(memory->Allocate(bytes));
  if (marks == nullptr) return false;
  memory->Zero(marks, bytes);
  const bool trusted = TryKeySets(package, sets, marks, count);
  memory->Free(marks);
  return trusted;
}

EFI_STATUS CheckPackageTrust(PfsReader* package, const EFI_PEI_SERVICES** services) {
  void* interface = nullptr;
  if (!EFI_ERROR(LocateKeyPpi(services, &KeyDirectoryPpiGuid, &interface))) {
    EFI_STATUS located = LocateKeyPpi(GetPeiServicesPointer(), &KeyDirectoryPpiGuid, &interface);
    if (EFI_ERROR(located)) return located;
    TrustCounts counts;
    return CheckKeyDirectoryTrust(package, static_cast<const KeyDirectoryPpi*>(interface),
                                  &counts);
  }
  if (EFI_ERROR(LocateKeyPpi(services, &EntryKeySetsPpiGuid, &interface))) return EFI_NOT_FOUND;
  return CheckKeySetsTrust(package, static_cast<const EntryKeySet*>(interface))
             ? EFI_SUCCESS
             : EFI_SECURITY_VIOLATION;
}
