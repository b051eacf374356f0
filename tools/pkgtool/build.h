// pkgtool build: an update file, a flat package or a bare container from a
// JSON manifest. The manifest format is described in the README.
#pragma once

#include <filesystem>

#include "tools/pkgtool/common.h"

namespace pkgtool {

// Builds what the manifest file describes. Throws ToolError naming the
// manifest (or the file it refers to) and the place in it that is wrong.
Bytes BuildFromManifest(const std::filesystem::path& manifest);

}  // namespace pkgtool
