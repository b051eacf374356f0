// The refusal vocabulary: its texts are what tools print and match on, and
// docs/decisions.md is the reference users read, so both are held to the
// module's own list of causes.
#include "extract/refusal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace {

using Cause = std::tuple<std::string, std::string, std::string>;  // step, reason, status

std::string StatusName(EFI_STATUS status) {
  static const std::map<EFI_STATUS, std::string> kNames = {
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"}};
  auto found = kNames.find(status);
  return found != kNames.end() ? found->second : "unknown status";
}

// The text between the first pair of backquotes of a table cell.
std::string Quoted(const std::string& cell) {
  const size_t open = cell.find('`');
  const size_t close = cell.find('`', open + 1);
  if (open == std::string::npos || close == std::string::npos) return cell;
  return cell.substr(open + 1, close - open - 1);
}

// The rows of the decision table: | `step` | `reason` | `STATUS` | when |.
std::multiset<Cause> DocumentedCauses() {
  std::ifstream doc(std::string(SOURCE_DIR) + "/docs/decisions.md");
  EXPECT_TRUE(doc.good());
  std::multiset<Cause> causes;
  std::string line;
  while (std::getline(doc, line)) {
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 3) {
      ADD_FAILURE() << "short row: " << line;
      continue;
    }
    causes.insert({Quoted(cells[0]), Quoted(cells[1]), Quoted(cells[2])});
  }
  return causes;
}

TEST(RefusalVocabulary, DecisionTableListsExactlyTheModulesCauses) {
  std::multiset<Cause> module;
  for (const RefusalCause& cause : kRefusalCauses) {
    module.insert(
        {RefusalStepName(cause.step), RefusalReasonName(cause.reason), StatusName(cause.status)});
  }
  const std::multiset<Cause> documented = DocumentedCauses();
  for (const Cause& cause : module) {
    EXPECT_EQ(documented.count(cause), module.count(cause))
        << "docs/decisions.md: " << std::get<0>(cause) << " / " << std::get<1>(cause) << " / "
        << std::get<2>(cause);
  }
  for (const Cause& cause : documented) {
    EXPECT_EQ(module.count(cause), documented.count(cause))
        << "not a cause of the module: " << std::get<0>(cause) << " / " << std::get<1>(cause)
        << " / " << std::get<2>(cause);
  }
}

// Every reason is some step's cause, and every text is distinct and lower
// case: tools tell the reasons apart by it.
TEST(RefusalVocabulary, EveryReasonHasOneDistinctTextAndAStep) {
  std::set<std::string> texts;
  for (u32 value = 1; value < (u32)RefusalReason::kCount; ++value) {
    const RefusalReason reason = (RefusalReason)value;
    const std::string text = RefusalReasonName(reason);
    EXPECT_FALSE(text.empty()) << value;
    EXPECT_TRUE(texts.insert(text).second) << "twice: " << text;
    for (char c : text) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == ' ') << text;
    bool caused = false;
    for (const RefusalCause& cause : kRefusalCauses) caused = caused || cause.reason == reason;
    EXPECT_TRUE(caused) << text << " is no step's cause";
  }
  EXPECT_STREQ(RefusalReasonName(RefusalReason::kCount), "");
  EXPECT_STREQ(RefusalStepName((RefusalStep)200), "");
}

}  // namespace
