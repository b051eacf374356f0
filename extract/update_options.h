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

// The entry (kOptionsEntryGuid) and the limits are in extract/module_limits.h.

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

// Compares word with name, folding A to Z onto a to z in both. With whole set,
// true only when both end at the same place; otherwise true when word begins
// with name.
bool MatchOptionWord(const char* word, const char* name, bool whole);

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
