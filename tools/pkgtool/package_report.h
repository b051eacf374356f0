// The report of what a package holds, with every CRC checked: read by
// pkgtool's own package reader, as JSON and as text.
#pragma once

#include <filesystem>
#include <optional>

#include "tools/pkgtool/tool_error.h"
#include "tools/pkgtool/platform.h"

namespace pkgtool {

// The most bytes that inflation may produce for one report (the package
// and every nested update file together); a package that inflates to more
// is refused rather than read into memory.
inline constexpr size_t kMaxInflatedSize = 256u << 20;
// The most entries one report describes; the others are checked and
// counted ("entries_not_shown").
inline constexpr size_t kMaxReportedEntries = 4096;

struct InfoOptions {
  bool flat = false;
  std::optional<Platform> platform;
};

// The report as JSON; "ok" is false when a CRC or the footer does not match
// somewhere, or a nested package, a version map or the options data cannot
// be read. Throws ToolError when the file cannot be read as a package (or
// inflates to more than kMaxInflatedSize).
Json InfoReport(const std::filesystem::path& file, const InfoOptions& options);
// The same report for people.
std::string InfoText(const Json& report);

}  // namespace pkgtool
