// File access for pkgtool: inputs read whole, outputs written through a
// temporary file that is renamed into place.
#pragma once

#include <filesystem>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

Bytes ReadFile(const std::filesystem::path& path);
// Throws ToolError unless path can take an output file: it names a plain
// file or nothing, and its folder exists. A symlink, a folder or any other
// kind of file is refused, so that no link is dropped and no special file
// replaced.
void RequireOutputPath(const std::filesystem::path& path);
// Writes through a temporary file beside the target, renamed into place, so
// that a failed write leaves no partial output. Checks RequireOutputPath
// first.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);

}  // namespace pkgtool
