// The signing fuzzer: it holds TEST-ONLY private keys of many sizes
// (signing_keys.h) and signs what it builds, so that signatures are right or
// wrong on purpose rather than by chance. Two kinds of input, told apart by
// bit 0 of the first byte:
//
// Blocks (bit 0 clear): bytes 1-6 describe a signature (key; digest,
// encoding and zero bytes in front of the modulus in its key field; the one
// field made wrong, where and to what; the PSS salt length), the rest is the
// signed message. The harness builds the block (signing_blocks.h), signs it
// with the raw private-key operation, and checks that the module's
// signature context gives exactly the verdict that OpenSSL gives on the same
// signature (for PKCS#1 v1.5 keys whose field starts with zero bytes, the
// module's documented rule; see signing_blocks.h).
//
// Packages (bit 0 set): byte 1 is the extraction fuzzer's control byte
// (boot mode, system, output size, and bit 3 for a flat package rather
// than an update file; trust always runs against the key directory below),
// the rest a bare container. Every entry whose signing key
// GUID names one of the directory's keys is signed anew by the harness with
// that key's digest and encoding, as the entry's reserved bytes at header
// offset 16 say: byte 0 & 3 is 0 or 1 for a right signature, 2 for one wrong
// in the field of byte 1 (bytes 2 and 3 where and what, byte 4 the salt
// length), 3 to keep the signature part as it is. The container is written
// back with its CRCs, framed and extracted. Checked: the output buffer's guards hold, and a package
// the module extracts has a correct signature (by the verdict above) on every entry that needs one.
//
// The custom mutator rewrites a package's fields (the extraction fuzzer's
// package mutator) or its signing fields; block inputs go to libFuzzer's
// byte mutations, which reach every field as every byte combination is a
// valid recipe.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/signature.h"
#include "entry/module_entry.h"
#include "entry/module_ppis.h"
#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/host_phase.h"
#include "fuzz/crypto/signing_blocks.h"
#include "fuzz/entry/extraction_input.h"
#include "fuzz/entry/package_mutator.h"
#include "host/host_pei.h"
#include "host/module_reset.h"
#include "tests/common/platform_ppis.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

namespace in = extraction_input;
namespace sb = signing_blocks;
namespace pm = package_mutator;
using namespace platform_ppis;
using pkgwriter::Bytes;
using pkgwriter::Digest;

// ------------------------------------------------------------ recipes

// Small and mid keys mostly, as signing with the long ones costs most of
// an input's time: one key byte in 256 picks the 2061-bit key, five in 64
// one of the five keys of about 1000 bits, the rest the eleven below.
size_t KeyIndex(uint8_t b) {
  static_assert(kSigningKeyCount == 17);
  if (b == 255) return 16;
  const size_t low = b % 16;
  if (low < 11) return low;
  return (b & 0x30) == 0x30 ? 11 + (b >> 6) % 5 : low - 11;
}

constexpr sb::Fault kPkcs1Faults[] = {sb::kRight,       sb::kDigestBit,    sb::kAboveModulus,
                                      sb::kLeadingByte, sb::kBlockType,    sb::kPaddingByte,
                                      sb::kPaddingCut,  sb::kSeparator,    sb::kPrefixByte,
                                      sb::kOtherPrefix, sb::kModulusLength};
constexpr sb::Fault kPssFaults[] = {
    sb::kRight,      sb::kDigestBit,  sb::kAboveModulus, sb::kTrailer, sb::kPssSeparator,
    sb::kPssPadding, sb::kSaltLength, sb::kTopBits,      sb::kHashBit, sb::kMaskByte};

sb::Fault FaultOf(bool pss, uint8_t b) {
  return pss ? kPssFaults[b % (sizeof kPssFaults / sizeof kPssFaults[0])]
             : kPkcs1Faults[b % (sizeof kPkcs1Faults / sizeof kPkcs1Faults[0])];
}

// Byte: bits 0-1 digest (SHA-1, SHA-256, SHA-512, SHA-256), bit 2 PSS, bits
// 3-4 zero bytes in front of the modulus (0, 0, 1, 3).
void ApplyShape(sb::Recipe& r, uint8_t b) {
  const Digest digests[4] = {Digest::kSha1, Digest::kSha256, Digest::kSha512, Digest::kSha256};
  const size_t extras[4] = {0, 0, 1, 3};
  r.digest = digests[b & 3];
  r.pss = (b & 4) != 0;
  r.field_extra = extras[(b >> 3) & 3];
}

// The module's verdict through its signature context: the message in two
// pieces, the signature in the key field.
bool ModuleVerifies(const Bytes& key_data, uint32_t flags, const Bytes& message,
                    const Bytes& signature) {
  u32 context_size = 0, signature_length = 0;
  if (!SignatureSizes(flags, (u32)key_data.size(), &context_size, &signature_length)) return false;
  std::vector<uint64_t> memory((context_size + 7) / 8);
  FUZZ_CHECK(SignatureInit(memory.data(), context_size, flags, (u32)key_data.size()));
  auto* context = reinterpret_cast<SignatureContext*>(memory.data());
  const size_t half = message.size() / 2;
  FUZZ_CHECK(SignatureUpdate(context, message.data(), (u32)half));
  FUZZ_CHECK(SignatureUpdate(context, message.data() + half, (u32)(message.size() - half)));
  const bool verified = SignatureVerify(context, key_data.data(), (u32)key_data.size(),
                                        signature.data(), (u32)signature.size());
  FUZZ_CHECK(SignatureRelease(context));
  return verified;
}

void RunBlock(const uint8_t* data, size_t size) {
  if (size < 7) return;
  sb::Recipe r;
  r.key = KeyIndex(data[1]);
  ApplyShape(r, data[2]);
  r.fault = FaultOf(r.pss, data[3]);
  r.where = data[4];
  r.value = data[5];
  r.salt_length = data[6];
  // The message's length matters little to the encodings; long ones would
  // only spend the time in the digests.
  const Bytes message(data + 7, data + std::min<size_t>(size, 7 + 256));
  const sb::Key& key = sb::Keys()[r.key];
  const Bytes block = sb::BuildBlock(key, r, message);
  const Bytes signature = sb::SignBlock(key, r, block);
  const Bytes key_data = key.KeyData(key.length() + r.field_extra);
  const bool module = ModuleVerifies(key_data, sb::FlagsFor(r.digest, r.pss), message, signature);
  const bool expected = sb::ExpectedVerdict(key, r, signature, message);
  if (module != expected) {
    std::fprintf(stderr,
                 "key %d bits, field +%zu, %s, digest %u, fault %d: module %d, expected %d\n",
                 key.bits, r.field_extra, r.pss ? "PSS" : "PKCS#1 v1.5", sb::HashLength(r.digest),
                 (int)r.fault, module, expected);
  }
  FUZZ_CHECK(module == expected);
  // The comparison is worth something only if the recipes are what they say:
  // a right block on a key that fits its encoding verifies, and a block with
  // a field made wrong does not (unless the change was none: the modulus's
  // length is the field's, or PSS has no padding bytes to change).
  const uint32_t h = sb::HashLength(r.digest);
  const size_t em_length = ((size_t)key.bits - 1 + 7) / 8;
  const bool fits =
      r.pss ? em_length >= h + 2
            : r.field_extra == 0 && key.length() >= sb::DigestInfoPrefix(r.digest).size() + h + 11;
  const size_t db_length = fits && r.pss ? em_length - h - 1 : 1;
  const bool no_change =
      (r.fault == sb::kModulusLength && r.field_extra == 0) ||
      (r.fault == sb::kPssPadding && fits && r.salt_length % db_length == db_length - 1);
  if (fits && (r.fault == sb::kRight || no_change)) FUZZ_CHECK(expected);
  if (r.fault != sb::kRight && !no_change) FUZZ_CHECK(!expected);
}

// ------------------------------------------------------------ packages

// The key directory (signing_blocks.h).
struct Slot {
  sb::Recipe recipe;
  Bytes key_data;
  pkgwriter::Guid guid;
};

EFI_STATUS EFIAPI TrustCheckRuns(const EFI_PEI_SERVICES**, uint8_t* waived) {
  *waived = 0;
  return EFI_SUCCESS;
}

struct Platform {
  std::vector<Slot> slots;
  PlatformRecord record{0, in::kSystemId};
  PlatformInfo info{0, &record};
  PolicyPpi policy{TrustCheckRuns};
  std::vector<KeyDescriptor> descriptors;
  std::vector<KeySlot> key_slots;
  KeyDirectory directory{};

  Platform() {
    for (size_t k = 0; k < kSigningKeyCount; ++k) {
      for (int pss = 0; pss < 2; ++pss) {
        for (size_t d = 0; d < 3; ++d) {
          Slot s;
          s.recipe.key = k;
          s.recipe.digest = sb::kSlotDigests[d];
          s.recipe.pss = pss != 0;
          FUZZ_CHECK(sb::SlotIndex(k, pss, d) == slots.size());
          s.recipe.field_extra = sb::SlotFieldExtra(slots.size());
          const sb::Key& key = sb::Keys()[k];
          s.key_data = key.KeyData(key.length() + s.recipe.field_extra);
          s.guid = sb::SlotGuid(slots.size());
          slots.push_back(std::move(s));
        }
      }
    }
    FUZZ_CHECK(slots.size() <= 256);
    descriptors.resize(slots.size());
    key_slots.resize(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      descriptors[i].key_data = slots[i].key_data.data();
      descriptors[i].key_length = (uint32_t)slots[i].key_data.size();
      descriptors[i].key_flags = sb::FlagsFor(slots[i].recipe.digest, slots[i].recipe.pss);
      std::memcpy(descriptors[i].key_guid, slots[i].guid.bytes.data(), 16);
      key_slots[i] = {&descriptors[i], 0};
    }
    directory.key_count = (uint32_t)slots.size();
    directory.slots = key_slots.data();
  }

  const Slot* SlotOf(const pkgwriter::Guid& guid) const {
    if (std::memcmp(guid.bytes.data(), slots[0].guid.bytes.data(), 15) != 0) return nullptr;
    return guid.bytes[15] < slots.size() ? &slots[guid.bytes[15]] : nullptr;
  }
};

Platform& ThePlatform() {
  static Platform platform;
  return platform;
}

struct Phase {
  std::unique_ptr<HostPei> pei;
  EXTRACTION_PPI* extraction = nullptr;
};

Phase& CurrentPhase() {
  static Phase phase;
  if (host_phase::RenewWhenUsed(phase.pei)) {
    Platform& p = ThePlatform();
    FUZZ_CHECK(ModuleEntry(reinterpret_cast<EFI_PEI_FILE_HANDLE>(0x1234), phase.pei->Services()) ==
               EFI_SUCCESS);
    const EFI_GUID extraction_guid = EXTRACTION_PPI_GUID;
    phase.extraction = static_cast<EXTRACTION_PPI*>(phase.pei->LocatePpi(extraction_guid));
    FUZZ_CHECK(phase.extraction != nullptr);
    phase.pei->InstallPpi(kPlatformInfoPpiGuid, &p.info);
    phase.pei->InstallPpi(kVerificationPolicyPpiGuid, &p.policy);
    phase.pei->InstallPpi(kKeyDirectoryPpiGuid, &p.directory);
  }
  return phase;
}

bool IsOptions(const pkgwriter::Entry& e) { return e.guid == pkgwriter::guids::kOptions; }

// Signs every entry that names a slot, as its reserved bytes say; the
// packages of system-package entries (update files) first, so that the
// outer signature covers what the inner ones became.
void Resign(pkgwriter::Container& c, int depth = 0) {
  const Platform& p = ThePlatform();
  for (pkgwriter::Entry& e : c.entries) {
    if (e.guid == pkgwriter::guids::kSystemPackage && depth < 3) {
      size_t prefix = 0;
      std::optional<Bytes> inner = pm::UnframeUpdateFile(e.data.bytes, &prefix);
      std::optional<pkgwriter::Container> nested;
      if (inner) nested = pm::ParseContainer(inner->data(), inner->size());
      if (nested) {
        Resign(*nested, depth + 1);
        try {
          e.data.bytes = pm::FrameAsUpdateFile(pkgwriter::WriteContainer(*nested), prefix);
        } catch (const std::exception&) {}
      }
    }
    const Slot* slot = p.SlotOf(e.signing_key);
    const uint8_t* how = e.reserved16.data();
    if (slot == nullptr || (how[0] & 3) == 3) continue;
    sb::Recipe r = slot->recipe;
    if ((how[0] & 3) == 2) r.fault = FaultOf(r.pss, how[1]);
    r.where = how[2];
    r.value = how[3];
    r.salt_length = how[4];
    const sb::Key& key = sb::Keys()[r.key];
    e.data_signature.bytes = sb::SignBlock(key, r, sb::BuildBlock(key, r, e.data.bytes));
  }
}

// Whether every entry of c that needs a signature (data, not the options
// entry) names a directory key and carries a right signature by it.
bool Verified(const pkgwriter::Container& c) {
  if (c.format_version != 2) return false;
  const Platform& platform = ThePlatform();
  for (const pkgwriter::Entry& e : c.entries) {
    if (e.data.bytes.empty() || IsOptions(e)) continue;
    const Slot* slot = platform.SlotOf(e.signing_key);
    if (slot == nullptr || !sb::ExpectedVerdict(sb::Keys()[slot->recipe.key], slot->recipe,
                                                e.data_signature.bytes, e.data.bytes)) {
      return false;
    }
  }
  return true;
}

// The module uses the package or one system package of its entries, and
// only once its signatures verified: one of them must have.
bool SomePackageVerified(const pkgwriter::Container& c) {
  if (Verified(c)) return true;
  for (const pkgwriter::Entry& e : c.entries) {
    if (e.guid != pkgwriter::guids::kSystemPackage) continue;
    size_t prefix = 0;
    std::optional<Bytes> inner = pm::UnframeUpdateFile(e.data.bytes, &prefix);
    std::optional<pkgwriter::Container> nested;
    if (inner) nested = pm::ParseContainer(inner->data(), inner->size());
    if (nested && Verified(*nested)) return true;
  }
  return false;
}

constexpr uint8_t kGuard = 0x5C;
constexpr size_t kGuardSize = 64;

void RunPackage(const uint8_t* data, size_t size) {
  if (size < 2) return;
  std::optional<pkgwriter::Container> c = pm::ParseContainer(data + 2, size - 2);
  if (!c) return;
  Resign(*c);
  Bytes package;
  try {
    package = pkgwriter::WriteContainer(*c);
  } catch (const std::exception&) {
    return;
  }
  const bool verified = SomePackageVerified(*c);

  const uint8_t control = data[1];
  Phase& phase = CurrentPhase();
  HostPei& pei = *phase.pei;
  ThePlatform().record.system_id =
      (control & in::kOtherSystem) != 0 ? in::kOtherSystemId : in::kSystemId;
  pei.set_boot_mode((control & in::kFlashUpdate) != 0 ? BOOT_ON_FLASH_UPDATE
                                                      : BOOT_WITH_FULL_CONFIGURATION);
  const uint32_t output_size = in::kOutputSizes[(control >> in::kOutputShift) & 3];
  static std::vector<uint8_t> output;
  // Bit 3 of the control byte: a flat package rather than an update file.
  const int flat = (control & in::kRepair) != 0 ? 1 : 0;
  const Bytes framed[2] = {flat ? Bytes() : pm::FrameAsUpdateFile(package),
                           flat ? pm::FrameAsFlatPackage(package) : Bytes()};
  {
    ResetImageVersionRecordForTests();
    output.assign(2 * kGuardSize + output_size, kGuard);
    uint32_t length = 0;
    auto extract =
        flat ? phase.extraction->ExtractFromFlatPackage : phase.extraction->ExtractFromUpdateFile;
    const EFI_STATUS status =
        extract(pei.Services(), framed[flat].data(), (uint32_t)framed[flat].size(),
                output.data() + kGuardSize, output_size, &length);
    for (size_t i = 0; i < kGuardSize; ++i) {
      FUZZ_CHECK(output[i] == kGuard && output[kGuardSize + output_size + i] == kGuard);
    }
    if (status == EFI_SUCCESS) {
      FUZZ_CHECK(length <= output_size);
      // Nothing unverified is ever used.
      FUZZ_CHECK(verified);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0)
    RunBlock(data, size);
  else
    RunPackage(data, size);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  pm::Random r(seed);
  if (size < 18 || (data[0] & 1) == 0 || pm::Pick(r, 4) == 0) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  std::optional<pkgwriter::Container> c = pm::ParseContainer(data + 2, size - 2);
  if (!c) return LLVMFuzzerMutate(data, size, max_size);
  const size_t slot_count = ThePlatform().slots.size();
  if (pm::Pick(r, 2) == 0 || c->entries.empty()) {
    for (uint32_t n = 1 + pm::Pick(r, 3); n > 0; --n) pm::MutateContainer(*c, r, 0);
  } else {
    // The signing fields of one entry: another key, another treatment.
    pkgwriter::Entry& e = c->entries[pm::Pick(r, (uint32_t)c->entries.size())];
    switch (pm::Pick(r, 4)) {
      case 0:
        e.signing_key = sb::SlotGuid(pm::Pick(r, (uint32_t)slot_count));
        break;
      case 1:
        e.reserved16[0] = (uint8_t)pm::Pick(r, 4);
        break;
      case 2:
        e.reserved16[1 + pm::Pick(r, 4)] = (uint8_t)r();
        break;
      default:
        for (pkgwriter::Entry& each : c->entries) {
          each.signing_key = sb::SlotGuid(pm::Pick(r, (uint32_t)slot_count));
        }
    }
    if (c->format_version != 2 && pm::Pick(r, 2) == 0) c->format_version = 2;
  }
  Bytes out;
  try {
    out = pkgwriter::WriteContainer(*c);
  } catch (const std::exception&) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  if (out.size() + 2 > max_size) return LLVMFuzzerMutate(data, size, max_size);
  if (pm::Pick(r, 8) == 0) data[1] ^= (uint8_t)(1u << pm::Pick(r, 8));
  std::memcpy(data + 2, out.data(), out.size());
  return out.size() + 2;
}
