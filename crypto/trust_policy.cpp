#include "crypto/trust_policy.h"

#include "entry/memory_services.h"
#include "extract/module_limits.h"
#include "extract/refusal.h"
#include "support/bytes.h"

namespace {

// Entry data is hashed in pieces of this size.
constexpr u32 kReadBufferSize = 8192;

// Users of GetEntryInfo provide room for the longer (version 2) header.
constexpr u32 kHeaderBufferSize = kPfsEntryHeaderSizeV2;

u32 DataSizeOf(const u8* header) { return ReadU32(header + kPfsEntryDataSize); }

bool IsOptionsEntry(const u8* header) {
  return GuidEquals(header + kPfsEntryGuid, &gOptionsEntryGuid);
}

// Reports why the trust step refuses; answers false.
bool Untrusted(RefusalReason reason, u32 entry = kRefusalNoIndex, u32 value = kRefusalNoValue) {
  ReportRefusal(RefusalStep::kTrust, reason, entry, value);
  return false;
}

// The memory for the verifications of one call: one signature context, its
// signature buffer and the read buffer. They are taken on first use and
// taken again, larger, only when a key needs more than the last one, so the
// pool does not grow with the number of entries verified.
struct Verifier {
  void* context;
  u32 context_size;
  u8* signature;
  u32 signature_size;
  u8* buffer;  // kReadBufferSize bytes
};

// Makes room for a context of context_size bytes and a signature of
// signature_length bytes; false when memory runs out.
bool Reserve(Verifier* verifier, u32 context_size, u32 signature_length) {
  const MemoryServices* memory = GetMemoryServices();
  if (verifier->context_size < context_size) {
    if (verifier->context != nullptr) memory->Free(verifier->context);
    verifier->context = memory->Allocate(context_size);
    verifier->context_size = verifier->context != nullptr ? context_size : 0;
  }
  if (verifier->signature_size < signature_length) {
    if (verifier->signature != nullptr) memory->Free(verifier->signature);
    verifier->signature = static_cast<u8*>(memory->Allocate(signature_length));
    verifier->signature_size = verifier->signature != nullptr ? signature_length : 0;
  }
  if (verifier->buffer == nullptr) {
    verifier->buffer = static_cast<u8*>(memory->Allocate(kReadBufferSize));
  }
  return verifier->context_size >= context_size && verifier->signature_size >= signature_length &&
         verifier->buffer != nullptr;
}

void ReleaseVerifier(Verifier* verifier) {
  const MemoryServices* memory = GetMemoryServices();
  if (verifier->buffer != nullptr) memory->Free(verifier->buffer);
  if (verifier->signature != nullptr) memory->Free(verifier->signature);
  if (verifier->context != nullptr) memory->Free(verifier->context);
  *verifier = {nullptr, 0, nullptr, 0, nullptr};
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

// VerifyEntrySignature with the call's verifier memory. A signature that
// does not verify is reported with its reason; the caller adds the entry.
bool VerifyWith(Verifier* verifier, ReadStream* entry, KeyFlags flags, const u8* key,
                u32 key_length) {
  if ((flags & 1) == 0 || key == nullptr || entry == nullptr) {
    return Untrusted(entry == nullptr ? RefusalReason::kDataUnreadable
                                      : RefusalReason::kKeyUnusable);
  }
  u32 context_size = 0;
  u32 signature_length = 0;
  if (!SignatureSizes(flags, key_length, &context_size, &signature_length)) {
    return Untrusted(RefusalReason::kKeyUnusable);
  }
  if (!Reserve(verifier, context_size, signature_length) ||
      !SignatureInit(verifier->context, context_size, flags, key_length)) {
    return Untrusted(verifier->context_size < context_size ||
                             verifier->signature_size < signature_length ||
                             verifier->buffer == nullptr
                         ? RefusalReason::kOutOfMemory
                         : RefusalReason::kKeyUnusable);
  }
  SignatureContext* context = static_cast<SignatureContext*>(verifier->context);
  // The reason is the first check that failed.
  RefusalReason fault = RefusalReason::kDataUnreadable;
  const bool verified =
      HashDataPart(entry, context, verifier->buffer) &&
      (fault = RefusalReason::kSignatureLength,
       ReadSignaturePart(entry, verifier->signature, signature_length, verifier->buffer)) &&
      (fault = RefusalReason::kSignatureMismatch,
       SignatureVerify(context, key, key_length, verifier->signature, signature_length));
  SignatureRelease(context);
  if (!verified) ReportRefusal(RefusalStep::kTrust, fault);
  return verified;
}

// ---------------------------------------------------------------- key directory

// The first descriptor named by signing_key decides; a package entry whose key
// the directory does not hold does not verify. A slot without a descriptor
// names no key. A refusal's value is the deciding slot.
bool VerifyWithDirectory(Verifier* verifier, PfsReader* package, const KeyDirectoryPpi* directory,
                         const u8* signing_key) {
  if (directory->Slots == nullptr) return Untrusted(RefusalReason::kKeyNotInDirectory);
  for (u32 slot = 0; slot < directory->KeyCount; ++slot) {
    const KeyDescriptor* descriptor = directory->Slots[slot].Descriptor;
    if (descriptor == nullptr || !GuidEquals(&descriptor->KeyGuid, signing_key)) continue;
    const bool verified = VerifyWith(verifier, package->GetEntryStream(), descriptor->KeyFlags,
                                     descriptor->KeyData, descriptor->KeyLength);
    if (!verified) AmendRefusal(kRefusalNoIndex, slot);
    return verified;
  }
  return Untrusted(RefusalReason::kKeyNotInDirectory);
}

// ---------------------------------------------------------------- key sets

// What the key-sets policy remembers of each entry, by position in the
// container. Lookups by GUID reach the first entry with that GUID, as
// FindEntry does, so a later entry with the same GUID is never marked.
struct EntryMark {
  EFI_GUID guid;
  u8 needs_signature;  // not the options entry, and its data part is not empty
  u8 pending;          // verified by the set being tried
  u8 marked;           // verified by a set that accepted
  u32 last_set;        // 1 + index of the last set that can mark it, 0 for none
};

bool IsListed(const EntryKeySet* sets, const u8* guid) {
  return WalkKeySets(sets, [guid](u32, const EntryKeyRecord& record) {
    return GuidEquals(&record.EntryGuid, guid);
  });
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
  if (status != SR_SUCCESS) return Untrusted(RefusalReason::kNoEntries);
  u32 index = 0;
  u32 examined = 0;
  while (status == SR_SUCCESS) {
    if (index >= count || package->GetEntryInfo(header) != SR_SUCCESS) {
      return Untrusted(RefusalReason::kEntryWalkFailed, index);
    }
    EntryMark& mark = marks[index++];
    CopyBytes(&mark.guid, header + kPfsEntryGuid, sizeof(EFI_GUID));
    const bool options = IsOptionsEntry(header);
    mark.needs_signature = !options && DataSizeOf(header) != 0;
    if (!options) {
      if (!IsListed(sets, header + kPfsEntryGuid)) {
        return Untrusted(RefusalReason::kEntryNotNamed, index - 1);
      }
      ++examined;
    }
    status = package->NextEntry();
  }
  // An enumeration that stops short of the last entry has not examined them all.
  if (status != SR_NOT_FOUND) return Untrusted(RefusalReason::kEntryWalkFailed, index);
  if (examined == 0) return Untrusted(RefusalReason::kNoNamedEntry);
  return true;
}

// A set accepts when every one of its records that names a present entry
// with data verifies, and at least one did; it then leaves those entries
// pending.
bool SetAccepts(Verifier* verifier, PfsReader* package, const EntryKeyRecord* set, EntryMark* marks,
                u32 count) {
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
        !VerifyWith(verifier, package->GetEntryStream(), record->KeyFlags, record->KeyData,
                    record->KeyLength)) {
      return false;
    }
    ++verified;
    EntryMark* mark = FirstMarkOf(marks, count, &record->EntryGuid);
    if (mark != nullptr) mark->pending = 1;
  }
  return verified > 0;
}

// Entries that still need a mark: not the options entry, data not empty,
// not yet verified by an accepting set.
bool Unmarked(const EntryMark& mark) { return mark.needs_signature && !mark.marked; }

// Reports why the key sets rejected the package once they have run out: the
// first entry no accepting set verified, or, when none needed it, that no
// set accepted. Answers false.
bool SetsRanOut(const EntryMark* marks, u32 count) {
  for (u32 index = 0; index < count; ++index) {
    if (Unmarked(marks[index])) return Untrusted(RefusalReason::kEntryNotVerified, index);
  }
  return Untrusted(RefusalReason::kNoSetAccepts);
}

// A set marks only entries that it lists, and a listing reaches the first
// entry with the GUID; so an entry can be marked only by the sets up to
// last_set.
void FindLastSets(const EntryKeySet* sets, EntryMark* marks, u32 count) {
  WalkKeySets(sets, [marks, count](u32 number, const EntryKeyRecord& record) {
    EntryMark* mark = FirstMarkOf(marks, count, &record.EntryGuid);
    if (mark != nullptr) mark->last_set = number;
    return false;
  });
}

bool ListsUnmarked(const EntryKeyRecord* set, EntryMark* marks, u32 count) {
  for (const EntryKeyRecord* record = set; !IsZeroGuid(&record->EntryGuid); ++record) {
    const EntryMark* mark = FirstMarkOf(marks, count, &record->EntryGuid);
    if (mark != nullptr && Unmarked(*mark)) return true;
  }
  return false;
}

// The sets are tried in order until every entry that needs a mark has one
// (trusted) or the outcome can no longer change (rejected):
//   - an unmarked entry that no set from here on lists can never be marked,
//     so the sets would run out first;
//   - a set that lists no unmarked entry cannot change what is left to mark,
//     so it is passed over without verifying anything (unless nothing needs
//     a mark, when the first set that accepts decides).
bool TryKeySets(Verifier* verifier, PfsReader* package, const EntryKeySet* sets, EntryMark* marks,
                u32 count) {
  if (!CheckCoverage(package, sets, marks, count)) return false;
  FindLastSets(sets, marks, count);
  u32 number = 0;
  for (const EntryKeySet* set = sets; *set != nullptr; ++set) {
    ++number;
    u32 unmarked = 0;
    for (u32 index = 0; index < count; ++index) {
      if (!Unmarked(marks[index])) continue;
      if (marks[index].last_set < number) {
        return Untrusted(RefusalReason::kEntryNotVerified, index);
      }
      ++unmarked;
    }
    if (unmarked != 0 && !ListsUnmarked(*set, marks, count)) continue;
    if (!SetAccepts(verifier, package, *set, marks, count)) continue;
    unmarked = 0;
    for (u32 index = 0; index < count; ++index) {
      marks[index].marked |= marks[index].pending;
      if (Unmarked(marks[index])) ++unmarked;
    }
    if (unmarked == 0) return true;
  }
  return SetsRanOut(marks, count);
}

EFI_STATUS LocateKeyPpi(const EFI_PEI_SERVICES** services, const EFI_GUID* guid, void** interface) {
  *interface = nullptr;
  return (*services)->LocatePpi(services, guid, 0, nullptr, interface);
}

}  // namespace

bool VerifyEntrySignature(ReadStream* entry, KeyFlags flags, const u8* key, u32 key_length) {
  Verifier verifier = {nullptr, 0, nullptr, 0, nullptr};
  const bool verified = VerifyWith(&verifier, entry, flags, key, key_length);
  ReleaseVerifier(&verifier);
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
    // Once an entry has failed, Verified stays below Others whatever
    // follows: the package is rejected, so no further entry is verified. The
    // walk still goes to its end, whose status decides between a rejection
    // and a failed walk.
    Verifier verifier = {nullptr, 0, nullptr, 0, nullptr};
    bool rejected = false;
    for (u32 index = 0; status == SR_SUCCESS; ++index) {
      // An entry whose header cannot be had cannot be judged: passing over
      // it would leave it unverified, so the walk fails there (as the key
      // sets' walk does).
      if (package->GetEntryInfo(header) != SR_SUCCESS) {
        status = SR_BAD_CONTAINER_STATE;
        break;
      }
      if (DataSizeOf(header) > 0) {
        ++tally.Counted;
        if (IsOptionsEntry(header)) {
          ++tally.Options;
        } else {
          ++tally.Others;
          if (!rejected && VerifyWithDirectory(&verifier, package, directory,
                                               header + kPfsEntrySigningKeyGuid)) {
            ++tally.Verified;
          } else {
            // The first refusal reported names the entry; no later one is made.
            if (!rejected) AmendRefusal(index, kRefusalNoValue);
            rejected = true;
          }
        }
      }
      status = package->NextEntry();
    }
    ReleaseVerifier(&verifier);
    if (status != SR_END_OF_STREAM && status != SR_NOT_FOUND) {
      result = EFI_INVALID_PARAMETER;
      ReportRefusal(RefusalStep::kTrust, RefusalReason::kEntryWalkFailed);
    }
  }
  if (counts != nullptr) *counts = tally;
  if (result == EFI_SUCCESS && tally.Counted == 0) {
    ReportRefusal(RefusalStep::kTrust, RefusalReason::kNothingSigned);
  }
  return result == EFI_SUCCESS ? DecideTrust(tally) : result;
}

bool CheckKeySetsTrust(PfsReader* package, const EntryKeySet* sets) {
  if (sets == nullptr) return Untrusted(RefusalReason::kNoKeySets);
  const u32 count = package->GetEntryCount();
  if (count == 0 || count > 0xFFFFFFFFu / sizeof(EntryMark)) {
    return Untrusted(RefusalReason::kNoEntries, kRefusalNoIndex, count);
  }
  const MemoryServices* memory = GetMemoryServices();
  const u32 bytes = count * (u32)sizeof(EntryMark);
  EntryMark* marks = static_cast<EntryMark*>(memory->Allocate(bytes));
  if (marks == nullptr) return Untrusted(RefusalReason::kOutOfMemory);
  memory->Zero(marks, bytes);
  Verifier verifier = {nullptr, 0, nullptr, 0, nullptr};
  const bool trusted = TryKeySets(&verifier, package, sets, marks, count);
  ReleaseVerifier(&verifier);
  memory->Free(marks);
  return trusted;
}

EFI_STATUS CheckPackageTrust(PfsReader* package, const EFI_PEI_SERVICES** services) {
  void* interface = nullptr;
  if (!EFI_ERROR(LocateKeyPpi(services, &gKeyDirectoryPpiGuid, &interface))) {
    // The first lookup, through the caller's services pointer, only chooses
    // the policy. The directory whose keys are used is looked up again
    // through the services table of the running PEI phase, the one the
    // module's memory and trace code reach by GetPeiServicesPointer, so that
    // the keys come from that phase even when a caller hands over another
    // table. When the two disagree this lookup fails, and that is a refusal
    // of its own.
    EFI_STATUS located = LocateKeyPpi(GetPeiServicesPointer(), &gKeyDirectoryPpiGuid, &interface);
    if (EFI_ERROR(located)) {
      return Refuse(located, RefusalStep::kTrust, RefusalReason::kKeyDirectoryNotRelocated);
    }
    TrustCounts counts;
    return CheckKeyDirectoryTrust(package, static_cast<const KeyDirectoryPpi*>(interface), &counts);
  }
  if (EFI_ERROR(LocateKeyPpi(services, &gEntryKeySetsPpiGuid, &interface))) {
    return Refuse(EFI_NOT_FOUND, RefusalStep::kTrust, RefusalReason::kNoKeys);
  }
  return CheckKeySetsTrust(package, static_cast<const EntryKeySet*>(interface))
             ? EFI_SUCCESS
             : EFI_SECURITY_VIOLATION;
}
