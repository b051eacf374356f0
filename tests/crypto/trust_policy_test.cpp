#include "crypto/trust_policy.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode/flat_package_reader.h"
#include "extract/refusal.h"
#include "host/host_pei.h"
#include "host/refusal_record.h"
#include "tests/common/refusal_text.h"
#include "stream/buffer_manager.h"
#include "tests/crypto/crypto_fixtures.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;

// ------------------------------------------------------------------ keys

// Test keys only: made by OpenSSL once per suite, never stored.
struct TestKey {
  pkgwriter::PKey pkey;
  pkgwriter::SignOptions options;
  Bytes material;  // modulus then exponent
  // Derived from options in SetUpTestSuite, so the flags a verifier gets describe the same digest
  // and padding the signer used. Cases that want a mismatch override the flags in their own spec
  // instead of changing this.
  uint32_t flags = 0;
};

// Key 0: SHA-256 with PKCS#1 v1.5; key 1: SHA-1 with PSS; key 2: SHA-512
// with PSS and a salt of 11 bytes. All 1024 bits, each a different RSA key.
std::vector<TestKey>* gKeys = nullptr;

const TestKey& Key(int index) { return (*gKeys)[(size_t)index]; }

// ------------------------------------------------------------------ GUIDs

constexpr uint8_t kOptions = 0;  // entry id of the options entry

// Entry n (n > 0) and the options entry (0).
pkgwriter::Guid EntryGuid(uint8_t id) {
  if (id == kOptions) return pkgwriter::guids::kOptions;
  pkgwriter::Guid guid = pkgwriter::Guid::Parse("5E1F0000-9A2B-4C3D-8E4F-001122330000");
  // Only the last byte tells the entries apart, so ids 1 to 255 give 255 different GUIDs.
  guid.bytes[15] = id;
  return guid;
}

// Key name n (n > 0); 0 is the all-zero GUID.
pkgwriter::Guid KeyGuid(uint8_t name) {
  if (name == 0) return pkgwriter::Guid{};
  pkgwriter::Guid guid = pkgwriter::Guid::Parse("C0DE0000-1111-2222-3333-444455550000");
  guid.bytes[15] = name;
  return guid;
}

// Copies the 16 bytes as they are, with no swapping of the integer fields, so the bytes of guid
// must already be in the order EFI_GUID has in memory.
EFI_GUID AsEfiGuid(const pkgwriter::Guid& guid) {
  EFI_GUID out;
  std::memcpy(&out, guid.bytes.data(), sizeof out);
  return out;
}

// ------------------------------------------------------------------ packages

enum class Sig {
  kNone,       // no data-signature part
  kGood,       // signed with the entry's key
  kOtherKey,   // signed with a different key of the same kind
  kFlipped,    // one byte of a good signature changed
  kShort,      // a good signature without its last byte
  kLong,       // a good signature and one byte more
  kBlock2048,  // 2048 bytes, as long as a signature by a 4096-byte key, of
               // value 1 (below any modulus)
};

struct EntrySpec {
  EntrySpec(uint8_t id, size_t size, Sig sig = Sig::kGood, int key = 0, uint8_t signer = 1)
      : id(id), size(size), sig(sig), key(key), signer(signer) {}
  uint8_t id;   // GUID of the entry (kOptions or n)
  size_t size;  // bytes of data
  Sig sig;
  int key;         // the key that signs it
  uint8_t signer;  // SigningKeyGuid written into version-2 headers
};

// The bytes depend on id, so two entries of the same size hold different data. In a byte, i * 7
// repeats after 256 positions; the i >> 9 term changes the pattern for each following 512 bytes,
// so pieces of a long entry hashed twice or in the wrong order would not give the same digest.
Bytes DataFor(uint8_t id, size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = (uint8_t)(id * 31 + i * 7 + (i >> 9));
  return data;
}

// Keeps the order of specs, which matters to the tests where the first failing entry settles the
// outcome or where two entries share a GUID. The key index must be valid even for an unsigned
// entry, since the key is looked up before the switch.
pkgwriter::Container MakeContainer(uint32_t version, const std::vector<EntrySpec>& specs) {
  pkgwriter::Container container;
  container.format_version = version;
  for (const EntrySpec& spec : specs) {
    pkgwriter::Entry entry = pkgwriter::MakeEntry(EntryGuid(spec.id), DataFor(spec.id, spec.size));
    entry.signing_key = KeyGuid(spec.signer);
    const TestKey& key = Key(spec.key);
    switch (spec.sig) {
      case Sig::kNone:
        break;
      case Sig::kGood:
        pkgwriter::SignData(entry, key.pkey.get(), key.options);
        break;
      case Sig::kOtherKey:
        // Takes the next key in the ring (0 to 1, 1 to 2, 2 to 0) but keeps the digest and padding
        // of the entry's own key, so the RSA key is the only thing that is wrong.
        pkgwriter::SignData(entry, Key((spec.key + 1) % 3).pkey.get(), key.options);
        // The material is modulus and exponent of equal length, so half of its 256 bytes is the
        // 128-byte signature length. Keeping that length means the entry is rejected by the
        // signature check and not by a length check.
        entry.data_signature.bytes.resize(key.material.size() / 2);
        break;
      case Sig::kFlipped:
        pkgwriter::SignData(entry, key.pkey.get(), key.options);
        // Leaves the length at 128 bytes, so this entry gets past a length check, unlike kShort
        // and kLong.
        entry.data_signature.bytes[40] ^= 0x01;
        break;
      case Sig::kShort:
        pkgwriter::SignData(entry, key.pkey.get(), key.options);
        entry.data_signature.bytes.pop_back();
        break;
      case Sig::kLong:
        pkgwriter::SignData(entry, key.pkey.get(), key.options);
        entry.data_signature.bytes.push_back(0);
        break;
      case Sig::kBlock2048:
        entry.data_signature.bytes.assign(2048, 0);
        // Signature values are big-endian, so a last byte of 1 after 2047 zero bytes is the number
        // 1.
        entry.data_signature.bytes.back() = 1;
        break;
    }
    container.entries.push_back(std::move(entry));
  }
  return container;
}

// ------------------------------------------------------------------ key PPIs

struct DirectoryKeySpec {
  DirectoryKeySpec(uint8_t name, int key, std::optional<uint32_t> flags = std::nullopt,
                   bool null_key = false)
      : name(name), key(key), flags(flags), null_key(null_key) {}
  uint8_t name;  // KeyGuid
  int key;
  std::optional<uint32_t> flags;  // replaces the key's own flags
  bool null_key;
};

// A key directory in memory, laid out as the platform hands it over.
class Directory {
 public:
  // Works in two passes: the slots store addresses of elements of descriptors_, so they are made
  // only after that vector has its final size. A copy of a Directory would still point into the
  // original, so tests build it in place and keep it alive for as long as its PPI is used.
  explicit Directory(const std::vector<DirectoryKeySpec>& specs) {
    descriptors_.reserve(specs.size());
    for (const DirectoryKeySpec& spec : specs) {
      const TestKey& key = Key(spec.key);
      KeyDescriptor d{};
      // Points at the suite's key bytes without copying them. With null_key the length and flags
      // stay right, so the missing pointer is the only difference from a usable descriptor.
      d.KeyData = spec.null_key ? nullptr : key.material.data();
      d.KeyLength = (uint32_t)key.material.size();
      d.KeyFlags = spec.flags.value_or(key.flags);
      d.KeyGuid = AsEfiGuid(KeyGuid(spec.name));
      descriptors_.push_back(d);
    }
    for (const KeyDescriptor& d : descriptors_) slots_.push_back(KeyDirectorySlot{&d, 0xA5A5A5A5u});
    ppi_.Reserved = 0x5A5A5A5Au;
    ppi_.KeyCount = (uint32_t)slots_.size();
    // An empty directory is a count of zero with a null array. The test of missing slots covers
    // the other combination, a null array with a count that is not zero.
    ppi_.Slots = slots_.empty() ? nullptr : slots_.data();
  }
  KeyDirectoryPpi* ppi() { return &ppi_; }
  // Open to change so that a test can take the descriptor out of a slot after construction. The
  // PPI points at this vector's storage, so edit the elements but do not add any.
  std::vector<KeyDirectorySlot>& slots() { return slots_; }

 private:
  std::vector<KeyDescriptor> descriptors_;
  std::vector<KeyDirectorySlot> slots_;
  KeyDirectoryPpi ppi_{};
};

struct RecordSpec {
  RecordSpec(uint8_t entry, int key, std::optional<uint32_t> flags = std::nullopt,
             std::optional<uint32_t> key_length = std::nullopt)
      : entry(entry), key(key), flags(flags), key_length(key_length) {}
  uint8_t entry;  // EntryGuid
  int key;
  std::optional<uint32_t> flags;  // replaces the key's own flags
  // Overrides only the length the record claims; the bytes copied into the record remain the real
  // key. That is how a case can claim 4096 bytes of key that are not there.
  std::optional<uint32_t> key_length;
};
using SetSpec = std::vector<RecordSpec>;

// Entry key sets in memory: records ended by an all-zero GUID, and the
// null-terminated array of set pointers.
class KeySets {
 public:
  // Unlike Directory, each record holds its own copy of the key bytes. The set pointers are
  // collected after all sets are in place, and moving a vector into sets_ keeps its storage, so
  // the pointers stay valid for the life of this object.
  explicit KeySets(const std::vector<SetSpec>& sets) {
    sets_.reserve(sets.size());
    for (const SetSpec& spec : sets) {
      std::vector<EntryKeyRecord> records(spec.size() + 1);
      for (size_t i = 0; i < spec.size(); ++i) {
        const TestKey& key = Key(spec[i].key);
        EntryKeyRecord& r = records[i];
        std::memset(&r, 0, sizeof r);
        r.EntryGuid = AsEfiGuid(EntryGuid(spec[i].entry));
        // Copies without a bound, so the key material must fit in KeyData. The 1024-bit suite keys
        // have 256 bytes; larger keys need a look at the size of that array first.
        std::memcpy(r.KeyData, key.material.data(), key.material.size());
        r.KeyLength = spec[i].key_length.value_or((uint32_t)key.material.size());
        r.KeyFlags = spec[i].flags.value_or(key.flags);
      }
      // The terminator has a zero GUID; the rest of it is not read.
      std::memset(&records.back(), 0xEE, sizeof(EntryKeyRecord));
      // Must come after the 0xEE fill: the other order would overwrite the zero GUID, and a walk
      // over the records would run past the end of the set.
      std::memset(&records.back().EntryGuid, 0, sizeof(EFI_GUID));
      sets_.push_back(std::move(records));
    }
    for (auto& set : sets_) pointers_.push_back(set.data());
    // With no sets this null is the sole element, so ppi() still returns a readable array and not
    // a null pointer; KeySetsRefusals passes the null pointer itself.
    pointers_.push_back(nullptr);
  }
  EntryKeySet* ppi() { return pointers_.data(); }

 private:
  std::vector<std::vector<EntryKeyRecord>> sets_;
  std::vector<EntryKeySet> pointers_;
};

// ------------------------------------------------------------------ readers

// An entry stream that can answer SR_READ_ERROR where its data part ends,
// and fail the close of one part (after closing it).
class EndAsErrorStream final : public ReadStream {
 public:
  void Release() override {}
  StreamStatus Open(const char* name) override {
    part_ = name != nullptr && name[0] != '\0' && name[1] == '\0' ? name[0] : '\0';
    return inner->Open(name);
  }
  StreamStatus Read(void* buffer, u32 length, u32* count) override {
    const StreamStatus status = inner->Read(buffer, length, count);
    return data_end_as_error && part_ == 'D' && status == SR_END_OF_STREAM ? SR_READ_ERROR : status;
  }
  StreamStatus Close() override {
    const StreamStatus status = inner->Close();
    return failing_close != '\0' && part_ == failing_close ? SR_READ_ERROR : status;
  }

  ReadStream* inner = nullptr;
  bool data_end_as_error = false;
  char failing_close = '\0';  // 'D' the data part, 'd' the data-signature part

 private:
  char part_ = '\0';
};

// Forwards to a real reader, except that FirstEntry, the n-th NextEntry or
// the n-th FindEntry can be told to answer a given status, and the entry
// stream can end its data part with an error.
class ScriptedReader final : public PfsReader {
 public:
  explicit ScriptedReader(PfsReader* inner) : inner_(inner) {}
  void Release() override {}
  StreamStatus OpenContainer(ReadStream* source, const char* name) override {
    return inner_->OpenContainer(source, name);
  }
  u32 GetContainerSize() override { return inner_->GetContainerSize(); }
  StreamStatus FindEntry(const EFI_GUID* guid) override {
    if (++find_calls_ == fail_find_at) return find_status;
    return inner_->FindEntry(guid);
  }
  StreamStatus FirstEntry() override {
    next_calls_ = 0;
    if (first_status) return *first_status;
    return inner_->FirstEntry();
  }
  StreamStatus NextEntry() override {
    if (++next_calls_ == fail_next_at) return next_status;
    return inner_->NextEntry();
  }
  StreamStatus GetEntryInfo(void* buffer) override {
    if (++info_calls_ == fail_info_at) return SR_BAD_CONTAINER_STATE;
    return inner_->GetEntryInfo(buffer);
  }
  ReadStream* GetEntryStream() override {
    if (!data_end_as_error && failing_close == '\0') return inner_->GetEntryStream();
    end_as_error_.inner = inner_->GetEntryStream();
    end_as_error_.data_end_as_error = data_end_as_error;
    end_as_error_.failing_close = failing_close;
    return &end_as_error_;
  }
  u32 GetEntryCount() override { return entry_count.value_or(inner_->GetEntryCount()); }
  u32 GetContainerVersion(ReadStream* source) override {
    return inner_->GetContainerVersion(source);
  }

  std::optional<StreamStatus> first_status;
  int fail_next_at = 0;  // 1 for the first NextEntry after FirstEntry
  StreamStatus next_status = SR_SUCCESS;
  std::optional<u32> entry_count;
  int fail_find_at = 0;  // 1 for the first FindEntry
  StreamStatus find_status = SR_SUCCESS;
  bool data_end_as_error = false;
  char failing_close = '\0';  // the part of every entry whose close fails
  int fail_info_at = 0;       // 1 for the first GetEntryInfo

 private:
  PfsReader* inner_;
  int next_calls_ = 0;
  int find_calls_ = 0;
  int info_calls_ = 0;
  EndAsErrorStream end_as_error_;
};

// ------------------------------------------------------------------ fixture

class TrustPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gKeys = new std::vector<TestKey>(3);
    const pkgwriter::SignOptions kinds[3] = {
        {pkgwriter::Digest::kSha256, pkgwriter::Padding::kPkcs1v15, -1},
        {pkgwriter::Digest::kSha1, pkgwriter::Padding::kPss, -1},
        {pkgwriter::Digest::kSha512, pkgwriter::Padding::kPss, 11},
    };
    for (int i = 0; i < 3; ++i) {
      TestKey& key = (*gKeys)[(size_t)i];
      key.pkey = pkgwriter::GenerateRsaKey(1024);
      key.options = kinds[i];
      key.material = pkgwriter::PublicKeyBytes(key.pkey.get());
      key.flags = pkgwriter::KeyFlags(kinds[i]);
    }
  }
  static void TearDownTestSuite() {
    delete gKeys;
    gKeys = nullptr;
  }

  // The test framework calls this before the fixture is destroyed, so the reader and source are
  // released while pei_ still exists. They are raw pointers and the destructor would not release
  // them.
  void TearDown() override { Close(); }

  // A new PEI environment with an empty PPI database; one exists at a time,
  // and module state from the old one goes with it.
  void FreshPei() {
    Close();
    // The old environment has to go before the new one is made. Assigning straight from
    // make_unique would build the second HostPei while the first was still alive.
    pei_.reset();
    pei_ = std::make_unique<HostPei>();
  }

  // Opens a container written by the package writer through a flat package.
  PfsReader* Open(const pkgwriter::Container& container) {
    // Has to come before flat_ is assigned, because the old source reads from the bytes that the
    // assignment replaces. Whatever gets opened stays in the members even when a later step fails,
    // so the next Close releases it.
    Close();
    flat_ = pkgwriter::WriteFlatPackage(pkgwriter::WriteContainer(container));
    source_ = CreateFlatPackageReader(flat_.data(), (u32)flat_.size());
    if (source_ == nullptr) return nullptr;
    reader_ = CreatePfsReader(GetBufferManager(GetBlockStore()));
    if (reader_ == nullptr) return nullptr;
    StreamStatus status = reader_->OpenContainer(source_, "");
    // A non-fatal check, since the fatal ASSERT macros can be used only in functions that return
    // void. Callers turn the null result into a fatal failure with ASSERT_NE.
    EXPECT_EQ(status, SR_SUCCESS);
    return status == SR_SUCCESS ? reader_ : nullptr;
  }
  PfsReader* Open(uint32_t version, const std::vector<EntrySpec>& entries) {
    return Open(MakeContainer(version, entries));
  }

  void Close() {
    // The reader goes first because it was opened on the source. Both pointers are cleared
    // afterwards, so calling this again, as TearDown and Open do, has no effect.
    if (reader_ != nullptr) reader_->Release();
    if (source_ != nullptr) source_->Release();
    reader_ = nullptr;
    source_ = nullptr;
  }

  // VerifyEntrySignature on the entry with the given id.
  bool VerifyEntry(uint8_t id, uint32_t flags, const uint8_t* key, uint32_t length) {
    EFI_GUID guid = AsEfiGuid(EntryGuid(id));
    // Moves the reader to the entry, and the stream fetched next is the one for that position. A
    // container must be open, because reader_ is used without a null check.
    EXPECT_EQ(reader_->FindEntry(&guid), SR_SUCCESS);
    return VerifyEntrySignature(reader_->GetEntryStream(), flags, key, length);
  }

  // Each test runs on a new fixture object, so it starts with an environment of its own; FreshPei
  // is needed only to replace it inside a test.
  std::unique_ptr<HostPei> pei_ = std::make_unique<HostPei>();
  Bytes flat_;
  ReadStream* source_ = nullptr;
  PfsReader* reader_ = nullptr;
};

bool SameCounts(const TrustCounts& a, const TrustCounts& b) {
  return a.Counted == b.Counted && a.Others == b.Others && a.Verified == b.Verified &&
         a.Options == b.Options;
}

std::string CountsText(const TrustCounts& c) {
  return "{" + std::to_string(c.Counted) + "," + std::to_string(c.Others) + "," +
         std::to_string(c.Verified) + "," + std::to_string(c.Options) + "}";
}

// ------------------------------------------------------------------ VerifyEntrySignature

TEST_F(TrustPolicyTest, EntrySignatureChecks) {
  ASSERT_NE(Open(2, {{1, 300, Sig::kGood, 0},
                     {2, 20000, Sig::kGood, 1},  // hashed in three pieces
                     {3, 8192, Sig::kGood, 2},   // exactly one full piece
                     {4, 300, Sig::kNone, 0},
                     {5, 300, Sig::kFlipped, 0},
                     {6, 300, Sig::kShort, 0},
                     {7, 300, Sig::kLong, 0},
                     {8, 300, Sig::kOtherKey, 0},
                     {9, 0, Sig::kGood, 0}}),  // an empty part signed
            nullptr);
  struct Case {
    const char* name;
    uint8_t entry;
    int key;
    std::optional<uint32_t> flags;
    std::optional<uint32_t> length;
    bool null_key;
    bool expected;
    const char* refusal;  // the policy's step and reason ("" when it verifies)
  };
  const Case cases[] = {
      {"sha256 pkcs1", 1, 0, {}, {}, false, true, ""},
      {"sha1 pss, data over two read buffers", 2, 1, {}, {}, false, true, ""},
      {"sha512 pss, data of one read buffer", 3, 2, {}, {}, false, true, ""},
      {"empty data part", 9, 0, {}, {}, false, true, ""},
      {"no signature part", 4, 0, {}, {}, false, false, "trust: signature length"},
      {"one signature byte changed", 5, 0, {}, {}, false, false, "trust: signature mismatch"},
      {"signature part one byte short", 6, 0, {}, {}, false, false, "trust: signature length"},
      {"signature part one byte long", 7, 0, {}, {}, false, false, "trust: signature length"},
      {"signed by another key", 8, 0, {}, {}, false, false, "trust: signature mismatch"},
      {"wrong key for the entry", 1, 1, 0x121u, {}, false, false, "trust: signature mismatch"},
      {"flags bit 0 clear", 1, 0, 0x120u, {}, false, false, "trust: key unusable"},
      {"flags mode 3", 1, 0, 0x123u, {}, false, false, "trust: key unusable"},
      {"flags digest differs from the signature",
       1,
       0,
       0x111u,
       {},
       false,
       false,
       "trust: signature mismatch"},
      {"flags pss for a pkcs1 signature",
       1,
       0,
       0x221u,
       {},
       false,
       false,
       "trust: signature mismatch"},
      {"flags unknown encoding", 1, 0, 0x321u, {}, false, false, "trust: signature mismatch"},
      {"key length a byte short of the key",
       1,
       0,
       {},
       255u,
       false,
       false,
       "trust: signature length"},
      {"key length too short for the digest", 3, 2, {}, 126u, false, false, "trust: key unusable"},
      {"no key material", 1, 0, {}, {}, true, false, "trust: key unusable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestKey& key = Key(c.key);
    HostClearRefusal();
    EXPECT_EQ(VerifyEntry(c.entry, c.flags.value_or(key.flags),
                          c.null_key ? nullptr : key.material.data(),
                          c.length.value_or((uint32_t)key.material.size())),
              c.expected);
    EXPECT_EQ(RefusalText(), c.refusal);
    // The entry stream is left with nothing open: the entry can move.
    EXPECT_EQ(reader_->FirstEntry(), SR_SUCCESS);
  }
}

TEST_F(TrustPolicyTest, EntrySignatureAllocationFailuresGiveFalse) {
  ASSERT_NE(Open(2, {{1, 20000, Sig::kGood, 0}}), nullptr);
  const TestKey& key = Key(0);
  // Leaves out what Open allocated, so the number read below belongs to one verification. That
  // number then sets the range of the loop, which fails each allocation in turn.
  pei_->ResetCounters();
  ASSERT_TRUE(VerifyEntry(1, key.flags, key.material.data(), (uint32_t)key.material.size()));
  // The context, the signature buffer and the read buffer.
  const uint32_t allocations = pei_->counters().pool_calls;
  EXPECT_EQ(allocations, 3u);
  for (uint32_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    pei_->FailAllocationNumber(n);
    EXPECT_FALSE(VerifyEntry(1, key.flags, key.material.data(), (uint32_t)key.material.size()));
    // Without this the planned failure could still be in force for the verification below, which
    // has to succeed to show that the failed one left the reader usable.
    pei_->ClearFaults();
    // Nothing was left open and the next verification works.
    EXPECT_TRUE(VerifyEntry(1, key.flags, key.material.data(), (uint32_t)key.material.size()));
  }
}

// ------------------------------------------------------------------ key directory

struct DirectoryCase {
  const char* name;
  uint32_t version;
  std::vector<EntrySpec> entries;
  std::vector<DirectoryKeySpec> keys;
  EFI_STATUS expected;
  TrustCounts counts;
  const char* refusal;  // the policy's step and reason ("" when it trusts)
};

TEST_F(TrustPolicyTest, KeyDirectoryCountsAndDecides) {
  const DirectoryCase cases[] = {
      {"one entry verified",
       2,
       {{1, 500, Sig::kGood, 0, 1}},
       {{1, 0}},
       EFI_SUCCESS,
       {1, 1, 1, 0},
       ""},
      {"entries signed by three keys",
       2,
       {{1, 500, Sig::kGood, 0, 1}, {2, 9000, Sig::kGood, 1, 2}, {3, 64, Sig::kGood, 2, 3}},
       {{3, 2}, {1, 0}, {2, 1}},
       EFI_SUCCESS,
       {3, 3, 3, 0},
       ""},
      {"empty directory",
       2,
       {{1, 500, Sig::kGood, 0, 1}},
       {},
       EFI_SECURITY_VIOLATION,
       {1, 1, 0, 0},
       "trust: key not in directory"},
      {"entry names a key the directory lacks",
       2,
       {{1, 500, Sig::kGood, 0, 7}},
       {{1, 0}},
       EFI_SECURITY_VIOLATION,
       {1, 1, 0, 0},
       "trust: key not in directory"},
      // The second entry settles the outcome; the third is counted, not verified.
      {"three entries, two verify",
       2,
       {{1, 100, Sig::kGood, 0, 1}, {2, 100, Sig::kFlipped, 0, 1}, {3, 100, Sig::kGood, 0, 1}},
       {{1, 0}},
       EFI_SECURITY_VIOLATION,
       {3, 3, 1, 0},
       "trust: signature mismatch"},
      {"three entries, two verify, and the options entry",
       2,
       {{1, 100, Sig::kGood, 0, 1},
        {kOptions, 40, Sig::kNone},
        {2, 100, Sig::kGood, 0, 1},
        {3, 100, Sig::kOtherKey, 0, 1}},
       {{1, 0}},
       EFI_SECURITY_VIOLATION,
       {4, 3, 2, 1},
       "trust: signature mismatch"},
      {"only the options entry",
       2,
       {{kOptions, 40, Sig::kNone}},
       {},
       EFI_SUCCESS,
       {1, 0, 0, 1},
       ""},
      {"options entry and a verified entry",
       2,
       {{kOptions, 40, Sig::kNone}, {1, 100, Sig::kGood, 0, 1}},
       {{1, 0}},
       EFI_SUCCESS,
       {2, 1, 1, 1},
       ""},
      {"an empty options entry is not counted",
       2,
       {{kOptions, 0, Sig::kNone}},
       {},
       EFI_NOT_FOUND,
       {0, 0, 0, 0},
       "trust: nothing signed"},
      {"empty entries are neither counted nor checked",
       2,
       {{1, 0, Sig::kNone}, {2, 100, Sig::kGood, 0, 1}, {3, 0, Sig::kFlipped, 0, 1}},
       {{1, 0}},
       EFI_SUCCESS,
       {1, 1, 1, 0},
       ""},
      {"only empty entries",
       2,
       {{1, 0, Sig::kNone}, {2, 0, Sig::kNone}},
       {{1, 0}},
       EFI_NOT_FOUND,
       {0, 0, 0, 0},
       "trust: nothing signed"},
      {"version 1: the all-zero key name verifies",
       1,
       {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 0}},
       {{1, 1}, {0, 0}},
       EFI_SUCCESS,
       {2, 2, 2, 0},
       ""},
      {"version 1: named keys are never found",
       1,
       {{1, 100, Sig::kGood, 0}},
       {{1, 0}},
       EFI_SECURITY_VIOLATION,
       {1, 1, 0, 0},
       "trust: key not in directory"},
      {"the first descriptor with the name decides",
       2,
       {{1, 100, Sig::kGood, 0, 1}},
       {{1, 1}, {1, 0}},
       EFI_SECURITY_VIOLATION,
       {1, 1, 0, 0},
       "trust: signature mismatch"},
      {"key with flags bit 0 clear",
       2,
       {{1, 100, Sig::kGood, 0, 1}},
       {{1, 0, 0x120u}},
       EFI_SECURITY_VIOLATION,
       {1, 1, 0, 0},
       "trust: key unusable"},
      {"descriptor without key material",
       2,
       {{1, 100, Sig::kGood, 0, 1}},
       {{1, 0, std::nullopt, true}, {1, 0}},
       EFI_SECURITY_VIOLATION,
       {1, 1, 0, 0},
       "trust: key unusable"},
      {"signature part one byte short",
       2,
       {{1, 100, Sig::kShort, 0, 1}},
       {{1, 0}},
       EFI_SECURITY_VIOLATION,
       {1, 1, 0, 0},
       "trust: signature length"},
      {"signature part one byte long",
       2,
       {{1, 100, Sig::kLong, 0, 1}},
       {{1, 0}},
       EFI_SECURITY_VIOLATION,
       {1, 1, 0, 0},
       "trust: signature length"},
  };
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(Open(c.version, c.entries), nullptr);
    Directory directory(c.keys);
    TrustCounts counts{99, 99, 99, 99};
    HostClearRefusal();
    EXPECT_EQ(CheckKeyDirectoryTrust(reader_, directory.ppi(), &counts), c.expected);
    EXPECT_EQ(RefusalText(), c.refusal);
    EXPECT_TRUE(SameCounts(counts, c.counts)) << CountsText(counts);
    EXPECT_EQ(counts.Counted, counts.Others + counts.Options);
    // The counts are optional; the verdict does not depend on them.
    EXPECT_EQ(CheckKeyDirectoryTrust(reader_, directory.ppi(), nullptr), c.expected);
  }
}

TEST_F(TrustPolicyTest, KeyDirectoryWithoutUsableSlots) {
  ASSERT_NE(Open(2, {{1, 100, Sig::kGood, 0, 1}}), nullptr);
  Directory directory({{1, 0}, {2, 1}});
  // A slot without a descriptor names no key; the next slot still can.
  directory.slots()[0].Descriptor = nullptr;
  TrustCounts counts{};
  // Name 1, which the entry asks for, was in the slot just emptied; only name 2 is left. In the
  // next directory the emptied slot held name 2, so name 1 is still found behind it.
  EXPECT_EQ(CheckKeyDirectoryTrust(reader_, directory.ppi(), &counts), EFI_SECURITY_VIOLATION);
  Directory named({{2, 1}, {1, 0}});
  named.slots()[0].Descriptor = nullptr;
  EXPECT_EQ(CheckKeyDirectoryTrust(reader_, named.ppi(), &counts), EFI_SUCCESS);
  // A directory whose slot array is missing holds no keys.
  named.ppi()->Slots = nullptr;
  // KeyCount still says 2 here, so the count alone must not lead to a read of the slots.
  EXPECT_EQ(CheckKeyDirectoryTrust(reader_, named.ppi(), &counts), EFI_SECURITY_VIOLATION);
  // Without a directory nothing is counted.
  EXPECT_EQ(CheckKeyDirectoryTrust(reader_, nullptr, &counts), EFI_NOT_FOUND);
  // The same counts object went through the earlier calls, so the zeros show that it is cleared
  // even when there is no directory.
  EXPECT_TRUE(SameCounts(counts, {0, 0, 0, 0}));
}

TEST_F(TrustPolicyTest, KeyDirectoryWalkStatuses) {
  struct Case {
    const char* name;
    std::optional<StreamStatus> first;
    int fail_next_at;
    StreamStatus next;
    EFI_STATUS expected;
    TrustCounts counts;
    const char* refusal;  // the policy's step and reason ("" when it trusts)
    int fail_info_at = 0;
  };
  const Case cases[] = {
      {"empty container", SR_NOT_FOUND, 0, 0, EFI_NOT_FOUND, {0, 0, 0, 0}, "trust: nothing signed"},
      // The second entry, whose signature does not verify, is not passed
      // over unjudged.
      {"second header unreadable",
       {},
       0,
       0,
       EFI_INVALID_PARAMETER,
       {1, 1, 1, 0},
       "trust: entry walk failed",
       2},
      {"container not open",
       SR_BAD_CONTAINER_STATE,
       0,
       0,
       EFI_INVALID_PARAMETER,
       {0, 0, 0, 0},
       "trust: entry walk failed"},
      {"walk fails after the first entry",
       {},
       1,
       SR_BAD_CONTAINER_STATE,
       EFI_INVALID_PARAMETER,
       {1, 1, 1, 0},
       "trust: entry walk failed"},
      {"walk ends with end of stream", {}, 1, SR_END_OF_STREAM, EFI_SUCCESS, {1, 1, 1, 0}, ""},
      {"walk ends with not found",
       {},
       0,
       0,
       EFI_SECURITY_VIOLATION,
       {2, 2, 1, 0},
       "trust: signature mismatch"},
  };
  ASSERT_NE(Open(2, {{1, 100, Sig::kGood, 0, 1}, {2, 100, Sig::kFlipped, 0, 1}}), nullptr);
  Directory directory({{1, 0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader scripted(reader_);
    scripted.first_status = c.first;
    scripted.fail_next_at = c.fail_next_at;
    scripted.next_status = c.next;
    scripted.fail_info_at = c.fail_info_at;
    TrustCounts counts{99, 99, 99, 99};
    HostClearRefusal();
    EXPECT_EQ(CheckKeyDirectoryTrust(&scripted, directory.ppi(), &counts), c.expected);
    EXPECT_EQ(RefusalText(), c.refusal);
    EXPECT_TRUE(SameCounts(counts, c.counts)) << CountsText(counts);
  }
}

// Many entries with wrong signatures, all naming the directory's key: the
// first settles the outcome, the rest are walked but not verified, so the
// call takes one verification's memory (context, signature and read buffer)
// beside the reader's own.
TEST_F(TrustPolicyTest, KeyDirectoryManyWrongSignatures) {
  const Bytes wrong = pkgwriter::Sign(Key(0).pkey.get(), Bytes{0x5A}, Key(0).options);
  pkgwriter::Container container;
  container.format_version = 2;
  for (uint32_t i = 0; i < 10000; ++i) {
    pkgwriter::Guid guid = EntryGuid(1);
    guid.bytes[13] = (uint8_t)(i >> 16);
    guid.bytes[14] = (uint8_t)(i >> 8);
    guid.bytes[15] = (uint8_t)i;
    pkgwriter::Entry entry = pkgwriter::MakeEntry(guid, Bytes{(uint8_t)i});
    entry.signing_key = KeyGuid(1);
    entry.data_signature.bytes = wrong;
    container.entries.push_back(std::move(entry));
  }
  ASSERT_NE(Open(container), nullptr);
  Directory directory({{1, 0}});
  ASSERT_EQ(pei_->InstallPpi(gKeyDirectoryPpiGuid, directory.ppi()), EFI_SUCCESS);
  pei_->ResetCounters();
  EXPECT_EQ(CheckPackageTrust(reader_, pei_->Services()), EFI_SECURITY_VIOLATION);
  EXPECT_LE(pei_->counters().pool_calls, 3u);
  EXPECT_LT(pei_->counters().pool_bytes, 16u * 1024);
}

// Every verification of a call shares one context: a package of 40 signed
// entries takes the same pool as one of a single entry, under both policies.
TEST_F(TrustPolicyTest, OneContextServesEveryEntry) {
  auto entries = [](uint8_t count) {
    std::vector<EntrySpec> specs;
    // count must stay below 255: id is a byte as well, so it would wrap to 0 and the loop would
    // not end.
    for (uint8_t id = 1; id <= count; ++id) specs.push_back({id, 100, Sig::kGood, 0, 1});
    return specs;
  };
  auto sets_for = [](uint8_t count) {
    SetSpec set;
    for (uint8_t id = 1; id <= count; ++id) set.push_back({id, 0});
    return std::vector<SetSpec>{set};
  };
  HostPei::Counters directory_use[2], sets_use[2];
  const uint8_t counts[2] = {1, 40};
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(Open(2, entries(counts[i])), nullptr);
    Directory directory({{1, 0}});
    TrustCounts trust{};
    // Comes after the container and directory are built, so the counters hold only what the check
    // itself allocates. They are reset again before the key sets for the same reason.
    pei_->ResetCounters();
    EXPECT_EQ(CheckKeyDirectoryTrust(reader_, directory.ppi(), &trust), EFI_SUCCESS);
    EXPECT_EQ(trust.Verified, counts[i]);
    directory_use[i] = pei_->counters();
    KeySets sets(sets_for(counts[i]));
    pei_->ResetCounters();
    EXPECT_TRUE(CheckKeySetsTrust(reader_, sets.ppi()));
    sets_use[i] = pei_->counters();
  }
  EXPECT_EQ(directory_use[1].pool_calls, directory_use[0].pool_calls);
  EXPECT_EQ(directory_use[1].pool_bytes, directory_use[0].pool_bytes);
  // The key sets also keep one mark per entry.
  EXPECT_EQ(sets_use[1].pool_calls, sets_use[0].pool_calls);
  // The same three allocations as for a single signature in
  // EntrySignatureAllocationFailuresGiveFalse.
  EXPECT_EQ(directory_use[0].pool_calls, 3u);
}

// ------------------------------------------------------------------ key sets

struct KeySetsCase {
  const char* name;
  std::vector<EntrySpec> entries;
  std::vector<SetSpec> sets;
  bool trusted;
  const char* refusal;  // the policy's step and reason ("" when it trusts)
};

TEST_F(TrustPolicyTest, KeySetsCoverageAndAcceptance) {
  const KeySetsCase cases[] = {
      {"one set lists and verifies every entry",
       {{1, 100, Sig::kGood, 0}, {2, 20000, Sig::kGood, 1}},
       {{{1, 0}, {2, 1}}},
       true,
       ""},
      // Signed and listed, the options entry still does not count for coverage.
      {"only the options entry",
       {{kOptions, 40, Sig::kGood, 0}},
       {{{kOptions, 0}}},
       false,
       "trust: no named entry"},
      {"the options entry needs neither a listing nor a signature",
       {{kOptions, 40, Sig::kNone}, {1, 100, Sig::kGood, 0}},
       {{{1, 0}}},
       true,
       ""},
      {"an unlisted entry with data",
       {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 0}},
       {{{1, 0}}},
       false,
       "trust: entry not named"},
      {"an unlisted entry without data",
       {{1, 100, Sig::kGood, 0}, {2, 0, Sig::kNone}},
       {{{1, 0}}},
       false,
       "trust: entry not named"},
      {"a listed entry without data needs no signature",
       {{1, 100, Sig::kGood, 0}, {2, 0, Sig::kNone}},
       {{{1, 0}, {2, 1}}},
       true,
       ""},
      // Set 1's report stays: only the success of the whole call clears it.
      {"set 1 fails on a wrong signature, set 2 verifies every entry",
       {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 1}},
       {{{1, 1}, {2, 1}}, {{1, 0}, {2, 1}}},
       true,
       "trust: signature mismatch"},
      {"an entry with data listed only by the failing set",
       {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 1}, {3, 100, Sig::kGood, 0}},
       {{{1, 1}, {2, 1}, {3, 0}}, {{1, 0}, {2, 1}}},
       false,
       "trust: entry not verified"},
      {"set 1 verifies A only, set 2 verifies B only",
       {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 1}},
       {{{1, 0}}, {{2, 1}}},
       true,
       ""},
      {"a set that fails marks nothing, not even what it verified",
       {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 1}},
       {{{1, 0}, {2, 0}}, {{2, 1}}},
       false,
       "trust: entry not verified"},
      {"records of absent entries are passed over",
       {{1, 100, Sig::kGood, 2}},
       {{{9, 1}, {1, 2}, {8, 0}}},
       true,
       ""},
      {"a set whose listed entries are all absent or empty does not accept",
       {{1, 0, Sig::kNone}, {2, 100, Sig::kGood, 0}},
       {{{1, 0}, {7, 0}}, {{2, 1}}},
       false,
       "trust: entry not verified"},
      {"only entries without data: no set can accept",
       {{1, 0, Sig::kNone}},
       {{{1, 0}}},
       false,
       "trust: no set accepts"},
      {"key with flags bit 0 clear",
       {{1, 100, Sig::kGood, 0}},
       {{{1, 0, 0x120u}}},
       false,
       "trust: entry not verified"},
      {"key length above the record's key room",
       {{1, 100, Sig::kGood, 0}},
       {{{1, 0, std::nullopt, 1026u}}},
       false,
       "trust: entry not verified"},
      // With a signature part as long as such a key wants, the key would be
      // read far past its record (and the terminator after it).
      {"key length above the record's key room, signature part to match",
       {{1, 100, Sig::kBlock2048, 0}},
       {{{1, 0, 0x201u, 4096u}}},
       false,
       "trust: entry not verified"},
      {"signature part one byte short",
       {{1, 100, Sig::kShort, 0}},
       {{{1, 0}}},
       false,
       "trust: entry not verified"},
      {"signature part one byte long",
       {{1, 100, Sig::kLong, 0}},
       {{{1, 0}}},
       false,
       "trust: entry not verified"},
      {"a later entry with the same GUID is never verified",
       {{1, 100, Sig::kGood, 0}, {1, 200, Sig::kNone}},
       {{{1, 0}}},
       false,
       "trust: entry not verified"},
      {"no sets", {{1, 100, Sig::kGood, 0}}, {}, false, "trust: entry not named"},
      // Nothing needs a mark, so the first set that accepts decides.
      {"a signed options entry beside an empty listed entry",
       {{kOptions, 40, Sig::kGood, 0}, {1, 0, Sig::kNone}},
       {{{kOptions, 0}, {1, 0}}},
       true,
       ""},
      {"a set that lists only marked entries is passed over",
       {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 1}},
       {{{1, 0}}, {{1, 1}}, {{2, 1}}},
       true,
       ""},
      {"an entry that only an earlier set lists cannot be marked later",
       {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 1}},
       {{{1, 0}, {2, 0}}, {{1, 0}}},
       false,
       "trust: entry not verified"},
      // After set 1 one signed entry is still unmarked, and set 2 cannot
      // mark it.
      {"set 1 verifies A, set 2 lists B under a wrong key",
       {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 1}},
       {{{1, 0}}, {{2, 0}}},
       false,
       "trust: entry not verified"},
  };
  for (const KeySetsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(Open(2, c.entries), nullptr);
    KeySets sets(c.sets);
    HostClearRefusal();
    EXPECT_EQ(CheckKeySetsTrust(reader_, sets.ppi()), c.trusted);
    EXPECT_EQ(RefusalText(), c.refusal);
  }
}

// A 4096-bit key fills the record's key room exactly. A KeyLength of one
// more names the same modulus and exponent (an odd length drops its last
// byte), so only the room check refuses it; with the room filled, the
// record's own KeyLength field would be the next byte read.
TEST_F(TrustPolicyTest, KeyLengthPastTheRecordRefusesTheSetThoughTheKeyFits) {
  const pkgwriter::SignOptions options{pkgwriter::Digest::kSha256, pkgwriter::Padding::kPkcs1v15,
                                       -1};
  EVP_PKEY* key = GetTestKey(4096, 65537).pkey;
  const Bytes material = pkgwriter::PublicKeyBytes(key);
  ASSERT_EQ(material.size(), kEntryKeyDataSize);
  pkgwriter::Container container;
  container.format_version = 2;
  container.entries.push_back(pkgwriter::MakeEntry(EntryGuid(1), DataFor(1, 100)));
  pkgwriter::SignData(container.entries[0], key, options);
  ASSERT_NE(Open(container), nullptr);

  for (uint32_t length : {kEntryKeyDataSize, kEntryKeyDataSize + 1}) {
    SCOPED_TRACE(length);
    EntryKeyRecord records[2] = {};
    records[0].EntryGuid = AsEfiGuid(EntryGuid(1));
    std::memcpy(records[0].KeyData, material.data(), material.size());
    records[0].KeyLength = length;
    records[0].KeyFlags = pkgwriter::KeyFlags(options);
    EntryKeySet sets[2] = {records, nullptr};
    EXPECT_EQ(CheckKeySetsTrust(reader_, sets), length == kEntryKeyDataSize);
  }
}

// Two entries with the same data, the first signed, the second with a
// signature part of one byte, the first byte of that signature: the part is
// short, whatever the verifier's signature buffer still holds from the entry
// before. Both policies reuse one buffer for every entry.
TEST_F(TrustPolicyTest, ShortSignaturePartIsNotCompletedByTheEntryBefore) {
  pkgwriter::Container container =
      MakeContainer(2, {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kNone}});
  container.entries[1].data = container.entries[0].data;
  container.entries[1].data_signature.bytes = {container.entries[0].data_signature.bytes[0]};
  ASSERT_NE(Open(container), nullptr);
  KeySets sets({{{1, 0}, {2, 0}}});
  EXPECT_FALSE(CheckKeySetsTrust(reader_, sets.ppi()));
  Directory directory({{1, 0}});
  TrustCounts counts{};
  EXPECT_EQ(CheckKeyDirectoryTrust(reader_, directory.ppi(), &counts), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(counts.Verified, 1u);
}

TEST_F(TrustPolicyTest, KeySetsRefusals) {
  ASSERT_NE(Open(1, {{1, 100, Sig::kGood, 0}, {2, 100, Sig::kGood, 1}}), nullptr);
  KeySets sets({{{1, 0}, {2, 1}}});
  ASSERT_TRUE(CheckKeySetsTrust(reader_, sets.ppi()));
  EXPECT_FALSE(CheckKeySetsTrust(reader_, nullptr));

  struct Case {
    const char* name;
    std::optional<StreamStatus> first;
    int fail_next_at;
    StreamStatus next;
    std::optional<u32> count;
    const char* refusal;  // the policy's step and reason
    int fail_info_at = 0;
  };
  const Case cases[] = {
      {"empty container", SR_NOT_FOUND, 0, 0, {}, "trust: no entries"},
      {"container not open", SR_BAD_CONTAINER_STATE, 0, 0, {}, "trust: no entries"},
      {"walk fails after the first entry",
       {},
       1,
       SR_BAD_CONTAINER_STATE,
       {},
       "trust: entry walk failed"},
      {"more entries than the reader counts", {}, 0, 0, 1u, "trust: entry walk failed"},
      {"the reader counts no entries", {}, 0, 0, 0u, "trust: no entries"},
      // Marks for that many entries would need more than 4 GB.
      {"the reader counts 0xFFFFFFFF entries", {}, 0, 0, 0xFFFFFFFFu, "trust: no entries"},
      {"the second entry's header unreadable in the walk",
       {},
       0,
       0,
       {},
       "trust: entry walk failed",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader scripted(reader_);
    scripted.first_status = c.first;
    scripted.fail_next_at = c.fail_next_at;
    scripted.next_status = c.next;
    scripted.entry_count = c.count;
    scripted.fail_info_at = c.fail_info_at;
    HostClearRefusal();
    EXPECT_FALSE(CheckKeySetsTrust(&scripted, sets.ppi()));
    EXPECT_EQ(RefusalText(), c.refusal);
  }

  // A listed entry whose header cannot be read while its set runs is not
  // passed over as empty: it is verified all the same (the walk reads the
  // two headers first, the set the third time).
  ScriptedReader set_header(reader_);
  set_header.fail_info_at = 3;
  EXPECT_TRUE(CheckKeySetsTrust(&set_header, sets.ppi()));

  // A lookup that fails refuses the set, though the set's other entries
  // verify: set 1 lists A and B (whose lookup fails), set 2 lists B alone,
  // and nothing after set 1 lists A.
  KeySets two({{{1, 0}, {2, 1}}, {{2, 1}}});
  ScriptedReader plain(reader_);
  EXPECT_TRUE(CheckKeySetsTrust(&plain, two.ppi()));
  ScriptedReader lookup(reader_);
  lookup.fail_find_at = 2;
  lookup.find_status = SR_BAD_CONTAINER_STATE;
  EXPECT_FALSE(CheckKeySetsTrust(&lookup, two.ppi()));

  // Every byte of the data part read, then an error instead of its end.
  ScriptedReader end_as_error(reader_);
  end_as_error.data_end_as_error = true;
  EXPECT_FALSE(CheckKeySetsTrust(&end_as_error, sets.ppi()));

  // Every byte of both parts read, then a close that fails: a part not
  // closed cleanly is not trusted, whichever policy reads it.
  for (char part : {'D', 'd'}) {
    SCOPED_TRACE(part);
    ScriptedReader failing_close(reader_);
    failing_close.failing_close = part;
    EXPECT_FALSE(CheckKeySetsTrust(&failing_close, sets.ppi()));
  }

  // The marks of the entries cannot be allocated.
  pei_->FailAllocationNumber(1);
  EXPECT_FALSE(CheckKeySetsTrust(reader_, sets.ppi()));
  pei_->ClearFaults();
  EXPECT_TRUE(CheckKeySetsTrust(reader_, sets.ppi()));

  // The same close failures under the key directory.
  ASSERT_NE(Open(2, {{1, 100, Sig::kGood, 0, 1}, {2, 100, Sig::kGood, 1, 2}}), nullptr);
  Directory directory({{1, 0}, {2, 1}});
  ScriptedReader plain_walk(reader_);
  ASSERT_EQ(CheckKeyDirectoryTrust(&plain_walk, directory.ppi(), nullptr), EFI_SUCCESS);
  for (char part : {'D', 'd'}) {
    SCOPED_TRACE(part);
    ScriptedReader failing_close(reader_);
    failing_close.failing_close = part;
    EXPECT_EQ(CheckKeyDirectoryTrust(&failing_close, directory.ppi(), nullptr),
              EFI_SECURITY_VIOLATION);
  }
}

// ------------------------------------------------------------------ CheckPackageTrust

TEST_F(TrustPolicyTest, PackageTrustThroughInstalledPpis) {
  // Entry 1 signed by key 0 and named key 1 in its header; entry 2 signed by
  // key 1 and named key 2.
  const std::vector<EntrySpec> entries = {{1, 100, Sig::kGood, 0, 1}, {2, 100, Sig::kGood, 1, 2}};
  struct Case {
    const char* name;
    std::optional<std::vector<DirectoryKeySpec>> directory;
    std::optional<std::vector<SetSpec>> sets;
    EFI_STATUS expected;
    const char* refusal;  // the policy's step and reason ("" when it trusts)
  };
  const Case cases[] = {
      {"neither PPI", {}, {}, EFI_NOT_FOUND, "trust: no keys"},
      {"directory accepts", {{{1, 0}, {2, 1}}}, {}, EFI_SUCCESS, ""},
      {"directory rejects", {{{1, 0}}}, {}, EFI_SECURITY_VIOLATION, "trust: key not in directory"},
      {"key sets accept", {}, {{{{1, 0}, {2, 1}}}}, EFI_SUCCESS, ""},
      {"key sets reject", {}, {{{{1, 0}}}}, EFI_SECURITY_VIOLATION, "trust: entry not named"},
      {"both: the directory rejects though the sets accept",
       {{{1, 0}}},
       {{{{1, 0}, {2, 1}}}},
       EFI_SECURITY_VIOLATION,
       "trust: key not in directory"},
      {"both: the directory accepts though the sets reject",
       {{{1, 0}, {2, 1}}},
       {{{{1, 1}}}},
       EFI_SUCCESS,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshPei();
    HostPei& pei = *pei_;
    ASSERT_NE(Open(2, entries), nullptr);
    std::optional<Directory> directory;
    std::optional<KeySets> sets;
    if (c.sets) {
      sets.emplace(*c.sets);
      ASSERT_EQ(pei.InstallPpi(gEntryKeySetsPpiGuid, sets->ppi()), EFI_SUCCESS);
    }
    if (c.directory) {
      directory.emplace(*c.directory);
      ASSERT_EQ(pei.InstallPpi(gKeyDirectoryPpiGuid, directory->ppi()), EFI_SUCCESS);
    }
    HostClearRefusal();
    EXPECT_EQ(CheckPackageTrust(reader_, pei.Services()), c.expected);
    EXPECT_EQ(RefusalText(), c.refusal);
    Close();
  }
}

// The key directory is located once through the caller's services and again
// through the module's own pointer; when the second lookup fails, the package
// is refused with its status, though the first found a directory that trusts
// it.
TEST_F(TrustPolicyTest, PackageTrustNeedsTheDirectoryFoundTwice) {
  ASSERT_NE(Open(2, {{1, 100, Sig::kGood, 0, 1}}), nullptr);
  Directory directory({{1, 0}});
  ASSERT_EQ(pei_->InstallPpi(gKeyDirectoryPpiGuid, directory.ppi()), EFI_SUCCESS);
  ASSERT_EQ(CheckPackageTrust(reader_, pei_->Services()), EFI_SUCCESS);
  pei_->ResetCounters();
  pei_->FailServiceCall(2);
  HostClearRefusal();
  EXPECT_EQ(CheckPackageTrust(reader_, pei_->Services()), EFI_NOT_FOUND);
  EXPECT_TRUE(pei_->service_failed());
  EXPECT_EQ(pei_->failed_service(), HostPei::Service::kLocatePpi);
  // Refused for the failed lookup, not for a directory that counted nothing.
  ASSERT_NE(HostLastRefusal(), nullptr);
  EXPECT_EQ(HostLastRefusal()->reason, RefusalReason::kKeyDirectoryNotRelocated);
  pei_->ClearFaults();
  EXPECT_EQ(CheckPackageTrust(reader_, pei_->Services()), EFI_SUCCESS);
}

TEST_F(TrustPolicyTest, PackageTrustWithNullInterfaces) {
  const std::vector<EntrySpec> entries = {{1, 100, Sig::kGood, 0, 1}};
  // A directory PPI without an interface counts nothing.
  ASSERT_NE(Open(2, entries), nullptr);
  ASSERT_EQ(pei_->InstallPpi(gKeyDirectoryPpiGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CheckPackageTrust(reader_, pei_->Services()), EFI_NOT_FOUND);
  // Key sets without an interface accept nothing.
  FreshPei();
  ASSERT_NE(Open(2, entries), nullptr);
  ASSERT_EQ(pei_->InstallPpi(gEntryKeySetsPpiGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(CheckPackageTrust(reader_, pei_->Services()), EFI_SECURITY_VIOLATION);
}

}  // namespace
