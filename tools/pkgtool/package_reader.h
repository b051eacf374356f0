// Host-side reading of packages: the update-file framing, flat record
// chains, containers with every CRC recomputed, and the texts inside
// packages. pkgtool's package view, info report, build checks and diff read
// packages with it, and the module's tests and fuzzers use it as their
// independent reading. The framing and the containers are read from the
// byte formats, a second opinion next to the module's; the lists, the
// option words and the region records are read with the module's own walks
// and checks.
#pragma once

#include <array>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "extract/module_limits.h"
#include "tools/pkgtool/read_result.h"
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

struct FlatChain {
  size_t records = 0;
  Bytes package;  // the pieces joined
};
// An error names the record that is malformed.
Result<FlatChain> ReadFlatChain(const Bytes& file);

struct PartInfo {
  size_t offset = 0;  // in the container
  uint32_t size = 0;
  uint32_t stored_crc = 0;
  uint32_t crc = 0;  // recomputed
  bool crc_ok() const { return stored_crc == crc; }
};

enum PartIndex { kData = 0, kDataSignature = 1, kMetadata = 2, kMetadataSignature = 3 };
// The parts by PartIndex, as manifests and reports name them.
inline constexpr std::array<const char*, 4> kPartNames = {"data", "data_signature", "metadata",
                                                          "metadata_signature"};

struct EntryInfo {
  size_t offset = 0;
  Guid guid;
  std::array<uint8_t, 8> version{};
  Guid signing_key;  // all zero in version 1 containers
  std::array<PartInfo, 4> parts;
  std::array<Bytes, 4> bytes;
};

inline constexpr size_t kMaxContainerEntries = 100000;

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

  // The entries end where the payload does (the footer follows it), not
  // inside or past the footer's place.
  bool footer_in_place() const { return footer_offset == 16 + (size_t)payload_size; }
  bool footer_ok() const {
    return footer_present && footer_magic_ok && footer_payload_size == payload_size &&
           stored_payload_crc == payload_crc && footer_in_place();
  }
};

// Reads the container structure. An error when the header is wrong or an
// entry passes the end of the data (nothing after that point can be
// located); CRC and footer mismatches are reported in the result.
// More entries than max_entries are refused (a bound on memory for hostile
// files).
Result<ContainerInfo> ReadContainer(const Bytes& package,
                                    size_t max_entries = kMaxContainerEntries);
bool IsContainer(const Bytes& data);

// Texts inside packages, read by the module's rules: the same walk steps,
// case rules, value ends and record limits, so that the identifiers listed
// are the ones the module matches and no others. Notes say where the bytes
// are odd (an item that is not four hex digits, a list without its end).
struct ListReading {
  std::vector<uint16_t> ids;
  std::vector<std::string> notes;
};
// The "Model" setting of a model list: every number the module's walk
// compares with the system identifier (up to four hex digits of either case
// at each step of five characters, until a character that is not "," or
// the word END after one).
ListReading ReadModelList(const Bytes& text);
// A system identifier as the lists hold it: four upper-case hex digits.
std::string IdText(uint16_t id);
std::vector<uint16_t> ModelListIds(const Bytes& text);
// A system list "0A1B,0C2D,END": the items of exactly four upper-case hex
// digits and ",", at steps of five characters, before END; other items
// match no system.
ListReading ReadSystemList(const Bytes& text);
std::vector<uint16_t> SystemListIds(const Bytes& text);
// The largest system list the module reads.
inline constexpr size_t kMaxSystemListSize = kMaxSystemList;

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
// An error at the first record the module cannot parse
// (cut short, a version type character outside the set, longer than the
// module's window (kVersionMapWindowSize)) and for an empty map; the module then records
// no version from the map at all.
Result<std::vector<VersionMapRecord>> ReadVersionMap(const Bytes& data);
inline constexpr size_t kMaxVersionRecordSize = kVersionMapWindowSize;

// The update options as the module decodes them from the options entry's
// data (nullptr: no options entry).
struct OptionsDecision {
  bool accepted = true;               // the module's answer; false refuses in boot mode 18
  std::vector<std::string> flags;     // the flags set, by name
  bool force_use_spi = false;         // refuses in boot mode 18 even when accepted
  int used_words = 0;                 // words the module parses (word 0 included)
  std::vector<std::string> findings;  // words the module ignores or refuses, odd counts
  std::string refusal;                // why boot mode 18 refuses, or empty
};
OptionsDecision DecideOptions(const Bytes* data);
struct RegionRecordInfo {
  uint32_t destination = 0;
  uint32_t length = 0;
};
std::optional<RegionRecordInfo> ReadRegionRecord(const Bytes& metadata);
// A region record as the module reads it: at most its first kRegionRecordSize
// bytes, zero past its end.
RegionRecordInfo PaddedRegionRecord(const Bytes& metadata);

uint32_t ReadU32(const uint8_t* p);

// The most items one message lists; the others are counted.
inline constexpr size_t kMaxListed = 5;
// The first kMaxListed items joined by separator, then "and N more".
std::string ListedText(const std::vector<std::string>& items, const std::string& separator);

}  // namespace pkgtool
