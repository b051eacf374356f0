/*
 * Turns a refusal by the module (a step, a reason, perhaps an entry index and a value) into a
 * sentence saying what in the input or the platform led to it. DescribeRefusal opens the input
 * again as a Scene and uses the step as an index into kDescribers; the describer found there reads
 * the package anew and returns text, empty when it has nothing to add. Describers that look into
 * the package after the system package step call FindSystemPackage first, so that Scene::current()
 * gives the nested package when the module would have switched to it. They share the Scene's
 * inflate budget and opened packages. CauseJson and CauseText then render the resulting Cause.
 */
#include "tools/pkgtool/module_decision.h"

#include <cstring>
#include <optional>
#include <vector>

#include "extract/image_selection.h"
#include "extract/list_walks.h"
#include "extract/module_limits.h"
#include "tools/pkgtool/guid_names.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/package_view.h"

namespace pkgtool {

namespace {

namespace guids = pkgwriter::guids;

// An empty list becomes the word "none", so the sentences built around it still read whole, as in
// "a system package whose list (none) does not name system ...".
std::string IdsText(const std::vector<uint16_t>& ids) {
  if (ids.empty()) return "none";
  std::vector<std::string> items;
  for (uint16_t id : ids) items.push_back(IdText(id));
  return ListedText(items, " ");
}

// A GUID that GuidName does not know is printed in its own text form, so the parentheses are
// filled either way.
std::string EntryName(size_t index, const EntryInfo& entry) {
  const std::string_view name = GuidName(entry.guid);
  return "entry " + std::to_string(index) + " (" +
         (name.empty() ? entry.guid.ToString() : std::string(name)) + ")";
}

// What a describer is given: the module's record, the input as the module
// was given it, opened as its locate step takes it, and the package the
// later steps work on.
struct Scene {
  // The refusal, the input and the platform are borrowed, so they must outlive the Scene;
  // DescribeRefusal keeps one just for the length of its call.
  const ModuleRefusal& refusal;
  const Bytes& input;
  bool flat;
  const Platform& platform;
  uint64_t output_size;
  // Must stay declared before outer: members are initialised in declaration order, and outer's
  // initialiser already hands the budget to OpenPackage. The same budget goes to OpenNested later.
  InflateBudget budget;
  Result<PackageView> outer;
  // The system package the module switched to, when one lists the system.
  std::optional<PackageView> nested;
  // An index into outer's entries, meaningful once nested is set.
  size_t nested_index = 0;

  Scene(const ModuleRefusal& refusal, const Bytes& input, bool flat, const Platform& platform,
        uint64_t output_size)
      : refusal(refusal),
        input(input),
        flat(flat),
        platform(platform),
        output_size(output_size),
        outer(OpenPackage(input, flat ? InputForm::kFlat : InputForm::kFramed, budget)) {}

  // The package the steps after the system package look at.
  const ContainerInfo* current() const {
    // The nested package wins once FindSystemPackage has set it. Null means the input could not be
    // opened as a package, so callers test for it before reading entries. The pointer leads into
    // this Scene and is good no longer than it.
    if (nested) return &nested->container;
    return outer ? &outer->container : nullptr;
  }
  std::string current_name() const {
    // Reading outer without a test holds here because FindSystemPackage sets nested after it has
    // found outer to be open.
    return nested ? "the system package of " +
                        EntryName(nested_index, outer->container.entries[nested_index])
                  : "the package";
  }
  // Tells that the module gave an index, not that it is in range. Which container it counts in
  // depends on the step: the outer package for the system package step, current() for trust, and
  // the region container inside the image entry for regions. Each describer compares it with that
  // container's size before using it.
  bool has_entry() const { return refusal.entry != kRefusalNoIndex; }
  bool has_value() const { return refusal.value != kRefusalNoValue; }
};

// Whether a system list names the system: the module's walk of the list
// with the module's comparison.
bool SystemListNames(const Bytes& list, uint16_t system_id) {
  // The callback answers true at a matching item, which ends the walk as kStopped; another end
  // means the walk found no match.
  return WalkSystemList(reinterpret_cast<const char*>(list.data()), (u32)list.size(),
                        [&](const char* item) { return SystemListItemNames(item, system_id); }) ==
         SystemListEnd::kStopped;
}

// The module went past the system package step: when a system package's
// list names the system, the later steps read the package it holds.
void FindSystemPackage(Scene& scene) {
  // Without an opened package or a system identifier no list can be matched, so nested stays empty
  // and current() remains the outer package.
  if (!scene.outer || !scene.platform.system_id) return;
  const ContainerInfo& outer = scene.outer->container;
  for (size_t i = 0; i < outer.entries.size(); ++i) {
    const EntryInfo& entry = outer.entries[i];
    if (!(entry.guid == guids::kSystemPackage)) continue;
    if (!SystemListNames(entry.bytes[kMetadata], *scene.platform.system_id)) continue;
    auto opened = OpenNested(*scene.outer, i, scene.budget);
    // Two layers to test: opened may hold nothing at all, or hold a result that is an error. Just
    // a package that really opened is moved into the Scene.
    if (opened && *opened) {
      scene.nested = std::move(**opened);
      scene.nested_index = i;
    }
    // The first system package whose list matches decides, even if it could not be opened; a later
    // match is not tried, and the describers then speak of the outer package.
    return;
  }
}

// The entries of a container with this GUID, with their data sizes.
std::string EntriesOf(const ContainerInfo& info, const Guid& guid) {
  std::vector<std::string> items;
  for (size_t i = 0; i < info.entries.size(); ++i) {
    if (info.entries[i].guid == guid) {
      items.push_back(EntryName(i, info.entries[i]) + " of " +
                      std::to_string(info.entries[i].parts[kData].size) + " data bytes, version " +
                      ToHex(info.entries[i].version.data(), info.entries[i].version.size()));
    }
  }
  // DescribeImage takes an empty text as "no such entry".
  return ListedText(items, "; ");
}

// ------------------------------------------------------------ the steps

std::string DescribeLocate(Scene& scene) {
  if (scene.refusal.reason == RefusalReason::kEmptyInput) return "the input is empty";
  const std::string hint = LocateHint(scene.input, scene.flat);
  std::string text;
  if (!scene.outer) {
    text = ErrorText(scene.outer.error());
  } else if (scene.flat) {
    // The module opens a flat package's container as it locates it.
    text = ContainerProblem(scene.outer->container);
    if (!text.empty()) text = "the flat package's container: " + text;
  }
  // The right side is worked out in full before the append, so both tests see the old text. With
  // text "A" and hint "B" the result is "A (B)"; with no text it is just "B".
  if (!hint.empty()) text += (text.empty() ? "" : " (") + hint + (text.empty() ? "" : ")");
  return text;
}

std::string DescribeInflate(Scene& scene) {
  // Speaks up when opening failed while inflating or over the budget. An error from another step
  // would not explain a refusal to inflate, so it gives no text.
  if (scene.outer) return "";
  const ReadStep step = scene.outer.error().step;
  return step == ReadStep::kInflate || step == ReadStep::kBudget ? ErrorText(scene.outer.error())
                                                                 : "";
}

std::string DescribeContainer(Scene& scene) {
  if (!scene.outer) return ErrorText(scene.outer.error());
  return ContainerProblem(scene.outer->container);
}

std::string DescribePlatform(Scene& scene) {
  if (scene.platform.system_id) return "";
  return "the platform gives no system identifier (no system_id, no --system-id)";
}

std::string DescribeSystemPackage(Scene& scene) {
  // The index counts in the outer package here, since this is the step that picks the nested one;
  // hence no call to FindSystemPackage. The range test must come before entries[index] below.
  if (!scene.outer || !scene.has_entry() ||
      scene.refusal.entry >= scene.outer->container.entries.size())
    return "";
  const size_t index = scene.refusal.entry;
  const EntryInfo& entry = scene.outer->container.entries[index];
  const Bytes& list = entry.bytes[kMetadata];
  const std::string name = EntryName(index, entry);
  switch (scene.refusal.reason) {
    case RefusalReason::kSystemListTooLarge:
      return name + ": its system list is " + std::to_string(list.size()) +
             " bytes, more than the " + std::to_string(kMaxSystemList) + " the module reads";
    case RefusalReason::kSystemListUnopened:
    case RefusalReason::kSystemListUnreadable:
      return name + ": its system list is " +
             (list.empty() ? std::string("empty") : std::to_string(list.size()) + " bytes");
    case RefusalReason::kNestedPackageNotCopied:
    case RefusalReason::kNestedPackageNoMarkerPair:
    case RefusalReason::kNestedPackageInvalid: {
      // These reasons come after the list has matched, so the text says so first. The nested
      // package is opened again to learn why it failed; if pkgtool can open it, or OpenNested
      // returns nothing, the sentence ends without a cause.
      auto opened = OpenNested(*scene.outer, index, scene.budget);
      std::string text = name + " lists this system";
      if (opened && !*opened) text += "; its nested package: " + ErrorText(opened->error());
      return text;
    }
    default:
      break;
  }
  // Reached for the reasons without a case above. The identifiers are read back from the list so
  // that the reader can compare them with the platform's; "?" stands in when the platform has
  // none.
  const ListReading systems = ReadSystemList(list);
  std::string text = name + " is the package's last entry, a system package whose list (" +
                     IdsText(systems.ids) + ") does not name system " +
                     (scene.platform.system_id ? IdText(*scene.platform.system_id) : "?");
  if (!systems.notes.empty()) text += "; " + ListedText(systems.notes, "; ");
  return text;
}

std::string DescribeModelList(Scene& scene) {
  FindSystemPackage(scene);
  const ContainerInfo* info = scene.current();
  if (info == nullptr) return "";
  const std::string package = scene.current_name();
  size_t index = 0;
  // Stops at the first supported_models entry; index equal to the entry count afterwards means
  // there is none, and must be ruled out before the entry is read.
  while (index < info->entries.size() && !(info->entries[index].guid == guids::kSupportedModels))
    ++index;
  if (index == info->entries.size()) return package + " has no supported_models entry";
  const ListReading models = ReadModelList(info->entries[index].bytes[kData]);
  std::string text =
      EntryName(index, info->entries[index]) + " of " + package + " lists " + IdsText(models.ids);
  if (scene.platform.system_id)
    text += "; the platform is system " + IdText(*scene.platform.system_id);
  if (!models.notes.empty()) text += "; " + ListedText(models.notes, "; ");
  return text;
}

// One entry under the platform's keys: the key GUID it names and whether
// the directory holds it, or the key set records that name it, and what
// OpenSSL makes of its signature under each.
std::string DescribeSignedEntry(const Platform& platform, size_t index, const EntryInfo& entry) {
  const std::string name = EntryName(index, entry);
  const Bytes& data = entry.bytes[kData];
  const Bytes& signature = entry.bytes[kDataSignature];
  std::vector<std::string> seen;
  // A key directory takes precedence: the key sets are looked at when there is no directory. The
  // two match differently, the directory by the entry's signing_key and a key set record by the
  // entry's own guid.
  if (platform.key_directory) {
    const auto& keys = *platform.key_directory;
    size_t slot = 0;
    while (slot < keys.size() && !(keys[slot].guid == entry.signing_key)) ++slot;
    // The search stops at the first slot with the key's GUID, so slot equal to the size means not
    // held, and keys[slot] may be read in the other branch alone.
    if (slot == keys.size()) {
      seen.push_back(name + " is signed for key " + entry.signing_key.ToString() +
                     ", which the key directory does not hold");
    } else {
      seen.push_back(name + ": key " + keys[slot].guid.ToString() + " (slot " +
                     std::to_string(slot) + "): " + SignatureText(keys[slot], data, signature));
    }
  } else if (platform.key_sets) {
    // Goes through all sets without stopping at a match, so an entry named by records in two sets
    // gets two verdicts, joined by "; ".
    for (size_t s = 0; s < platform.key_sets->size(); ++s) {
      const auto& set = (*platform.key_sets)[s];
      for (size_t r = 0; r < set.size(); ++r) {
        if (!(set[r].guid == entry.guid)) continue;
        seen.push_back(name + ": key set " + std::to_string(s) + " record " + std::to_string(r) +
                       ": " + SignatureText(set[r], data, signature));
      }
    }
    if (seen.empty()) seen.push_back(name + " is named by no record of any key set");
  }
  return ListedText(seen, "; ");
}

std::string DescribeTrust(Scene& scene) {
  FindSystemPackage(scene);
  const Platform& platform = scene.platform;
  // Tested before current() because it concerns the platform alone and can be told even when the
  // package could not be opened.
  if (scene.refusal.reason == RefusalReason::kNoKeys)
    return "the platform has neither a key directory nor key sets, and no verification policy "
           "that waives the check";
  const ContainerInfo* info = scene.current();
  if (info == nullptr) return "";
  if (scene.has_entry() && scene.refusal.entry < info->entries.size())
    return DescribeSignedEntry(platform, scene.refusal.entry, info->entries[scene.refusal.entry]);
  // No entry named: every signed entry of the package, as far as listed.
  std::vector<std::string> entries;
  for (size_t i = 0; i < info->entries.size(); ++i) {
    const EntryInfo& entry = info->entries[i];
    // Options entries and entries without data are passed over; a package with nothing else gives
    // the "no entry with data to verify" sentence.
    if (entry.guid == guids::kOptions || entry.parts[kData].size == 0) continue;
    entries.push_back(DescribeSignedEntry(platform, i, entry));
  }
  if (entries.empty()) return scene.current_name() + " has no entry with data to verify";
  return ListedText(entries, "; ");
}

std::string DescribeOptions(Scene& scene) {
  FindSystemPackage(scene);
  const ContainerInfo* info = scene.current();
  if (info == nullptr) return "";
  const EntryInfo* options = FindEntry(*info, guids::kOptions, 0);
  if (options == nullptr) return "";
  const OptionsDecision decided = DecideOptions(&options->bytes[kData]);
  std::string text =
      "boot mode " + std::to_string(scene.platform.boot_mode) + ", the options entry sets " +
      (decided.flags.empty() ? std::string("no flags") : ListedText(decided.flags, " "));
  if (!decided.findings.empty()) text += "; " + ListedText(decided.findings, "; ");
  return text;
}

std::string DescribeImage(Scene& scene) {
  FindSystemPackage(scene);
  const ContainerInfo* info = scene.current();
  if (info == nullptr) return "";
  // For this reason the absence of both image entries is the whole story. For other reasons the
  // text lists the whole_image entries with size and version, or stays empty when there are none.
  if (scene.refusal.reason == RefusalReason::kNoImageEntry)
    return scene.current_name() + " has neither a region_image nor a whole_image entry";
  const std::string whole = EntriesOf(*info, guids::kWholeImage);
  return whole.empty() ? "" : "whole_image: " + whole;
}

std::string DescribeRegions(Scene& scene) {
  FindSystemPackage(scene);
  const ContainerInfo* info = scene.current();
  if (info == nullptr) return "";
  size_t index = 0;
  // Uses the module's own choice among several region_image entries, so the text speaks of the
  // image the module would have taken.
  const EntryInfo* image = NewestEntry(*info, guids::kRegionImage, &index);
  if (image == nullptr) return "";
  const std::string where = EntryName(index, *image);
  auto read = ReadContainer(image->bytes[kData]);
  if (!read) return where + ": its data is no readable container: " + ErrorText(read.error());
  // Trouble with the container as a whole is told before any single region, because the region
  // index means little if the entries themselves cannot be relied on.
  const std::string problem = ContainerProblem(*read);
  if (!problem.empty()) return where + ": its region container: " + problem;
  if (read->entries.empty()) return where + " holds no regions";
  // Here the refusal's entry counts regions inside the image's container, not entries of the
  // package.
  if (!scene.has_entry() || scene.refusal.entry >= read->entries.size()) return "";
  const size_t j = scene.refusal.entry;
  const EntryInfo& region = read->entries[j];
  const Bytes& record = region.bytes[kMetadata];
  const uint64_t data_size = region.parts[kData].size;
  std::string text = where + ": region entry " + std::to_string(j) + ": ";
  switch (scene.refusal.reason) {
    case RefusalReason::kRegionRecordTooLarge:
      return text + "its region record is " + std::to_string(record.size()) +
             " bytes, more than the " + std::to_string(kRegionRecordSize) + " the module reads";
    case RefusalReason::kRegionDataTooLarge:
      return text + "its data is " + std::to_string(data_size) + " bytes, more than the " +
             std::to_string(kMaxRegionData) +
             " bytes the module moves one region through (build it with \"split\": true)";
    case RefusalReason::kRegionRecordUnreadable:
      return text + "its region record is " +
             (record.empty() ? std::string("empty") : std::to_string(record.size()) + " bytes");
    case RefusalReason::kRegionDataUnreadable:
      return text + "its data is " +
             (data_size == 0 ? std::string("empty") : std::to_string(data_size) + " bytes");
    default:
      break;
  }
  // The reasons left over concern where a region lands, so the record's length and destination are
  // set beside the actual data size, letting a mismatch between them show.
  const RegionRecordInfo own = PaddedRegionRecord(record);
  text += "its record places " + std::to_string(own.length) + " bytes at offset " +
          std::to_string(own.destination) + "; its data is " + std::to_string(data_size) + " bytes";
  if (scene.refusal.reason == RefusalReason::kRegionBeyondImage) {
    // Sums the lengths the records claim, not the data sizes. Records of 4096, 4096 and 8192 bytes
    // give 16384, which can be held against the offset and length named just before.
    uint64_t total = 0;
    for (const EntryInfo& other : read->entries)
      total += PaddedRegionRecord(other.bytes[kMetadata]).length;
    text += "; the regions add up to " + std::to_string(total) + " bytes";
  }
  return text;
}

std::string DescribeOutputSize(Scene& scene) {
  std::string text = "the output buffer holds " + std::to_string(scene.output_size) +
                     " bytes (--output-size or the platform's output_size)";
  // The needed size goes in front when the module gave one: value 2097152 with an output_size of
  // 1048576 reads "the image needs 2097152 bytes; the output buffer holds 1048576 bytes ...".
  if (scene.has_value())
    text = "the image needs " + std::to_string(scene.refusal.value) + " bytes; " + text;
  return text;
}

using Describer = std::string (*)(Scene&);
// By step, in RefusalStep's order; nullptr where pkgtool has nothing to add.
constexpr Describer kDescribers[] = {
    nullptr,          DescribeLocate,        DescribeInflate,   DescribeContainer,
    DescribePlatform, DescribeSystemPackage, DescribeModelList, DescribeTrust,
    DescribeOptions,  DescribeImage,         DescribeRegions,   DescribeOutputSize,
    nullptr,  // page: ReadProtectedData's, not an extraction's
};
// The table has 13 slots, so kPage must be 12. This catches a step added without its slot, but not
// two slots in the wrong order, which would pair a refusal with another step's text.
static_assert(sizeof kDescribers / sizeof kDescribers[0] == (size_t)RefusalStep::kPage + 1);

}  // namespace

// Returns a pointer into info, so info must outlive it. On failure the result is null and *index
// is left as it was.
const EntryInfo* NewestEntry(const ContainerInfo& info, const Guid& guid, size_t* index) {
  // The module's choice (SelectNewest) over pkgtool's reading of the entries.
  struct Cursor {
    const ContainerInfo& info;
    size_t at = 0;
    // Running past the last entry is reported as SR_NOT_FOUND, which also covers an empty
    // container at FirstEntry.
    StreamStatus Current() const { return at < info.entries.size() ? SR_SUCCESS : SR_NOT_FOUND; }
    StreamStatus FirstEntry() {
      at = 0;
      return Current();
    }
    StreamStatus NextEntry() {
      ++at;
      return Current();
    }
  } cursor{info};
  auto fetch = [](Cursor* c, EFI_GUID* entry_guid, u8* version) {
    // No range check here: the fetch counts on being called while Current() reports SR_SUCCESS.
    const EntryInfo& entry = c->info.entries[c->at];
    std::memcpy(entry_guid, entry.guid.bytes.data(), sizeof *entry_guid);
    std::memcpy(version, entry.version.data(), kEntryVersionSize);
    return true;
  };
  EFI_GUID wanted;
  // The GUID is copied byte for byte because pkgtool's Guid and EFI_GUID are separate types.
  std::memcpy(&wanted, guid.bytes.data(), sizeof wanted);
  if (SelectNewest(&cursor, &wanted, fetch) != SR_SUCCESS) return nullptr;
  *index = cursor.at;
  // Relies on SelectNewest leaving the cursor on the entry it chose, not on the last one it
  // visited.
  return &info.entries[cursor.at];
}

// Reports the first problem met and stops; an empty text means none was found. The footer's
// presence is tested before its fields are compared.
std::string ContainerProblem(const ContainerInfo& info) {
  if (!info.footer_present) return "the container has no footer";
  if (!info.footer_magic_ok) return "the container footer's magic is wrong";
  if (info.footer_payload_size != info.payload_size)
    return "the container footer repeats another payload size";
  if (!info.footer_in_place()) {
    // The widening comes before the addition so the sum cannot wrap at 32 bits: a payload size of
    // 4294967288 gives 4294967304, where 32-bit arithmetic would give 8.
    return "the entries end at " + std::to_string(info.footer_offset) +
           ", past the payload's end at " + std::to_string(16 + (uint64_t)info.payload_size);
  }
  for (size_t i = 0; i < info.entries.size(); ++i) {
    // One index serves both kPartNames and parts, so the two must keep the same order or the
    // message names the wrong part.
    for (size_t p = 0; p < kPartNames.size(); ++p) {
      const PartInfo& part = info.entries[i].parts[p];
      if (!part.crc_ok()) {
        return EntryName(i, info.entries[i]) + ": the " + kPartNames[p] + " part at offset " +
               std::to_string(part.offset) + " has CRC " + Hex32(part.crc) + ", the header says " +
               Hex32(part.stored_crc);
      }
    }
  }
  // Comes after the parts so that a damaged part is named by entry and offset first, which says
  // more than a mismatch over the whole payload.
  if (info.stored_payload_crc != info.payload_crc)
    return "the payload's CRC is " + Hex32(info.payload_crc) + ", the footer says " +
           Hex32(info.stored_payload_crc);
  return "";
}

Cause DescribeRefusal(const ModuleRefusal& refusal, const Bytes& input, bool flat,
                      const Platform& platform, uint64_t output_size) {
  Cause cause{refusal, ""};
  const size_t step = (size_t)refusal.step;
  // A step beyond the table or without a describer gives a cause with empty detail, and the input
  // is not opened at all.
  if (step >= std::size(kDescribers) || kDescribers[step] == nullptr) return cause;
  Scene scene(refusal, input, flat, platform, output_size);
  cause.detail = kDescribers[step](scene);
  return cause;
}

nlohmann::ordered_json CauseJson(const Cause& cause) {
  nlohmann::ordered_json json;
  json["step"] = RefusalStepName(cause.refusal.step);
  json["reason"] = RefusalReasonName(cause.refusal.reason);
  // An absent index or value is left out rather than written as its sentinel number, so a reader
  // cannot mistake it for a real one; entry 0 is real and is written.
  if (cause.refusal.entry != kRefusalNoIndex) json["entry"] = cause.refusal.entry;
  if (cause.refusal.value != kRefusalNoValue) json["value"] = cause.refusal.value;
  if (!cause.detail.empty()) json["detail"] = cause.detail;
  return json;
}

// The refusal's value is not printed by itself here; it shows up where a describer worked it into
// the detail, as DescribeOutputSize does.
std::string CauseText(const Cause& cause) {
  std::string text = std::string(RefusalStepName(cause.refusal.step)) + ": " +
                     RefusalReasonName(cause.refusal.reason);
  if (cause.refusal.entry != kRefusalNoIndex)
    text += " (entry " + std::to_string(cause.refusal.entry) + ")";
  if (!cause.detail.empty()) text += ": " + cause.detail;
  return text;
}

}  // namespace pkgtool
