// pkgtool's own reading of what the module does with an input, step by
// step in the module's order (locate -> inflate -> container -> platform ->
// system package -> model list -> trust -> options (boot mode 18) -> image
// -> regions / output size), from package_view and OpenSSL. It decides
// nothing for pkgtool: the module's refusal record names the step and the
// reason, and this reading only describes that step (which ids a list
// holds, which key an entry names, which region is too long, the size
// needed) where it finds the same step. The decision fuzzer holds it to the
// module's step and output length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extract/refusal.h"
#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/platform.h"

namespace pkgtool {

// A region entry's data may hold at most this many bytes (the module's
// scratch area).
inline constexpr uint32_t kRegionScratchSize = kMaxRegionData;

// The entry the module takes of those with this GUID: the greatest 8-byte
// version, the first in container order on equal versions; nullptr if none.
const EntryInfo* NewestEntry(const ContainerInfo& info, const Guid& guid, size_t* index);

// The trust step on one container under one platform.
struct TrustVerdict {
  bool known = true;  // false: pkgtool cannot check a signature the module checks
  bool accepted = false;
  std::string policy;                // "verification policy", "key directory", "key sets", "none"
  std::vector<std::string> reasons;  // for a refusal: the entries and keys that decide it
};
TrustVerdict DecideTrust(const ContainerInfo& container, const Platform& platform);

struct DecisionInput {
  bool flat = false;
  Platform platform;  // system_id, boot_mode and keys as extract installs them
  uint64_t output_size = 0;
};

struct Decision {
  bool known = false;                     // false: pkgtool cannot tell what the module does
  uint32_t status = 0;                    // the status pkgtool expects (when known)
  RefusalStep step = RefusalStep::kNone;  // the step that refuses
  std::string detail;                     // what in the input makes that step refuse
  uint64_t output_length = 0;
};
Decision DecideExtraction(const Bytes& input, const DecisionInput& options);

// Why the module refused an input: its own step and reason (and entry and
// value where it gives them), and what pkgtool's reading says about that
// step (empty where it finds another).
struct Cause {
  ModuleRefusal refusal;
  std::string detail;
};
Cause ExplainRefusal(const ModuleRefusal& refusal, const Bytes& input, bool flat,
                     const Platform& platform, uint64_t output_size);
// The cause as extract --json, info --json and matrix carry it: step,
// reason, entry, value, detail (members absent when the module gives none).
nlohmann::ordered_json CauseJson(const Cause& cause);
// "trust: signature mismatch (entry 1): key directory refuses ..."
std::string CauseText(const Cause& cause);

}  // namespace pkgtool
