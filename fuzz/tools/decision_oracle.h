// An independent reading of what the module decides on an input, step by
// step in the module's order (locate -> inflate -> container -> platform ->
// system package -> model list -> trust -> options (boot mode 18) -> image
// -> regions / output size), written from the byte formats with pkgtool's
// package reader (its own reading of the framing and container, which does
// not use the module's) and OpenSSL; the model and system lists, the option
// words and the key sets it reads itself. It shares no decision with the
// module: the decision fuzzer holds the module's status, step, reason and
// output length to it. Built for the fuzzer only, never for pkgtool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extract/refusal.h"
#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/platform.h"

namespace decision_oracle {

using pkgtool::Bytes;
using pkgtool::ContainerInfo;
using pkgtool::EntryInfo;
using pkgtool::Guid;
using pkgtool::Platform;

// The entry the module takes of those with this GUID: the greatest 8-byte
// version, the first in container order on equal versions; nullptr if none.
const EntryInfo* NewestEntry(const ContainerInfo& info, const Guid& guid, size_t* index);

// The trust step on one container under one platform.
struct TrustVerdict {
  bool known = true;  // false: the oracle cannot check a signature the module checks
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
  bool known = false;                     // false: the oracle cannot tell what the module does
  uint32_t status = 0;                    // the status expected (when known)
  RefusalStep step = RefusalStep::kNone;  // the step that refuses
  // The module's reason for it, where the oracle can tell (kNone: it cannot).
  RefusalReason reason = RefusalReason::kNone;
  std::string detail;  // what in the input makes that step refuse
  uint64_t output_length = 0;
};
Decision DecideExtraction(const Bytes& input, const DecisionInput& options);

}  // namespace decision_oracle
