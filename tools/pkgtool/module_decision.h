// What the module decides about an input, worked out from pkgtool's own
// reading of the package (package_reader, OpenSSL for signatures), step by
// step in the module's order: locate -> inflate -> container -> platform ->
// system package -> model list -> trust -> options (boot mode 18) -> image
// -> regions / output size. extract uses it to say why the module refused
// an input; info uses its trust step for the verdict under a platform file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/platform.h"

namespace pkgtool {

// The bytes a region entry's data may hold: the module moves each region
// through a scratch area of this size.
inline constexpr uint32_t kRegionScratchSize = 131072;
// The bytes of a region record the module reads.
inline constexpr uint32_t kRegionRecordSize = 25;

// The entry the module takes of those with this GUID: the greatest 8-byte
// version, the first in container order on equal versions; nullptr if none.
const EntryInfo* NewestEntry(const ContainerInfo& info, const Guid& guid, size_t* index);

// The trust step on one container under one platform.
struct TrustVerdict {
  bool known = true;      // false: pkgtool cannot check a signature the module checks
  bool accepted = false;
  std::string policy;     // "verification policy", "key directory", "key sets", "none"
  std::vector<std::string> reasons;  // for a refusal: the entries and keys that decide it
};
TrustVerdict DecideTrust(const ContainerInfo& container, const Platform& platform);

struct DecisionInput {
  bool flat = false;
  Platform platform;  // system_id, boot_mode and keys as extract installs them
  uint64_t output_size = 0;
};

struct Decision {
  bool known = false;       // false: pkgtool cannot tell what the module does
  uint32_t status = 0;      // the status pkgtool expects (when known)
  std::string stage;        // the step that refuses; empty on success
  std::string detail;       // what in the input makes that step refuse
  uint64_t output_length = 0;
};
Decision DecideExtraction(const Bytes& input, const DecisionInput& options);

// Why the module refused an input, as pkgtool's own reading describes it:
// the step and what in the input makes it refuse. "unknown" where that
// reading cannot tell or expects another answer.
struct Cause {
  std::string step, detail;
};
Cause DescribeRefusal(uint32_t status, const Bytes& input, bool flat, const Platform& platform, uint64_t output_size);

// The stages a refusal can come from, for each status (what a cause may
// name for it).
bool StageFitsStatus(const std::string& stage, uint32_t status);

}  // namespace pkgtool
