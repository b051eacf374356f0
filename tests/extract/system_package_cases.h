// The packages of the system package selection's tests: entries with
// system lists and nested update files, the system, and what the module's
// selection answers (the code, the state, which nested package replaces the
// outer one and the step and reason it reports); shared with the tests that read the same packages
// through pkgtool's library.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "extract/model_check.h"
#include "extract/module_limits.h"
#include "extract/package_locator.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace extract_cases {

using pkgwriter::Bytes;

// An entry GUID that means nothing to the module, told apart by n.
inline pkgwriter::Guid OtherGuid(uint8_t n) {
  pkgwriter::Guid g = pkgwriter::Guid::Parse("5A5A0000-1111-2222-3333-444444444400");
  g.bytes[15] = n;
  return g;
}

inline pkgwriter::Bytes TextBytes(const std::string& text) {
  return pkgwriter::Bytes(text.begin(), text.end());
}

inline pkgwriter::Entry SystemPackageEntry(const pkgwriter::Bytes& list,
                                           const pkgwriter::Bytes& data) {
  pkgwriter::Entry entry = pkgwriter::MakeEntry(pkgwriter::guids::kSystemPackage, data);
  entry.metadata.bytes = list;
  return entry;
}

// An update file whose payload is a package with one entry named marker.
inline pkgwriter::Bytes NestedUpdateFile(uint8_t marker) {
  pkgwriter::Container nested;
  nested.entries.push_back(pkgwriter::MakeEntry(OtherGuid(marker), TextBytes("nested image")));
  pkgwriter::UpdateFileOptions framing;
  framing.prefix = Bytes(2048, 0x11);
  framing.suffix = Bytes(100, 0x22);
  return pkgwriter::WriteUpdateFile(framing, pkgwriter::WriteContainer(nested));
}

inline pkgwriter::Bytes ListOfSize(size_t size, u16 last_item) {
  // Items that never match, then the given item so that the list ends with it.
  std::string text;
  while (text.size() + 5 < size) text += "FFFF,";
  text.resize(size - 5, 'F');
  char item[6];
  std::snprintf(item, sizeof(item), "%04X,", last_item);
  text += item;
  return TextBytes(text);
}

struct SelectCase {
  const char* name;
  std::vector<pkgwriter::Entry> entries;
  u16 system;
  SelectResult code;
  SystemPackageState state;
  int nested_marker;    // the entry the replacing package holds; -1: not replaced
  const char* refusal;  // the module's step and reason ("" when replaced)
};

inline const SelectCase kSelectCases[] = {
    {"Listed",
     {pkgwriter::MakeEntry(OtherGuid(1), TextBytes("outer")),
      SystemPackageEntry(pkgwriter::SystemList({0x0A1B, 0x0C2D}), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kSelected,
     SystemPackageState::kListed,
     7,
     ""},
    {"FirstListingEntryDecides",
     {SystemPackageEntry(pkgwriter::SystemList({0x0A1B}), NestedUpdateFile(5)),
      SystemPackageEntry(pkgwriter::SystemList({0x0C2D}), NestedUpdateFile(6)),
      SystemPackageEntry(pkgwriter::SystemList({0x0C2D}), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kSelected,
     SystemPackageState::kListed,
     6,
     ""},
    {"ListedAsTheLastItemOfAFullList",
     {SystemPackageEntry(ListOfSize(kMaxSystemList, 0x0C2D), NestedUpdateFile(8))},
     0x0C2D,
     SelectResult::kSelected,
     SystemPackageState::kListed,
     8,
     ""},
    {"LowerCaseDigitsDoNotMatch",
     {SystemPackageEntry(TextBytes("0a1b,0c2d,END"), NestedUpdateFile(7))},
     0x0A1B,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"ItemsAfterEndAreNotRead",
     {SystemPackageEntry(TextBytes("0A1B,END0C2D,"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    // An END item of five characters keeps the next item in step.
    {"ItemsAfterAnEndItemAreNotRead",
     {SystemPackageEntry(TextBytes("0A1B,END,,0C2D,"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"ItemsAreFiveCharactersApart",
     {SystemPackageEntry(TextBytes("X0C2D,0C2D"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"ItemWithoutCommaAtTheEnd",
     {SystemPackageEntry(TextBytes("0A1B,0C2D"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    // The same, after a longer list whose comma is still in the list buffer
    // right after the short one's bytes.
    {"ItemWithoutCommaAfterALongerList",
     {SystemPackageEntry(TextBytes("ZZZZ,ZZZZ,"), NestedUpdateFile(6)),
      SystemPackageEntry(TextBytes("ZZZZ,0C2D"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"UnlistedAsLastEntryLeavesStateOne",
     {pkgwriter::MakeEntry(OtherGuid(1), TextBytes("outer")),
      SystemPackageEntry(pkgwriter::SystemList({0x0A1B}), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"UnlistedFollowedByAnEntryLeavesStateZero",
     {SystemPackageEntry(pkgwriter::SystemList({0x0A1B}), NestedUpdateFile(7)),
      pkgwriter::MakeEntry(OtherGuid(1), TextBytes("outer"))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kNone,
     -1,
     "system package: last system package unlisted"},
    {"NoSystemPackageEntry",
     {pkgwriter::MakeEntry(OtherGuid(1), TextBytes("outer")),
      pkgwriter::MakeEntry(pkgwriter::guids::kSupportedModels, pkgwriter::ModelList({0x0C2D}))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kNone,
     -1,
     "system package: last system package unlisted"},
    {"ListOf3001Bytes",
     {SystemPackageEntry(ListOfSize(kMaxSystemList + 1, 0x0C2D), NestedUpdateFile(7)),
      pkgwriter::MakeEntry(OtherGuid(1), TextBytes("outer"))},
     0x0C2D,
     SelectResult::kListTooLarge,
     SystemPackageState::kUnlisted,
     -1,
     "system package: system list too large"},
    {"EmptyListIsUnreadable",
     {SystemPackageEntry({}, NestedUpdateFile(7)),
      pkgwriter::MakeEntry(OtherGuid(1), TextBytes("outer"))},
     0x0C2D,
     SelectResult::kListUnreadable,
     SystemPackageState::kUnlisted,
     -1,
     "system package: system list unreadable"},
    {"NestedFileWithoutMarkers",
     {SystemPackageEntry(pkgwriter::SystemList({0x0C2D}), Bytes(4096, 0x33))},
     0x0C2D,
     SelectResult::kNestedNoPayload,
     SystemPackageState::kListed,
     -1,
     "system package: nested package no marker pair"},
    {"NestedPayloadIsNoContainer",
     {SystemPackageEntry(pkgwriter::SystemList({0x0C2D}),
                         pkgwriter::WriteUpdateFile({}, TextBytes("not a container")))},
     0x0C2D,
     SelectResult::kNestedInvalid,
     SystemPackageState::kListed,
     -1,
     "system package: nested package invalid"},
};

}  // namespace extract_cases
