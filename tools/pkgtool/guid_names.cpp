#include "tools/pkgtool/guid_names.h"

#include <array>
#include <stdexcept>
#include <string>

namespace pkgtool {

namespace {
struct NamedGuid {
  std::string_view name;
  Guid guid;
};
constexpr std::array<NamedGuid, 7> kNamedGuids{{
    {"whole_image", pkgwriter::guids::kWholeImage},
    {"region_image", pkgwriter::guids::kRegionImage},
    {"supported_models", pkgwriter::guids::kSupportedModels},
    {"system_package", pkgwriter::guids::kSystemPackage},
    {"options", pkgwriter::guids::kOptions},
    {"version_map", pkgwriter::guids::kVersionMap},
    {"alternate_version_map", pkgwriter::guids::kAlternateVersionMap},
}};
}  // namespace

Guid ParseGuidOrName(std::string_view text) {
  for (const auto& named : kNamedGuids) {
    if (named.name == text) return named.guid;
  }
  try {
    return Guid::Parse(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(
        "\"" + std::string(text) +
        "\" is neither a GUID in registry form nor a well-known entry name");
  }
}

// The view points at a string literal in the table, so it never dangles.
std::string_view GuidName(const Guid& guid) {
  for (const auto& named : kNamedGuids) {
    if (named.guid == guid) return named.name;
  }
  return {};
}

}  // namespace pkgtool
