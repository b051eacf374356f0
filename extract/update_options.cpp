#include "extract/update_options.h"

#include "entry/memory_services.h"
#include "extract/refusal.h"
#include "stream/stream.h"
#include "support/bytes.h"

namespace {

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// How a word must match an option's name.
enum class NameMatch : u8 { kPrefix = 0, kWhole = 1 };

// The option names in the order they are tried; the first match wins.
struct OptionName {
  const char* name;
  NameMatch match;
  u8 UpdateOptions::*flag;
  u8 exclusive;  // "econly" and "baseonly" exclude each other
};

constexpr OptionName kOptionNames[] = {
    {"econly", NameMatch::kWhole, &UpdateOptions::econly, 1},
    {"baseonly", NameMatch::kWhole, &UpdateOptions::baseonly, 1},
    {"keeplogo", NameMatch::kWhole, &UpdateOptions::keeplogo, 0},
    {"updatelom", NameMatch::kWhole, &UpdateOptions::updatelom, 0},
    {"s", NameMatch::kWhole, &UpdateOptions::s, 0},
    {"f", NameMatch::kWhole, &UpdateOptions::f, 0},
    {"pm", NameMatch::kPrefix, &UpdateOptions::pm, 0},
    {"NoVideo", NameMatch::kWhole, &UpdateOptions::NoVideo, 0},
    {"ForceIt", NameMatch::kWhole, &UpdateOptions::ForceIt, 0},
    {"VornLogo", NameMatch::kWhole, &UpdateOptions::VornLogo, 0},
    {"ForceUseSpi", NameMatch::kWhole, &UpdateOptions::ForceUseSpi, 0},
    {"ForceiFuse", NameMatch::kWhole, &UpdateOptions::ForceiFuse, 0},
};

}  // namespace

bool MatchOptionWord(const char* word, const char* name, bool whole) {
  u32 i = 0;
  while (word[i] != 0 && FoldCase(word[i]) == FoldCase(name[i])) ++i;
  if (whole) return word[i] == 0 && name[i] == 0;
  // The walk stopped at the end of the word or at the first difference; the
  // name is a prefix when all of it was walked.
  return name[i] == 0;
}

namespace {

// The first option name that word matches, or null.
const OptionName* FindOption(const char* word) {
  if (word[0] != '-' && word[0] != '/') return nullptr;
  const char* option = word + 1;
  for (const OptionName& known : kOptionNames) {
    if (MatchOptionWord(option, known.name, known.match == NameMatch::kWhole)) return &known;
  }
  return nullptr;
}

}  // namespace

const char* OptionNameOf(const char* word) {
  const OptionName* known = FindOption(word);
  return known != nullptr ? known->name : nullptr;
}

bool ParseUpdateOptions(int16_t word_count, const char* const* words, UpdateOptions* options) {
  if (options == nullptr || (word_count > 0 && words == nullptr)) return false;
  ZeroBytes(options, sizeof(UpdateOptions));
  u32 exclusive = 0;
  for (i32 index = 1; index < word_count; ++index) {
    const OptionName* known = FindOption(words[index]);
    if (known == nullptr) continue;
    options->*known->flag = 1;
    exclusive += known->exclusive;
  }
  return exclusive <= 1;
}

namespace {

// The words of the options entry as ParseUpdateOptions takes them.
struct OptionWords {
  int16_t count = 0;             // the word count to parse with
  const char** words = nullptr;  // null when there is no word array
  char* text = nullptr;
};

// Fills *found from the options entry. A missing or unusable entry leaves no
// words; a stored count above 64, or one that arrives without its whole word
// count, is kept without a word array. False only when the count is usable
// but the word array or the text cannot be had.
bool ReadOptionWords(PfsReader* container, const MemoryServices* memory, OptionWords* found) {
  u8 info[kPfsEntryHeaderSizeV2];
  if (container->FindEntry(&gOptionsEntryGuid) != SR_SUCCESS) return true;
  if (container->GetEntryInfo(info) != SR_SUCCESS) return true;
  u32 text_size = 0;
  if (!OptionTextFits(ReadU32(info + kPfsEntryDataSize), &text_size)) return true;

  ReadStream* stream = container->GetEntryStream();
  if (stream->Open("D") != SR_SUCCESS) {
    stream->Close();
    return true;
  }
  int16_t count = 0;
  u32 delivered = 0;
  StreamStatus status = stream->Read(&count, sizeof(count), &delivered);
  if (status != SR_SUCCESS || delivered < sizeof(count) ||
      CheckOptionCount(count) == OptionCount::kTooMany) {
    stream->Close();
    found->count = count;
    return true;
  }
  if (CheckOptionCount(count) == OptionCount::kNoWords) {
    stream->Close();
    return true;
  }

  found->words = static_cast<const char**>(memory->Allocate((u32)count * sizeof(char*)));
  if (found->words == nullptr) {
    stream->Close();
    ReportRefusal(RefusalStep::kOptions, RefusalReason::kOutOfMemory);
    return false;
  }
  if (text_size > 0) {
    found->text = static_cast<char*>(memory->Allocate(text_size));
    if (found->text == nullptr || stream->Read(found->text, text_size, &delivered) != SR_SUCCESS ||
        delivered < text_size) {
      stream->Close();
      ReportRefusal(RefusalStep::kOptions, found->text == nullptr
                                               ? RefusalReason::kOutOfMemory
                                               : RefusalReason::kOptionWordsUnreadable);
      return false;
    }
  }
  stream->Close();

  WalkOptionWords(found->text, text_size, (u32)count,
                  [found](const char* word) { found->words[found->count++] = word; });
  return true;
}

}  // namespace

bool ReadUpdateOptions(PfsReader* container, UpdateOptions* options) {
  const MemoryServices* memory = GetMemoryServices();
  OptionWords found;
  // ReadOptionWords reports its own failures.
  const bool read = ReadOptionWords(container, memory, &found);
  const bool accepted = read && ParseUpdateOptions(found.count, found.words, options);
  if (read && !accepted) {
    // A count kept without its words is above 64 or was not stored whole;
    // with its words, the options contradict each other.
    RefusalReason reason = RefusalReason::kExclusiveOptions;
    if (found.words == nullptr) {
      reason = CheckOptionCount(found.count) == OptionCount::kTooMany
                   ? RefusalReason::kTooManyOptionWords
                   : RefusalReason::kOptionCountUnreadable;
    }
    ReportRefusal(RefusalStep::kOptions, reason, kRefusalNoIndex, (u32)found.count);
  }
  memory->Free(found.text);
  memory->Free(found.words);
  return accepted;
}
