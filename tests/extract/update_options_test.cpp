#include "extract/update_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decode/flat_package_reader.h"
#include "host/fault_points.h"
#include "host/host_pei.h"
#include "stream/buffer_manager.h"
#include "tests/common/refusal_text.h"
#include "tests/extract/open_package.h"
#include "tests/extract/option_cases.h"
#include "tools/pkgwriter/pkgwriter.h"

namespace {

using pkgwriter::Bytes;
using namespace std::string_literals;
using namespace extract_cases;

// The 13 flags as a row of digits, byte 0 first.
std::string Flags(const UpdateOptions& options) {
  const u8* bytes = reinterpret_cast<const u8*>(&options);
  std::string row;
  for (size_t i = 0; i < sizeof(UpdateOptions); ++i)
    row += bytes[i] > 9 ? '?' : (char)('0' + bytes[i]);
  return row;
}

UpdateOptions Filled(u8 value) {
  UpdateOptions options;
  std::memset(&options, value, sizeof(options));
  return options;
}

const std::string kUntouched(13, '?');  // what Flags shows for a record filled with 0xAA

// ---------------------------------------------------------------- MatchOptionWord

struct MatchCase {
  const char* word;
  const char* name;
  // True asks for equal length and letters; false only asks that word begins with name.
  bool whole;
  bool match;
};

const MatchCase kMatchCases[] = {
    {"econly", "econly", true, true},
    {"ECONLY", "econly", true, true},
    {"eConLy", "ECONLY", true, true},
    {"NOVIDEO", "NoVideo", true, true},
    {"econlyx", "econly", true, false},
    {"econl", "econly", true, false},
    {"", "econly", true, false},
    {"", "", true, true},
    {"Z", "z", true, true},  // the last letter folds too
    {"pmfoo", "pm", false, true},
    {"PM", "pm", false, true},
    {"pm", "pm", false, true},
    {"p", "pm", false, false},
    {"", "pm", false, false},
    {"xpm", "pm", false, false},
    {"anything", "", false, true},
    // Only A to Z fold: characters 32 apart outside the letters stay apart.
    {"@", "`", true, false},
    {"[", "{", true, false},
    {"\xC1", "\xE1", true, false},
};

class MatchOptionWordTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchOptionWordTest, ComparesWithoutTheCaseOfLetters) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(MatchOptionWord(c.word, c.name, c.whole), c.match)
      << '"' << c.word << "\" against \"" << c.name << '"' << (c.whole ? " whole" : " prefix");
}

INSTANTIATE_TEST_SUITE_P(Words, MatchOptionWordTest, testing::ValuesIn(kMatchCases));

// ---------------------------------------------------------------- ParseUpdateOptions

class ParseUpdateOptionsTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseUpdateOptionsTest, SetsTheFlagOfEachOption) {
  const ParseCase& c = GetParam();
  std::vector<const char*> words;
  for (const std::string& w : c.words) words.push_back(w.c_str());
  UpdateOptions options = Filled(0xAA);
  EXPECT_EQ(ParseUpdateOptions((int16_t)words.size(), words.data(), &options), c.accepted);
  EXPECT_EQ(Flags(options), c.flags);
  // A tool's naming of each word agrees with the parser: a word has a name
  // exactly when it sets a flag on its own.
  for (size_t i = 1; i < words.size(); ++i) {
    const char* alone[] = {"prog", words[i]};
    UpdateOptions one = Filled(0xAA);
    ParseUpdateOptions(2, alone, &one);
    EXPECT_EQ(OptionNameOf(words[i]) != nullptr, Flags(one) != kNone) << words[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Words, ParseUpdateOptionsTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OptionNameOfTest, NamesTheOptionAWordSets) {
  const struct {
    const char* word;
    const char* name;  // null: no option
  } cases[] = {
      {"-econly", "econly"}, {"/BASEONLY", "baseonly"}, {"/forceusespi", "ForceUseSpi"},
      {"-S", "s"},           {"-pmfoo", "pm"},          {"-PM", "pm"},
      {"-p", nullptr},       {"--econly", nullptr},     {"econly", nullptr},
      {"-", nullptr},        {"-keeplogos", nullptr},   {"-od", nullptr},
  };
  for (const auto& c : cases) {
    const char* name = OptionNameOf(c.word);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.word;
    } else {
      EXPECT_STREQ(name, c.name) << c.word;
    }
  }
}

TEST(ParseUpdateOptionsArgumentsTest, CountsAndMissingArrays) {
  UpdateOptions options = Filled(0xAA);
  // A positive count without an array is refused before the record is touched. With a count of 0
  // or below the array isn't needed, so null is accepted and the record is cleared.
  EXPECT_FALSE(ParseUpdateOptions(3, nullptr, &options));
  EXPECT_EQ(Flags(options), kUntouched);
  EXPECT_TRUE(ParseUpdateOptions(0, nullptr, &options));
  EXPECT_EQ(Flags(options), kNone);

  options = Filled(0xAA);
  EXPECT_TRUE(ParseUpdateOptions(-1, nullptr, &options));
  EXPECT_EQ(Flags(options), kNone);

  const char* words[] = {"prog", "-s"};
  // Without a record to fill the answer is false, even though the words are valid.
  EXPECT_FALSE(ParseUpdateOptions(2, words, nullptr));
  // Only words below the count are looked at.
  options = Filled(0xAA);
  EXPECT_TRUE(ParseUpdateOptions(1, words, &options));
  EXPECT_EQ(Flags(options), kNone);
}

// ---------------------------------------------------------------- ReadUpdateOptions

// Options data with its word text cut or padded: the count, the words each
// with its NUL byte, then `tail` as it is.
Bytes OptionsBytes(const std::vector<std::string>& words, std::optional<int16_t> count,
                   const std::string& tail = "") {
  // A given count is stored whether or not it fits the words, which is how the cases below make
  // the two disagree. The tail follows the last NUL, so a tail of "-f" is a word with no end.
  Bytes data = pkgwriter::OptionsData(words, count);
  data.insert(data.end(), tail.begin(), tail.end());
  return data;
}

std::vector<std::string> SixtyFourWords() {
  // Together with "-unknown1" to "-unknown62" this makes 63 words. None of the fillers is a known
  // option, so the flag of ForceIt proves that word 63 was reached.
  std::vector<std::string> words = {"prog"};
  while (words.size() < 63) words.push_back("-unknown" + std::to_string(words.size()));
  words.push_back("-ForceIt");  // word 63, the last one the count allows
  return words;
}

std::vector<std::string> SixtyFiveWords() {
  std::vector<std::string> words = SixtyFourWords();
  // This is word 64, one more than may be counted.
  words.push_back("-s");
  return words;
}

struct ReadCase {
  const char* name;
  std::optional<Bytes> data;  // no options entry when empty
  std::string flags;
  bool accepted;
  const char* refusal;  // the module's step and reason ("" when accepted)
};

const ReadCase kReadCases[] = {
    {"NoOptionsEntry", std::nullopt, kNone, true, ""},
    {"Words", OptionsBytes({"prog", "-s", "/KeepLogo"}, std::nullopt), "0110000000000", true, ""},
    {"EconlyAndBaseonly", OptionsBytes({"prog", "-econly", "/BASEONLY"}, std::nullopt),
     "1000000001000", false, "options: exclusive options"},
    {"ForceUseSpi", OptionsBytes({"prog", "-ForceUseSpi"}, std::nullopt), "0000000000010", true,
     ""},
    {"Count64With64Words", OptionsBytes(SixtyFourWords(), 64), "0000000100000", true, ""},
    {"Count65", OptionsBytes(SixtyFiveWords(), 65), kUntouched, false,
     "options: too many option words"},
    {"CountAtItsLargest", OptionsBytes({"prog", "-s"}, 0x7FFF), kUntouched, false,
     "options: too many option words"},
    {"Count5WithThreeWords", OptionsBytes({"prog", "-s", "-f"}, 5), "0011000000000", true, ""},
    {"CountBelowTheWords", OptionsBytes({"prog", "-s", "-f"}, 2), "0010000000000", true, ""},
    {"LastWordWithoutNul", OptionsBytes({"prog", "-s"}, 3, "-f"), "0010000000000", true, ""},
    {"OnlyWordWithoutNul", OptionsBytes({}, 2, "prog"), kNone, true, ""},
    {"CountMinusOne", OptionsBytes({"prog", "-s"}, -1), kNone, true, ""},
    {"CountZero", OptionsBytes({"prog", "-s"}, 0), kNone, true, ""},
    {"CountWithoutText", OptionsBytes({}, 3), kNone, true, ""},
    {"EmptyData", Bytes{}, kNone, true, ""},
    {"OneByteOfData", Bytes{0x05}, kNone, true, ""},
    // 32768 bytes of words are read; one more and the entry is not read at all.
    {"LargestText", OptionsBytes({"prog", "-s"}, 2, std::string(32768 - 8, '\0')), "0010000000000",
     true, ""},
    {"TextOneByteTooLarge", OptionsBytes({"prog", "-s"}, 2, std::string(32768 - 7, '\0')), kNone,
     true, ""},
    {"TooLargeIsNotReadEvenWithABadCount",
     OptionsBytes({"prog", "-s"}, 65, std::string(32768 - 7, '\0')), kNone, true, ""},
};

class ReadUpdateOptionsTest : public testing::TestWithParam<ReadCase> {
 protected:
  HostPei pei;
};

TEST_P(ReadUpdateOptionsTest, ReadsTheOptionsEntry) {
  const ReadCase& c = GetParam();
  pkgwriter::Container package;
  package.format_version = 2;
  package.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kWholeImage, Bytes(64, 1)));
  if (c.data) package.entries.push_back(pkgwriter::MakeEntry(pkgwriter::guids::kOptions, *c.data));
  PfsReader* container = OpenPackage(package);
  ASSERT_NE(container, nullptr);

  UpdateOptions options = Filled(0xAA);
  HostClearRefusal();
  EXPECT_EQ(ReadUpdateOptions(container, &options), c.accepted);
  EXPECT_EQ(RefusalText(), c.refusal);
  EXPECT_EQ(Flags(options), c.flags);
  // The entry stream was closed again.
  EXPECT_EQ(container->FirstEntry(), SR_SUCCESS);
  container->Release();
}

INSTANTIATE_TEST_SUITE_P(Entries, ReadUpdateOptionsTest, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadUpdateOptionsMemoryTest, FailsWithoutTouchingTheRecordWhenMemoryRunsOut) {
  HostPei pei;
  pkgwriter::Container package;
  package.entries.push_back(
      pkgwriter::MakeEntry(pkgwriter::guids::kOptions, pkgwriter::OptionsData({"prog", "-s"})));
  PfsReader* container = OpenPackage(package);
  ASSERT_NE(container, nullptr);

  UpdateOptions options = Filled(0xAA);
  // Opening the container allocates as well, so the counters start again to cover the read alone.
  pei.ResetCounters();
  // A first read with enough memory shows that the entry is valid and fixes the number of
  // allocations, which the loop below relies on to reach them all.
  ASSERT_TRUE(ReadUpdateOptions(container, &options));
  ASSERT_EQ(pei.counters().pool_calls, 2u);  // the word array, then the text
  for (uint32_t failing = 1; failing <= 2; ++failing) {
    SCOPED_TRACE(failing);
    options = Filled(0xAA);
    // Counting starts anew with each call, so 1 hits the word array and 2 the text.
    pei.FailAllocationNumber(failing);
    EXPECT_FALSE(ReadUpdateOptions(container, &options));
    // The record may be cleared only after both allocations have succeeded; clearing it earlier
    // would show zeros here.
    EXPECT_EQ(Flags(options), kUntouched);
    // The entry stream must be closed on the failure paths too, or the container could not move to
    // another entry.
    EXPECT_EQ(container->FirstEntry(), SR_SUCCESS);
  }
  container->Release();
}

// A read of the count or of the words that delivers less than asked, with
// success, refuses the options: words read short are not the package's.
TEST(ReadUpdateOptionsShortReadTest, EveryShortReadRefusesTheOptions) {
  HostPei pei;
  pkgwriter::Container package;
  package.entries.push_back(pkgwriter::MakeEntry(
      pkgwriter::guids::kOptions, pkgwriter::OptionsData({"prog", "-s", "-ForceUseSpi"})));
  PfsReader* container = OpenPackage(package);
  ASSERT_NE(container, nullptr);

  UpdateOptions options = Filled(0xAA);
  ResetFaultPoints();
  ASSERT_TRUE(ReadUpdateOptions(container, &options));
  const uint32_t points = FaultPointCountsSinceReset().total;
  std::vector<std::string> refusals;
  for (uint32_t n = 1; n <= points; ++n) {
    ResetFaultPoints();
    FailFaultPoint(n);
    options = Filled(0xAA);
    HostClearRefusal();
    const bool accepted = ReadUpdateOptions(container, &options);
    if (!FaultPointFailed() || FailedFaultPoint() != FaultPoint::kShortRead) continue;
    SCOPED_TRACE(n);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(Flags(options), kUntouched);
    EXPECT_EQ(container->FirstEntry(), SR_SUCCESS);
    refusals.push_back(RefusalText());
  }
  ResetFaultPoints();
  EXPECT_EQ(refusals, (std::vector<std::string>{"options: option count unreadable",
                                                "options: option words unreadable"}));
  container->Release();
}

}  // namespace
