#include "support/format.h"

#include "pi/uefi_base.h"

namespace {

// Text of the status values that have one: success and the warnings 1 to 5,
// and the errors whose low 31 bits are 1 to 33.
const char* const kSuccessAndWarningTexts[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

const char* const kErrorTexts[] = {
    nullptr,  // an error code of 0 has no text
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

constexpr u32 kWarningCount = sizeof(kSuccessAndWarningTexts) / sizeof(kSuccessAndWarningTexts[0]);
constexpr u32 kErrorCount = sizeof(kErrorTexts) / sizeof(kErrorTexts[0]);

const char kHexDigits[] = "0123456789ABCDEF";

// The text being written. It holds at most capacity characters; the zero byte
// after them has a place of its own.
struct Output {
  char* buffer;
  u32 capacity;
  u32 length;

  bool Full() const { return length >= capacity; }

  // Appends one character; false (and nothing written) when the text is full.
  bool Put(char c) {
    if (length >= capacity) return false;
    buffer[length++] = c;
    return true;
  }

  bool Repeat(char c, u32 count) {
    for (u32 i = 0; i < count; ++i) {
      if (!Put(c)) return false;
    }
    return true;
  }
};

// What a conversion asked for besides its type.
struct Conversion {
  bool left = false;
  bool plus = false;
  bool blank = false;
  bool comma = false;
  bool zero = false;
  u32 width = 0;
  bool has_precision = false;
  u32 precision = 0;
  bool wide = false;
};

// value / 10 with the remainder, in 32-bit steps: the firmware has no helper
// routines for 64-bit division.
u64 DivideByTen(u64 value, u32* remainder) {
  u32 high = (u32)(value >> 32);
  u32 low = (u32)value;
  u32 high_quotient = high / 10;
  // Each partial dividend stays below 10 * 65536.
  u32 middle = ((high % 10) << 16) | (low >> 16);
  u32 middle_quotient = middle / 10;
  u32 bottom = ((middle % 10) << 16) | (low & 0xFFFF);
  u32 bottom_quotient = bottom / 10;
  *remainder = bottom % 10;
  return ((u64)high_quotient << 32) | (middle_quotient << 16) | bottom_quotient;
}

// Writes a number: magnitude in decimal or hexadecimal, after sign when sign
// is not 0. Returns false when the text filled up.
bool PutNumber(Output* out, u64 magnitude, char sign, bool hex, const Conversion& conversion) {
  // Digits, least significant first; a zero value has none of its own.
  char digits[20];
  u32 count = 0;
  while (magnitude != 0) {
    if (hex) {
      digits[count++] = kHexDigits[magnitude & 0xF];
      magnitude >>= 4;
    } else {
      u32 remainder;
      magnitude = DivideByTen(magnitude, &remainder);
      digits[count++] = (char)('0' + remainder);
    }
  }
  u32 precision = conversion.has_precision ? conversion.precision : 1;
  u32 total = count > precision ? count : precision;
  bool group = conversion.comma && !hex;
  u64 length = (u64)total + (sign != 0 ? 1 : 0) + (group && total > 0 ? (total - 1) / 3 : 0);
  u32 pad = conversion.width > length ? conversion.width - (u32)length : 0;
  bool zero_fill = conversion.zero && !conversion.left;

  if (!conversion.left && !zero_fill && !out->Repeat(' ', pad)) return false;
  if (sign != 0 && !out->Put(sign)) return false;
  if (zero_fill && !out->Repeat('0', pad)) return false;
  for (u32 i = 0; i < total; ++i) {
    u32 place = total - 1 - i;  // counted from the least significant digit
    if (!out->Put(place < count ? digits[place] : '0')) return false;
    if (group && place != 0 && place % 3 == 0 && !out->Put(',')) return false;
  }
  if (conversion.left && !out->Repeat(' ', pad)) return false;
  return true;
}

// Writes text whose characters lie stride bytes apart (1 for ASCII, 2 for
// UCS-2, whose low byte comes first), up to its zero character and at most
// precision characters, padded to the width.
bool PutText(Output* out, const void* text, u32 stride, const Conversion& conversion) {
  const u8* start = static_cast<const u8*>(text);
  u32 limit = conversion.has_precision ? conversion.precision : 0xFFFFFFFFu;
  u32 count = 0;
  for (const u8* p = start; count < limit; p += stride, ++count) {
    bool end = stride == 2 ? (p[0] == 0 && p[1] == 0) : p[0] == 0;
    if (end) break;
  }
  u32 pad = conversion.width > count ? conversion.width - count : 0;
  if (!conversion.left && !out->Repeat(' ', pad)) return false;
  const u8* p = start;
  for (u32 i = 0; i < count; ++i, p += stride) {
    if (!out->Put((char)p[0])) return false;
  }
  if (conversion.left && !out->Repeat(' ', pad)) return false;
  return true;
}

bool PutAscii(Output* out, const char* text, const Conversion& conversion) {
  return PutText(out, text, 1, conversion);
}

// A fixed-width field with leading zeros, as the nested renderings use it.
void PutPadded(Output* out, u64 value, u32 width, bool hex) {
  Conversion field;
  field.zero = true;
  field.width = width;
  PutNumber(out, value, 0, hex, field);
}

u32 ReadLittleEndian(const u8* bytes, u32 size) {
  u32 value = 0;
  for (u32 i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// The GUID in registry form: 36 characters.
void RenderGuid(Output* out, const u8* guid) {
  PutPadded(out, ReadLittleEndian(guid, 4), 8, true);
  out->Put('-');
  PutPadded(out, ReadLittleEndian(guid + 4, 2), 4, true);
  out->Put('-');
  PutPadded(out, ReadLittleEndian(guid + 6, 2), 4, true);
  out->Put('-');
  for (u32 i = 8; i < 16; ++i) {
    if (i == 10) out->Put('-');
    PutPadded(out, guid[i], 2, true);
  }
}

// Month/day/year, two blanks, hour:minute.
void RenderTime(Output* out, const EFI_TIME* time) {
  const u8* bytes = reinterpret_cast<const u8*>(time);
  PutPadded(out, bytes[offsetof(EFI_TIME, Month)], 2, false);
  out->Put('/');
  PutPadded(out, bytes[offsetof(EFI_TIME, Day)], 2, false);
  out->Put('/');
  PutPadded(out, ReadLittleEndian(bytes + offsetof(EFI_TIME, Year), 2), 4, false);
  out->Put(' ');
  out->Put(' ');
  PutPadded(out, bytes[offsetof(EFI_TIME, Hour)], 2, false);
  out->Put(':');
  PutPadded(out, bytes[offsetof(EFI_TIME, Minute)], 2, false);
}

void RenderStatus(Output* out, EFI_STATUS status) {
  const char* text = nullptr;
  u32 code = (u32)status & ~EFI_ERROR_BIT;
  if (!EFI_ERROR(status)) {
    if (code < kWarningCount) text = kSuccessAndWarningTexts[code];
  } else if (code < kErrorCount) {
    text = kErrorTexts[code];
  }
  if (text == nullptr) {
    PutPadded(out, (u32)status, 8, true);
    return;
  }
  while (*text != 0) out->Put(*text++);
}

// Reads decimal digits at *cursor, saturating rather than wrapping.
u32 ReadCount(const char** cursor) {
  u32 value = 0;
  const char* p = *cursor;
  while (*p >= '0' && *p <= '9') {
    u32 digit = (u32)(*p - '0');
    value = value > (0xFFFFFFFFu - digit) / 10 ? 0xFFFFFFFFu : value * 10 + digit;
    ++p;
  }
  *cursor = p;
  return value;
}

// Reads one conversion after its "%" and writes it. Returns false when the
// text filled up or the format text ended.
bool Convert(Output* out, const char** cursor, __builtin_va_list* arguments) {
  const char* p = *cursor;
  Conversion conversion;
  for (;; ++p) {
    if (*p == '-') {
      conversion.left = true;
    } else if (*p == '+') {
      conversion.plus = true;
    } else if (*p == ' ') {
      conversion.blank = true;
    } else if (*p == ',') {
      conversion.comma = true;
    } else if (*p == '0') {
      conversion.zero = true;
    } else {
      break;
    }
  }
  if (*p == '*') {
    int width = __builtin_va_arg(*arguments, int);
    if (width < 0) {
      conversion.left = true;
      conversion.width = 0u - (u32)width;
    } else {
      conversion.width = (u32)width;
    }
    ++p;
  } else {
    conversion.width = ReadCount(&p);
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      int precision = __builtin_va_arg(*arguments, int);
      conversion.has_precision = precision >= 0;
      conversion.precision = precision >= 0 ? (u32)precision : 0;
      ++p;
    } else {
      conversion.has_precision = true;
      conversion.precision = ReadCount(&p);
    }
  }
  while (*p == 'l' || *p == 'L') {
    conversion.wide = true;
    ++p;
  }
  char type = *p;
  if (type == 0) {
    *cursor = p;
    return false;
  }
  *cursor = p + 1;

  switch (type) {
    case 'd': {
      long long value = conversion.wide ? __builtin_va_arg(*arguments, long long)
                                        : __builtin_va_arg(*arguments, int);
      char sign = value < 0 ? '-' : conversion.plus ? '+' : conversion.blank ? ' ' : 0;
      u64 magnitude = value < 0 ? 0 - (u64)value : (u64)value;
      return PutNumber(out, magnitude, sign, false, conversion);
    }
    case 'u':
    case 'x':
    case 'X': {
      u64 value = conversion.wide ? __builtin_va_arg(*arguments, unsigned long long)
                                  : __builtin_va_arg(*arguments, unsigned int);
      if (type == 'X') conversion.zero = true;
      return PutNumber(out, value, 0, type != 'u', conversion);
    }
    case 'p': {
      uptr value = reinterpret_cast<uptr>(__builtin_va_arg(*arguments, const void*));
      conversion.zero = true;
      return PutNumber(out, value, 0, true, conversion);
    }
    case 'c': {
      char text[2] = {(char)(__builtin_va_arg(*arguments, int) & 0xFF), 0};
      return PutAscii(out, text, conversion);
    }
    case 's':
    case 'S': {
      const void* text = __builtin_va_arg(*arguments, const void*);
      if (text == nullptr) return PutAscii(out, "<null string>", conversion);
      return PutText(out, text, 2, conversion);
    }
    case 'a': {
      const char* text = __builtin_va_arg(*arguments, const char*);
      return PutAscii(out, text != nullptr ? text : "<null string>", conversion);
    }
    case 'g':
    case 't':
    case 'r': {
      // The value is rendered on its own first; width and precision then
      // apply to that text.
      char rendered[40];
      Output nested = {rendered, sizeof(rendered) - 1, 0};
      if (type == 'g') {
        const u8* guid = __builtin_va_arg(*arguments, const u8*);
        if (guid == nullptr) return PutAscii(out, "<null guid>", conversion);
        RenderGuid(&nested, guid);
      } else if (type == 't') {
        const EFI_TIME* time = __builtin_va_arg(*arguments, const EFI_TIME*);
        if (time == nullptr) return PutAscii(out, "<null time>", conversion);
        RenderTime(&nested, time);
      } else {
        RenderStatus(&nested, __builtin_va_arg(*arguments, EFI_STATUS));
      }
      rendered[nested.length] = 0;
      return PutAscii(out, rendered, conversion);
    }
    default: {
      char text[2] = {type, 0};
      return PutAscii(out, text, conversion);
    }
  }
}

void Format(Output* out, const char* format, __builtin_va_list* arguments) {
  const char* p = format;
  while (*p != 0 && !out->Full()) {
    char c = *p;
    if (c == '%') {
      ++p;
      if (!Convert(out, &p, arguments)) return;
    } else if (c == '\n' || c == '\r') {
      bool pair = (c == '\n' && p[1] == '\r') || (c == '\r' && p[1] == '\n');
      p += pair ? 2 : 1;
      if (!out->Put('\r')) return;
      if ((c == '\n' || pair) && !out->Put('\n')) return;
    } else {
      if (!out->Put(c)) return;
      ++p;
    }
  }
}

}  // namespace

u32 FormatAsciiArgs(char* buffer, u32 buffer_size, const char* format,
                    __builtin_va_list arguments) {
  if (buffer_size == 0) return 0;
  Output out = {buffer, buffer_size - 1, 0};
  __builtin_va_list copy;
  __builtin_va_copy(copy, arguments);
  Format(&out, format, &copy);
  __builtin_va_end(copy);
  buffer[out.length] = 0;
  return out.length;
}

u32 FormatAscii(char* buffer, u32 buffer_size, const char* format, ...) {
  __builtin_va_list arguments;
  __builtin_va_start(arguments, format);
  u32 length = FormatAsciiArgs(buffer, buffer_size, format, arguments);
  __builtin_va_end(arguments);
  return length;
}
