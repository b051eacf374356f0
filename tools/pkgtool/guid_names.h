// The well-known entry GUIDs by name (whole_image, region_image,
// supported_models, system_package, options, version_map,
// alternate_version_map).
#pragma once

#include <string_view>

#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

// A well-known entry name or a GUID in registry form; throws
// std::invalid_argument.
Guid ParseGuidOrName(std::string_view text);
// The well-known name of a GUID, or "" for any other.
std::string_view GuidName(const Guid& guid);

}  // namespace pkgtool
