// The module's own case tables (model lists, system package selection,
// option words) read through pkgtool's package library, in-process: for
// every row, what pkgtool describes (the ids a list holds, the flags the
// options set) agrees with the module's answer in that row.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/extract/model_list_cases.h"
#include "tests/extract/option_cases.h"
#include "tests/extract/system_package_cases.h"
#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/package_view.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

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
  Bytes data = {(uint8_t)c.words.size(), (uint8_t)(c.words.size() >> 8)};
  for (const std::string& word : c.words) {
    data.insert(data.end(), word.begin(), word.end());
    data.push_back(0);
  }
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

}  // namespace
