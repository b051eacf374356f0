// The walks over the two lists that decide which package applies to this
// machine: the model list (extract/model_check.h describes both formats) and
// a system package's system list. Each is written once, as a template over a
// visitor: the module's visitor compares each item with the system
// identifier and stops at a match; a tool's visitor may collect every item.
//
// A tool lists the model ids a package names (the walk writes a NUL byte over
// every "=" it reaches, so it is given a copy):
//
//   std::string text(model_list.begin(), model_list.end());
//   std::vector<uint16_t> ids;
//   ModelListEnd end = WalkModelList(text.data(), (i32)text.size(), [&](u16 id) {
//     ids.push_back(id);
//     return false;  // go on
//   });
//   // end: kNoModelSetting, kValueUnended, or how the items ended
//
// and the items of a system list, with the systems they name:
//
//   std::vector<std::string> items;
//   SystemListEnd end = WalkSystemList(list.data(), (u32)list.size(), [&](const char* item) {
//     items.emplace_back(item, 5);  // "0A1B,"
//     return false;
//   });
//   // end: kEndWord, kItemCut or kListEnd; SystemListItemNames(item, id)
//   // says whether an item names system id.
#pragma once

#include "extract/module_limits.h"
#include "support/types.h"

// How a model list walk ended.
enum class ModelListEnd : u8 {
  kStopped,         // the visitor answered true
  kNoModelSetting,  // no setting is named "Model"
  kValueUnended,    // the Model value has neither ";" nor NUL after it
  kNoComma,         // an item's digits are not followed by ","
  kEndWord,         // "END" after a comma
  kValueEnd,        // the value ran out
};

namespace list_walk {

// Position of the first c in text[from, end), or -1.
constexpr i32 FindChar(const char* text, i32 from, i32 end, char c) {
  for (i32 at = from; at < end; ++at) {
    if (text[at] == c) return at;
  }
  return -1;
}

// Where a value that starts at from ends: the first ";" from there, else the
// first NUL byte, else -1.
constexpr i32 FindValueEnd(const char* text, i32 from, i32 end) {
  i32 found = FindChar(text, from, end, ';');
  return found >= 0 ? found : FindChar(text, from, end, 0);
}

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
constexpr i32 HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when the text from name up to its NUL byte is exactly "Model". The
// caller has put a NUL byte at or after name inside the text, and the walk
// stops at the first difference, so it never passes that byte.
constexpr bool IsModelName(const char* name) {
  constexpr char kModel[] = "Model";
  for (u32 i = 0; i < sizeof(kModel); ++i) {
    if (name[i] != kModel[i]) return false;
  }
  return true;
}

}  // namespace list_walk

// Walks the model list text of length bytes for the "Model" setting and
// hands the number of each of its items to visit(u16) (up to four hex
// digits of either case, at steps of five characters); an answer of true
// stops the walk. Every "=" that the walk reaches is overwritten with a NUL
// byte. Nothing outside text[0, length) is read.
template <class Visitor>
ModelListEnd WalkModelList(char* text, i32 length, Visitor&& visit) {
  using namespace list_walk;
  if (length <= 0) return ModelListEnd::kNoModelSetting;
  i32 position = 0;
  i32 value = -1;
  while (value < 0) {
    i32 equals = FindChar(text, position, length, '=');
    if (equals < 0) return ModelListEnd::kNoModelSetting;
    text[equals] = 0;
    if (IsModelName(text + position)) {
      value = equals + 1;
      break;
    }
    // Another setting: go on after its ";" (or its NUL byte), or right after
    // its "=" when it has neither.
    i32 next = FindValueEnd(text, equals + 1, length);
    position = (next >= 0 ? next : equals) + 1;
    if (position >= length) return ModelListEnd::kNoModelSetting;
  }

  i32 end = FindValueEnd(text, value, length);
  if (end < 0) return ModelListEnd::kValueUnended;
  // The character at end is ";" or NUL, neither a digit nor a comma, so the
  // digit reading and the comma test below stop at end at the latest.
  // The formatter reads "cursor < end; ... > 5" as a template.
  // clang-format off
  for (i32 cursor = value; cursor < end; cursor = end - cursor > 5 ? cursor + 5 : end) {
    // clang-format on
    u16 number = 0;
    i32 at = cursor;
    for (; at < end && at - cursor < 4; ++at) {
      i32 digit = HexDigit(text[at]);
      if (digit < 0) break;
      number = (u16)(number << 4 | digit);
    }
    if (visit(number)) return ModelListEnd::kStopped;
    if (at >= end || text[at] != ',') return ModelListEnd::kNoComma;
    if (length - (at + 1) >= 3 && text[at + 1] == 'E' && text[at + 2] == 'N' &&
        text[at + 3] == 'D') {
      return ModelListEnd::kEndWord;
    }
  }
  return ModelListEnd::kValueEnd;
}

// How a system list walk ended.
enum class SystemListEnd : u8 {
  kStopped,  // the visitor answered true
  kEndWord,  // "END" where the next item would start
  kItemCut,  // three or four bytes are left, and they are no END
  kListEnd,  // fewer than three bytes are left: the list has no END
};

// A system list longer than kMaxSystemList bytes is not read: it refuses the
// package.
constexpr bool SystemListFits(u32 list_size) { return list_size <= kMaxSystemList; }

// True when a system list item (five characters) names system_id: its four
// hex digits in upper case, then ",".
constexpr bool SystemListItemNames(const char* item, u16 system_id) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (u32 i = 0; i < 4; ++i) {
    if (item[i] != kDigits[(system_id >> (12 - 4 * i)) & 0xF]) return false;
  }
  return item[4] == ',';
}

// Walks the delivered bytes of a system list: items of five characters from
// offset 0, until "END" or until the next item would pass the delivered
// bytes. Hands each item (five characters, not ended) to visit(const char*);
// an answer of true stops the walk.
template <class Visitor>
SystemListEnd WalkSystemList(const char* list, u32 delivered, Visitor&& visit) {
  // Each window is checked against the bytes delivered before it is looked at.
  for (u32 offset = 0; FitsWithin(offset, 3, delivered); offset += 5) {
    if (list[offset] == 'E' && list[offset + 1] == 'N' && list[offset + 2] == 'D')
      return SystemListEnd::kEndWord;
    if (!FitsWithin(offset, 5, delivered)) return SystemListEnd::kItemCut;
    if (visit(list + offset)) return SystemListEnd::kStopped;
  }
  return SystemListEnd::kListEnd;
}
