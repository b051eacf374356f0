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
#include "tests/extract/model_list_cases.h"
#include "tests/extract/open_package.h"
#include "tests/extract/system_package_cases.h"
#include "tests/common/refusal_text.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;
using namespace std::string_literals;
using namespace extract_cases;

// Borrows the bytes of guid. A temporary argument lives until the end of the full expression, so
// the pointer may be used within the same call but not stored.
const EFI_GUID* AsGuid(const pkgwriter::Guid& guid) {
  return reinterpret_cast<const EFI_GUID*>(guid.bytes.data());
}

// ---------------------------------------------------------------- model list walk

class ModelListTest : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelListTest, AnswersWhetherTheModelSettingListsTheSystem) {
  const ModelCase& c = GetParam();
  // Exactly as many bytes as the text, so that any read past it is caught.
  std::unique_ptr<char[]> text(new char[c.text.size()]);
  // The walk writes into the text it is given, so it gets a copy and the constant table stays
  // intact. No terminating NUL is added; the length alone marks the end.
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
  // Index 5 is the '=' behind the five letters of "Model". It is unchanged, so the text was not
  // walked at all.
  EXPECT_EQ(text[5], '=');
}

// ---------------------------------------------------------------- CheckSystemModel

class SystemModelTest : public testing::Test {
 protected:
  HostPei pei;
  PlatformRecord record{0, 0};
  // Holds the address of record, so an identifier stored there later is what a reader of the
  // interface sees.
  PlatformInfoPpi platform{0, &record};

  void InstallPlatform(u16 system) {
    record.SystemId = system;
    ASSERT_EQ(pei.InstallPpi(gPlatformInfoPpiGuid, &platform), EFI_SUCCESS);
  }
  static pkgwriter::Container PackageWithModels(const Bytes& models, uint32_t version = 1) {
    pkgwriter::Container package;
    package.format_version = version;
    package.entries.push_back(pkgwriter::MakeEntry(OtherGuid(1), TextBytes("image")));
    package.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kSupportedModels, models));
    return package;
  }
};

// Starts from 0, so that the expected value can only come from the installed record.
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
    {"AfterOtherSettings", TextBytes("Vendor=x;Kind=y;Model=0C2D,END;"), true, 1, 0x0C2D, true, ""},
    {"OnlyOtherSettings", TextBytes("Vendor=x;Kind=y;"), true, 1, 0x0C2D, false,
     "model list: no model setting"},
    {"NoModelListEntry", {}, false, 1, 0x0A1B, false, "model list: no model list"},
    {"EmptyModelList", {}, true, 1, 0x0A1B, false, "model list: model list unreadable"},
    {"ValueWithoutEnd", TextBytes("Model=0A1B,"), true, 1, 0x0A1B, false,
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

// The package lists system 0000 on purpose. If a missing identifier were treated as 0, the package
// would be accepted, so both refusals show that no default is used.
TEST_F(SystemModelTest, RefusesWithoutThePlatformPpiOrItsRecord) {
  PfsReader* container = OpenPackage(PackageWithModels(pkgwriter::ModelList({0x0000})));
  ASSERT_NE(container, nullptr);
  EXPECT_FALSE(CheckSystemModel(pei.Services(), container));
  // A platform interface without a record names no system.
  platform.Record = nullptr;
  InstallPlatform(0);
  // A value that is not 0, so that any write to the output on failure would be noticed.
  u16 system = 0x1111;
  EXPECT_FALSE(ReadSystemIdentifier(pei.Services(), &system));
  EXPECT_EQ(system, 0x1111);
  EXPECT_FALSE(CheckSystemModel(pei.Services(), container));
  container->Release();
}

TEST_F(SystemModelTest, RefusesAPlatformPpiWithoutAnInterface) {
  ASSERT_EQ(pei.InstallPpi(gPlatformInfoPpiGuid, nullptr), EFI_SUCCESS);
  u16 system = 0x1111;
  EXPECT_FALSE(ReadSystemIdentifier(pei.Services(), &system));
  EXPECT_EQ(system, 0x1111);
}

TEST_F(SystemModelTest, RefusesWhenTheTextBufferCannotBeAllocated) {
  InstallPlatform(0x0A1B);
  PfsReader* container = OpenPackage(PackageWithModels(pkgwriter::ModelList({0x0A1B})));
  ASSERT_NE(container, nullptr);
  pei.ResetCounters();
  // A successful run first: it shows that the package is acceptable, so the refusal below comes
  // from the failed allocation. It also counts the allocations; with just one, failing number 1
  // means failing the text buffer.
  ASSERT_TRUE(CheckSystemModel(pei.Services(), container));
  ASSERT_EQ(pei.counters().pool_calls, 1u);  // the text buffer alone
  pei.FailAllocationNumber(1);
  EXPECT_FALSE(CheckSystemModel(pei.Services(), container));
  // The failure path must close the entry's part as well, or this walk would be refused.
  EXPECT_EQ(container->FirstEntry(), SR_SUCCESS);
  container->Release();
}

// ---------------------------------------------------------------- SelectSystemPackage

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
