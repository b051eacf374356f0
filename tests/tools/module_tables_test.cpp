// The module's own case tables (model lists, system package selection,
// option words, region layouts) read through pkgtool's package library,
// in-process: for every row, what pkgtool describes (the ids a list holds,
// the flags the options set, the region rule it finds broken) agrees with
// the module's answer in that row.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/entry/region_cases.h"
#include "tests/extract/model_list_cases.h"
#include "tests/extract/option_cases.h"
#include "tests/extract/system_package_cases.h"
#include "tools/pkgtool/package_checks.h"
#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/package_view.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using entry_cases::kRegionFailures;
using entry_cases::kRegionLayouts;
using entry_cases::Region;
using entry_cases::RegionFailure;
using entry_cases::RegionLayout;
using extract_cases::kModelCases;
using extract_cases::kParseCases;
using extract_cases::kSelectCases;
using extract_cases::ModelCase;
using extract_cases::ParseCase;
using extract_cases::SelectCase;
using pkgwriter::Bytes;

bool Holds(const std::vector<uint16_t>& ids, uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class ModelListRead : public testing::TestWithParam<ModelCase> {};

// The ids pkgtool lists for a model text hold the system exactly when the
// module's walk finds it listed.
TEST_P(ModelListRead, ListsTheSystemExactlyWhenTheModuleDoes) {
  const ModelCase& c = GetParam();
  const Bytes text(c.text.begin(), c.text.end());
  EXPECT_EQ(Holds(pkgtool::ModelListIds(text), c.system), c.listed);
}

INSTANTIATE_TEST_SUITE_P(ModuleRows, ModelListRead, testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SystemPackageRead : public testing::TestWithParam<SelectCase> {};

// The package opened as pkgtool opens any input: the first system package
// entry whose list pkgtool reads as holding the system is the one the
// module selects, and its nested package is the one that replaces the
// outer package. No entry lists it exactly when the module answers that
// the system is not listed (or the list is too large or unreadable).
TEST_P(SystemPackageRead, FindsTheEntryTheModuleSelects) {
  const SelectCase& c = GetParam();
  pkgwriter::Container package;
  package.entries = c.entries;
  pkgtool::InflateBudget budget;
  const auto view =
      pkgtool::OpenPackage(pkgwriter::WriteContainer(package), pkgtool::InputForm::kAny, budget);
  ASSERT_TRUE(view.ok()) << pkgtool::ErrorText(view.error());
  const auto& entries = view->container.entries;
  size_t listing = entries.size();
  for (size_t i = 0; i < entries.size() && listing == entries.size(); ++i) {
    if (entries[i].guid != pkgwriter::guids::kSystemPackage) continue;
    if (Holds(pkgtool::SystemListIds(entries[i].bytes[pkgtool::kMetadata]), c.system)) listing = i;
  }
  const bool module_lists = c.code != SelectResult::kNotListed &&
                            c.code != SelectResult::kListTooLarge &&
                            c.code != SelectResult::kListUnreadable;
  EXPECT_EQ(listing != entries.size(), module_lists);
  if (c.nested_marker < 0 || listing == entries.size()) return;
  const auto nested = pkgtool::OpenNested(*view, listing, budget);
  ASSERT_TRUE(nested.has_value());
  ASSERT_TRUE(nested->ok()) << pkgtool::ErrorText(nested->error());
  const auto& inner = (*nested)->container;
  ASSERT_EQ(inner.entries.size(), 1u);
  EXPECT_EQ(inner.entries[0].guid, extract_cases::OtherGuid((uint8_t)c.nested_marker));
}

INSTANTIATE_TEST_SUITE_P(ModuleRows, SystemPackageRead, testing::ValuesIn(kSelectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The flag names in the order of the module's options record, one digit
// each in the rows.
const char* const kRecordOrder[] = {"econly", "keeplogo",    "s",         "f",        "updatelom",
                                    "pm",     "NoVideo",     "ForceIt",   "VornLogo", "baseonly",
                                    "Od",     "ForceUseSpi", "ForceiFuse"};

class OptionWordsRead : public testing::TestWithParam<ParseCase> {};

// The words written as an options entry and decoded by pkgtool: the flags
// it names are the row's digits, and it accepts them exactly when the
// module does.
TEST_P(OptionWordsRead, SetsTheFlagsTheModuleSets) {
  const ParseCase& c = GetParam();
  const Bytes data = pkgwriter::OptionsData(c.words);
  const pkgtool::OptionsDecision decision = pkgtool::DecideOptions(&data);
  std::string row(std::size(kRecordOrder), '0');
  for (const std::string& flag : decision.flags) {
    const auto at = std::find(std::begin(kRecordOrder), std::end(kRecordOrder), flag);
    ASSERT_NE(at, std::end(kRecordOrder)) << flag;
    row[(size_t)(at - std::begin(kRecordOrder))] = '1';
  }
  EXPECT_EQ(row, c.flags);
  EXPECT_EQ(decision.accepted, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(ModuleRows, OptionWordsRead, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first region rule pkgtool's checks find the module refusing in a
// package of this region image, as the module reports it ("regions: region
// beyond image"); empty when they find none.
std::string FirstRegionRefusal(const std::vector<Region>& regions) {
  pkgwriter::Container package;
  package.entries = {entry_cases::RegionImageEntry(regions)};
  pkgtool::InflateBudget budget;
  const auto view =
      pkgtool::OpenPackage(pkgwriter::WriteContainer(package), pkgtool::InputForm::kAny, budget);
  EXPECT_TRUE(view.ok()) << pkgtool::ErrorText(view.error());
  if (!view.ok()) return "(unread)";
  for (const pkgtool::Finding& finding : pkgtool::CheckPackage(*view, budget)) {
    if (!finding.module_refuses) continue;
    if (finding.reason == RefusalReason::kNone) return "(" + finding.what + ")";
    return std::string("regions: ") + RefusalReasonName(finding.reason);
  }
  return "";
}

class RegionLayoutCheck : public testing::TestWithParam<RegionLayout> {};

// A layout the module assembles breaks none of its rules under pkgtool's
// checks.
TEST_P(RegionLayoutCheck, FindsNothingTheModuleRefuses) {
  EXPECT_EQ(FirstRegionRefusal(GetParam().regions), "");
}

INSTANTIATE_TEST_SUITE_P(ModuleRows, RegionLayoutCheck, testing::ValuesIn(kRegionLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

class RegionFailureCheck : public testing::TestWithParam<RegionFailure> {};

// A layout the module refuses at the regions step: pkgtool's first refusing
// finding names the module's reason. One it refuses for the output buffer
// only is sound to pkgtool, which checks without one.
TEST_P(RegionFailureCheck, FindsTheReasonTheModuleReports) {
  const RegionFailure& c = GetParam();
  const std::string refusal = c.refusal;
  EXPECT_EQ(FirstRegionRefusal(c.regions), refusal.rfind("regions: ", 0) == 0 ? refusal : "");
}

INSTANTIATE_TEST_SUITE_P(ModuleRows, RegionFailureCheck, testing::ValuesIn(kRegionFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
