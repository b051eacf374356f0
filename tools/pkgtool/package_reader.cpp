#include "tools/pkgtool/package_reader.h"

#include <zlib.h>

#include <cstring>

#include "tools/pkgtool/hex_text.h"

namespace pkgtool {

uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

namespace {

uint16_t ReadU16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

bool IsMarkerBlock(const uint8_t* block, const pkgwriter::Marker& marker) {
  uint8_t check = 0;
  for (int i = 0; i < 16; ++i) check ^= block[i];
  return check == 0 && std::memcmp(block + 4, marker.data(), marker.size()) == 0;
}

Guid GuidAt(const uint8_t* p) {
  Guid guid;
  std::memcpy(guid.bytes.data(), p, 16);
  return guid;
}

}  // namespace

std::optional<Framing> FindFraming(const Bytes& file) {
  constexpr size_t kBlock = pkgwriter::kMarkerBlockSize;
  for (size_t at = 0; file.size() >= kBlock && at <= file.size() - kBlock; at += pkgwriter::kScanStep) {
    if (!IsMarkerBlock(&file[at], pkgwriter::kHeaderMarker)) continue;
    const uint32_t length = ReadU32(&file[at]);
    const size_t room = file.size() - at - kBlock;  // bytes after the header block
    if (room < kBlock || room - kBlock < length) continue;
    const size_t footer = at + kBlock + length;
    if (IsMarkerBlock(&file[footer], pkgwriter::kFooterMarker) && ReadU32(&file[footer]) == length) {
      return Framing{at, length, footer, file.size() - footer - kBlock};
    }
  }
  return std::nullopt;
}

Bytes Inflate(const uint8_t* data, size_t length, size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib cannot start");
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = (uInt)length;
  Bytes out;
  uint8_t buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof buffer - z.avail_out;
    if (produced > limit - out.size()) {
      inflateEnd(&z);
      throw std::runtime_error("the package inflates to more than " + std::to_string(limit) + " bytes");
    }
    out.insert(out.end(), buffer, buffer + produced);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const std::string reason = z.msg != nullptr ? z.msg : "";
  inflateEnd(&z);
  if (status == Z_STREAM_END) return out;
  if (status == Z_NEED_DICT) throw std::runtime_error("the zlib stream needs a preset dictionary");
  if (status == Z_BUF_ERROR) throw std::runtime_error("the zlib stream ends early");
  throw std::runtime_error("the zlib stream is corrupt" + (reason.empty() ? "" : " (" + reason + ")"));
}

FlatChain ReadFlatChain(const Bytes& file) {
  FlatChain chain;
  size_t at = 0;
  while (at != file.size()) {
    const std::string where = "flat record " + std::to_string(chain.records) + " at offset " + std::to_string(at);
    if (file.size() - at < pkgwriter::kFlatRecordHeaderSize) throw std::runtime_error(where + ": header passes the end");
    const uint32_t size = ReadU32(&file[at + 16]);
    const uint32_t offset = ReadU32(&file[at + 20]);
    const uint32_t length = ReadU32(&file[at + 24]);
    if (size == 0) throw std::runtime_error(where + ": record size 0");
    if (size > file.size() - at) throw std::runtime_error(where + ": record passes the end");
    if (offset > size || length > size - offset) throw std::runtime_error(where + ": data piece passes the record");
    chain.package.insert(chain.package.end(), file.begin() + (ptrdiff_t)(at + offset),
                         file.begin() + (ptrdiff_t)(at + offset + length));
    at += size;
    ++chain.records;
  }
  return chain;
}

bool IsContainer(const Bytes& data) {
  return data.size() >= 8 && std::memcmp(data.data(), "PFS.HDR.", 8) == 0;
}

ContainerInfo ReadContainer(const Bytes& package) {
  ContainerInfo info;
  if (package.size() < pkgwriter::kContainerHeaderSize) throw std::runtime_error("container shorter than its 16-byte header");
  if (!IsContainer(package)) throw std::runtime_error("container header magic is not PFS.HDR.");
  info.format_version = ReadU32(&package[8]);
  info.payload_size = ReadU32(&package[12]);
  if (info.format_version != 1 && info.format_version != 2) {
    throw std::runtime_error("container format version " + std::to_string(info.format_version) + " (readers take 1 or 2)");
  }
  info.header_size = info.format_version == 2 ? pkgwriter::kEntryHeaderSizeV2 : pkgwriter::kEntryHeaderSizeV1;
  const size_t limit = 16 + (size_t)info.payload_size;
  size_t at = 16;
  do {
    const std::string where = "entry " + std::to_string(info.entries.size()) + " at offset " + std::to_string(at);
    if (package.size() - at < info.header_size) throw std::runtime_error(where + ": header passes the end");
    EntryInfo entry;
    entry.offset = at;
    const uint8_t* h = &package[at];
    entry.guid = GuidAt(h);
    std::memcpy(entry.version.data(), h + 24, 8);
    if (info.format_version == 2) entry.signing_key = GuidAt(h + 72);
    const uint32_t sizes[4] = {ReadU32(h + 40), ReadU32(h + 44), ReadU32(h + 48), ReadU32(h + 52)};
    const uint32_t crcs[4] = {ReadU32(h + 64), ReadU32(h + 68), ReadU32(h + 56), ReadU32(h + 60)};
    size_t part = at + info.header_size;
    for (int i = 0; i < 4; ++i) {
      if (sizes[i] > package.size() - part) {
        throw std::runtime_error(where + ": " + kPartNames[i] + " part passes the end");
      }
      entry.parts[i].offset = part;
      entry.parts[i].size = sizes[i];
      entry.parts[i].stored_crc = crcs[i];
      entry.parts[i].crc = pkgwriter::Crc32(&package[part], sizes[i]);
      entry.bytes[i].assign(package.begin() + (ptrdiff_t)part, package.begin() + (ptrdiff_t)(part + sizes[i]));
      part += sizes[i];
    }
    info.entries.push_back(std::move(entry));
    at = part;
  } while (at < limit);
  info.footer_offset = at;
  if (package.size() - at >= pkgwriter::kContainerFooterSize) {
    info.footer_present = true;
    info.footer_payload_size = ReadU32(&package[at]);
    info.stored_payload_crc = ReadU32(&package[at + 4]);
    info.footer_magic_ok = std::memcmp(&package[at + 8], "PFS.FTR.", 8) == 0;
    info.trailing = package.size() - at - pkgwriter::kContainerFooterSize;
  }
  if (info.payload_size <= package.size() - 16) {
    info.payload_crc = pkgwriter::Crc32(&package[16], info.payload_size);
  } else {
    info.payload_crc = ~info.stored_payload_crc;  // cannot match: the payload passes the end
  }
  return info;
}

std::vector<uint16_t> ModelListIds(const Bytes& text) {
  std::vector<uint16_t> ids;
  const std::string s(text.begin(), text.end());
  size_t at = 0;
  while (true) {
    const size_t equals = s.find('=', at);
    if (equals == std::string::npos) return ids;
    const size_t name_start = s.rfind(';', equals);
    const std::string name = s.substr(name_start == std::string::npos ? at : name_start + 1,
                                      equals - (name_start == std::string::npos ? at : name_start + 1));
    size_t end = s.find(';', equals + 1);
    if (end == std::string::npos) end = s.find('\0', equals + 1);
    if (end == std::string::npos) end = s.size();
    if (name == "Model") {
      for (size_t p = equals + 1; p < end;) {
        if (s.compare(p, 3, "END") == 0) return ids;
        uint16_t value = 0;
        size_t digits = 0;
        while (digits < 4 && p + digits < end && HexDigit(s[p + digits]) >= 0) {
          value = (uint16_t)(value << 4 | HexDigit(s[p + digits]));
          ++digits;
        }
        ids.push_back(value);
        p += digits;
        if (p >= end || s[p] != ',') return ids;
        ++p;
      }
      return ids;
    }
    at = end + 1;
    if (at >= s.size()) return ids;
  }
}

std::vector<uint16_t> SystemListIds(const Bytes& text) {
  std::vector<uint16_t> ids;
  for (size_t at = 0; at + 3 <= text.size(); at += 5) {
    if (std::memcmp(&text[at], "END", 3) == 0 || at + 5 > text.size()) break;
    uint16_t value = 0;
    bool ok = text[at + 4] == ',';
    for (int i = 0; i < 4; ++i) {
      const int v = HexDigit((char)text[at + i]);
      ok = ok && v >= 0;
      value = (uint16_t)(value << 4 | (v < 0 ? 0 : v));
    }
    if (!ok) break;
    ids.push_back(value);
  }
  return ids;
}

std::optional<OptionsWords> ReadOptions(const Bytes& data) {
  if (data.size() < 2) return std::nullopt;
  OptionsWords options;
  options.count = (int16_t)ReadU16(data.data());
  size_t start = 2;
  for (size_t i = 2; i < data.size(); ++i) {
    if (data[i] == 0) {
      options.words.emplace_back(data.begin() + (ptrdiff_t)start, data.begin() + (ptrdiff_t)i);
      start = i + 1;
    }
  }
  return options;
}

std::vector<VersionMapRecord> ReadVersionMap(const Bytes& data) {
  static const std::string kTypeCharacters = " 2345ACHNXhx";
  std::vector<VersionMapRecord> records;
  size_t at = 0;
  while (at < data.size()) {
    const std::string where = "version map record " + std::to_string(records.size()) + " at offset " + std::to_string(at);
    if (data.size() - at < 36) throw std::runtime_error(where + " is cut short");
    VersionMapRecord record;
    const uint8_t* p = &data[at];
    record.header_version = ReadU32(p);
    record.guid = GuidAt(p + 4);
    for (int i = 0; i < 4; ++i) record.version[i] = ReadU16(p + 20 + 2 * i);
    record.type.assign((const char*)p + 28, 4);
    for (char c : record.type) {
      if (kTypeCharacters.find(c) == std::string::npos) throw std::runtime_error(where + " has a version type outside the set");
    }
    const uint16_t length = ReadU16(p + 32);
    size_t pos = at + 34;
    for (uint16_t i = 0; i < length; ++i) {
      if (data.size() - pos < 2) throw std::runtime_error(where + " is cut short in its name");
      const uint16_t c = ReadU16(&data[pos]);
      if (c == 0) break;
      record.name.push_back((char)(c & 0xFF));
      pos += 2;
    }
    if (data.size() - pos < 2) throw std::runtime_error(where + " is cut short in its name");
    pos += 2;  // the character that ends the name
    records.push_back(std::move(record));
    at = pos;
  }
  return records;
}

std::optional<RegionRecordInfo> ReadRegionRecord(const Bytes& metadata) {
  if (metadata.size() < 16) return std::nullopt;
  return RegionRecordInfo{ReadU32(&metadata[8]), ReadU32(&metadata[12])};
}

}  // namespace pkgtool
