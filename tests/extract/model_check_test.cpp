#include "extract/model_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/flat_package_reader.h"
#include "extract/package_locator.h"
#include "host/host_pei.h"
#include "stream/buffer_manager.h"
#include "tests/extract/open_package.h"
#include "tests/common/refusal_text.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;
using namespace std::string_literals;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

const EFI_GUID* AsGuid(const pkgwriter::Guid& guid) {
  return reinterpret_cast<const EFI_GUID*>(guid.bytes.data());
}

pkgwriter::Guid OtherGuid(uint8_t n) {
  pkgwriter::Guid g = pkgwriter::Guid::Parse("5A5A0000-1111-2222-3333-444444444400");
  g.bytes[15] = n;
  return g;
}

// ---------------------------------------------------------------- model list walk

struct ModelCase {
  const char* name;
  std::string text;
  u16 system;
  bool listed;
};

const ModelCase kModelCases[] = {
    {"SecondItem", "Model=0A1B,0C2D,END;", 0x0C2D, true},
    {"FirstItem", "Model=0A1B,0C2D,END;", 0x0A1B, true},
    {"StopsAtEnd", "Model=0A1B,0C2D,END;", 0x1234, false},
    {"ItemsAfterEndAreNotRead", "Model=0A1B,END,0C2D,;", 0x0C2D, false},
    // E is a hexadecimal digit: read as an item, END would match system 000E.
    {"EndIsNoItem", "Model=0A1B,END;", 0x000E, false},
    {"LowerCaseDigits", "Model=0a1b,0c2d,END;", 0x0A1B, true},
    {"DigitsFAndf", "Model=0A1F,0b2f,END;", 0x0B2F, true},
    {"OtherSettingFirstIsSkipped", "Name=anything;Model=0A1B,0C2D,END;", 0x0C2D, true},
    {"SettingWithEmptyValueIsSkipped", "Name=;Model=0A1B,END;", 0x0A1B, true},
    {"SkipGoesToTheNextSemicolonBeforeANul", "Name=x\0Model=0A1B,END;"s, 0x0A1B, false},
    {"SkipGoesToTheNulWithoutSemicolon", "Name=x\0Model=0A1B,END\0"s, 0x0A1B, true},
    {"NameInLowerCase", "model=0A1B,END;", 0x0A1B, false},
    {"NameWithTrailingLetter", "Models=0A1B,END;", 0x0A1B, false},
    {"NameAfterABlank", "Name=x; Model=0A1B,END;", 0x0A1B, false},
    {"NameEndsAtAnEarlierNul", "Model\0xyz=0A1B,END;"s, 0x0A1B, true},
    {"ValueWithoutEnd", "Model=0A1B,0C2D,END", 0x0A1B, false},
    {"ValueEndedByNul", "Model=0A1B,0C2D,END\0"s, 0x0C2D, true},
    {"SemicolonEndsTheValue", "Model=0A1B;0C2D,END;", 0x0C2D, false},
    {"ItemBeforeTheSemicolon", "Model=0A1B;0C2D,END;", 0x0A1B, true},
    {"ItemWithoutCommaIsMatchedFirst", "Model=0A1B;", 0x0A1B, true},
    {"MissingCommaStopsTheWalk", "Model=0A1BX0C2D,;", 0x0C2D, false},
    {"FifthDigitIsNotAComma", "Model=0A1B2,0C2D,;", 0x0C2D, false},
    {"FifthDigitStillMatchesTheFirstFour", "Model=0A1B2,;", 0x0A1B, true},
    {"ItemsAreFiveCharactersApart", "Model=1,0C2D,;", 0x0C2D, false},
    {"NoEquals", "Model;0A1B,END;", 0x0A1B, false},
    {"EqualsAsLastCharacter", "Name=", 0x0A1B, false},
    {"NoModelSetting", "Name=0A1B,END;Other=0A1B,END;", 0x0A1B, false},
    // The text ends inside the word END or right after a comma: nothing
    // past the last byte is read (the buffers below have no room to spare).
    {"EndCutAtTheEndOfTheData", "Model=0A1B,0C2D,EN\0"s, 0x1234, false},
    {"CommaAsLastValueCharacter", "Model=0A1B,\0"s, 0x1234, false},
    {"DigitsUpToTheEnd", "Model=0A1B\0"s, 0x0A1B, true},
};

class ModelListTest : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelListTest, AnswersWhetherTheModelSettingListsTheSystem) {
  const ModelCase& c = GetParam();
  // Exactly as many bytes as the text, so that any read past it is caught.
  std::unique_ptr<char[]> text(new char[c.text.size()]);
  std::memcpy(text.get(), c.text.data(), c.text.size());
  EXPECT_EQ(ModelIsListed(c.system, text.get(), (i32)c.text.size()), c.listed);
}

INSTANTIATE_TEST_SUITE_P(Texts, ModelListTest, testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelListWalkTest, OverwritesEveryEqualsSignItReaches) {
  std::string text = "A=1;B=2;Model=0A1B,END;C=3;";
  std::vector<char> buffer(text.begin(), text.end());
  EXPECT_TRUE(ModelIsListed(0x0A1B, buffer.data(), (i32)buffer.size()));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()),
            "A\0"
            "1;B\0"
            "2;Model\0"
            "0A1B,END;C=3;"s);
}

TEST(ModelListWalkTest, EmptyOrNegativeLengthListsNothing) {
  char text[] = "Model=0A1B,END;";
  EXPECT_FALSE(ModelIsListed(0x0A1B, text, 0));
  EXPECT_FALSE(ModelIsListed(0x0A1B, text, -1));
  EXPECT_EQ(text[5], '=');
}

// ---------------------------------------------------------------- CheckSystemModel

class SystemModelTest : public testing::Test {
 protected:
  HostPei pei;
  PlatformRecord record{0, 0};
  PlatformInfoPpi platform{0, &record};

  void InstallPlatform(u16 system) {
    record.SystemId = system;
    ASSERT_EQ(pei.InstallPpi(gPlatformInfoPpiGuid, &platform), EFI_SUCCESS);
  }
  static pkgwriter::Container PackageWithModels(const Bytes& models, uint32_t version = 1) {
    pkgwriter::Container package;
    package.format_version = version;
    package.entries.push_back(pkgwriter::MakeEntry(OtherGuid(1), ToBytes("image")));
    package.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kSupportedModels, models));
    return package;
  }
};

TEST_F(SystemModelTest, PlatformIdentifierIsReadThroughTheRecordPointer) {
  InstallPlatform(0xBEEF);
  u16 system = 0;
  EXPECT_TRUE(ReadSystemIdentifier(pei.Services(), &system));
  EXPECT_EQ(system, 0xBEEF);
}

struct CheckCase {
  const char* name;
  Bytes models;
  bool with_model_entry;
  uint32_t format_version;
  u16 system;
  bool accepted;
  const char* refusal;  // the module's step and reason ("" when accepted)
};

const CheckCase kCheckCases[] = {
    {"Listed", pkgwriter::ModelList({0x0A1B, 0x0C2D}), true, 1, 0x0C2D, true, ""},
    {"ListedInVersionTwo", pkgwriter::ModelList({0x0A1B, 0x0C2D}), true, 2, 0x0A1B, true, ""},
    {"NotListed", pkgwriter::ModelList({0x0A1B, 0x0C2D}), true, 1, 0x1234, false,
     "model list: system not listed"},
    {"AfterOtherSettings", ToBytes("Vendor=x;Kind=y;Model=0C2D,END;"), true, 1, 0x0C2D, true, ""},
    {"OnlyOtherSettings", ToBytes("Vendor=x;Kind=y;"), true, 1, 0x0C2D, false,
     "model list: no model setting"},
    {"NoModelListEntry", {}, false, 1, 0x0A1B, false, "model list: no model list"},
    {"EmptyModelList", {}, true, 1, 0x0A1B, false, "model list: model list unreadable"},
    {"ValueWithoutEnd", ToBytes("Model=0A1B,"), true, 1, 0x0A1B, false,
     "model list: model value unended"},
};

class SystemModelCaseTest : public SystemModelTest,
                            public testing::WithParamInterface<CheckCase> {};

TEST_P(SystemModelCaseTest, RefusesPackagesThatDoNotListTheSystem) {
  const CheckCase& c = GetParam();
  InstallPlatform(c.system);
  pkgwriter::Container package = PackageWithModels(c.models, c.format_version);
  if (!c.with_model_entry) package.entries.pop_back();
  PfsReader* container = OpenPackage(package);
  ASSERT_NE(container, nullptr);
  HostClearRefusal();
  EXPECT_EQ(CheckSystemModel(pei.Services(), container), c.accepted);
  EXPECT_EQ(RefusalText(), c.refusal);
  // The entry stream is closed again: the container can still be walked.
  EXPECT_EQ(container->FirstEntry(), SR_SUCCESS);
  container->Release();
}

INSTANTIATE_TEST_SUITE_P(Packages, SystemModelCaseTest, testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemModelTest, RefusesWithoutThePlatformPpiOrItsRecord) {
  PfsReader* container = OpenPackage(PackageWithModels(pkgwriter::ModelList({0x0000})));
  ASSERT_NE(container, nullptr);
  EXPECT_FALSE(CheckSystemModel(pei.Services(), container));
  // A platform interface without a record names no system.
  platform.Record = nullptr;
  InstallPlatform(0);
  u16 system = 0x1111;
  EXPECT_FALSE(ReadSystemIdentifier(pei.Services(), &system));
  EXPECT_EQ(system, 0x1111);
  EXPECT_FALSE(CheckSystemModel(pei.Services(), container));
  container->Release();
}

TEST_F(SystemModelTest, RefusesWhenTheTextBufferCannotBeAllocated) {
  InstallPlatform(0x0A1B);
  PfsReader* container = OpenPackage(PackageWithModels(pkgwriter::ModelList({0x0A1B})));
  ASSERT_NE(container, nullptr);
  pei.ResetCounters();
  ASSERT_TRUE(CheckSystemModel(pei.Services(), container));
  ASSERT_EQ(pei.counters().pool_calls, 1u);  // the text buffer alone
  pei.FailAllocationNumber(1);
  EXPECT_FALSE(CheckSystemModel(pei.Services(), container));
  EXPECT_EQ(container->FirstEntry(), SR_SUCCESS);
  container->Release();
}

// ---------------------------------------------------------------- SelectSystemPackage

pkgwriter::Entry SystemPackageEntry(const Bytes& list, const Bytes& data) {
  pkgwriter::Entry entry = pkgwriter::MakeEntry(pkgwriter::guids::kSystemPackage, data);
  entry.metadata.bytes = list;
  return entry;
}

// An update file whose payload is a package with one entry named marker.
Bytes NestedUpdateFile(uint8_t marker) {
  pkgwriter::Container nested;
  nested.entries.push_back(pkgwriter::MakeEntry(OtherGuid(marker), ToBytes("nested image")));
  pkgwriter::UpdateFileOptions framing;
  framing.prefix = Bytes(2048, 0x11);
  framing.suffix = Bytes(100, 0x22);
  return pkgwriter::WriteUpdateFile(framing, pkgwriter::WriteContainer(nested));
}

Bytes ListOfSize(size_t size, u16 last_item) {
  // Items that never match, then the given item so that the list ends with it.
  std::string text;
  while (text.size() + 5 < size) text += "FFFF,";
  text.resize(size - 5, 'F');
  char item[6];
  std::snprintf(item, sizeof(item), "%04X,", last_item);
  text += item;
  return ToBytes(text);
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

const SelectCase kSelectCases[] = {
    {"Listed",
     {pkgwriter::MakeEntry(OtherGuid(1), ToBytes("outer")),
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
     {SystemPackageEntry(ToBytes("0a1b,0c2d,END"), NestedUpdateFile(7))},
     0x0A1B,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"ItemsAfterEndAreNotRead",
     {SystemPackageEntry(ToBytes("0A1B,END0C2D,"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    // An END item of five characters keeps the next item in step.
    {"ItemsAfterAnEndItemAreNotRead",
     {SystemPackageEntry(ToBytes("0A1B,END,,0C2D,"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"ItemsAreFiveCharactersApart",
     {SystemPackageEntry(ToBytes("X0C2D,0C2D"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"ItemWithoutCommaAtTheEnd",
     {SystemPackageEntry(ToBytes("0A1B,0C2D"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    // The same, after a longer list whose comma is still in the list buffer
    // right after the short one's bytes.
    {"ItemWithoutCommaAfterALongerList",
     {SystemPackageEntry(ToBytes("ZZZZ,ZZZZ,"), NestedUpdateFile(6)),
      SystemPackageEntry(ToBytes("ZZZZ,0C2D"), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"UnlistedAsLastEntryLeavesStateOne",
     {pkgwriter::MakeEntry(OtherGuid(1), ToBytes("outer")),
      SystemPackageEntry(pkgwriter::SystemList({0x0A1B}), NestedUpdateFile(7))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kUnlisted,
     -1,
     "system package: last system package unlisted"},
    {"UnlistedFollowedByAnEntryLeavesStateZero",
     {SystemPackageEntry(pkgwriter::SystemList({0x0A1B}), NestedUpdateFile(7)),
      pkgwriter::MakeEntry(OtherGuid(1), ToBytes("outer"))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kNone,
     -1,
     "system package: last system package unlisted"},
    {"NoSystemPackageEntry",
     {pkgwriter::MakeEntry(OtherGuid(1), ToBytes("outer")),
      pkgwriter::MakeEntry(pkgwriter::guids::kSupportedModels, pkgwriter::ModelList({0x0C2D}))},
     0x0C2D,
     SelectResult::kNotListed,
     SystemPackageState::kNone,
     -1,
     "system package: last system package unlisted"},
    {"ListOf3001Bytes",
     {SystemPackageEntry(ListOfSize(kMaxSystemList + 1, 0x0C2D), NestedUpdateFile(7)),
      pkgwriter::MakeEntry(OtherGuid(1), ToBytes("outer"))},
     0x0C2D,
     SelectResult::kListTooLarge,
     SystemPackageState::kUnlisted,
     -1,
     "system package: system list too large"},
    {"EmptyListIsUnreadable",
     {SystemPackageEntry({}, NestedUpdateFile(7)),
      pkgwriter::MakeEntry(OtherGuid(1), ToBytes("outer"))},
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
                         pkgwriter::WriteUpdateFile({}, ToBytes("not a container")))},
     0x0C2D,
     SelectResult::kNestedInvalid,
     SystemPackageState::kListed,
     -1,
     "system package: nested package invalid"},
};

class SelectSystemPackageTest : public testing::TestWithParam<SelectCase> {
 protected:
  HostPei pei;
};

TEST_P(SelectSystemPackageTest, ReplacesThePackageOnlyForAListedSystem) {
  const SelectCase& c = GetParam();
  pkgwriter::Container package;
  package.entries = c.entries;
  PfsReader* outer = OpenPackage(package);
  ASSERT_NE(outer, nullptr);

  PfsReader* container = outer;
  auto state = static_cast<SystemPackageState>(0xDEAD);
  HostClearRefusal();
  EXPECT_EQ(SelectSystemPackage(c.system, &container, &state), c.code);
  EXPECT_EQ(state, c.state);
  // Also when the state is none: the caller then goes on, and a later step's
  // report or the success clears this one.
  EXPECT_EQ(RefusalText(), c.refusal);
  if (c.nested_marker < 0) {
    EXPECT_EQ(container, outer);
  } else {
    ASSERT_NE(container, outer);
    EXPECT_EQ(container->GetEntryCount(), 1u);
    EXPECT_EQ(container->FindEntry(AsGuid(OtherGuid((uint8_t)c.nested_marker))), SR_SUCCESS);
    container->Release();
  }
  // Every "R" that was opened has been closed again.
  EXPECT_EQ(outer->FirstEntry(), SR_SUCCESS);
  outer->Release();
}

INSTANTIATE_TEST_SUITE_P(Packages, SelectSystemPackageTest, testing::ValuesIn(kSelectCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
