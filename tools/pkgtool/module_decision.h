// Why the module refused an input, as pkgtool says it: the module's own
// refusal record (step, reason, entry, value) taken as given, and what that
// step saw in the package, described from pkgtool's reading of it (which
// ids a list holds, which key an entry names and whether the directory
// holds it, the signature's length against the modulus, which region is
// longer than its data, the size needed). One describer per step; none of
// them decides anything again. Used by extract, info --platform and matrix
// (through the cause), and by the decision fuzzer.
#pragma once

#include <cstdint>
#include <string>

#include "extract/refusal.h"
#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/platform.h"

namespace pkgtool {

struct Cause {
  ModuleRefusal refusal;
  std::string detail;  // what the step saw; empty where pkgtool has nothing to add
};

// The cause of a refusal: the module's record and the description of its
// step, from the input as the module was given it (flat or an update file),
// the platform and the output buffer's size.
Cause DescribeRefusal(const ModuleRefusal& refusal, const Bytes& input, bool flat,
                      const Platform& platform, uint64_t output_size);

// The image entry the module takes of those with this GUID (a region image
// or a whole image): the module's own choice (SelectNewest,
// extract/image_selection.h) over pkgtool's reading of the entries, the
// greatest 8-byte version, the first in container order on equal versions;
// nullptr if none.
const EntryInfo* NewestEntry(const ContainerInfo& info, const Guid& guid, size_t* index);

// What the container reader refuses when it opens a container: a wrong
// footer or a part whose CRC does not match (entry, part and offset). Empty
// when nothing is wrong.
std::string ContainerProblem(const ContainerInfo& info);

// The cause as extract --json, info --json and matrix carry it: step,
// reason, entry, value, detail (members absent when the module gives none).
nlohmann::ordered_json CauseJson(const Cause& cause);
// "trust: signature mismatch (entry 1): entry 1 (whole_image): key ..."
std::string CauseText(const Cause& cause);

}  // namespace pkgtool
