// Input bytes -> the platform-file reader: a platform file and the key files
// it names (tool_input.h) -> LoadPlatform. A platform file the tool cannot
// use must be refused with its ToolError; any other exception, a crash or a
// sanitizer report is a fault. What it reads must keep the record limits
// the tool states (a key set record holds at most 1024 bytes of key, a
// stored key length is at most 65536).
#include "fuzz/common/fuzz_check.h"
#include "fuzz/tools/tool_input.h"
#include "tools/pkgtool/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path file = tool_input::WriteParts("pkgtool_platform_fuzz", data, size);
  if (file.empty()) return 0;
  pkgtool::Platform platform;
  try {
    platform = pkgtool::LoadPlatform(file);
  } catch (const pkgtool::ToolError&) {
    return 0;  // the tool's refusal of the file
  }
  if (platform.key_directory) {
    for (const pkgtool::PlatformKey& key : *platform.key_directory)
      FUZZ_CHECK(key.key_length <= 65536);
  }
  if (platform.key_sets) {
    for (const auto& set : *platform.key_sets) {
      for (const pkgtool::PlatformKey& key : set) FUZZ_CHECK(key.key.size() <= 1024);
    }
  }
  return 0;
}
