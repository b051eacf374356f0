// The text formatter: printf-like rendering into a fixed buffer.
#pragma once

#include "support/types.h"

// Writes formatted ASCII text into buffer and returns the number of characters
// written, not counting the terminating zero byte.
//
// A buffer size of 0 writes nothing and returns 0. Otherwise the text holds at
// most buffer_size - 1 characters and is always followed by a zero byte; once
// it is full, formatting stops (a conversion under way is cut, and the rest of
// the format text is not read).
//
// Ordinary characters are copied, except line ends: "\n", "\n\r" and "\r\n"
// are each written as "\r\n"; a lone "\r" stays as it is.
//
// A conversion is "%" [flags] [width] ["." precision] ["l" | "L"] type:
//   flags     "-" left-justify within the width (blanks on the right)
//             "+" plus sign before a non-negative "d"; " " a blank there
//             "," group decimal digits in threes with commas
//             "0" fill numbers with zeros up to the width
//   width     decimal digits or "*" (the next int argument; a negative one
//             left-justifies by its magnitude): the minimum field size
//   precision decimal digits or "*" (a negative one counts as none): for
//             numbers the minimum number of digits (a zero value with
//             precision 0 gives no digits), for texts the most characters taken
//   "l"/"L"   the integer argument is 64-bit
// Types:
//   d  int (long long with "l"), decimal with "-" for negative values
//   u  unsigned (unsigned long long with "l"), decimal
//   x  unsigned, hexadecimal with upper-case digits
//   X  as x, and filled with zeros up to the width
//   p  pointer, as X; "l", "+" and " " do not apply
//   c  16-bit character (passed as int): its low byte (none when that is 0)
//   s, S  pointer to UCS-2 text: the low byte of each character
//   a  pointer to ASCII text
//   g  pointer to an EFI_GUID, in registry form with upper-case digits
//   t  pointer to an EFI_TIME, as "MM/DD/YYYY  hh:mm"
//   r  EFI_STATUS, as its name, or as eight hexadecimal digits when it has none
//   any other character: that character, so "%%" gives "%"
// Null pointers give "<null string>", "<null guid>" and "<null time>". Zero
// filling applies only to right-justified numbers and goes between the sign
// and the digits; the width counts the sign and the grouping commas.
u32 FormatAscii(char* buffer, u32 buffer_size, const char* format, ...);

// FormatAscii with the arguments already collected.
u32 FormatAsciiArgs(char* buffer, u32 buffer_size, const char* format, __builtin_va_list arguments);
