// One way to open a package: an update file (framing found, payload
// inflated), a flat package (records joined) or a bare container, then the
// container read with every CRC recomputed; the packages nested in entries
// (system packages, region images) open the same way, one level at a time.
// Every command that reads a package (info, build's check, diff, dump,
// extract's description, matrix) opens it here: one inflate call, one
// budget per input, one nesting limit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/pkgtool/package_reader.h"
#include "tools/pkgtool/read_result.h"

namespace pkgtool {

// The most bytes one input inflates to, all its nested levels together: a
// package that inflates to more is refused rather than read into memory.
inline constexpr size_t kInflateBudget = 256u << 20;
// The most levels of packages nested in packages that are opened.
inline constexpr int kMaxNesting = 8;

// What is left of one input's inflate budget. Each input of a command has
// its own.
class InflateBudget {
 public:
  size_t left() const { return left_; }
  void Spend(size_t bytes) { left_ -= bytes; }

 private:
  size_t left_ = kInflateBudget;
};

enum class InputForm {
  kUpdateFile,  // an update file or a bare container
  kFlat,        // a flat package (--flat)
  kAny,         // any of the three, told apart by their bytes
  kFramed,      // an update file only, as the module's locate step takes it
};

enum class FramingKind { kUpdateFile, kFlat, kContainer };

struct FramingView {
  FramingKind kind = FramingKind::kContainer;
  Framing update;             // kUpdateFile: where the marker blocks are
  std::string prefix_sha256;  // kUpdateFile: the bytes before the header block
  std::string suffix_sha256;  // kUpdateFile: the bytes after the footer block
  bool zlib_ends_early = false;
  size_t flat_records = 0;  // kFlat
  size_t package_size = 0;  // the container's bytes
};

struct PackageView {
  FramingView framing;
  Bytes bytes;  // the container
  ContainerInfo container;
  int depth = 0;  // 0: the input itself
};

Result<PackageView> OpenPackage(const Bytes& input, InputForm form, InflateBudget& budget);
// The file read and opened; exit status 2 naming the file when it cannot be.
PackageView OpenPackageFile(const std::filesystem::path& file, InputForm form,
                            InflateBudget& budget);

// Whether an entry's data part is a nested package, by its GUID.
bool HoldsNestedPackage(const Guid& guid);
// The package in entry index's data part: a bare container (region image)
// or an update file (system package). Nothing for an entry whose GUID holds
// no package.
std::optional<Result<PackageView>> OpenNested(const PackageView& outer, size_t index,
                                              InflateBudget& budget);

// What the locate step of an extraction makes of the input, as a hint for a
// refusal there: an update file under --flat, a flat package without it, or
// a bare container. Empty when none applies.
std::string LocateHint(const Bytes& input, bool flat);

// The n-th entry (0 first) whose GUID matches, or nullptr.
const EntryInfo* FindEntry(const ContainerInfo& container, const Guid& guid, size_t n);

// A SHA-256 of the package's content that signatures leave unchanged: the
// container with every data-signature and metadata-signature part left out,
// the fields that depend on them (their stored sizes and CRCs, the payload
// sizes and the payload CRC) read as zero, and a nested package (system
// package, region image) replaced by its own content digest, its data size
// and CRC read as zero. Two builds of the same content whose PSS salts
// differ have the same content digest.
std::string ContentDigest(const PackageView& view, InflateBudget& budget);

}  // namespace pkgtool
