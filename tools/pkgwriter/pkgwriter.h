// Package writer: builds update packages and the files that carry them, for
// tests and host tools. Host code (hosted C++20, exceptions allowed); it is
// written from the byte formats alone and shares no code with the module.
//
// What it writes:
//   - package containers ("PFS.HDR." header, entries with 72- or 88-byte
//     headers and four CRC-protected parts, "PFS.FTR." footer), with every
//     stored size, CRC and magic individually overridable;
//   - update files: prefix, header marker block, compressed package, footer
//     marker block, suffix;
//   - flat packages: a chain of records that each carry one piece;
//   - the small texts and records that live inside packages (model list,
//     system list, options words, region record, version map);
//   - RSA signatures over entry data and the key bytes the platform key
//     records hold (modulus, then exponent, each as long as the modulus).
//
// A typical use:
//   pkgwriter::Container package;
//   package.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kWholeImage, image));
//   pkgwriter::UpdateFileOptions framing;
//   framing.prefix = pkgwriter::Bytes(4096, 0);
//   pkgwriter::Bytes file =
//       pkgwriter::WriteUpdateFile(framing, pkgwriter::WriteContainer(package));
// Structures are plain aggregates with correct defaults; set the optional
// fields only to write something wrong on purpose. (Designated initialisers
// trip -Wmissing-field-initializers in GCC 12, so assign fields instead.)
//
// Every integer the formats store is little-endian. Functions throw
// std::invalid_argument for impossible requests (a part larger than 4 GiB,
// a malformed GUID text) and std::runtime_error when zlib or OpenSSL fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace pkgwriter {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------------ GUIDs

// A GUID as it lies in memory and in files: u32, u16, u16 little-endian,
// then eight bytes in order.
struct Guid {
  std::array<uint8_t, 16> bytes{};

  // From registry form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of
  // either case); throws std::invalid_argument on anything else.
  static constexpr Guid Parse(std::string_view text);
  std::string ToString() const;  // registry form, upper case

  friend bool operator==(const Guid&, const Guid&) = default;
};

// ------------------------------------------------------------------ CRC

// The container's checksum: CRC-32 with the reflected polynomial 0xEDB88320,
// start value 0xFFFFFFFF and no final inversion, i.e. the complement of
// zlib's crc32. An empty range gives 0xFFFFFFFF.
uint32_t Crc32(const uint8_t* data, size_t length);
inline uint32_t Crc32(const Bytes& data) { return Crc32(data.data(), data.size()); }

// ------------------------------------------------------------------ container

// Size of an entry header for each container format version.
constexpr uint32_t kEntryHeaderSizeV1 = 72;
constexpr uint32_t kEntryHeaderSizeV2 = 88;
constexpr uint32_t kContainerHeaderSize = 16;
constexpr uint32_t kContainerFooterSize = 16;

// One part of an entry. The bytes are always written as given; `size` and
// `crc` replace the values stored in the entry header (by default the real
// length and the CRC of the bytes), so a test can make exactly one stored
// field lie.
struct Part {
  Bytes bytes;
  std::optional<uint32_t> size;
  std::optional<uint32_t> crc;
};

struct Entry {
  Guid guid;
  std::array<uint8_t, 8> version{};     // header offset 24, compared bytewise, first byte highest
  std::array<uint8_t, 8> reserved16{};  // header offset 16, not interpreted by readers
  std::array<uint8_t, 8> reserved32{};  // header offset 32, not interpreted by readers
  Guid signing_key;                     // header offset 72, written only in 88-byte headers
  Part data;
  Part data_signature;
  Part metadata;
  Part metadata_signature;
};

// An entry with a data part only (the other parts empty, every stored
// value correct).
Entry MakeEntry(const Guid& guid, Bytes data, const std::array<uint8_t, 8>& version = {});

struct Container {
  uint32_t format_version = 1;
  // Entry header size; by default 88 for format version 2 and 72 for every
  // other value (so versions 0 or 3 can be written for negative tests).
  // Any size of at least 72 may be forced; bytes past 72 (or past 88) are
  // the signing key GUID and then zeros.
  std::optional<uint32_t> entry_header_size;
  std::vector<Entry> entries;

  std::array<uint8_t, 8> header_magic{'P', 'F', 'S', '.', 'H', 'D', 'R', '.'};
  std::array<uint8_t, 8> footer_magic{'P', 'F', 'S', '.', 'F', 'T', 'R', '.'};
  // Replace the payload size in the header / in the footer (by default the
  // number of entry bytes written) and the payload CRC (by default the CRC
  // of exactly those bytes, as written, overrides included).
  std::optional<uint32_t> header_payload_size;
  std::optional<uint32_t> footer_payload_size;
  std::optional<uint32_t> payload_crc;
  bool omit_footer = false;
  Bytes trailing;  // written after the footer
};

// Where the writer put things, in bytes from the start of its output.
struct Span {
  size_t offset = 0;
  size_t size = 0;
};
struct EntryLayout {
  Span header, data, data_signature, metadata, metadata_signature;
};
struct ContainerLayout {
  Span header;   // the 16-byte container header
  Span payload;  // all entries
  std::vector<EntryLayout> entries;
  Span footer;  // size 0 when omitted
  Span trailing;
};

Bytes WriteContainer(const Container& container, ContainerLayout* layout = nullptr);

// Offsets of the stored fields, for tests that look at or corrupt one.
namespace field {
constexpr size_t kHeaderMagic = 0, kFormatVersion = 8, kHeaderPayloadSize = 12;
constexpr size_t kEntryGuid = 0, kEntryVersion = 24, kDataSize = 40, kDataSignatureSize = 44,
                 kMetadataSize = 48, kMetadataSignatureSize = 52, kMetadataCrc = 56,
                 kMetadataSignatureCrc = 60, kDataCrc = 64, kDataSignatureCrc = 68,
                 kSigningKeyGuid = 72;  // within an entry header
constexpr size_t kFooterPayloadSize = 0, kPayloadCrc = 4, kFooterMagic = 8;  // within the footer
}  // namespace field

// ------------------------------------------------------------------ update file

constexpr size_t kMarkerBlockSize = 16;
constexpr size_t kScanStep = 1024;  // header blocks are found only at multiples of this
using Marker = std::array<uint8_t, 11>;
constexpr Marker kHeaderMarker{0xAA, 0xEE, 0xAA, 0x76, 0x1B, 0xEC, 0xBB, 0x20, 0xF1, 0xE6, 0x51};
constexpr Marker kFooterMarker{0xEE, 0xAA, 0xEE, 0x8F, 0x49, 0x1B, 0xE8, 0xAE, 0x14, 0x37, 0x90};

// A 16-byte marker block: length (u32), the 11 marker bytes, and a check
// byte that makes the XOR of all 16 bytes zero.
struct MarkerBlockSpec {
  std::optional<uint32_t> length;  // default: the payload's real length
  Marker marker{};
  std::optional<uint8_t> check;  // default: the correct check byte
  bool omit = false;             // leave the block out entirely
};
std::array<uint8_t, 16> MarkerBlock(uint32_t length, const Marker& marker,
                                    std::optional<uint8_t> check = std::nullopt);

enum class Compression {
  kZlib,        // the zlib format (two-byte header, deflate, Adler-32): what readers accept
  kStored,      // the package bytes as they are, not compressed
  kRawDeflate,  // deflate data without the zlib header and trailer
  kGzip,        // gzip wrapper around deflate data
};

struct CompressOptions {
  Compression format = Compression::kZlib;
  int level = -1;  // zlib level 0..9, -1 for zlib's default
  // kZlib only: compress against this preset dictionary; the zlib header
  // then announces it (readers without the dictionary must refuse).
  std::optional<Bytes> dictionary;
};
Bytes Compress(const Bytes& data, const CompressOptions& options = {});

struct UpdateFileOptions {
  Bytes prefix;  // normally a multiple of 1024 bytes (0 allowed); any length is written
  CompressOptions compression;
  MarkerBlockSpec header{std::nullopt, kHeaderMarker, std::nullopt, false};
  MarkerBlockSpec footer{std::nullopt, kFooterMarker, std::nullopt, false};
  Bytes suffix;
};

struct UpdateFileLayout {
  Span header;   // header marker block (size 0 when omitted)
  Span payload;  // compressed package
  Span footer;   // footer marker block (size 0 when omitted)
  Span suffix;
};

// prefix | header block | Compress(package) | footer block | suffix
Bytes WriteUpdateFile(const UpdateFileOptions& options, const Bytes& package,
                      UpdateFileLayout* layout = nullptr);

// ------------------------------------------------------------------ flat package

// Record layout: 16 bytes not interpreted, record size (u32 at 16), data
// offset (u32 at 20), data length (u32 at 24), further header bytes, the data
// piece, then padding up to the record size.
constexpr uint32_t kFlatRecordHeaderSize = 28;

struct FlatRecord {
  std::array<uint8_t, 16> lead{};  // the 16 bytes that readers do not interpret
  Bytes extra_header;              // between offset 28 and the data piece
  Bytes piece;
  size_t padding = 0;  // bytes of zeros after the piece
  // Replace the stored fields (by default the real record size, offset of
  // the piece and its length); the bytes are written as laid out above.
  std::optional<uint32_t> record_size, data_offset, data_length;
};

Bytes WriteFlatRecords(const std::vector<FlatRecord>& records);

struct FlatPackageOptions {
  // The package is cut into pieces: first of these sizes in order (0 makes
  // a record with an empty piece), then the rest in pieces of `piece_size`
  // (0: the whole rest in one record). An empty package with no sizes gives
  // no records at all (an empty chain).
  std::vector<size_t> piece_sizes;
  size_t piece_size = 0;
  std::array<uint8_t, 16> lead{};  // used in every record
  Bytes extra_header;              // used in every record
  size_t padding = 0;              // used in every record
};

Bytes WriteFlatPackage(const Bytes& package, const FlatPackageOptions& options = {});

// ------------------------------------------------------------------ package texts

// "Model=0A1B,0C2D,END;" : each identifier as four upper-case hex digits
// and a comma, then END and the closing semicolon.
Bytes ModelList(const std::vector<uint16_t>& systems);
// "0A1B,0C2D,END" : the system list a system-package entry keeps as metadata.
Bytes SystemList(const std::vector<uint16_t>& systems);
// Options entry data: a signed 16-bit word count (by default the number of
// words) and the words, each ended by a NUL byte. Word 0 is the program
// name and is never read as an option.
Bytes OptionsData(const std::vector<std::string>& words,
                  std::optional<int16_t> count = std::nullopt);
// Region record, the metadata of one region entry: 8 bytes of zeros,
// destination offset, region length, then `tail` (at most 9 bytes are read).
Bytes RegionRecord(uint32_t destination, uint32_t length, const Bytes& tail = {});

struct VersionRecord {
  uint32_t header_version = 0;
  Guid guid;
  std::array<uint16_t, 4> version{};
  std::array<char, 4> type{' ', ' ', ' ', ' '};
  std::u16string name;
  std::optional<uint16_t> name_length;  // default: name.size()
  uint16_t name_end = 0;                // the character after the name
};
// Records back to back: header version, GUID, four u16 versions, type,
// name length N, N UCS-2 characters and the ending character.
Bytes VersionMap(const std::vector<VersionRecord>& records);

// ------------------------------------------------------------------ signing

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

enum class Digest { kSha1, kSha256, kSha512 };
enum class Padding { kPkcs1v15, kPss };

struct SignOptions {
  Digest digest = Digest::kSha256;
  Padding padding = Padding::kPkcs1v15;
  int salt_length = -1;  // PSS only: salt bytes; -1 means the digest's length
};

// RSA key pair for tests (a fresh key each call).
PKey GenerateRsaKey(int bits, unsigned long exponent = 65537);
// Private or public key from PEM text (PKCS#1 or PKCS#8 / SubjectPublicKeyInfo).
PKey LoadPrivateKeyPem(std::string_view pem);
PKey LoadPublicKeyPem(std::string_view pem);

// RSA signature over data (PKCS#1 v1.5 or PSS with MGF1 of the same digest);
// its length is the modulus length.
Bytes Sign(EVP_PKEY* key, const Bytes& data, const SignOptions& options = {});
// Key bytes as the platform key records hold them: the modulus, then the
// public exponent, each L bytes big-endian, L = modulus length in bytes.
Bytes PublicKeyBytes(EVP_PKEY* key);
// The KeyFlags word for a key used with these options: mode 1, digest
// 0x10 / 0x20 / 0x40, encoding 0x100 (PKCS#1 v1.5) or 0x200 (PSS).
uint32_t KeyFlags(const SignOptions& options);
// Signs the entry's data part into its data-signature part.
void SignData(Entry& entry, EVP_PKEY* key, const SignOptions& options = {});
// The digest of data as the signature scheme computes it.
Bytes DigestOf(const Bytes& data, Digest digest);
// Whether signature is a valid RSA signature over data under the key, with
// exactly the padding (and PSS salt length; -1 meaning the digest's length)
// of options.
bool VerifySignature(EVP_PKEY* public_key, const Bytes& data, const Bytes& signature,
                     const SignOptions& options);
// PEM text of the key: the private key (PKCS#8, unencrypted) or the public
// key (SubjectPublicKeyInfo).
std::string KeyPem(EVP_PKEY* key, bool private_key);

// ------------------------------------------------------------------ inline definitions

namespace detail {
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace detail

constexpr Guid Guid::Parse(std::string_view text) {
  // Positions of the 32 digits in registry form, and where each byte goes.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    throw std::invalid_argument("GUID text is not in registry form");
  }
  uint8_t value[16] = {};
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    int v = detail::HexValue(text[i]);
    if (v < 0) throw std::invalid_argument("GUID text holds a non-hex character");
    value[digit / 2] = (uint8_t)(value[digit / 2] << 4 | v);
    ++digit;
  }
  // value[] is the registry order; the first three fields are stored
  // little-endian.
  constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid guid;
  for (int i = 0; i < 16; ++i) guid.bytes[i] = value[kOrder[i]];
  return guid;
}

// Well-known entries of an update package.
namespace guids {
// The image in one piece.
inline constexpr Guid kWholeImage = Guid::Parse("7EC6C2B0-3FE3-42A0-A316-22DD0517C1E8");
// A nested container whose entries are regions.
inline constexpr Guid kRegionImage = Guid::Parse("F6BAA1AC-39BC-4066-92F3-2471D1E7C5C6");
// Model list text.
inline constexpr Guid kSupportedModels = Guid::Parse("233AE3FB-DA68-4FD4-92CB-A6229A611D6F");
// System list (metadata) and an update file with the system's own package (data).
inline constexpr Guid kSystemPackage = Guid::Parse("AC9FDA84-F456-4055-B13A-7F4360AE0F90");
// Update option words; never needs a signature.
inline constexpr Guid kOptions = Guid::Parse("352A8CAD-5703-4B46-B3EA-91264DF6137F");
// Version map, and the one taken when a package has no version map.
inline constexpr Guid kVersionMap = Guid::Parse("4D583FD3-F80E-4055-A145-9BEC16CB33B0");
inline constexpr Guid kAlternateVersionMap = Guid::Parse("FD041960-0DC8-4B9F-8225-BBA9E37C71E0");
}  // namespace guids

}  // namespace pkgwriter
