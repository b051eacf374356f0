#include "fuzz/tools/decision_oracle.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "crypto/trust_policy.h"
#include "pi/uefi_base.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/module_decision.h"
#include "tools/pkgtool/package_view.h"

namespace decision_oracle {

using namespace pkgtool;

namespace {

uint16_t ReadU16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const unsigned char u = (unsigned char)c;
    if (u >= 0x20 && u < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    }
  }
  return out + "\"";
}

struct OptionName {
  const char* name;
  bool whole;
  bool exclusive;
};
// In the order the module tries them; the first that matches counts.
constexpr OptionName kOptionNames[] = {
    {"econly", true, true},     {"baseonly", true, true},     {"keeplogo", true, false},
    {"updatelom", true, false}, {"s", true, false},           {"f", true, false},
    {"pm", false, false},       {"NoVideo", true, false},     {"ForceIt", true, false},
    {"VornLogo", true, false},  {"ForceUseSpi", true, false}, {"ForceiFuse", true, false},
};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool MatchOption(const std::string& word, const std::string& name, bool whole) {
  size_t i = 0;
  while (i < word.size() && i < name.size() && Lower(word[i]) == Lower(name[i])) ++i;
  return whole ? i == word.size() && i == name.size() : i >= name.size();
}

// "econly is given twice", "econly and baseonly are given together",
// "baseonly is given 3 times": what breaks the one-exclusive-option rule.
std::string ExclusiveText(const std::vector<int>& given) {
  auto times = [](int n) { return n == 2 ? std::string("twice") : std::to_string(n) + " times"; };
  std::vector<std::string> named;
  for (size_t k = 0; k < given.size(); ++k) {
    if (given[k] > 0)
      named.push_back(std::string(kOptionNames[k].name) +
                      (given[k] > 1 ? " (" + times(given[k]) + ")" : ""));
  }
  if (named.size() == 1) {
    for (size_t k = 0; k < given.size(); ++k) {
      if (given[k] > 1) return std::string(kOptionNames[k].name) + " is given " + times(given[k]);
    }
  }
  std::string text;
  for (size_t i = 0; i < named.size(); ++i) text += (i == 0 ? "" : " and ") + named[i];
  return text + " are given together";
}

// The options entry as the module decodes it, read word by word here.
OptionsDecision OracleOptions(const Bytes* data) {
  OptionsDecision decision;
  if (data == nullptr) return decision;
  if (data->size() < 2 || data->size() - 2 > kMaxOptionText) {
    decision.findings.push_back("the options data is " + std::to_string(data->size()) +
                                " bytes, outside 2 to " + std::to_string(2 + kMaxOptionText) +
                                ": the module reads no words");
    return decision;
  }
  const int count = (int16_t)ReadU16(data->data());
  if (count > kMaxOptionWords) {
    decision.accepted = false;
    decision.refusal =
        "the word count " + std::to_string(count) + " is above " + std::to_string(kMaxOptionWords);
    decision.findings.push_back(decision.refusal);
    return decision;
  }
  if (count <= 0) {
    if (count < 0)
      decision.findings.push_back("the word count " + std::to_string(count) +
                                  " is negative: no words are read");
    return decision;
  }
  std::vector<std::string> words;
  size_t start = 2;
  for (size_t i = 2; i < data->size(); ++i) {
    if ((*data)[i] == 0) {
      words.emplace_back(data->begin() + (ptrdiff_t)start, data->begin() + (ptrdiff_t)i);
      start = i + 1;
    }
  }
  if (start < data->size())
    decision.findings.push_back("the last word has no NUL byte: the module does not use it");
  const size_t used = std::min((size_t)count, words.size());
  if (used != (size_t)count || used != words.size()) {
    decision.findings.push_back("the word count is " + std::to_string(count) +
                                " and the text holds " + std::to_string(words.size()) +
                                " complete words: the module uses " + std::to_string(used));
  }
  decision.used_words = (int)used;
  if (used > 0 && !words[0].empty() && (words[0][0] == '-' || words[0][0] == '/')) {
    decision.findings.push_back(
        "the first word " + Quoted(words[0]) +
        " looks like an option: the module skips word 0 (the program name)");
  }
  std::vector<bool> set(std::size(kOptionNames));
  std::vector<int> given(std::size(kOptionNames));  // how often each exclusive option is given
  int exclusive = 0;
  for (size_t i = 1; i < used; ++i) {
    const std::string& word = words[i];
    if (word.empty() || (word[0] != '-' && word[0] != '/')) {
      decision.findings.push_back("word " + std::to_string(i) + " " + Quoted(word) +
                                  " has no '-' or '/': ignored");
      continue;
    }
    const std::string option = word.substr(1);
    size_t k = 0;
    while (k < std::size(kOptionNames) &&
           !MatchOption(option, kOptionNames[k].name, kOptionNames[k].whole))
      ++k;
    if (k == std::size(kOptionNames)) {
      decision.findings.push_back("word " + std::to_string(i) + " " + Quoted(word) +
                                  " is no option the module knows: ignored");
      continue;
    }
    set[k] = true;
    if (kOptionNames[k].exclusive) {
      ++exclusive;
      ++given[k];
    }
  }
  for (size_t k = 0; k < set.size(); ++k) {
    if (set[k]) decision.flags.push_back(kOptionNames[k].name);
  }
  decision.force_use_spi = set[10];
  if (exclusive >= 2) {
    decision.accepted = false;
    decision.refusal =
        ExclusiveText(given) + " (at most one of econly and baseonly, once, is allowed)";
    decision.findings.push_back(decision.refusal);
  } else if (decision.force_use_spi) {
    decision.refusal = "ForceUseSpi is set";
    decision.findings.push_back(
        "ForceUseSpi is set: the module refuses to extract in boot mode 18");
  }
  return decision;
}

namespace guids = pkgwriter::guids;

constexpr uint32_t kBootOnFlashUpdate = 18;

std::string IdsText(const std::vector<uint16_t>& ids) {
  if (ids.empty()) return "none";
  std::string text;
  for (uint16_t id : ids) text += (text.empty() ? "" : " ") + IdText(id);
  return text;
}

std::string EntryName(size_t index, const EntryInfo& entry) {
  const std::string_view name = GuidName(entry.guid);
  return "entry " + std::to_string(index) + " (" +
         (name.empty() ? entry.guid.ToString() : std::string(name)) + ")";
}

std::string Joined(const std::vector<std::string>& items) { return ListedText(items, "; "); }

// The lists are read here from their text, not with the module's walks
// (which pkgtool's list readers run), so that a fault in a walk shows.

// The systems a system list names: items of five characters from offset 0,
// four upper-case hex digits and ",", until "END" where an item would start
// or until an item would pass the list's end. An item of another form names
// no system.
std::vector<uint16_t> SystemListIds(const Bytes& list) {
  std::vector<uint16_t> ids;
  const std::string text(list.begin(), list.end());
  for (size_t at = 0; at + 3 <= text.size(); at += 5) {
    if (text.compare(at, 3, "END") == 0 || at + 5 > text.size()) break;
    const std::string item = text.substr(at, 5);
    if (item[4] != ',' || item.find_first_not_of("0123456789ABCDEF") != 4) continue;
    ids.push_back((uint16_t)std::stoul(item.substr(0, 4), nullptr, 16));
  }
  return ids;
}

// The numbers the "Model" setting of a model list names. Settings are
// NAME=VALUE, each VALUE ended by ";" or, without one, by a NUL byte; the
// setting whose NAME (up to a NUL byte) is "Model" holds items at steps of
// five characters, each up to four hex digits of either case (no digit is
// 0) followed by ",", until a character other than ",", or "END" right
// after a ",", or the value's end.
std::vector<uint16_t> ModelListIds(const Bytes& bytes) {
  std::vector<uint16_t> ids;
  const std::string text(bytes.begin(), bytes.end());
  // Where a value from `from` ends: its ";", else its NUL byte.
  const auto value_end = [&text](size_t from) {
    const size_t semicolon = text.find(';', from);
    return semicolon != std::string::npos ? semicolon : text.find('\0', from);
  };
  size_t value = std::string::npos;
  for (size_t name = 0; name < text.size();) {
    const size_t equals = text.find('=', name);
    if (equals == std::string::npos) return ids;
    const std::string setting = text.substr(name, equals - name);
    if (setting.substr(0, setting.find('\0')) == "Model") {
      value = equals + 1;
      break;
    }
    const size_t next = value_end(equals + 1);
    name = (next != std::string::npos ? next : equals) + 1;
  }
  if (value == std::string::npos) return ids;
  const size_t end = value_end(value);
  if (end == std::string::npos) return ids;
  for (size_t item = value; item < end; item = std::min(item + 5, end)) {
    uint16_t number = 0;
    size_t at = item;
    while (at < end && at - item < 4 && std::isxdigit((unsigned char)text[at])) {
      number = (uint16_t)(number << 4 | std::stoul(text.substr(at, 1), nullptr, 16));
      ++at;
    }
    ids.push_back(number);
    if (at >= end || text[at] != ',') break;
    if (text.compare(at + 1, 3, "END") == 0) break;
  }
  return ids;
}

bool Contains(const std::vector<uint16_t>& ids, uint16_t id) {
  for (uint16_t x : ids) {
    if (x == id) return true;
  }
  return false;
}

// What the container reader refuses when it opens a container is pkgtool's
// ContainerProblem (it describes, and is empty exactly when the container
// opens).

// The container inside an update file (the framing, inflated), or a
// reason why there is none.
struct Unpacked {
  std::optional<ContainerInfo> container;
  RefusalStep stage = RefusalStep::kNone;  // where it failed
  std::string problem;                     // and why
  bool too_large = false;
};

Unpacked UnpackUpdateFile(const Bytes& data) {
  Unpacked result;
  InflateBudget budget;
  auto view = OpenPackage(data, InputForm::kFramed, budget);
  if (!view) {
    const ReadError& error = view.error();
    result.too_large = error.step == ReadStep::kBudget;
    result.stage = error.step == ReadStep::kLocate      ? RefusalStep::kLocate
                   : error.step == ReadStep::kContainer ? RefusalStep::kContainer
                                                        : RefusalStep::kInflate;
    result.problem = ErrorText(error);
    return result;
  }
  const std::string problem = ContainerProblem(view->container);
  if (!problem.empty()) {
    result.stage = RefusalStep::kContainer;
    result.problem = problem;
    return result;
  }
  result.container = std::move(view->container);
  return result;
}

TrustVerdict KeyDirectoryVerdict(const ContainerInfo& info, const std::vector<PlatformKey>& keys) {
  TrustVerdict verdict;
  verdict.policy = "key directory";
  size_t counted = 0, others = 0, verified = 0;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    const EntryInfo& entry = info.entries[i];
    if (entry.parts[kData].size == 0) continue;
    ++counted;
    if (entry.guid == guids::kOptions) continue;
    ++others;
    size_t slot = 0;
    while (slot < keys.size() && !(keys[slot].guid == entry.signing_key)) ++slot;
    if (slot == keys.size()) {
      verdict.reasons.push_back(
          info.format_version == 1
              ? EntryName(i, entry) +
                    " has a version 1 header, whose signing key reads as the all-zero GUID, and "
                    "the key directory holds no key of that GUID"
              : EntryName(i, entry) + " is signed for key " + entry.signing_key.ToString() +
                    ", which the key directory does not hold");
      continue;
    }
    const KeyVerdict result =
        VerifyWithKey(keys[slot], entry.bytes[kData], entry.bytes[kDataSignature]);
    if (result == KeyVerdict::kVerified) {
      ++verified;
    } else if (result == KeyVerdict::kEncodingNotChecked) {
      verdict.known = false;
      verdict.reasons.push_back(EntryName(i, entry) + ": key " + keys[slot].guid.ToString() +
                                " (slot " + std::to_string(slot) +
                                ") uses an encoding pkgtool does not check");
    } else {
      verdict.reasons.push_back(
          EntryName(i, entry) + ": key " + keys[slot].guid.ToString() + " (slot " +
          std::to_string(slot) +
          "): " + SignatureText(keys[slot], entry.bytes[kData], entry.bytes[kDataSignature]));
    }
  }
  if (counted == 0) verdict.reasons.push_back("no entry has data to verify");
  verdict.accepted = verdict.known && counted > 0 && verified == others;
  return verdict;
}

TrustVerdict KeySetsVerdict(const ContainerInfo& info,
                            const std::vector<std::vector<PlatformKey>>& sets) {
  TrustVerdict verdict;
  verdict.policy = "key sets";
  const size_t count = info.entries.size();
  auto first_of = [&](const Guid& guid) {
    size_t i = 0;
    while (i < count && !(info.entries[i].guid == guid)) ++i;
    return i;
  };
  size_t examined = 0;
  bool covered = true;
  std::vector<bool> needs(count), marked(count);
  for (size_t i = 0; i < count; ++i) {
    const EntryInfo& entry = info.entries[i];
    if (entry.guid == guids::kOptions) continue;
    ++examined;
    needs[i] = entry.parts[kData].size > 0;
    bool named = false;
    for (const auto& set : sets) {
      for (const auto& record : set) named = named || record.guid == entry.guid;
    }
    if (!named) {
      verdict.reasons.push_back(EntryName(i, entry) + " is named by no record of any key set");
      covered = false;
    }
  }
  if (examined == 0) verdict.reasons.push_back("the package has no entry but the options entry");
  if (!covered || examined == 0) return verdict;
  bool done = false;
  for (size_t s = 0; s < sets.size() && !done; ++s) {
    std::vector<bool> pending(count);
    size_t verified = 0;
    std::string failure;
    for (size_t r = 0; r < sets[s].size() && failure.empty(); ++r) {
      const PlatformKey& record = sets[s][r];
      const size_t i = first_of(record.guid);
      if (i == count || info.entries[i].parts[kData].size == 0) continue;
      const EntryInfo& entry = info.entries[i];
      const KeyVerdict result =
          record.key_length > kEntryKeyDataSize
              ? KeyVerdict::kUnusableKey
              : VerifyWithKey(record, entry.bytes[kData], entry.bytes[kDataSignature]);
      if (result == KeyVerdict::kEncodingNotChecked) {
        verdict.known = false;
        verdict.reasons.push_back("key set " + std::to_string(s) + " record " + std::to_string(r) +
                                  " uses an encoding pkgtool does not check");
        return verdict;
      }
      if (result != KeyVerdict::kVerified) {
        failure = "key set " + std::to_string(s) + " refuses: its record " + std::to_string(r) +
                  " for " + EntryName(i, entry) + ": " +
                  (result == KeyVerdict::kWrongSignature
                       ? SignatureText(record, entry.bytes[kData], entry.bytes[kDataSignature])
                       : std::string(VerdictText(result)));
        break;
      }
      ++verified;
      pending[i] = true;
    }
    if (failure.empty() && verified == 0)
      failure = "key set " + std::to_string(s) + " verifies no entry";
    if (!failure.empty()) {
      verdict.reasons.push_back(failure);
      continue;
    }
    for (size_t i = 0; i < count; ++i) marked[i] = marked[i] || pending[i];
    done = true;
    for (size_t i = 0; i < count; ++i) done = done && (!needs[i] || marked[i]);
  }
  if (!done) {
    for (size_t i = 0; i < count; ++i) {
      if (needs[i] && !marked[i]) {
        verdict.reasons.push_back(EntryName(i, info.entries[i]) +
                                  " is verified by no key set that accepts");
      }
    }
  }
  verdict.accepted = done;
  if (done) verdict.reasons.clear();
  return verdict;
}

// reason: the module's, where the oracle can tell it (kNone: it cannot).
Decision Refuse(uint32_t status, RefusalStep stage, const std::string& detail,
                RefusalReason reason = RefusalReason::kNone) {
  Decision decision;
  decision.known = true;
  decision.status = status;
  decision.step = stage;
  decision.reason = reason;
  decision.detail = detail;
  return decision;
}

// The image comes out, length bytes of it.
Decision Extracted(uint64_t length) {
  Decision decision;
  decision.known = true;
  decision.output_length = length;
  return decision;
}

Decision Unknown(const std::string& detail) {
  Decision decision;
  decision.detail = detail;
  return decision;
}

Decision RegionImage(const EntryInfo& image, size_t image_index, uint64_t output_size) {
  const std::string where = EntryName(image_index, image);
  auto read = ReadContainer(image.bytes[kData]);
  if (!read)
    return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions,
                  where + ": its data is no readable container: " + ErrorText(read.error()));
  const ContainerInfo& regions = *read;
  const std::string problem = ContainerProblem(regions);
  if (!problem.empty())
    return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions,
                  where + ": its region container does not open: " + problem);
  uint64_t total = 0;
  std::vector<RegionRecordInfo> records;
  for (size_t j = 0; j < regions.entries.size(); ++j) {
    const Bytes& metadata = regions.entries[j].bytes[kMetadata];
    if (metadata.size() > kRegionRecordSize) {
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions,
                    "region entry " + std::to_string(j) + ": its region record is " +
                        std::to_string(metadata.size()) + " bytes, more than the " +
                        std::to_string(kRegionRecordSize) + " the module reads",
                    RefusalReason::kRegionRecordTooLarge);
    }
    Bytes record = metadata;
    record.resize(kRegionRecordSize, 0);
    records.push_back({pkgtool::ReadU32(&record[8]), pkgtool::ReadU32(&record[12])});
    total += records.back().length;
    if (total > 0xFFFFFFFFu)
      return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions,
                    "the region lengths add up to more than 4 GiB",
                    RefusalReason::kRegionTotalWraps);
  }
  if (total > output_size) {
    Decision d = Refuse(EFI_NO_MEDIA, RefusalStep::kOutputSize,
                        "the regions add up to " + std::to_string(total) +
                            " bytes (the output length shown); the output buffer holds " +
                            std::to_string(output_size),
                        RefusalReason::kRegionsLargerThanOutput);
    d.output_length = total;
    return d;
  }
  if (regions.entries.empty())
    return Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, where + " holds no regions");
  for (size_t j = 0; j < regions.entries.size(); ++j) {
    const uint64_t data_size = regions.entries[j].parts[kData].size;
    const std::string region = "region entry " + std::to_string(j);
    Decision d;
    if (data_size > kMaxRegionData) {
      d = Refuse(EFI_NO_MEDIA, RefusalStep::kRegions,
                 region + ": its data is " + std::to_string(data_size) + " bytes, more than the " +
                     std::to_string(kMaxRegionData) +
                     " bytes the module moves one region through (build it with \"split\": true)",
                 RefusalReason::kRegionDataTooLarge);
    } else if (regions.entries[j].parts[kMetadata].size == 0) {
      // An empty part reads as the end of the stream, not as zero bytes: the
      // module's copy pass refuses the entry.
      d = Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, region + ": its region record is empty");
    } else if (data_size == 0) {
      d = Refuse(EFI_NO_MEDIA, RefusalStep::kRegions, region + ": its data is empty");
    } else if (records[j].length > data_size) {
      d = Refuse(EFI_NO_MEDIA, RefusalStep::kRegions,
                 region + ": its region length " + std::to_string(records[j].length) +
                     " is more than its " + std::to_string(data_size) + " data bytes",
                 RefusalReason::kRegionLongerThanData);
    } else if ((uint64_t)records[j].destination + records[j].length > total) {
      d = Refuse(EFI_NO_MEDIA, RefusalStep::kRegions,
                 region + " ends at " +
                     std::to_string((uint64_t)records[j].destination + records[j].length) +
                     ", beyond the region total of " + std::to_string(total) +
                     " bytes (the image the output buffer receives)",
                 RefusalReason::kRegionBeyondImage);
    } else {
      continue;
    }
    d.output_length = total;
    return d;
  }
  return Extracted(total);
}

}  // namespace

const EntryInfo* NewestEntry(const ContainerInfo& info, const Guid& guid, size_t* index) {
  const EntryInfo* newest = nullptr;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    const EntryInfo& entry = info.entries[i];
    if (!(entry.guid == guid)) continue;
    if (newest == nullptr || std::memcmp(entry.version.data(), newest->version.data(), 8) > 0) {
      newest = &entry;
      *index = i;
    }
  }
  return newest;
}

TrustVerdict DecideTrust(const ContainerInfo& container, const Platform& platform) {
  if (platform.verification_policy && *platform.verification_policy == 1 &&
      platform.verification_policy_status == 0) {
    TrustVerdict verdict;
    verdict.accepted = true;
    verdict.policy = "verification policy";
    verdict.reasons.push_back("the platform's verification policy waives the check");
    return verdict;
  }
  if (platform.key_directory) return KeyDirectoryVerdict(container, *platform.key_directory);
  if (platform.key_sets) return KeySetsVerdict(container, *platform.key_sets);
  TrustVerdict verdict;
  verdict.policy = "none";
  verdict.reasons.push_back("the platform has neither a key directory nor key sets");
  return verdict;
}

Decision DecideExtraction(const Bytes& input, const DecisionInput& options) {
  const Platform& platform = options.platform;
  std::optional<ContainerInfo> outer;
  if (options.flat) {
    InflateBudget budget;
    auto view = OpenPackage(input, InputForm::kFlat, budget);
    if (!view) {
      // The module opens a flat package's container as it locates it.
      return Refuse(EFI_NOT_FOUND, RefusalStep::kLocate, ErrorText(view.error()));
    }
    outer = std::move(view->container);
    const std::string problem = ContainerProblem(*outer);
    if (!problem.empty())
      return Refuse(EFI_NOT_FOUND, RefusalStep::kLocate,
                    "the flat package's container: " + problem);
  } else {
    if (input.empty())
      return Refuse(EFI_NOT_FOUND, RefusalStep::kLocate, "the input is empty",
                    RefusalReason::kEmptyInput);
    Unpacked unpacked = UnpackUpdateFile(input);
    if (unpacked.too_large) return Unknown(unpacked.problem);
    if (!unpacked.container) {
      if (unpacked.stage == RefusalStep::kLocate) {
        const std::string hint = LocateHint(input, false);
        return Refuse(EFI_NOT_FOUND, RefusalStep::kLocate,
                      unpacked.problem + (hint.empty() ? "" : " (" + hint + ")"));
      }
      return Refuse(EFI_LOAD_ERROR, unpacked.stage, unpacked.problem);
    }
    outer = std::move(unpacked.container);
  }

  if (!platform.system_id) {
    return Refuse(EFI_NOT_FOUND, RefusalStep::kPlatform,
                  "the platform gives no system identifier (no system_id, no --system-id): the "
                  "module finds no platform information");
  }
  const uint16_t system_id = *platform.system_id;
  const std::string system = IdText(system_id);

  // A system package that lists this system replaces the package.
  const ContainerInfo* current = &*outer;
  std::optional<ContainerInfo> nested;
  std::string chosen;
  bool last_unlisted = false;
  size_t last_index = 0;
  std::vector<uint16_t> last_ids;
  for (size_t i = 0; i < outer->entries.size() && !nested; ++i) {
    const EntryInfo& entry = outer->entries[i];
    last_unlisted = false;
    if (!(entry.guid == guids::kSystemPackage)) continue;
    const Bytes& list = entry.bytes[kMetadata];
    if (list.size() > kMaxSystemListSize) {
      return Refuse(EFI_NOT_FOUND, RefusalStep::kSystemPackage,
                    EntryName(i, entry) + ": its system list is " + std::to_string(list.size()) +
                        " bytes, more than the " + std::to_string(kMaxSystemListSize) +
                        " the module reads",
                    RefusalReason::kSystemListTooLarge);
    }
    if (list.empty()) {
      // An empty part reads as the end of its stream: the module cannot read the list.
      return Refuse(EFI_NOT_FOUND, RefusalStep::kSystemPackage,
                    EntryName(i, entry) + ": its system list is empty");
    }
    const std::vector<uint16_t> listed = SystemListIds(list);
    if (!Contains(listed, system_id)) {
      last_unlisted = true;
      last_index = i;
      last_ids = listed;
      continue;
    }
    Unpacked unpacked = UnpackUpdateFile(entry.bytes[kData]);
    if (unpacked.too_large)
      return Unknown(EntryName(i, entry) + ": its system package: " + unpacked.problem);
    if (!unpacked.container) {
      return Refuse(EFI_NOT_FOUND, RefusalStep::kSystemPackage,
                    EntryName(i, entry) + " lists system " + system +
                        ", and its nested package does not open: " + unpacked.problem);
    }
    nested = std::move(unpacked.container);
    current = &*nested;
    chosen = EntryName(i, entry);
  }
  if (!nested && last_unlisted) {
    return Refuse(EFI_NOT_FOUND, RefusalStep::kSystemPackage,
                  EntryName(last_index, outer->entries[last_index]) +
                      " is the package's last entry and a system package whose list (" +
                      IdsText(last_ids) + ") does not name system " + system +
                      ": the module then refuses the package",
                  RefusalReason::kLastSystemPackageUnlisted);
  }
  const std::string package = nested ? "the system package of " + chosen : "the package";

  // The model list.
  const EntryInfo* models = nullptr;
  for (const auto& entry : current->entries) {
    if (entry.guid == guids::kSupportedModels) {
      models = &entry;
      break;
    }
  }
  if (models == nullptr)
    return Refuse(EFI_SECURITY_VIOLATION, RefusalStep::kModelList,
                  package + " has no supported_models entry", RefusalReason::kNoModelList);
  const std::vector<uint16_t> models_listed = ModelListIds(models->bytes[kData]);
  if (!Contains(models_listed, system_id)) {
    return Refuse(EFI_SECURITY_VIOLATION, RefusalStep::kModelList,
                  "system " + system + " is not in the model list of " + package +
                      " (the module matches " + IdsText(models_listed) + ")");
  }

  // Trust.
  const TrustVerdict trust = DecideTrust(*current, platform);
  if (!trust.known) return Unknown(Joined(trust.reasons));
  if (!trust.accepted) {
    return Refuse(EFI_SECURITY_VIOLATION, RefusalStep::kTrust,
                  trust.policy + " refuses " + package + ": " + Joined(trust.reasons));
  }

  // Options, in the flash-update boot mode only.
  if (platform.boot_mode == kBootOnFlashUpdate) {
    const Bytes* data = nullptr;
    for (const auto& entry : current->entries) {
      if (entry.guid == guids::kOptions) {
        data = &entry.bytes[kData];
        break;
      }
    }
    const OptionsDecision decided = OracleOptions(data);
    if (!decided.accepted || decided.force_use_spi) {
      return Refuse(EFI_ABORTED, RefusalStep::kOptions,
                    "boot mode 18 and the options entry: " + decided.refusal,
                    decided.accepted ? RefusalReason::kForceUseSpi : RefusalReason::kNone);
    }
  }

  // The image.
  size_t index = 0;
  if (const EntryInfo* region =
          decision_oracle::NewestEntry(*current, guids::kRegionImage, &index)) {
    return RegionImage(*region, index, options.output_size);
  }
  if (const EntryInfo* whole = decision_oracle::NewestEntry(*current, guids::kWholeImage, &index)) {
    const uint64_t size = whole->parts[kData].size;
    if (size == 0) {
      // An empty part reads as the end of its stream: the module's read of
      // the image fails.
      return Refuse(EFI_NO_MEDIA, RefusalStep::kImage,
                    EntryName(index, *whole) + ": the image is empty");
    }
    if (size > options.output_size) {
      Decision d = Refuse(EFI_NO_MEDIA, RefusalStep::kOutputSize,
                          EntryName(index, *whole) + ": the image is " + std::to_string(size) +
                              " bytes (the output length shown); the output buffer holds " +
                              std::to_string(options.output_size) +
                              " (--output-size or the platform's output_size)",
                          RefusalReason::kImageLargerThanOutput);
      d.output_length = size;
      return d;
    }
    return Extracted(size);
  }
  return Refuse(EFI_NO_MEDIA, RefusalStep::kImage,
                package + " has neither a region_image nor a whole_image entry",
                RefusalReason::kNoImageEntry);
}

}  // namespace decision_oracle
