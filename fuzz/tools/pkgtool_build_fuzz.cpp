// Input bytes -> pkgtool build: a manifest and the data, key and nested
// manifest files it names (tool_input.h) -> BuildFromManifest. A manifest the
// tool cannot use must be refused with its ToolError (which names the file
// and the place); any other exception, a crash or a sanitizer report is a
// fault.
#include "fuzz/common/fuzz_check.h"
#include "fuzz/tools/tool_input.h"
#include "tools/pkgtool/build_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path manifest = tool_input::WriteParts("pkgtool_build_fuzz", data, size);
  if (manifest.empty()) return 0;
  pkgtool::Bytes built;
  try {
    built = pkgtool::BuildFromManifest(manifest);
  } catch (const pkgtool::ToolError&) {
    return 0;  // the tool's refusal of the manifest
  }
  FUZZ_CHECK(!built.empty());
  return 0;
}
