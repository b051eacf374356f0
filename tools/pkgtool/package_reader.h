// Host-side reading of packages for pkgtool info: the update-file framing,
// flat record chains, containers with every CRC recomputed, and the texts
// inside packages. Written from the byte formats; it shares no code with
// the module, so info is a second opinion next to what extract reports.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

struct Framing {
  size_t header_offset = 0;  // the header marker block
  uint32_t payload_length = 0;
  size_t footer_offset = 0;  // the footer marker block
  size_t suffix_length = 0;
};

// The first header/footer marker block pair at a multiple of 1024 bytes.
std::optional<Framing> FindFraming(const Bytes& file);
// Inflates a zlib stream of at most limit bytes; throws std::runtime_error
// with zlib's reason, or when the stream holds more than limit bytes.
Bytes Inflate(const uint8_t* data, size_t length, size_t limit);

struct FlatChain {
  size_t records = 0;
  Bytes package;  // the pieces joined
};
// Throws std::runtime_error naming the record that is malformed.
FlatChain ReadFlatChain(const Bytes& file);

struct PartInfo {
  size_t offset = 0;  // in the container
  uint32_t size = 0;
  uint32_t stored_crc = 0;
  uint32_t crc = 0;  // recomputed
  bool crc_ok() const { return stored_crc == crc; }
};

enum PartIndex { kData = 0, kDataSignature = 1, kMetadata = 2, kMetadataSignature = 3 };
// The parts by PartIndex, as manifests and reports name them.
inline constexpr std::array<const char*, 4> kPartNames = {"data", "data_signature", "metadata", "metadata_signature"};

struct EntryInfo {
  size_t offset = 0;
  Guid guid;
  std::array<uint8_t, 8> version{};
  Guid signing_key;  // all zero in version 1 containers
  std::array<PartInfo, 4> parts;
  std::array<Bytes, 4> bytes;
};

struct ContainerInfo {
  uint32_t format_version = 0;
  uint32_t header_size = 0;  // entry header size
  uint32_t payload_size = 0;
  bool footer_present = false;
  bool footer_magic_ok = false;
  uint32_t footer_payload_size = 0;
  uint32_t stored_payload_crc = 0;
  uint32_t payload_crc = 0;
  size_t footer_offset = 0;
  size_t trailing = 0;  // bytes after the footer
  std::vector<EntryInfo> entries;

  bool footer_ok() const {
    return footer_present && footer_magic_ok && footer_payload_size == payload_size &&
           stored_payload_crc == payload_crc;
  }
};

// Reads the container structure. Throws std::runtime_error when the header
// is wrong or an entry passes the end of the data (nothing after that point
// can be located); CRC and footer mismatches are reported in the result.
ContainerInfo ReadContainer(const Bytes& package);
bool IsContainer(const Bytes& data);

// Texts inside packages.
// "Model" setting of a model list: the identifiers before END or the end
// of the value.
std::vector<uint16_t> ModelListIds(const Bytes& text);
// System list "0A1B,0C2D,END".
std::vector<uint16_t> SystemListIds(const Bytes& text);
struct OptionsWords {
  int16_t count = 0;
  std::vector<std::string> words;  // complete (NUL-ended) words
};
std::optional<OptionsWords> ReadOptions(const Bytes& data);
struct VersionMapRecord {
  uint32_t header_version = 0;
  Guid guid;
  std::array<uint16_t, 4> version{};
  std::string type;
  std::string name;  // low bytes of the UCS-2 characters
};
// Throws std::runtime_error at the first malformed record.
std::vector<VersionMapRecord> ReadVersionMap(const Bytes& data);
struct RegionRecordInfo {
  uint32_t destination = 0;
  uint32_t length = 0;
};
std::optional<RegionRecordInfo> ReadRegionRecord(const Bytes& metadata);

uint32_t ReadU32(const uint8_t* p);

}  // namespace pkgtool
