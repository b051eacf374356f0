// The model list texts of the model check's tests, each with a system
// identifier and whether the module's walk finds it listed; shared with the
// tests that read the same texts through pkgtool's library.
#pragma once

#include <string>

#include "support/types.h"

namespace extract_cases {

using namespace std::string_literals;

struct ModelCase {
  const char* name;
  std::string text;
  u16 system;
  bool listed;
};

inline const ModelCase kModelCases[] = {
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

}  // namespace extract_cases
