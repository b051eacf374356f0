// Packages and the packages nested in them, for the commands that walk
// levels (diff, dump, the content digest): the container of a file, the
// container inside an entry's data part, and entries picked by GUID or name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

// The most bytes one command inflates, every level together.
inline constexpr size_t kMaxLevelsInflated = 256u << 20;

// The container a file holds: an update file (inflated), a flat package
// (flat) or a bare container. Throws ToolError naming the file.
Bytes OpenPackageFile(const std::filesystem::path& file, bool flat, size_t* inflate_left);

// The container nested in an entry's data part: a bare container (region
// image) or an update file (system package). Nothing when the data is
// neither; throws std::runtime_error when it cannot be inflated.
std::optional<Bytes> NestedContainer(const Bytes& data, size_t* inflate_left);

// Whether an entry's data part is a nested package by its GUID.
bool HoldsNestedPackage(const Guid& guid);

// The n-th entry (0 first) whose GUID matches, or nothing.
const EntryInfo* FindEntry(const ContainerInfo& container, const Guid& guid, size_t n);

// A SHA-256 of the package's content that signatures leave unchanged: the
// container with every data-signature and metadata-signature part left out,
// the fields that depend on them (their stored sizes and CRCs, the payload
// sizes and the payload CRC) read as zero, and a nested package (system
// package, region image) replaced by its own content digest, its data size
// and CRC read as zero. Two builds of the same content whose PSS salts
// differ have the same content digest.
std::string ContentDigest(const Bytes& container, size_t* inflate_left, int depth = 0);

}  // namespace pkgtool
