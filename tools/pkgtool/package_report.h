// The report of what a package holds, with every CRC checked: read by
// pkgtool's own package reader, as JSON and as text.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "tools/pkgtool/tool_error.h"
#include "tools/pkgtool/platform.h"

namespace pkgtool {

struct PackageView;

// The most entries one report describes; the others are checked and
// counted ("entries_not_shown").
inline constexpr size_t kMaxReportedEntries = 4096;

struct InfoOptions {
  bool flat = false;
  std::optional<Platform> platform;
  // Called with the package once it is open (info --map draws from it).
  std::function<void(const PackageView&)> with_view;
};

// The report as JSON; "ok" is false when a CRC or the footer does not match
// somewhere, a nested package or a version map cannot be read, the module
// refuses what the package holds or, given a platform, the module run under
// it refuses the package; "failures" names each. Exit status 2 (ToolError)
// when the file cannot be read as a package (or inflates past the view's
// budget).
Json InfoReport(const std::filesystem::path& file, const InfoOptions& options);
// The same report for people.
std::string InfoText(const Json& report);

}  // namespace pkgtool
