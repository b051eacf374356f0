// The report of pkgtool matrix: one struct (a typed report, typed_report.h),
// rendered as JSON (--json, -o, the slices --merge joins), as the text
// table, as JUnit XML and as an HTML page. The JSON holds the struct's
// members in the struct's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/pkgtool/typed_report.h"

namespace pkgtool {

// What the plan expects of a cell (status always; the others when a rule
// names them).
struct MatrixExpected {
  std::string status = "EFI_SUCCESS";
  std::optional<std::string> image_sha256;
  std::optional<std::string> version;
};

// The module's own step and reason of a refusal, as extract --json gives it.
struct MatrixCause {
  std::string step;
  std::string reason;
  std::optional<uint64_t> entry;
  std::optional<uint64_t> value;
  std::optional<std::string> detail;
};

struct MatrixCell {
  std::string package;
  std::string platform;
  uint32_t boot_mode = 0;
  size_t number = 0;
  MatrixExpected expected;
  double seconds = 0;
  std::string status;                // an EFI status name, or "error": extract could not run
  std::optional<std::string> error;  // why extract could not run
  std::optional<std::string> image_sha256;
  std::optional<std::string> version;  // "HX 1.2.3.4"
  std::optional<MatrixCause> cause;    // a refusal's step and reason
  bool ok = false;
  std::optional<std::string> fault;  // what differed from the plan
};

struct MatrixReport {
  // The JSON (--json, -o, the slices --merge reads) and the text table.
  nlohmann::ordered_json ToJson() const;
  std::string ToText() const;

  std::string plan;
  std::string plan_sha256;
  size_t total_cells = 0;
  size_t shard_index = 1;
  size_t shard_of = 1;
  std::vector<MatrixCell> cells;
};

// A cell's outcome: what the plan expects, something else, or no answer at
// all (extract could not run or did not finish).
enum class CellOutcome { kExpected, kUnexpected, kCouldNotRun };
CellOutcome OutcomeOf(const MatrixCell& cell);

struct MatrixSummary {
  size_t cells = 0;
  size_t unexpected = 0;  // not as expected, those that could not run included
  size_t could_not_run = 0;
};
MatrixSummary Summarize(const MatrixReport& report);

// "SECURITY_VIOLATION" for "EFI_SECURITY_VIOLATION".
std::string ShortStatus(const std::string& status);
// "trust: signature mismatch (entry 1): detail"
std::string CauseLine(const MatrixCause& cause);

// A report read back (a slice for --merge); a member missing or of the
// wrong kind is ToolError naming the file and the member.
MatrixReport MatrixFromJson(const nlohmann::ordered_json& json, const std::filesystem::path& file);
std::string MatrixJUnit(const MatrixReport& report);
// One self-contained HTML5 page (matrix_html.cpp).
std::string MatrixHtml(const MatrixReport& report);

static_assert(TypedReport<MatrixReport>);

}  // namespace pkgtool
