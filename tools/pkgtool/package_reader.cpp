#include "tools/pkgtool/package_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "extract/list_walks.h"
#include "extract/update_options.h"
#include "tools/pkgtool/hex_text.h"

namespace pkgtool {

// Little-endian: the bytes 00 04 00 00 give 1024. The casts come before the shifts so that a high
// top byte is not shifted into the sign of an int.
uint32_t ReadU32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

namespace {

uint16_t ReadU16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// A block counts when its 16 bytes XOR to 0 and the marker stands at offset 4, after the length
// word that FindFraming reads.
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
  for (size_t at = 0; file.size() >= kBlock && at <= file.size() - kBlock;
       at += pkgwriter::kScanStep) {
    if (!IsMarkerBlock(&file[at], pkgwriter::kHeaderMarker)) continue;
    const uint32_t length = ReadU32(&file[at]);
    const size_t room = file.size() - at - kBlock;  // bytes after the header block
    if (room < kBlock || room - kBlock < length) continue;
    const size_t footer = at + kBlock + length;
    if (IsMarkerBlock(&file[footer], pkgwriter::kFooterMarker) &&
        ReadU32(&file[footer]) == length) {
      return Framing{at, length, footer, file.size() - footer - kBlock};
    }
  }
  return std::nullopt;
}

Result<FlatChain> ReadFlatChain(const Bytes& file) {
  FlatChain chain;
  size_t at = 0;
  while (at != file.size()) {
    auto fail = [&](const char* what) {
      return ReadError{ReadStep::kLocate, std::nullopt, at,
                       "flat record " + std::to_string(chain.records) + " at offset " +
                           std::to_string(at) + ": " + what};
    };
    if (file.size() - at < pkgwriter::kFlatRecordHeaderSize) return fail("header passes the end");
    const uint32_t size = ReadU32(&file[at + 16]);
    const uint32_t offset = ReadU32(&file[at + 20]);
    const uint32_t length = ReadU32(&file[at + 24]);
    if (size == 0) return fail("record size 0");
    if (size > file.size() - at) return fail("record passes the end");
    if (offset > size || length > size - offset) return fail("data piece passes the record");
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

Result<ContainerInfo> ReadContainer(const Bytes& package, size_t max_entries) {
  ContainerInfo info;
  auto fail = [](std::optional<size_t> entry, size_t offset, const std::string& what) {
    return ReadError{ReadStep::kContainer, entry, offset, what};
  };
  if (package.size() < pkgwriter::kContainerHeaderSize)
    return fail(std::nullopt, 0, "container shorter than its 16-byte header");
  if (!IsContainer(package)) return fail(std::nullopt, 0, "container header magic is not PFS.HDR.");
  info.format_version = ReadU32(&package[8]);
  info.payload_size = ReadU32(&package[12]);
  if (info.format_version != 1 && info.format_version != 2) {
    return fail(std::nullopt, 8,
                "container format version " + std::to_string(info.format_version) +
                    " (readers take 1 or 2)");
  }
  info.header_size =
      info.format_version == 2 ? pkgwriter::kEntryHeaderSizeV2 : pkgwriter::kEntryHeaderSizeV1;
  const size_t limit = 16 + (size_t)info.payload_size;
  size_t at = 16;
  do {
    if (info.entries.size() == max_entries) {
      return fail(std::nullopt, at,
                  "the container holds more than " + std::to_string(max_entries) +
                      " entries; pkgtool reads no more");
    }
    const std::string where =
        "entry " + std::to_string(info.entries.size()) + " at offset " + std::to_string(at);
    if (package.size() - at < info.header_size)
      return fail(info.entries.size(), at, where + ": header passes the end");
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
        return fail(info.entries.size(), part,
                    where + ": " + kPartNames[i] + " part passes the end");
      }
      entry.parts[i].offset = part;
      entry.parts[i].size = sizes[i];
      entry.parts[i].stored_crc = crcs[i];
      entry.parts[i].crc = pkgwriter::Crc32(&package[part], sizes[i]);
      entry.bytes[i].assign(package.begin() + (ptrdiff_t)part,
                            package.begin() + (ptrdiff_t)(part + sizes[i]));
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

namespace {

// Makes data bytes printable for a message: a quote becomes \x22 and a NUL byte \x00, so the text
// shows where the word ends.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const unsigned char u = (unsigned char)c;
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    }
  }
  return out + "\"";
}

}  // namespace

ListReading ReadModelList(const Bytes& bytes) {
  // The module's own walk with a visitor that collects every item (the walk
  // writes over each "=" it reaches, so it gets a copy).
  ListReading reading;
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) {
    reading.notes.push_back("the model list is empty: the module lists no system");
    return reading;
  }
  std::string text(bytes.begin(), bytes.end());
  const ModelListEnd end = WalkModelList(text.data(), (i32)text.size(), [&](u16 id) {
    reading.ids.push_back(id);
    return false;
  });
  switch (end) {
    case ModelListEnd::kNoModelSetting:
      reading.notes.push_back(
          "no setting named Model (case-sensitive): the module lists no system");
      break;
    case ModelListEnd::kValueUnended:
      reading.notes.push_back(
          "the Model value is ended by neither ';' nor a NUL byte: the module lists no system");
      break;
    case ModelListEnd::kNoComma:
      reading.notes.push_back("an item is not followed by ',': the module's walk stops there");
      break;
    case ModelListEnd::kValueEnd:
      reading.notes.push_back("the Model value ends without END");
      break;
    case ModelListEnd::kStopped:
    case ModelListEnd::kEndWord:
      break;
  }
  return reading;
}

std::string IdText(uint16_t id) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", id);
  return text;
}

std::vector<uint16_t> ModelListIds(const Bytes& text) { return ReadModelList(text).ids; }

ListReading ReadSystemList(const Bytes& text) {
  ListReading reading;
  if (text.size() > 0xFFFFFFFFu || !SystemListFits((u32)text.size())) {
    reading.notes.push_back("the system list is " + std::to_string(text.size()) +
                            " bytes, more than the " + std::to_string(kMaxSystemList) +
                            " the module reads: it refuses the package (EFI_NOT_FOUND)");
    return reading;
  }
  // The module's own walk; an item is the id its digits spell when the
  // module's comparison finds it naming that system.
  size_t at = 0;
  const SystemListEnd end = WalkSystemList(
      reinterpret_cast<const char*>(text.data()), (u32)text.size(), [&](const char* item) {
        uint16_t value = 0;
        for (int i = 0; i < 4; ++i) value = (uint16_t)(value << 4 | (HexDigit(item[i]) & 0xF));
        if (SystemListItemNames(item, value)) {
          reading.ids.push_back(value);
        } else {
          reading.notes.push_back(
              "the item " + Quoted(std::string(item, 5)) + " at offset " + std::to_string(at) +
              " is not four upper-case hex digits and ',': it matches no system");
        }
        at += 5;
        return false;
      });
  if (end == SystemListEnd::kItemCut)
    reading.notes.push_back("the item at offset " + std::to_string(at) + " is cut short");
  if (end != SystemListEnd::kEndWord) reading.notes.push_back("the system list has no END");
  return reading;
}

std::vector<uint16_t> SystemListIds(const Bytes& text) { return ReadSystemList(text).ids; }

// The first two bytes are a signed count and the rest is words ended by NUL bytes. The count is
// returned unchecked against the words, two NUL bytes in a row give an empty word, and text after
// the last NUL is dropped.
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

Result<std::vector<VersionMapRecord>> ReadVersionMap(const Bytes& data) {
  const std::string_view kTypeCharacters = ::kVersionTypeCharacters;
  std::vector<VersionMapRecord> records;
  auto fail = [](size_t offset, const std::string& what) {
    return ReadError{ReadStep::kVersionMap, std::nullopt, offset, what};
  };
  if (data.empty()) return fail(0, "the version map is empty");
  size_t at = 0;
  while (at < data.size()) {
    const std::string where =
        "version map record " + std::to_string(records.size()) + " at offset " + std::to_string(at);
    if (data.size() - at < 36) return fail(at, where + " is cut short");
    VersionMapRecord record;
    const uint8_t* p = &data[at];
    record.header_version = ReadU32(p);
    record.guid = GuidAt(p + 4);
    for (int i = 0; i < 4; ++i) record.version[i] = ReadU16(p + 20 + 2 * i);
    record.type.assign((const char*)p + 28, 4);
    for (char c : record.type) {
      if (kTypeCharacters.find(c) == std::string::npos)
        return fail(at, where + " has a version type outside the set");
    }
    const uint16_t length = ReadU16(p + 32);
    size_t pos = at + 34;
    for (uint16_t i = 0; i < length; ++i) {
      if (data.size() - pos < 2) return fail(at, where + " is cut short in its name");
      const uint16_t c = ReadU16(&data[pos]);
      if (c == 0) break;
      record.name.push_back((char)(c & 0xFF));
      pos += 2;
    }
    if (data.size() - pos < 2) return fail(at, where + " is cut short in its name");
    pos += 2;  // the character that ends the name
    if (pos - at > kMaxVersionRecordSize) {
      return fail(at, where + " is " + std::to_string(pos - at) + " bytes, longer than the " +
                          std::to_string(kMaxVersionRecordSize) + " the module parses at once");
    }
    records.push_back(std::move(record));
    at = pos;
  }
  return records;
}

namespace {

// The flags of the module's options record, by name, in the order the
// report lists them.
struct FlagName {
  const char* name;
  u8 UpdateOptions::*flag;
};
constexpr FlagName kFlagNames[] = {
    {"econly", &UpdateOptions::econly},
    {"baseonly", &UpdateOptions::baseonly},
    {"keeplogo", &UpdateOptions::keeplogo},
    {"updatelom", &UpdateOptions::updatelom},
    {"s", &UpdateOptions::s},
    {"f", &UpdateOptions::f},
    {"pm", &UpdateOptions::pm},
    {"NoVideo", &UpdateOptions::NoVideo},
    {"ForceIt", &UpdateOptions::ForceIt},
    {"VornLogo", &UpdateOptions::VornLogo},
    {"ForceUseSpi", &UpdateOptions::ForceUseSpi},
    {"ForceiFuse", &UpdateOptions::ForceiFuse},
};

// "econly is given twice", "econly and baseonly are given together",
// "baseonly is given 3 times": what the module's parse refused, from the
// names its matching gave the words (econly and baseonly only).
std::string ExclusiveText(int econly, int baseonly) {
  auto times = [](int n) { return n == 2 ? std::string("twice") : std::to_string(n) + " times"; };
  if (econly == 0 || baseonly == 0) {
    return std::string(econly > 0 ? "econly" : "baseonly") + " is given " +
           times(econly > 0 ? econly : baseonly);
  }
  auto named = [&](const char* name, int n) {
    return std::string(name) + (n > 1 ? " (" + times(n) + ")" : "");
  };
  return named("econly", econly) + " and " + named("baseonly", baseonly) + " are given together";
}

}  // namespace

OptionsDecision DecideOptions(const Bytes* data) {
  OptionsDecision decision;
  if (data == nullptr) return decision;
  // The module's size checks: the options data, then the word count.
  u32 text_size = 0;
  if (data->size() > 0xFFFFFFFFu || !OptionTextFits((u32)data->size(), &text_size)) {
    decision.findings.push_back("the options data is " + std::to_string(data->size()) +
                                " bytes, outside 2 to " + std::to_string(2 + kMaxOptionText) +
                                ": the module reads no words");
    return decision;
  }
  const int16_t count = (int16_t)ReadU16(data->data());
  switch (CheckOptionCount(count)) {
    case OptionCount::kTooMany:
      decision.accepted = false;
      decision.refusal = "the word count " + std::to_string(count) + " is above " +
                         std::to_string(kMaxOptionWords);
      decision.findings.push_back(decision.refusal);
      return decision;
    case OptionCount::kNoWords:
      if (count < 0)
        decision.findings.push_back("the word count " + std::to_string(count) +
                                    " is negative: no words are read");
      return decision;
    case OptionCount::kWords:
      break;
  }
  // The module's walk of the words: all complete ones, and those it uses.
  const char* text = reinterpret_cast<const char*>(data->data()) + 2;
  const u32 complete = WalkOptionWords(text, text_size, 0xFFFFFFFFu, [](const char*) {});
  std::vector<const char*> words;
  WalkOptionWords(text, text_size, (u32)count, [&](const char* word) { words.push_back(word); });
  if (text_size > 0 && text[text_size - 1] != 0)
    decision.findings.push_back("the last word has no NUL byte: the module does not use it");
  const size_t used = words.size();
  if (used != (size_t)count || used != complete) {
    decision.findings.push_back("the word count is " + std::to_string(count) +
                                " and the text holds " + std::to_string(complete) +
                                " complete words: the module uses " + std::to_string(used));
  }
  decision.used_words = (int)used;
  if (used > 0 && (words[0][0] == '-' || words[0][0] == '/')) {
    decision.findings.push_back(
        "the first word " + Quoted(words[0]) +
        " looks like an option: the module skips word 0 (the program name)");
  }
  int econly = 0, baseonly = 0;
  for (size_t i = 1; i < used; ++i) {
    const char* name = OptionNameOf(words[i]);
    if (name != nullptr) {
      econly += std::strcmp(name, "econly") == 0;
      baseonly += std::strcmp(name, "baseonly") == 0;
      continue;
    }
    const bool marked = words[i][0] == '-' || words[i][0] == '/';
    decision.findings.push_back(
        "word " + std::to_string(i) + " " + Quoted(words[i]) +
        (marked ? " is no option the module knows: ignored" : " has no '-' or '/': ignored"));
  }
  // The module's own parse decides.
  UpdateOptions options{};
  decision.accepted = ParseUpdateOptions((int16_t)used, words.data(), &options);
  for (const FlagName& flag : kFlagNames) {
    if (options.*flag.flag != 0) decision.flags.push_back(flag.name);
  }
  decision.force_use_spi = options.ForceUseSpi != 0;
  if (!decision.accepted) {
    decision.refusal =
        ExclusiveText(econly, baseonly) + " (at most one of econly and baseonly, once, is allowed)";
    decision.findings.push_back(decision.refusal);
  } else if (decision.force_use_spi) {
    decision.refusal = "ForceUseSpi is set";
    decision.findings.push_back(
        "ForceUseSpi is set: the module refuses to extract in boot mode 18");
  }
  return decision;
}

std::optional<RegionRecordInfo> ReadRegionRecord(const Bytes& metadata) {
  if (metadata.size() < kRegionRecordLength + 4) return std::nullopt;
  return RegionRecordInfo{ReadU32(&metadata[kRegionRecordDestination]),
                          ReadU32(&metadata[kRegionRecordLength])};
}

RegionRecordInfo PaddedRegionRecord(const Bytes& metadata) {
  Bytes record(metadata.begin(),
               metadata.begin() + (ptrdiff_t)std::min<size_t>(metadata.size(), kRegionRecordSize));
  record.resize(kRegionRecordSize, 0);
  return RegionRecordInfo{ReadU32(&record[kRegionRecordDestination]),
                          ReadU32(&record[kRegionRecordLength])};
}

std::string ListedText(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < kMaxListed; ++i)
    text += (i == 0 ? "" : separator) + items[i];
  if (items.size() > kMaxListed)
    text += separator + "and " + std::to_string(items.size() - kMaxListed) + " more";
  return text;
}

}  // namespace pkgtool
