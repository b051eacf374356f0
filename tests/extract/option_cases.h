// The option words of the update options' tests, each with the flags the
// module sets (a row of digits, one per byte of its record, in the record's
// order) and whether it accepts them; shared with the tests that decode the
// same words through pkgtool's library.
#pragma once

#include <string>
#include <vector>

namespace extract_cases {

// No flag set.
inline const std::string kNone(13, '0');

struct ParseCase {
  const char* name;
  std::vector<std::string> words;
  std::string flags;
  bool accepted;
};

inline const ParseCase kParseCases[] = {
    {"NoOptions", {"prog"}, kNone, true},
    {"FirstWordIsNeverAnOption", {"-ForceUseSpi"}, kNone, true},
    {"EachFlagInItsByte",
     {"prog", "-keeplogo", "-s", "-f", "-updatelom", "-pm", "-NoVideo", "-ForceIt", "-VornLogo",
      "-baseonly", "-ForceUseSpi", "-ForceiFuse"},
     "0111111111011",
     true},
    {"Econly", {"prog", "/econly"}, "1000000000000", true},
    {"EconlyAndBaseonly", {"prog", "-econly", "/BASEONLY"}, "1000000001000", false},
    {"EconlyTwice", {"prog", "-econly", "-econly"}, "1000000000000", false},
    {"BaseonlyTwice", {"prog", "-baseonly", "/BaseOnly"}, "0000000001000", false},
    {"ForceUseSpiInAnyCase", {"prog", "/forceusespi"}, "0000000000010", true},
    {"PmPrefix", {"prog", "-pmfoo"}, "0000010000000", true},
    {"PmUpperCase", {"prog", "-PM"}, "0000010000000", true},
    {"PTooShort", {"prog", "-p"}, kNone, true},
    {"OnePrefixCharacterOnly", {"prog", "--econly"}, kNone, true},
    {"OdSetsNothing", {"prog", "-od", "-Od"}, kNone, true},
    {"NoPrefix", {"prog", "econly", "s"}, kNone, true},
    {"PrefixAlone", {"prog", "-", "/"}, kNone, true},
    {"WholeNamesOnly", {"prog", "-ss", "-fs", "-keeplogos", "-econlyX"}, kNone, true},
    {"UnknownOptionsAreIgnored", {"prog", "-x", "-S", "/help"}, "0010000000000", true},
};

}  // namespace extract_cases
