#include "support/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pi/uefi_base.h"

namespace {

// Formats into a roomy buffer and checks the returned length against the
// terminating zero.
template <class... Args>
std::string Format(const char* format, Args... args) {
  char buffer[512];
  // The fill is not zero, so the zero found at buffer[length] below must have been written by the
  // formatter.
  std::memset(buffer, 0x5A, sizeof(buffer));
  u32 length = FormatAscii(buffer, sizeof(buffer), format, args...);
  EXPECT_LT(length, sizeof(buffer));
  EXPECT_EQ(buffer[length], 0) << "no zero byte after the text of " << format;
  return std::string(buffer, length);
}

struct IntegerCase {
  const char* format;
  // Negative 32-bit values are cast to uint32_t first, so the upper half stays zero; the loop
  // narrows them again before the call.
  uint64_t value;
  bool wide;  // passed as a 64-bit argument
  const char* expected;
};

TEST(FormatAscii, Integers) {
  const IntegerCase cases[] = {
      // Plain conversions.
      {"%d", 0, false, "0"},
      {"%d", 123, false, "123"},
      {"%d", (uint32_t)-123, false, "-123"},
      {"%d", (uint32_t)INT_MIN, false, "-2147483648"},
      {"%u", 0xFFFFFFFFu, false, "4294967295"},
      {"%x", 0x1a2b, false, "1A2B"},
      {"%x", 0xABCDEF09u, false, "ABCDEF09"},
      {"%X", 0x1A2, false, "1A2"},
      // Width and zero filling.
      {"%04X", 0x1A2, false, "01A2"},
      {"%04X", 0x12345, false, "12345"},
      {"%8x", 0x1A2, false, "     1A2"},
      {"%08x", 0x1A2, false, "000001A2"},
      {"%8X", 0x1A2, false, "000001A2"},
      {"%-8X|", 0x1A2, false, "1A2     |"},
      {"%-6d|", 42, false, "42    |"},
      {"%0-5d|", 42, false, "42   |"},
      {"%6d", (uint32_t)-42, false, "   -42"},
      {"%05d", (uint32_t)-42, false, "-0042"},
      {"%05u", 42, false, "00042"},
      {"%2d", 12345, false, "12345"},
      // Signs.
      {"%+d", 5, false, "+5"},
      {"%+d", 0, false, "+0"},
      {"%+d", (uint32_t)-5, false, "-5"},
      {"% d", 5, false, " 5"},
      {"%+ d", 5, false, "+5"},
      {"%+u", 5, false, "5"},
      {"% x", 5, false, "5"},
      {"%+05d", 42, false, "+0042"},
      // Grouping.
      {"%,d", 1234567, false, "1,234,567"},
      {"%,d", 123, false, "123"},
      {"%,d", 1000, false, "1,000"},
      {"%,d", (uint32_t)-1234, false, "-1,234"},
      {"%,u", 4294967295u, false, "4,294,967,295"},
      {"%,x", 0x12345, false, "12345"},
      {"%,12d", 1234567, false, "   1,234,567"},
      {"%0,10d", 1234567, false, "01,234,567"},
      {"%,.7d", 1234, false, "0,001,234"},
      {"%,.0d|", 0, false, "|"},  // no digits, so no group either
      // Precision.
      {"%.5d", 42, false, "00042"},
      {"%8.5d", (uint32_t)-42, false, "  -00042"},
      {"%-8.3x|", 0xA, false, "00A     |"},
      {"%.0d", 0, false, ""},
      {"%3.0d|", 0, false, "   |"},
      {"%.0x", 0, false, ""},
      {"%.d", 0, false, ""},
      {"%.0d", 7, false, "7"},
      {"%.2d", 12345, false, "12345"},
      // 64-bit arguments.
      {"%ld", (uint64_t)INT64_MIN, true, "-9223372036854775808"},
      {"%ld", (uint64_t)-1, true, "-1"},
      {"%lu", UINT64_MAX, true, "18446744073709551615"},
      {"%lu", 10000000000000000000ull, true, "10000000000000000000"},
      {"%Lu", 4294967296ull, true, "4294967296"},
      {"%lx", 0x123456789ABCDEF0ull, true, "123456789ABCDEF0"},
      {"%LX", 0x100000000ull, true, "100000000"},
      {"%018lX", 0xFull << 60, true, "00F000000000000000"},
      {"%,ld", 1000000000000ull, true, "1,000,000,000,000"},
  };
  for (const IntegerCase& c : cases) {
    std::string text = c.wide ? Format(c.format, c.value) : Format(c.format, (uint32_t)c.value);
    EXPECT_EQ(text, c.expected) << c.format << " of " << c.value;
  }
}

TEST(FormatAscii, StarTakesWidthAndPrecisionFromArguments) {
  EXPECT_EQ(Format("%*d", 6, 42), "    42");
  EXPECT_EQ(Format("%-*d|", 4, 42), "42  |");
  EXPECT_EQ(Format("%*d|", -4, 42), "42  |");  // a negative width left-justifies
  EXPECT_EQ(Format("%.*d", 4, 42), "0042");
  EXPECT_EQ(Format("%.*d", -1, 0), "0");  // a negative precision is none
  EXPECT_EQ(Format("%*.*a|", 5, 2, "abc"), "   ab|");
  // The arguments after the starred ones are still the right ones.
  EXPECT_EQ(Format("%*d %a", 3, 7, "next"), "  7 next");
}

TEST(FormatAscii, Pointers) {
  // Only the address is printed, so it need not point at anything.
  const void* pointer = reinterpret_cast<const void*>(uintptr_t{0x1A2B});
  EXPECT_EQ(Format("%p", pointer), "1A2B");
  // A width fills with zeros here, as it does for %X, and the sign flags in the next check change
  // nothing.
  EXPECT_EQ(Format("%8p", pointer), "00001A2B");
  EXPECT_EQ(Format("%+ 8p", pointer), "00001A2B");
  EXPECT_EQ(Format("%-8p|", pointer), "1A2B    |");
  // "l" does not make a pointer take 64 bits: the next argument stays in place.
  EXPECT_EQ(Format("%lp %d", pointer, 5), "1A2B 5");
  // A null pointer is a plain number to %p, while the text, GUID and time conversions print a
  // placeholder for it.
  EXPECT_EQ(Format("%p", static_cast<const void*>(nullptr)), "0");
}

TEST(FormatAscii, CharactersAndTexts) {
  const char16_t wide[] = u"W\u0141de";  // 0x0141 renders as its low byte 'A'
  EXPECT_EQ(Format("%c", 'x'), "x");
  EXPECT_EQ(Format("%c", 0x1241), "A");
  EXPECT_EQ(Format("%3c|%-3c|", 'x', 'y'), "  x|y  |");
  EXPECT_EQ(Format("%a", "abc"), "abc");
  EXPECT_EQ(Format("%5a", "abc"), "  abc");
  EXPECT_EQ(Format("%-5a|", "abc"), "abc  |");
  EXPECT_EQ(Format("%.2a", "abc"), "ab");
  EXPECT_EQ(Format("%.0a|", "abc"), "|");
  EXPECT_EQ(Format("%5.2a", "abc"), "   ab");
  EXPECT_EQ(Format("%a|", ""), "|");
  EXPECT_EQ(Format("%a", static_cast<const char*>(nullptr)), "<null string>");
  EXPECT_EQ(Format("%s", wide), "WAde");
  EXPECT_EQ(Format("%S", wide), "WAde");
  // A character whose low byte is zero does not end the text; it renders as
  // that byte.
  EXPECT_EQ(Format("%s", u"W\u0100de"), std::string("W\0de", 4));
  EXPECT_EQ(Format("%.2s|", wide), "WA|");
  EXPECT_EQ(Format("%6s", wide), "  WAde");
  EXPECT_EQ(Format("%s", static_cast<const char16_t*>(nullptr)), "<null string>");
  EXPECT_EQ(Format("%S", static_cast<const char16_t*>(nullptr)), "<null string>");
  // UCS-2 text at an odd address, as it may lie inside a package.
  std::vector<uint8_t> odd = {0, 'h', 0, 'i', 0, 0, 0};
  EXPECT_EQ(Format("%s", odd.data() + 1), "hi");
}

TEST(FormatAscii, OtherTypeCharactersStandForThemselves) {
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("%y%Q"), "yQ");
  EXPECT_EQ(Format("%%d", 5), "%d");
  EXPECT_EQ(Format("end%"), "end");  // a lone "%" at the end writes nothing
  EXPECT_EQ(Format("end%-5"), "end");
}

TEST(FormatAscii, Guids) {
  const EFI_GUID code_index = {
      0x41218296, 0xCE80, 0x41FC, {0xBD, 0xF3, 0x00, 0x1C, 0xBD, 0x03, 0x95, 0xC7}};
  const EFI_GUID small = {0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB}};
  EXPECT_EQ(Format("%g", &code_index), "41218296-CE80-41FC-BDF3-001CBD0395C7");
  EXPECT_EQ(Format("%g", &small), "00000001-0002-0003-0405-060708090A0B");
  EXPECT_EQ(Format("%.8g", &code_index), "41218296");
  EXPECT_EQ(Format("%40g|", &small), "    00000001-0002-0003-0405-060708090A0B|");
  EXPECT_EQ(Format("%g", static_cast<const EFI_GUID*>(nullptr)), "<null guid>");
  // A GUID at an odd address inside a record.
  uint8_t record[17];
  std::memcpy(record + 1, &code_index, 16);
  EXPECT_EQ(Format("{%g}", record + 1), "{41218296-CE80-41FC-BDF3-001CBD0395C7}");
}

TEST(FormatAscii, Times) {
  EFI_TIME time = {};
  time.Year = 2024;
  time.Month = 3;
  time.Day = 7;
  time.Hour = 9;
  time.Minute = 5;
  time.Second = 59;
  // Month comes first, two spaces separate date and time, and the 59 seconds are not printed.
  EXPECT_EQ(Format("%t", &time), "03/07/2024  09:05");
  time.Year = 999;
  time.Month = 12;
  time.Day = 31;
  time.Hour = 23;
  time.Minute = 0;
  // The year is filled to four digits, so 999 becomes 0999.
  EXPECT_EQ(Format("%t", &time), "12/31/0999  23:00");
  EXPECT_EQ(Format("%t", static_cast<const EFI_TIME*>(nullptr)), "<null time>");
}

TEST(FormatAscii, StatusTexts) {
  struct StatusCase {
    EFI_STATUS status;
    const char* expected;
  };
  // A status without a text prints as eight hex digits. The whole value is matched and not just
  // its low bits: 0x40000001 ends like warning 1 but still comes out as a number.
  const StatusCase cases[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "00000006"},  // warnings past 5 have no text
      {7, "00000007"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {0x8000000E, "Not Found"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_ABORTED, "Aborted"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFIERR(29), "Reserved (29)"},
      {EFIERR(30), "Reserved (30)"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "80000022"},  // past the table
      {0x80000000, "80000000"},               // error bit alone
      {0xFFFFFFFF, "FFFFFFFF"},
      {0x40000001, "40000001"},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(Format("%r", c.status), c.expected) << std::hex << c.status;
  }
  EXPECT_EQ(Format("[%12r]", EFI_ABORTED), "[     Aborted]");
  EXPECT_EQ(Format("[%-10r]", EFI_SUCCESS), "[Success   ]");
  // Width and precision treat the status text like any other text, so "Not Found" is cut to three
  // characters.
  EXPECT_EQ(Format("[%.3r]", EFI_NOT_FOUND), "[Not]");
}

TEST(FormatAscii, LineEnds) {
  struct LineCase {
    const char* format;
    const char* expected;
  };
  const LineCase cases[] = {
      {"a\nb", "a\r\nb"},   {"a\n\rb", "a\r\nb"}, {"a\r\nb", "a\r\nb"},   {"a\rb", "a\rb"},
      {"\n\n", "\r\n\r\n"}, {"\r\r", "\r\r"},     {"\n\r\n", "\r\n\r\n"}, {"\r\n\r", "\r\n\r"},
      {"\n\r\r", "\r\n\r"}, {"x\n", "x\r\n"},     {"\r", "\r"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(Format(c.format), c.expected) << testing::PrintToString(std::string(c.format));
  }
  // Texts from arguments are taken as they are.
  EXPECT_EQ(Format("%a", "a\nb"), "a\nb");
}

TEST(FormatAscii, CutAtTheBufferLimit) {
  char buffer[8];
  std::memset(buffer, 0x5A, sizeof(buffer));
  // Size 5 leaves room for four characters and the zero, so the comma is lost; the result counts
  // what was written, not what the full text would need.
  EXPECT_EQ(FormatAscii(buffer, 5, "%04X,", 0x1A2), 4u);
  EXPECT_STREQ(buffer, "01A2");
  EXPECT_EQ(buffer[5], 0x5A);

  // The fill is renewed because the call before left '0' in buffer[0], and the size 0 check needs
  // a known byte there.
  std::memset(buffer, 0x5A, sizeof(buffer));
  EXPECT_EQ(FormatAscii(buffer, 0, "abc"), 0u);
  EXPECT_EQ(buffer[0], 0x5A);  // size 0 writes nothing at all

  // With size 1 the terminating zero takes the only byte.
  EXPECT_EQ(FormatAscii(buffer, 1, "abc"), 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(FormatAscii(buffer, 2, "\n"), 1u);  // a line end cut in half
  EXPECT_STREQ(buffer, "\r");
  EXPECT_EQ(FormatAscii(buffer, 4, "%d", -12345), 3u);
  EXPECT_STREQ(buffer, "-12");

  // Once the text is full the rest of the format is not read: the argument
  // of the conversion after the cut is never touched.
  const char* unreadable = reinterpret_cast<const char*>(uintptr_t{1});
  // "ab" and the zero use up all three bytes before %a is reached.
  EXPECT_EQ(FormatAscii(buffer, 3, "ab%a", unreadable), 2u);
  EXPECT_STREQ(buffer, "ab");
}

// At every buffer size the text is the longest prefix of the full text that
// fits, and nothing past the buffer is written.
TEST(FormatAscii, EverySizeGivesAPrefixOfTheWhole) {
  const EFI_GUID guid = {
      0x41218296, 0xCE80, 0x41FC, {0xBD, 0xF3, 0x00, 0x1C, 0xBD, 0x03, 0x95, 0xC7}};
  EFI_TIME time = {};
  time.Year = 2024;
  time.Month = 1;
  time.Day = 2;
  // Padding before and after numbers and texts, and a sign after padding,
  // so that the cut falls inside each of them at some size.
  const char* format = "x=%-6d|%5d|%,u|%08X|%6a|%-4a|%g|%t|%r|%.3s\n%c%%";
  const char16_t wide[] = u"wide";
  std::string whole = Format(format, -5, -5, 1234567u, 0xBEEFu, "text", "ab", &guid, &time,
                             EFI_NOT_FOUND, wide, 'z');
  ASSERT_EQ(whole,
            "x=-5    |   -5|1,234,567|0000BEEF|  text|ab  |41218296-CE80-41FC-BDF3-001CBD0395C7|"
            "01/02/2024  00:00|Not Found|wid\r\nz%");
  for (u32 size = 1; size <= whole.size() + 2; ++size) {
    std::vector<char> buffer(size + 8, 0x5A);
    u32 length = FormatAscii(buffer.data(), size, format, -5, -5, 1234567u, 0xBEEFu, "text", "ab",
                             &guid, &time, EFI_NOT_FOUND, wide, 'z');
    std::string expected = whole.substr(0, size - 1);
    ASSERT_EQ(length, expected.size()) << "size " << size;
    EXPECT_EQ(std::string(buffer.data(), length), expected) << "size " << size;
    EXPECT_EQ(buffer[length], 0) << "size " << size;
    for (u32 i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x5A) << "size " << size;
  }
}

TEST(FormatAscii, HugeWidthsAndPrecisionsStopAtTheLimit) {
  char buffer[16];
  // 4000000000 is beyond a signed 32-bit integer; taken as negative it would left-justify and put
  // the "1" first instead of 15 spaces.
  EXPECT_EQ(FormatAscii(buffer, sizeof(buffer), "%4000000000d", 1), 15u);
  EXPECT_EQ(std::string(buffer), std::string(15, ' '));
  // This precision does not fit in 32 bits, yet the leading zeros still have to fill the buffer.
  EXPECT_EQ(FormatAscii(buffer, sizeof(buffer), "%.99999999999999d", 1), 15u);
  EXPECT_EQ(std::string(buffer), std::string(15, '0'));
  // 4294967295 is the largest 32-bit value, so adding commas to that count must not wrap. It is
  // divisible by 3, which is why the text opens with a full group of three zeros.
  EXPECT_EQ(FormatAscii(buffer, sizeof(buffer), "%,.4294967295d", 1), 15u);
  EXPECT_EQ(std::string(buffer), "000,000,000,000");
}

}  // namespace
