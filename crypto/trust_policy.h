// The package trust policy: decides whether an opened update package may be
// used, by checking the RSA signatures over its entries' data parts against
// keys that platform PPIs hand over.
//
// Two platform PPIs can supply keys, each with its own way of pairing entries
// with keys:
//   - the key directory: keys named by key GUIDs; a version-2 entry header
//     names the key that signed the entry (SigningKeyGuid, header offset 72),
//     and the package is trusted when every counted entry other than the
//     options entry verified;
//   - the entry key sets: sets of keys, each key bound to one entry GUID; the
//     package is trusted when every entry other than the options entry is
//     listed somewhere and every one of them that carries data was verified
//     by a set that accepted.
// When the key directory is installed it alone is consulted. The options
// entry never needs a signature. Only the data part ("D") is signed; the
// signature is the data-signature part ("d") and must be exactly as long as
// the key's modulus.
//
// Both PPIs are plain records in memory with 32-bit pointers (IA-32); every
// integer is little-endian. Key material is the modulus (L bytes,
// big-endian) immediately followed by the public exponent (L bytes), with
// L = key length / 2. The KeyFlags word (crypto/signature.h) selects digest
// and encoding; its bit 0 must be set for a key to be used at all.
#pragma once

#include <cstddef>

#include "crypto/signature.h"
#include "pi/pei_services.h"
#include "pi/uefi_base.h"
#include "stream/pfs_reader.h"
#include "stream/stream.h"
#include "support/bytes.h"

// {D7AAE6A1-FA3E-410F-ACD6-D1A10F9C593E}
inline constexpr EFI_GUID gEntryKeySetsPpiGuid = {
    0xD7AAE6A1, 0xFA3E, 0x410F, {0xAC, 0xD6, 0xD1, 0xA1, 0x0F, 0x9C, 0x59, 0x3E}};
// {ACDC2CF7-5524-4D14-A42A-01992AC613BE}
inline constexpr EFI_GUID gKeyDirectoryPpiGuid = {
    0xACDC2CF7, 0x5524, 0x4D14, {0xA4, 0x2A, 0x01, 0x99, 0x2A, 0xC6, 0x13, 0xBE}};

// True when all 16 bytes of guid are zero: the end of a key set.
inline bool IsZeroGuid(const EFI_GUID* guid) {
  constexpr u8 kZero[sizeof(EFI_GUID)] = {};
  return GuidEquals(guid, kZero);
}

// Room for key material in one EntryKeyRecord: moduli of up to 4096 bits.
inline constexpr u32 kEntryKeyDataSize = 1024;

// One key of a key set, bound to the entry whose GUID it names. A key set is
// an array of these ended by a record whose EntryGuid is all zero (the rest
// of that record is not read). A KeyLength above kEntryKeyDataSize would
// reach past the record: such a key never verifies.
struct EntryKeyRecord {
  EFI_GUID EntryGuid;
  u8 KeyData[kEntryKeyDataSize];  // modulus then exponent, KeyLength bytes used
  u32 KeyLength;
  u32 KeyFlags;
};
static_assert(sizeof(EntryKeyRecord) == 1048);
static_assert(offsetof(EntryKeyRecord, KeyData) == 16);
static_assert(offsetof(EntryKeyRecord, KeyLength) == 1040);
static_assert(offsetof(EntryKeyRecord, KeyFlags) == 1044);

// The entry key sets PPI: its interface pointer addresses an array of
// pointers to key sets, ended by a null pointer.
using EntryKeySet = const EntryKeyRecord*;

// Hands every record of every set to visit(u32 set_number, const
// EntryKeyRecord&), in order (set_number 1 for the first set); an answer of
// true stops the walk. True when the visitor stopped it. The policy walks
// the sets this way to find which entries they name; a tool lists them so:
//
//   std::map<u32, std::vector<std::string>> named;  // set number -> entries
//   WalkKeySets(sets, [&](u32 set, const EntryKeyRecord& record) {
//     named[set].push_back(GuidText(record.EntryGuid));
//     return false;
//   });
template <class Visitor>
bool WalkKeySets(const EntryKeySet* sets, Visitor&& visit) {
  u32 number = 0;
  for (const EntryKeySet* set = sets; *set != nullptr; ++set) {
    ++number;
    for (const EntryKeyRecord* record = *set; !IsZeroGuid(&record->EntryGuid); ++record) {
      if (visit(number, *record)) return true;
    }
  }
  return false;
}

// One key of the key directory, named by KeyGuid. A null KeyData is a key
// that never verifies.
struct KeyDescriptor {
  const u8* KeyData;  // modulus then exponent, KeyLength bytes
  u32 KeyLength;
  u32 KeyFlags;
  EFI_GUID KeyGuid;
};
static_assert(sizeof(KeyDescriptor) == 28, "IA-32 layout: 32-bit pointers");
static_assert(offsetof(KeyDescriptor, KeyLength) == 4);
static_assert(offsetof(KeyDescriptor, KeyFlags) == 8);
static_assert(offsetof(KeyDescriptor, KeyGuid) == 12);

// One slot of the key directory; the second word is not read.
struct KeyDirectorySlot {
  const KeyDescriptor* Descriptor;
  u32 Reserved;
};
static_assert(sizeof(KeyDirectorySlot) == 8, "IA-32 layout: 32-bit pointers");

// The key directory PPI's interface. The first word is not read.
struct KeyDirectoryPpi {
  u32 Reserved;
  u32 KeyCount;
  const KeyDirectorySlot* Slots;  // KeyCount slots
};
static_assert(sizeof(KeyDirectoryPpi) == 12, "IA-32 layout: 32-bit pointers");
static_assert(offsetof(KeyDirectoryPpi, KeyCount) == 4);
static_assert(offsetof(KeyDirectoryPpi, Slots) == 8);

// What the key-directory policy counts over the entries of a package.
//   Counted   entries with a readable header and a data part that is not empty
//   Others    counted entries other than the options entry
//   Verified  entries counted in Others whose signature verified, up to the
//             first one that did not: after that the package is rejected
//             whatever follows, and no further entry is verified
//   Options   counted entries that are the options entry
// Counted == Others + Options always holds.
struct TrustCounts {
  u32 Counted;
  u32 Others;
  u32 Verified;
  u32 Options;
};

// The decision of the key-directory policy on its counts:
//   EFI_NOT_FOUND           nothing was counted
//   EFI_SUCCESS             every entry counted in Others verified (also when
//                           only the options entry was counted)
//   EFI_SECURITY_VIOLATION  some entry counted in Others did not verify
EFI_STATUS DecideTrust(const TrustCounts& counts);

// Checks the signature in the current entry's data-signature part over its
// data part, streaming the data through one 8192-byte buffer. entry is the
// reader's entry stream (GetEntryStream) with no sub-stream open; the stream
// is left with none open. False when bit 0 of flags is clear, key is null,
// the key is unusable with these flags, memory runs out, a part cannot be
// read, the signature part is not exactly L bytes long, or the signature is
// wrong. Everything it allocates is released before it returns.
bool VerifyEntrySignature(ReadStream* entry, KeyFlags flags, const u8* key, u32 key_length);

// Runs the key-directory policy over package with directory as the PPI's
// interface (null: nothing is verified and nothing counted) and stores its
// counts. One signature context serves every verification of the call. EFI_INVALID_PARAMETER when
// the entry walk ended with a status other than SR_END_OF_STREAM or SR_NOT_FOUND, or reached an
// entry whose header cannot be read; otherwise DecideTrust(counts).
EFI_STATUS CheckKeyDirectoryTrust(PfsReader* package, const KeyDirectoryPpi* directory,
                                  TrustCounts* counts);

// Runs the key-sets policy over package with sets as the PPI's interface
// (the null-terminated array of key sets). True when it accepts: every entry
// other than the options entry is listed by some set, at least one such
// entry exists, and every one of them with data was verified by a set that
// accepted. A set accepts when every record of it that names a present entry
// with data verifies, and at least one did; so a package none of whose
// entries has data is never accepted. False for a null sets pointer. The sets
// are tried only while the outcome can still change, and one signature
// context serves every verification of the call.
bool CheckKeySetsTrust(PfsReader* package, const EntryKeySet* sets);

// Whether the opened package may be used. The key directory is consulted
// when it is installed (located anew through the services and again through
// GetPeiServicesPointer); otherwise the entry key sets.
//   EFI_SUCCESS             the package is trusted
//   EFI_NOT_FOUND           neither key PPI is installed, or the key
//                           directory counted no entry
//   EFI_INVALID_PARAMETER   key directory: the entry walk failed
//   EFI_SECURITY_VIOLATION  the checks failed
// The reader's current entry is left wherever the last step put it.
EFI_STATUS CheckPackageTrust(PfsReader* package, const EFI_PEI_SERVICES** services);
