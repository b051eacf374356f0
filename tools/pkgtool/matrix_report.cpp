// The matrix report's renderings but the HTML page: JSON both ways, the
// text table and JUnit XML.
#include "tools/pkgtool/matrix_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "tools/pkgtool/markup.h"
#include "tools/pkgtool/tool_error.h"

namespace pkgtool {

using OJson = nlohmann::ordered_json;

// The status is tested before ok, so a cell with status "error" counts as one that could not run
// even if its ok is true.
CellOutcome OutcomeOf(const MatrixCell& cell) {
  if (cell.status == "error") return CellOutcome::kCouldNotRun;
  return cell.ok ? CellOutcome::kExpected : CellOutcome::kUnexpected;
}

// The unexpected count takes in the cells that could not run: one cell of each outcome gives cells
// 3, unexpected 2, could_not_run 1. Callers subtract to get those that ran and differed.
MatrixSummary Summarize(const MatrixReport& report) {
  MatrixSummary summary;
  summary.cells = report.cells.size();
  for (const MatrixCell& cell : report.cells) {
    const CellOutcome outcome = OutcomeOf(cell);
    if (outcome != CellOutcome::kExpected) ++summary.unexpected;
    if (outcome == CellOutcome::kCouldNotRun) ++summary.could_not_run;
  }
  return summary;
}

// With position 0, rfind can match only at the start, so this is a prefix test: EFI_NOT_FOUND
// becomes NOT_FOUND, and "error" stays as it is.
std::string ShortStatus(const std::string& status) {
  return status.rfind("EFI_", 0) == 0 ? status.substr(4) : status;
}

// Step "verify", reason "mismatch", entry 2 and detail "short read" give "verify: mismatch (entry
// 2): short read"; an absent entry or detail leaves out its punctuation too.
std::string CauseLine(const MatrixCause& cause) {
  std::string text = cause.step + ": " + cause.reason;
  if (cause.entry) text += " (entry " + std::to_string(*cause.entry) + ")";
  if (cause.detail) text += ": " + *cause.detail;
  return text;
}

namespace {

// An empty optional writes no member rather than a null, because the Reader takes an absent member
// as empty but refuses a null.
template <typename T>
void PutOptional(OJson& json, const char* member, const std::optional<T>& value) {
  if (value) json[member] = *value;
}

// The ordered JSON type keeps members in the order they are first assigned, so the order of these
// lines is the order in the output. The names have to match those CellFromJson reads.
OJson CellJson(const MatrixCell& cell) {
  OJson json;
  json["package"] = cell.package;
  json["platform"] = cell.platform;
  json["boot_mode"] = cell.boot_mode;
  json["number"] = cell.number;
  OJson expected;
  expected["status"] = cell.expected.status;
  PutOptional(expected, "image_sha256", cell.expected.image_sha256);
  PutOptional(expected, "version", cell.expected.version);
  json["expected"] = expected;
  json["seconds"] = cell.seconds;
  json["status"] = cell.status;
  PutOptional(json, "error", cell.error);
  PutOptional(json, "image_sha256", cell.image_sha256);
  PutOptional(json, "version", cell.version);
  if (cell.cause) {
    OJson cause;
    cause["step"] = cell.cause->step;
    cause["reason"] = cell.cause->reason;
    PutOptional(cause, "entry", cell.cause->entry);
    PutOptional(cause, "value", cell.cause->value);
    PutOptional(cause, "detail", cell.cause->detail);
    json["cause"] = cause;
  }
  json["ok"] = cell.ok;
  PutOptional(json, "fault", cell.fault);
  return json;
}

// Reading a report back: every member checked, a fault names its place.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& file) : file_(file) {}

  // Being noreturn, it lets callers use a value straight after their check. The place is a path
  // inside the JSON, such as "cells[3].status".
  [[noreturn]] void Fail(const std::string& at, const std::string& what) const {
    throw ToolError(file_, "is not a matrix report: " + at + ": " + what);
  }
  // The object check comes first so that a wrong type is not reported as a missing member. The
  // presence check guards the const operator[], which must not be given an absent name. The result
  // refers into object and lives no longer than it.
  const OJson& Member(const OJson& object, const std::string& at, const char* name) const {
    if (!object.is_object()) Fail(at, "must be an object");
    if (!object.contains(name)) Fail(Join(at, name), "is missing");
    return object[name];
  }
  std::string String(const OJson& object, const std::string& at, const char* name) const {
    const OJson& value = Member(object, at, name);
    if (!value.is_string()) Fail(Join(at, name), "must be a string");
    return value.get<std::string>();
  }
  std::optional<std::string> OptionalString(const OJson& object, const std::string& at,
                                            const char* name) const {
    // For a value that is not an object, contains is false too, so callers first read a required
    // member of the same object, which makes that check.
    if (!object.contains(name)) return std::nullopt;
    return String(object, at, name);
  }
  uint64_t Unsigned(const OJson& object, const std::string& at, const char* name,
                    uint64_t max) const {
    const OJson& value = Member(object, at, name);
    // The type test comes first, so get runs only on an unsigned integer. A parsed -1 is stored as
    // signed and 3.0 as floating point, so both are refused; max itself is allowed.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max)
      Fail(Join(at, name), "must be a number from 0 to " + std::to_string(max));
    return value.get<uint64_t>();
  }
  std::optional<uint64_t> OptionalUnsigned(const OJson& object, const std::string& at,
                                           const char* name, uint64_t max) const {
    if (!object.contains(name)) return std::nullopt;
    return Unsigned(object, at, name, max);
  }
  // An empty place is the top level: "" and "plan" give "plan", while "cells[2]" and "status" give
  // "cells[2].status".
  static std::string Join(const std::string& at, const char* name) {
    return at.empty() ? std::string(name) : at + "." + name;
  }

 private:
  std::filesystem::path file_;
};

MatrixCell CellFromJson(const OJson& json, const std::string& at, const Reader& r) {
  MatrixCell cell;
  cell.package = r.String(json, at, "package");
  cell.platform = r.String(json, at, "platform");
  // The limit is checked before the cast, so narrowing to 32 bits loses nothing.
  cell.boot_mode = (uint32_t)r.Unsigned(json, at, "boot_mode", 0xFFFFFFFF);
  cell.number = (size_t)r.Unsigned(json, at, "number", 1u << 30);
  const OJson& expected = r.Member(json, at, "expected");
  const std::string expected_at = at + ".expected";
  cell.expected.status = r.String(expected, expected_at, "status");
  cell.expected.image_sha256 = r.OptionalString(expected, expected_at, "image_sha256");
  cell.expected.version = r.OptionalString(expected, expected_at, "version");
  const OJson& seconds = r.Member(json, at, "seconds");
  if (!seconds.is_number()) r.Fail(at + ".seconds", "must be a number");
  cell.seconds = seconds.get<double>();
  cell.status = r.String(json, at, "status");
  cell.error = r.OptionalString(json, at, "error");
  cell.image_sha256 = r.OptionalString(json, at, "image_sha256");
  cell.version = r.OptionalString(json, at, "version");
  // No cause member leaves the optional empty; a cause that is present but not an object fails
  // when its step is read.
  if (json.contains("cause")) {
    const OJson& cause = json["cause"];
    const std::string cause_at = at + ".cause";
    MatrixCause c;
    c.step = r.String(cause, cause_at, "step");
    c.reason = r.String(cause, cause_at, "reason");
    c.entry = r.OptionalUnsigned(cause, cause_at, "entry", UINT64_MAX);
    c.value = r.OptionalUnsigned(cause, cause_at, "value", UINT64_MAX);
    c.detail = r.OptionalString(cause, cause_at, "detail");
    cell.cause = c;
  }
  const OJson& ok = r.Member(json, at, "ok");
  if (!ok.is_boolean()) r.Fail(at + ".ok", "must be true or false");
  cell.ok = ok.get<bool>();
  cell.fault = r.OptionalString(json, at, "fault");
  return cell;
}

}  // namespace

OJson MatrixReport::ToJson() const {
  const MatrixReport& report = *this;
  OJson json;
  json["plan"] = report.plan;
  json["plan_sha256"] = report.plan_sha256;
  json["total_cells"] = report.total_cells;
  json["shard"] = {{"index", report.shard_index}, {"of", report.shard_of}};
  // Made an array up front, so a report without cells gives an empty array and not null, which
  // MatrixFromJson would refuse.
  OJson cells = OJson::array();
  for (const MatrixCell& cell : report.cells) cells.push_back(CellJson(cell));
  json["cells"] = cells;
  // Derived from the cells on each call; MatrixFromJson does not read it back.
  const MatrixSummary summary = Summarize(report);
  json["summary"] = {{"cells", summary.cells},
                     {"unexpected", summary.unexpected},
                     {"could_not_run", summary.could_not_run}};
  return json;
}

// All checks go through one Reader, which holds the file for the error, and the first fault ends
// the reading with a ToolError.
MatrixReport MatrixFromJson(const OJson& json, const std::filesystem::path& file) {
  const Reader r(file);
  MatrixReport report;
  report.plan = r.String(json, "", "plan");
  report.plan_sha256 = r.String(json, "", "plan_sha256");
  report.total_cells = (size_t)r.Unsigned(json, "", "total_cells", 1u << 30);
  const OJson& shard = r.Member(json, "", "shard");
  report.shard_index = (size_t)r.Unsigned(shard, "shard", "index", 1u << 20);
  report.shard_of = (size_t)r.Unsigned(shard, "shard", "of", 1u << 20);
  const OJson& cells = r.Member(json, "", "cells");
  if (!cells.is_array()) r.Fail("cells", "must be an array");
  for (size_t i = 0; i < cells.size(); ++i)
    report.cells.push_back(CellFromJson(cells[i], "cells[" + std::to_string(i) + "]", r));
  return report;
}

std::string MatrixReport::ToText() const {
  const MatrixReport& report = *this;
  // Rows: packages; columns: platform x boot mode, in the order met.
  std::vector<std::string> rows, columns;
  // Serves only for lookup: its sorted keys do not decide the order shown, which comes from rows
  // and columns. A repeated key keeps the last cell's text.
  std::map<std::pair<std::string, std::string>, std::string> text;
  auto add = [](std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  };
  for (const MatrixCell& cell : report.cells) {
    const std::string column = cell.platform + "/" + std::to_string(cell.boot_mode);
    add(rows, cell.package);
    add(columns, column);
    text[{cell.package, column}] = ShortStatus(cell.status) + (cell.ok ? "" : " !");
  }
  // The length of the word "package", so the column is never narrower than its heading.
  size_t first = 7;
  for (const auto& r : rows) first = std::max(first, r.size());
  std::vector<size_t> widths;
  for (const auto& c : columns) {
    // Starts from the heading, which holds at least a slash and a digit, so the "-" of a missing
    // cell fits.
    size_t w = c.size();
    for (const auto& r : rows) {
      const auto found = text.find({r, c});
      if (found != text.end()) w = std::max(w, found->second.size());
    }
    widths.push_back(w);
  }
  std::ostringstream out;
  // The width must be at least the length of s, or the unsigned subtraction would wrap round; the
  // widths above are maxima over the strings padded to them.
  auto pad = [](const std::string& s, size_t w) { return s + std::string(w - s.size(), ' '); };
  std::string heading = pad("package", first);
  for (size_t i = 0; i < columns.size(); ++i) heading += "  " + pad(columns[i], widths[i]);
  // Cuts the padding after the last column: in "ab  " the last character that is not a space is at
  // 1, so two are kept.
  out << heading.substr(0, heading.find_last_not_of(' ') + 1) << "\n";
  for (const auto& r : rows) {
    std::string line = pad(r, first);
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto found = text.find({r, columns[i]});
      line += "  " + pad(found == text.end() ? "-" : found->second, widths[i]);
    }
    out << line.substr(0, line.find_last_not_of(' ') + 1) << "\n";
  }
  for (const MatrixCell& cell : report.cells) {
    if (cell.ok) continue;
    out << "unexpected: " << cell.package << " on " << cell.platform << " boot mode "
        << cell.boot_mode << ": " << cell.fault.value_or("") << "\n";
  }
  out << report.cells.size() << " cells, " << Summarize(report).unexpected << " unexpected\n";
  return out.str();
}

// A cell that ran and was not what the plan expects is a failure; one that
// could not run (extract ended with exit status 2, or timed out) an error.
std::string MatrixJUnit(const MatrixReport& report) {
  const MatrixSummary summary = Summarize(report);
  // The two kinds are reported apart, so the cells that could not run are taken out of the
  // unexpected ones: 3 unexpected, 1 of which could not run, give 2 failures and 1 error.
  const size_t errors = summary.could_not_run, failures = summary.unexpected - errors;
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out << "<testsuites tests=\"" << summary.cells << "\" failures=\"" << failures << "\" errors=\""
      << errors << "\">\n";
  out << "  <testsuite name=\"pkgtool matrix\" tests=\"" << summary.cells << "\" failures=\""
      << failures << "\" errors=\"" << errors << "\">\n";
  for (const MatrixCell& cell : report.cells) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", cell.seconds);
    out << "    <testcase classname=\"" << XmlText(cell.package) << "\" name=\""
        << XmlText(cell.platform + " boot mode " + std::to_string(cell.boot_mode)) << "\" time=\""
        << seconds << "\"";
    const CellOutcome outcome = OutcomeOf(cell);
    if (outcome == CellOutcome::kExpected) {
      out << "/>\n";
    } else {
      // Both kinds are written alike and differ only in the element's name; an absent fault gives
      // an empty message.
      const char* kind = outcome == CellOutcome::kCouldNotRun ? "error" : "failure";
      out << ">\n      <" << kind << " message=\"" << XmlText(cell.fault.value_or(""))
          << "\"/>\n    </testcase>\n";
    }
  }
  out << "  </testsuite>\n</testsuites>\n";
  return out.str();
}

}  // namespace pkgtool
