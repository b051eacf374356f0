// The small texts and records that packages carry in their entries.
#include <cstdio>

#include "tools/pkgwriter/bytes.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace pkgwriter {

using detail::Append;
using detail::AppendU16;
using detail::AppendU32;

namespace {

// "0A1B,0C2D,END"
std::string SystemItems(const std::vector<uint16_t>& systems) {
  std::string text;
  for (uint16_t id : systems) {
    // Four hex digits, the comma and the NUL fill these six bytes exactly; a uint16_t never needs
    // a fifth digit.
    char item[6];
    std::snprintf(item, sizeof item, "%04X,", id);
    text += item;
  }
  // The last item already ended in a comma, so END follows directly; an empty list gives just
  // "END".
  return text + "END";
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

Bytes ModelList(const std::vector<uint16_t>& systems) {
  return ToBytes("Model=" + SystemItems(systems) + ";");
}

Bytes SystemList(const std::vector<uint16_t>& systems) { return ToBytes(SystemItems(systems)); }

Bytes OptionsData(const std::vector<std::string>& words, std::optional<int16_t> count) {
  // The stored count is signed 16-bit, so 0x7FFF is the most it can state. A count given by the
  // caller skips this check and is written as it is: -1 becomes FF FF.
  if (!count && words.size() > 0x7FFF) throw std::invalid_argument("too many option words");
  Bytes out;
  AppendU16(out, (uint16_t)count.value_or((int16_t)words.size()));
  for (const std::string& word : words) {
    // The NUL after a word is its only delimiter, so one inside would split the word in two.
    if (word.find('\0') != std::string::npos) {
      throw std::invalid_argument("an option word holds a NUL character");
    }
    Append(out, ToBytes(word));
    out.push_back(0);
  }
  return out;
}

Bytes RegionRecord(uint32_t destination, uint32_t length, const Bytes& tail) {
  // These zeros put the destination at offset 8, the length at 12 and the tail at 16.
  Bytes out(8, 0);
  AppendU32(out, destination);
  AppendU32(out, length);
  Append(out, tail);
  return out;
}

Bytes VersionMap(const std::vector<VersionRecord>& records) {
  Bytes out;
  for (const VersionRecord& record : records) {
    if (!record.name_length && record.name.size() > 0xFFFF) {
      throw std::invalid_argument("a version map name is longer than a u16 can count");
    }
    AppendU32(out, record.header_version);
    Append(out, record.guid.bytes);
    for (uint16_t number : record.version) AppendU16(out, number);
    for (char c : record.type) out.push_back((uint8_t)c);
    // Counts UTF-16 units without the ending character: a three-unit name stores 3 and is followed
    // by 6 + 2 bytes.
    AppendU16(out, record.name_length.value_or((uint16_t)record.name.size()));
    for (char16_t c : record.name) AppendU16(out, (uint16_t)c);
    AppendU16(out, record.name_end);
  }
  return out;
}

}  // namespace pkgwriter
