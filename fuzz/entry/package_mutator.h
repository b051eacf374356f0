// The extraction fuzzer's structure-aware mutator. It takes the input apart
// as the harness will use it (control byte, then a bare container, an update
// file or a flat package), parses the package container, changes its fields
// (entry GUIDs among the known ones, versions, stored sizes, the model list,
// system lists and nesting of system packages, option words, region records,
// version map records, the entry list itself, the format version and signing
// key GUIDs, the bytes of one part), writes it back with correct CRCs and
// frames it the way it came (compressed into an update file, or cut into flat
// records). Inputs it cannot take apart, and a third of the rest, go to
// libFuzzer's own byte mutations.
#pragma once

#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fuzz/common/fuzz_keys.h"
#include "fuzz/entry/extraction_input.h"
#include "tools/pkgwriter/pkgwriter.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace package_mutator {

using pkgwriter::Bytes;
using pkgwriter::Container;
using pkgwriter::Entry;
using pkgwriter::Guid;
namespace guids = pkgwriter::guids;

inline uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// Rewrites the stored CRCs of the container at [start, end) of bytes: every
// entry's four part CRCs (a part that is itself a container is repaired
// first) and the payload CRC. Whatever does not parse is left as it is.
inline void RepairContainer(std::vector<uint8_t>& bytes, size_t start, size_t end, int depth = 0) {
  if (depth > 4 || end - start < 16 || std::memcmp(&bytes[start], "PFS.HDR.", 8) != 0) return;
  const uint32_t version = Le32(&bytes[start + 8]);
  if (version != 1 && version != 2) return;
  const uint64_t header_size = version == 1 ? 72 : 88;
  const uint64_t payload_size = Le32(&bytes[start + 12]);
  const uint64_t limit = start + 16 + payload_size;
  uint64_t at = start + 16;
  do {
    if (at + header_size > end) return;
    uint8_t* header = &bytes[at];
    // Sizes run data, data signature, metadata, metadata signature; the CRCs
    // run metadata, metadata signature, data, data signature.
    const uint32_t size_fields[4] = {40, 44, 48, 52};
    const uint32_t crc_fields[4] = {64, 68, 56, 60};
    uint64_t part = at + header_size;
    for (int i = 0; i < 4; ++i) {
      const uint64_t size = Le32(header + size_fields[i]);
      if (part + size > end) return;
      if (i == 0) RepairContainer(bytes, part, part + size, depth + 1);
      PutLe32(header + crc_fields[i], pkgwriter::Crc32(bytes.data() + part, size));
      part += size;
    }
    at = part;
  } while (at < limit);
  if (at + 16 > end || limit > end) return;
  PutLe32(&bytes[at + 4], pkgwriter::Crc32(&bytes[start + 16], payload_size));
}

inline Bytes FrameAsUpdateFile(const Bytes& package, size_t prefix = 1024) {
  pkgwriter::UpdateFileOptions framing;
  framing.prefix = Bytes(prefix, 0x4D);
  framing.compression.level = 1;
  return pkgwriter::WriteUpdateFile(framing, package);
}

inline Bytes FrameAsFlatPackage(const Bytes& package) {
  pkgwriter::FlatPackageOptions pieces;
  pieces.piece_size = 1000;
  return pkgwriter::WriteFlatPackage(package, pieces);
}

// ------------------------------------------------------------ taking apart

// The container at the start of bytes, its stored sizes taken as the parts'
// lengths; nothing when it does not parse.
inline std::optional<Container> ParseContainer(const uint8_t* p, size_t n) {
  if (n < 32 || std::memcmp(p, "PFS.HDR.", 8) != 0) return std::nullopt;
  Container c;
  c.format_version = Le32(p + 8);
  const size_t header_size = c.format_version == 2 ? 88 : 72;
  const uint64_t payload_end = 16 + (uint64_t)Le32(p + 12);
  if (payload_end > n) return std::nullopt;
  size_t at = 16;
  while (at < payload_end) {
    if (at + header_size > payload_end || c.entries.size() > 256) return std::nullopt;
    const uint8_t* h = p + at;
    Entry e;
    std::memcpy(e.guid.bytes.data(), h, 16);
    std::memcpy(e.reserved16.data(), h + 16, 8);
    std::memcpy(e.version.data(), h + 24, 8);
    std::memcpy(e.reserved32.data(), h + 32, 8);
    if (header_size == 88) std::memcpy(e.signing_key.bytes.data(), h + 72, 16);
    pkgwriter::Part* parts[4] = {&e.data, &e.data_signature, &e.metadata, &e.metadata_signature};
    uint64_t part = at + header_size;
    for (int i = 0; i < 4; ++i) {
      const uint32_t size = Le32(h + 40 + 4 * i);
      if (part + size > payload_end) return std::nullopt;
      parts[i]->bytes.assign(p + part, p + part + size);
      part += size;
    }
    at = (size_t)part;
    c.entries.push_back(std::move(e));
  }
  return c;
}

// Where the header marker block of an update file is, if it has one.
inline std::optional<size_t> FindHeaderBlock(const Bytes& file) {
  for (size_t at = 0; at + 16 <= file.size(); at += pkgwriter::kScanStep) {
    if (std::memcmp(&file[at + 4], pkgwriter::kHeaderMarker.data(), 11) == 0) return at;
  }
  return std::nullopt;
}

inline std::optional<Bytes> Inflate(const uint8_t* p, size_t n) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  Bytes out(1u << 16);
  z.next_in = const_cast<uint8_t*>(p);
  z.avail_in = (uInt)n;
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.total_out == out.size()) {
      if (out.size() >= (1u << 20)) break;
      out.resize(out.size() * 2);
    }
    z.next_out = out.data() + z.total_out;
    z.avail_out = (uInt)(out.size() - z.total_out);
    status = inflate(&z, Z_NO_FLUSH);
  }
  out.resize(z.total_out);
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// The package an update file carries, and the prefix before its header block.
inline std::optional<Bytes> UnframeUpdateFile(const Bytes& file, size_t* prefix) {
  std::optional<size_t> at = FindHeaderBlock(file);
  if (!at) return std::nullopt;
  const uint32_t length = Le32(&file[*at]);
  if (length > file.size() - *at - 16) return std::nullopt;
  *prefix = *at;
  return Inflate(&file[*at + 16], length);
}

// The package a chain of flat records carries.
inline std::optional<Bytes> UnframeFlatPackage(const Bytes& flat) {
  Bytes package;
  size_t at = 0;
  while (at + pkgwriter::kFlatRecordHeaderSize <= flat.size()) {
    const uint32_t record = Le32(&flat[at + 16]), offset = Le32(&flat[at + 20]),
                   length = Le32(&flat[at + 24]);
    if (record == 0 || record > flat.size() - at || offset > record || length > record - offset) {
      return std::nullopt;
    }
    package.insert(package.end(), flat.begin() + at + offset, flat.begin() + at + offset + length);
    at += record;
  }
  return package;
}

// ------------------------------------------------------------ field changes

using Random = std::minstd_rand;

inline uint32_t Pick(Random& r, uint32_t n) { return n == 0 ? 0 : (uint32_t)(r() % n); }

inline uint32_t InterestingSize(Random& r, uint32_t real) {
  const uint32_t values[] = {0,          1,       real - 1, real + 1, real * 2, 0x7FFFFFFF,
                             0xFFFFFFFF, 0x20000, 0x20001,  16,       65536,    real + 0x10000};
  return values[Pick(r, sizeof values / sizeof values[0])];
}

inline Guid KnownGuid(Random& r) {
  const Guid known[] = {guids::kWholeImage,         guids::kRegionImage, guids::kSupportedModels,
                        guids::kSystemPackage,      guids::kOptions,     guids::kVersionMap,
                        guids::kAlternateVersionMap};
  return known[Pick(r, 7)];
}

inline uint16_t SomeSystem(Random& r) {
  const uint16_t systems[] = {extraction_input::kSystemId, extraction_input::kOtherSystemId, 0x0000,
                              0xFFFF, (uint16_t)r()};
  return systems[Pick(r, 5)];
}

inline std::vector<uint16_t> SomeSystems(Random& r) {
  std::vector<uint16_t> ids(1 + Pick(r, 4));
  for (uint16_t& id : ids) id = SomeSystem(r);
  return ids;
}

inline Bytes SomeOptions(Random& r) {
  const char* words[] = {"-ForceUseSpi", "/ForceUseSpi", "-econly", "/econly", "-baseonly",
                         "/baseonly",    "-keeplogo",    "/pmX",    "-s",      "plain",
                         "-forceit",     "/p",           "",        "-nopause"};
  std::vector<std::string> list = {"update.exe"};
  for (uint32_t i = Pick(r, 6); i > 0; --i) list.push_back(words[Pick(r, 14)]);
  std::optional<int16_t> count;
  if (Pick(r, 6) == 0) count = (int16_t)(Pick(r, 2) == 0 ? -1 : (int)list.size() + 3);
  return pkgwriter::OptionsData(list, count);
}

inline Bytes SomeVersionMap(Random& r) {
  const char types[] = {' ', '2', '3', '4', '5', 'A', 'C', 'H', 'N', 'X', 'h', 'x', '0'};
  std::vector<pkgwriter::VersionRecord> records(1 + Pick(r, 48));
  for (pkgwriter::VersionRecord& v : records) {
    v.guid =
        Pick(r, 4) == 0 ? KnownGuid(r) : (Pick(r, 2) ? guids::kWholeImage : guids::kRegionImage);
    for (uint16_t& x : v.version) x = (uint16_t)Pick(r, 4);
    for (char& t : v.type) t = types[Pick(r, Pick(r, 20) == 0 ? 13 : 12)];
    v.name = std::u16string(Pick(r, 12), u'n');
    if (Pick(r, 10) == 0) v.name_length = (uint16_t)r();
  }
  return pkgwriter::VersionMap(records);
}

inline Bytes MutatedRegions(Random& r, const Bytes& data) {
  std::optional<Container> nested = ParseContainer(data.data(), data.size());
  if (!nested) nested = Container{};
  std::vector<Entry>& regions = nested->entries;
  switch (Pick(r, 4)) {
    case 0: {  // a new region
      Entry e = pkgwriter::MakeEntry(Guid{}, Bytes(Pick(r, 3000), (uint8_t)r()));
      e.metadata.bytes = pkgwriter::RegionRecord(Pick(r, 4096), Pick(r, 3000));
      regions.insert(regions.begin() + Pick(r, (uint32_t)regions.size() + 1), e);
      break;
    }
    case 1:
      if (!regions.empty()) regions.erase(regions.begin() + Pick(r, (uint32_t)regions.size()));
      break;
    default:
      if (!regions.empty()) {
        Entry& e = regions[Pick(r, (uint32_t)regions.size())];
        const uint32_t size = (uint32_t)e.data.bytes.size();
        const uint32_t destinations[] = {0, Pick(r, 65536), 0xFFFFFFFF, 0x20000, size};
        const uint32_t lengths[] = {size, Pick(r, size + 1), size + 1, 0, 0x20001};
        e.metadata.bytes = pkgwriter::RegionRecord(destinations[Pick(r, 5)], lengths[Pick(r, 5)]);
      }
  }
  return pkgwriter::WriteContainer(*nested);
}

inline void MutateContainer(Container& c, Random& r, int depth);

// The package of a system package entry, changed.
inline void MutateSystemPackage(Entry& e, Random& r, int depth) {
  size_t prefix = 0;
  std::optional<Bytes> package = UnframeUpdateFile(e.data.bytes, &prefix);
  if (!package) return;
  std::optional<Container> inner = ParseContainer(package->data(), package->size());
  if (!inner) return;
  MutateContainer(*inner, r, depth + 1);
  e.data.bytes = FrameAsUpdateFile(pkgwriter::WriteContainer(*inner), prefix);
}

inline void MutateEntry(Container& c, Entry& e, Random& r, int depth) {
  pkgwriter::Part* parts[4] = {&e.data, &e.data_signature, &e.metadata, &e.metadata_signature};
  switch (Pick(r, 12)) {
    case 0:
      e.guid = KnownGuid(r);
      break;
    case 1:
      e.version[Pick(r, 8)] = (uint8_t)(Pick(r, 2) ? r() : 0xFF);
      break;
    case 2: {
      pkgwriter::Part& p = *parts[Pick(r, 4)];
      p.size = InterestingSize(r, (uint32_t)p.bytes.size());
      break;
    }
    case 3:
      e.data.bytes = pkgwriter::ModelList(SomeSystems(r));
      break;
    case 4:
      e.metadata.bytes = pkgwriter::SystemList(SomeSystems(r));
      break;
    case 5:
      e.data.bytes = SomeOptions(r);
      break;
    case 6:
      if (e.guid == guids::kRegionImage)
        e.data.bytes = MutatedRegions(r, e.data.bytes);
      else
        e.data.bytes = SomeVersionMap(r);
      break;
    case 7:
      if (e.guid == guids::kSystemPackage && depth < 3) MutateSystemPackage(e, r, depth);
      break;
    case 8:
      e.signing_key = kFuzzKeys[Pick(r, kFuzzKeyCount)].guid;
      break;
    default: {  // the bytes of one part, sizes and CRCs following
      pkgwriter::Part& p = *parts[Pick(r, 4)];
      const size_t room = p.bytes.size() + 64;
      p.bytes.resize(room);
      p.bytes.resize(LLVMFuzzerMutate(p.bytes.data(), room - 64, room));
      break;
    }
  }
  (void)c;
}

inline void MutateContainer(Container& c, Random& r, int depth) {
  std::vector<Entry>& entries = c.entries;
  switch (Pick(r, 8)) {
    case 0:  // an entry again, or one less
      if (!entries.empty()) {
        const uint32_t i = Pick(r, (uint32_t)entries.size());
        if (Pick(r, 2))
          entries.insert(entries.begin() + i, entries[i]);
        else
          entries.erase(entries.begin() + i);
      }
      break;
    case 1:  // two entries swapped
      if (entries.size() > 1) {
        std::swap(entries[Pick(r, (uint32_t)entries.size())],
                  entries[Pick(r, (uint32_t)entries.size())]);
      }
      break;
    case 2:  // the package one level deeper, in a system package
      if (depth < 3) {
        Entry system = pkgwriter::MakeEntry(guids::kSystemPackage,
                                            FrameAsUpdateFile(pkgwriter::WriteContainer(c), 0));
        system.metadata.bytes = pkgwriter::SystemList(SomeSystems(r));
        entries = {
            pkgwriter::MakeEntry(guids::kSupportedModels, pkgwriter::ModelList(SomeSystems(r))),
            system};
      }
      break;
    case 3:
      if (Pick(r, 4) == 0)
        c.header_payload_size = InterestingSize(r, 0);
      else
        c.format_version = Pick(r, 8) == 0 ? Pick(r, 4) : 3 - (c.format_version == 2 ? 2 : 1);
      break;
    default:
      if (entries.empty()) {
        entries.push_back(pkgwriter::MakeEntry(KnownGuid(r), Bytes(Pick(r, 64), 1)));
      } else {
        Entry& e = entries[Pick(r, (uint32_t)entries.size())];
        MutateEntry(c, e, r, depth);
      }
  }
}

// ------------------------------------------------------------ the mutator

inline size_t Mutate(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  Random r(seed);
  if (size < 17 || Pick(r, 3) == 0) return LLVMFuzzerMutate(data, size, max_size);
  const uint8_t control = data[0];
  const Bytes input(data + 1, data + size);
  enum { kBare, kUpdateFile, kFlat } kind = kFlat;
  size_t prefix = 0;
  std::optional<Bytes> package;
  if ((control & extraction_input::kRepair) != 0) {
    kind = kBare;
    package = input;
  } else if ((package = UnframeUpdateFile(input, &prefix))) {
    kind = kUpdateFile;
  } else {
    package = UnframeFlatPackage(input);
  }
  std::optional<Container> c;
  if (package) c = ParseContainer(package->data(), package->size());
  if (!c) return LLVMFuzzerMutate(data, size, max_size);
  for (uint32_t n = 1 + Pick(r, 3); n > 0; --n) MutateContainer(*c, r, 0);

  Bytes out;
  try {
    const Bytes written = pkgwriter::WriteContainer(*c);
    out = kind == kBare         ? written
          : kind == kUpdateFile ? FrameAsUpdateFile(written, prefix)
                                : FrameAsFlatPackage(written);
  } catch (const std::exception&) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  if (out.size() + 1 > max_size) return LLVMFuzzerMutate(data, size, max_size);
  // Now and then another platform for the same package (never another
  // framing: the repair bit stays).
  uint8_t next = control;
  if (Pick(r, 8) == 0) next ^= (uint8_t)(1u << Pick(r, 8));
  data[0] = (uint8_t)((next & ~extraction_input::kRepair) | (control & extraction_input::kRepair));
  std::memcpy(data + 1, out.data(), out.size());
  return out.size() + 1;
}

// The extraction fuzzers' input as the module receives it: run(control,
// bytes, size, flat) for the bytes after the control byte as an update file
// and as a flat package, or, with kRepair, for the bare container they hold,
// repaired and framed each way.
template <typename Run>
void RunBothFramings(const uint8_t* data, size_t size, Run run) {
  if (size < 1) return;
  const uint8_t control = data[0];
  if ((control & extraction_input::kRepair) == 0) {
    run(control, data + 1, size - 1, false);
    run(control, data + 1, size - 1, true);
    return;
  }
  std::vector<uint8_t> package(data + 1, data + size);
  RepairContainer(package, 0, package.size());
  const Bytes file = FrameAsUpdateFile(package);
  const Bytes flat = FrameAsFlatPackage(package);
  run(control, file.data(), file.size(), false);
  run(control, flat.data(), flat.size(), true);
}

}  // namespace package_mutator
