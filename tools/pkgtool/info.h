// pkgtool info: what a package holds, with every CRC checked.
#pragma once

#include <filesystem>
#include <optional>

#include "tools/pkgtool/common.h"
#include "tools/pkgtool/platform.h"

namespace pkgtool {

struct InfoOptions {
  bool flat = false;
  std::optional<Platform> platform;
};

// The report as JSON; "ok" is false when a CRC or the footer does not match
// somewhere. Throws ToolError when the file cannot be read as a package.
Json InfoReport(const std::filesystem::path& file, const InfoOptions& options);
// The same report for people.
std::string InfoText(const Json& report);

}  // namespace pkgtool
