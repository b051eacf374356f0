// pkgtool build: an update file, a flat package or a bare container from a
// JSON manifest. The manifest format is described in pkgtool-manifest(5).
#pragma once

#include <filesystem>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

// Builds what the manifest file describes (without the checks against the
// module's limits that the build command adds). Throws ToolError naming the
// manifest (or the file it refers to) and the place in it that is wrong.
Bytes BuildFromManifest(const std::filesystem::path& manifest);

}  // namespace pkgtool
