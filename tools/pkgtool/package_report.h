// The report of what a package holds, with every CRC checked: read by
// pkgtool's own package reader into one struct, printed as JSON (members in
// the struct's order) and as text made from the same members.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/pkgtool/module_decision.h"
#include "tools/pkgtool/platform.h"
#include "tools/pkgtool/tool_error.h"
#include "tools/pkgtool/typed_report.h"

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

struct FramingReport {
  std::string kind;  // "update_file", "flat", "container"
  // update_file
  size_t header_offset = 0, payload_length = 0, footer_offset = 0, suffix_length = 0;
  bool zlib_ends_early = false;
  size_t records = 0;       // flat
  size_t package_size = 0;  // update_file, flat
};

struct PartReport {
  size_t offset = 0;
  uint32_t size = 0;
  uint32_t stored_crc = 0, crc = 0;
};

struct OptionsReport {
  std::optional<std::string> error;  // the data is too short to hold a word count
  int16_t count = 0;
  std::vector<std::string> words, flags;
  std::string boot_mode_18;  // "extracts" or "refused: ..."
  std::vector<std::string> findings;
};

struct VersionRecordReport {
  std::string guid, entry_name;
  std::array<uint16_t, 4> version{};
  std::string type, name;
  uint32_t header_version = 0;
};

struct RegionReport {
  std::optional<std::string> error;  // a record longer than the module reads
  uint32_t destination = 0, length = 0;
};

struct KeyDirectoryCheck {
  std::string signing_key_guid;
  std::optional<size_t> slot;  // none: the directory holds no key of this GUID
  std::string result;
  bool verified = false;
};
struct KeySetCheck {
  size_t set = 0, record = 0;
  std::string result;
  bool verified = false;
};
struct TrustReport {
  bool needs_signature = false;
  std::optional<bool> named_by_key_sets;
  std::optional<KeyDirectoryCheck> key_directory;
  std::optional<std::vector<KeySetCheck>> key_sets;
};

struct ContainerReport;

// A package in an entry's data: an update file (system package) or a bare
// container (region image), or why it cannot be read.
struct NestedReport {
  std::optional<std::string> error;
  FramingReport framing;
  std::shared_ptr<ContainerReport> container;
};

struct EntryReport {
  size_t index = 0, offset = 0;
  std::string guid;
  std::optional<std::string> name;
  std::string version;
  std::optional<std::string> signing_key_guid;  // version 2 containers
  std::array<PartReport, 4> parts;
  std::optional<std::vector<std::string>> models;  // supported_models
  std::string model_text;
  std::vector<std::string> model_notes;
  std::optional<std::vector<std::string>> systems;  // system_package
  std::vector<std::string> system_notes;
  std::optional<NestedReport> nested;
  std::optional<OptionsReport> options;
  std::optional<std::vector<VersionRecordReport>> version_map;
  std::optional<std::string> version_map_error;
  std::optional<RegionReport> region;  // the entries of a region image
  std::optional<TrustReport> trust;    // under a platform
};

struct FooterReport {
  size_t offset = 0;
  bool present = false;
  bool magic_ok = false;
  uint32_t payload_size = 0;
  bool payload_size_ok = false;
  uint32_t stored_payload_crc = 0, payload_crc = 0;
  bool in_place = false;
};

struct ContainerReport {
  uint32_t format_version = 0, entry_header_size = 0, payload_size = 0;
  size_t size = 0;
  FooterReport footer;
  size_t trailing_bytes = 0;
  std::vector<EntryReport> entries;
  size_t entries_not_shown = 0;
};

struct FindingReport {
  std::string severity;  // "error" or "warning"
  std::string where, what;
  bool module_refuses = false;
};

// The module run under the platform, as extract runs it.
struct ModuleReport {
  std::string status;
  uint32_t output_length = 0;
  std::optional<Cause> cause;  // on a refusal
};

// ok is false when a CRC or the footer does not match somewhere, a nested
// package or a version map cannot be read, the module refuses what the
// package holds or, given a platform, the module run under it refuses the
// package; failures names each (the first few, then failures_not_shown).
struct InfoReport {
  std::string file;
  std::optional<ModuleReport> module;
  FramingReport framing;
  ContainerReport container;
  std::vector<FindingReport> findings;
  std::string content_sha256;
  std::vector<std::string> failures;
  size_t failures_not_shown = 0;
  bool ok = true;

  OrderedJson ToJson() const;
  std::string ToText() const;
};

// Reads the file into the report. Exit status 2 (ToolError) when the file
// cannot be read as a package (or inflates past the view's budget).
InfoReport ReadInfoReport(const std::filesystem::path& file, const InfoOptions& options);

}  // namespace pkgtool
