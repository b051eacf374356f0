// Update options: a package may carry a word list shaped like a command line
// in its options entry. The first word is a program name and is never read;
// every later word that begins with "-" or "/" is an option, compared without
// regard to the case of A to Z. The options become 13 one-byte flags.
//
// Options entry, "D" sub-stream (little-endian):
//   offset 0  int16_t  word count, at most 64
//   offset 2  ...  the words, each ended by a NUL byte, back to back
//                  (at most 32768 bytes)
#pragma once

#include "extract/module_limits.h"
#include "pi/uefi_base.h"
#include "stream/pfs_reader.h"
#include "support/types.h"

// The entry (gOptionsEntryGuid) and the limits are in extract/module_limits.h.

// One flag per byte, each 0 or 1, in this order.
struct UpdateOptions {
  u8 econly;       // "econly"
  u8 keeplogo;     // "keeplogo"
  u8 s;            // "s"
  u8 f;            // "f"
  u8 updatelom;    // "updatelom"
  u8 pm;           // any option that begins with "pm"
  u8 NoVideo;      // "NoVideo"
  u8 ForceIt;      // "ForceIt"
  u8 VornLogo;     // "VornLogo"
  u8 baseonly;     // "baseonly"
  u8 Od;           // set by no option; always 0
  u8 ForceUseSpi;  // "ForceUseSpi"
  u8 ForceiFuse;   // "ForceiFuse"
};
static_assert(sizeof(UpdateOptions) == 13);

// The sizes of the options entry, checked before its words are read. The
// text after the word count is read only when it is at most kMaxOptionText
// bytes long; *text_size receives its length (computed as u32: a data size
// below 2 wraps far above the limit).
constexpr bool OptionTextFits(u32 data_size, u32* text_size) {
  *text_size = data_size - 2;
  return *text_size <= kMaxOptionText;
}

// What the stored word count leaves the parse.
enum class OptionCount : u8 {
  kWords,    // 1 to kMaxOptionWords: the words are read
  kNoWords,  // 0 or below: no word is read, and nothing is refused
  kTooMany,  // above kMaxOptionWords: the options are refused
};
constexpr OptionCount CheckOptionCount(int16_t count) {
  if (count > kMaxOptionWords) return OptionCount::kTooMany;
  return count <= 0 ? OptionCount::kNoWords : OptionCount::kWords;
}

// Compares word with name, folding A to Z onto a to z in both. With whole set,
// true only when both end at the same place; otherwise true when word begins
// with name.
bool MatchOptionWord(const char* word, const char* name, bool whole);

// The option name a word sets ("econly", ..., "pm" for any word that begins
// with it), as ParseUpdateOptions matches it; null when the word starts with
// neither "-" nor "/" or matches no name. A tool names what each word does:
//
//   WalkOptionWords(text, size, count, [&](const char* word) {
//     const char* name = OptionNameOf(word);
//     report.push_back({word, name != nullptr ? name : "(ignored)"});
//   });
const char* OptionNameOf(const char* word);

// Hands the words of an options entry's text (text_size bytes after the word
// count) to visit(const char* word), at most count of them: word j starts
// after the NUL byte of word j - 1, and a last word without its NUL byte is
// not used. Answers how many were handed on.
template <class Visitor>
u32 WalkOptionWords(const char* text, u32 text_size, u32 count, Visitor&& visit) {
  u32 handed = 0;
  u32 start = 0;
  for (u32 at = 0; at < text_size && handed < count; ++at) {
    if (text[at] != 0) continue;
    visit(text + start);
    ++handed;
    start = at + 1;
  }
  return handed;
}

// Clears *options and sets the flag of every option among words[1] to
// words[word_count - 1] (each a NUL-ended text). False when options is null or
// word_count is above 0 with no word array (the record is then not touched),
// and when "econly" and "baseonly" were given two or more times in total (the
// record then keeps what was set).
bool ParseUpdateOptions(int16_t word_count, const char* const* words, UpdateOptions* options);

// Reads the options entry of container into *options. True when the options
// are acceptable, also when there is no options entry (all flags 0). False
// when the stored word count is above 64, when the words cannot be read, or
// when the options contradict each other; the record may then be left as it
// was.
bool ReadUpdateOptions(PfsReader* container, UpdateOptions* options);
