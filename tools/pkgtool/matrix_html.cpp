// The matrix report as one self-contained HTML5 page: a grid of packages
// (rows) by platform and boot mode (columns), each cell coloured by its
// outcome. Style and the sorting script are inline; the page loads nothing.
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "tools/pkgtool/markup.h"
#include "tools/pkgtool/matrix_report.h"

namespace pkgtool {

namespace {

// The page's class of each outcome and its words, by CellOutcome.
struct OutcomeName {
  // Goes into the page's class attributes, so it must match a rule in kStyle; kScript also tests
  // for "expected" by name.
  const char* css_class;
  const char* text;
};
// The enumerator's integer value is the index, so the entries stand in CellOutcome's order, and a
// new outcome needs its entry at the matching position.
constexpr OutcomeName kOutcomeNames[] = {
    {"expected", "as expected"}, {"unexpected", "unexpected"}, {"error", "could not run"}};
const char* OutcomeClass(CellOutcome outcome) { return kOutcomeNames[(int)outcome].css_class; }
const char* OutcomeText(CellOutcome outcome) { return kOutcomeNames[(int)outcome].text; }

std::string ExpectedText(const MatrixExpected& expected) {
  std::string text = expected.status;
  if (expected.image_sha256) text += ", image SHA-256 " + *expected.image_sha256;
  if (expected.version) text += ", version " + *expected.version;
  return text;
}

// The tooltip: everything the report says of the cell, one item a line.
std::string CellTitle(const MatrixCell& cell) {
  // The text is built unescaped; MatrixHtml passes the finished string through XmlText once, so a
  // part escaped here would be escaped twice.
  std::string text = cell.package + " on " + cell.platform + ", boot mode " +
                     std::to_string(cell.boot_mode) + " (cell " + std::to_string(cell.number) +
                     "): " + OutcomeText(OutcomeOf(cell));
  text += "\nstatus: " + cell.status;
  // Entry and detail are optional within the cause, and the tests are for presence, so an entry of
  // 0 is still printed.
  if (cell.cause) {
    text += "\nstep: " + cell.cause->step + "\nreason: " + cell.cause->reason;
    if (cell.cause->entry) text += " (entry " + std::to_string(*cell.cause->entry) + ")";
    if (cell.cause->detail) text += "\ndetail: " + *cell.cause->detail;
  }
  if (cell.error) text += "\nerror: " + *cell.error;
  if (cell.image_sha256) text += "\nimage SHA-256: " + *cell.image_sha256;
  if (cell.version) text += "\nversion: " + *cell.version;
  text += "\nexpected: " + ExpectedText(cell.expected);
  if (cell.fault) text += "\nfault: " + *cell.fault;
  return text;
}

// Two cells share a column only when both platform and boot mode agree. MatrixHtml uses the
// column's index in its list as the key for everything about it.
struct Column {
  std::string platform;
  uint32_t boot_mode;
  bool operator==(const Column& other) const {
    return platform == other.platform && boot_mode == other.boot_mode;
  }
};

// The sort: a click on a column's heading puts the packages whose cell
// there is not as expected first; on the package heading, the packages with
// the most such cells first; a second click on the same heading restores
// the plan's order. "#sort=failures" in the address sorts on loading.
constexpr const char* kScript = R"(
(function () {
  var table = document.getElementById("matrix");
  var body = table.tBodies[0];
  var planOrder = Array.prototype.slice.call(body.rows);
  var current = null;
  function bad(row, column) {
    var cell = row.querySelector('td[data-column="' + column + '"]');
    return cell && !cell.classList.contains("expected") && cell.classList.contains("cell") ? 1 : 0;
  }
  function sortBy(key) {
    var rows = planOrder.slice();
    if (key === current) {
      current = null;
    } else {
      current = key;
      rows.sort(function (a, b) {
        var d = key === "failures"
          ? Number(b.dataset.failures) - Number(a.dataset.failures)
          : bad(b, key) - bad(a, key);
        return d !== 0 ? d : planOrder.indexOf(a) - planOrder.indexOf(b);
      });
    }
    rows.forEach(function (row) { body.appendChild(row); });
    table.dataset.sorted = current === null ? "plan" : current;
  }
  Array.prototype.forEach.call(table.querySelectorAll("th[data-sort]"), function (th) {
    th.addEventListener("click", function () { sortBy(th.dataset.sort); });
  });
  if (location.hash === "#sort=failures") sortBy("failures");
  table.dataset.script = "ready";
})();
)";

// The bare outcome classes colour the grid cells, the legend, the summary counts and the rows of
// the detail tables alike, so a change to one shows in all four places.
constexpr const char* kStyle = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #1b1b1b; }
h1 { font-size: 1.3em; margin: 0 0 .3em; }
.summary { font-size: 1.1em; margin: .2em 0 .8em; }
.summary b { padding: 0 .3em; }
.legend span, td.cell { border: 1px solid #999; }
.legend span { display: inline-block; padding: 0 .5em; margin-right: .5em; }
table { border-collapse: collapse; }
th, td { padding: .25em .6em; text-align: left; vertical-align: top; }
#matrix th { background: #eee; border: 1px solid #bbb; white-space: nowrap; }
#matrix th[data-sort] { cursor: pointer; }
#matrix th.bad { background: #f2b8b8; }
#matrix th .count { font-weight: normal; color: #8a1010; margin-left: .4em; }
td.cell { white-space: nowrap; }
td.cell.unexpected { font-weight: bold; }
td.cell small { display: block; color: #444; white-space: normal; max-width: 16em; }
td.none { color: #999; border: 1px dashed #ccc; }
.expected { background: #cdebd3; }
.unexpected { background: #f5b5b5; }
.error { background: repeating-linear-gradient(45deg, #ffe08a, #ffe08a 6px, #fff2c4 6px, #fff2c4 12px); }
.cells { margin-top: .5em; font-size: .92em; }
.cells td, .cells th { border-bottom: 1px solid #ddd; }
.hash { font-family: monospace; }
details { margin-top: 1em; }
)";

}  // namespace

// Builds the page in passes: the first gives packages their rows and platforms with boot modes
// their columns, the second counts failures, and the rest writes. The counts must be complete
// before writing starts, because headings go out ahead of the cells they sum up.
std::string MatrixHtml(const MatrixReport& report) {
  std::vector<std::string> packages;
  std::vector<Column> columns;
  // Points into report.cells, which stays unchanged for the whole call.
  std::map<std::pair<size_t, size_t>, const MatrixCell*> grid;  // (row, column)
  for (const MatrixCell& cell : report.cells) {
    // A linear search over a vector keeps the order in which packages are first met, where a map
    // would sort them by name. Find and insert both yield the element's iterator, so its distance
    // from begin is the index: cells A x/0, A x/1, B x/0 give rows A=0, B=1.
    auto row = std::find(packages.begin(), packages.end(), cell.package);
    if (row == packages.end()) row = packages.insert(packages.end(), cell.package);
    const Column column{cell.platform, cell.boot_mode};
    auto col = std::find(columns.begin(), columns.end(), column);
    if (col == columns.end()) col = columns.insert(columns.end(), column);
    // When two cells have the same package, platform and boot mode, the later one takes the place
    // in the grid; the detail lists below still show both.
    grid[{(size_t)(row - packages.begin()), (size_t)(col - columns.begin())}] = &cell;
  }
  std::vector<size_t> row_failures(packages.size()), column_failures(columns.size());
  for (const auto& [place, cell] : grid) {
    if (OutcomeOf(*cell) == CellOutcome::kExpected) continue;
    ++row_failures[place.first];
    ++column_failures[place.second];
  }
  const MatrixSummary summary = Summarize(report);
  // The summary's unexpected count includes the cells that could not run, hence the subtraction
  // further down: 10 cells with 3 unexpected, 1 of which could not run, print as 7, 2 and 1.
  const size_t as_expected = summary.cells - summary.unexpected;

  std::ostringstream out;
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<title>pkgtool matrix: " << XmlText(report.plan) << "</title>\n"
      << "<style>" << kStyle << "</style>\n</head>\n<body>\n";
  out << "<h1>pkgtool matrix: " << XmlText(report.plan) << "</h1>\n";
  out << "<p class=\"summary\" id=\"summary\">" << summary.cells << " cells: <b class=\"expected\">"
      << as_expected << " as expected</b> <b class=\"unexpected\">"
      << summary.unexpected - summary.could_not_run << " unexpected</b> <b class=\"error\">"
      << summary.could_not_run << " could not run</b></p>\n";
  out << "<p>Slice " << report.shard_index << " of " << report.shard_of << ", " << summary.cells
      << " of the plan's " << report.total_cells << " cells; plan SHA-256 <span class=\"hash\">"
      << XmlText(report.plan_sha256) << "</span></p>\n";
  out << "<p class=\"legend\"><span class=\"expected\">as expected</span>"
      << "<span class=\"unexpected\">unexpected</span>"
      << "<span class=\"error\">could not run</span>"
      << "A cell shows the status and, for a refusal, the module's step and reason; hover over it "
         "for the image SHA-256, the version and what was expected. Click a heading to put the "
         "packages that fail there first.</p>\n";

  out << "<table id=\"matrix\" data-rows=\"" << packages.size() << "\" data-columns=\""
      << columns.size() << "\">\n<thead>\n<tr><th rowspan=\"2\" data-sort=\"failures\""
      << " title=\"click: the packages with the most cells not as expected first\">package</th>";
  // Merges neighbouring columns of one platform: x/0, x/1, y/0 give spans of 2 and 1, while x/0,
  // y/0, x/1 give three headings. The spans add up to the number of columns, which keeps this row
  // aligned with the mode row below.
  for (size_t c = 0; c < columns.size();) {
    size_t span = 1;
    while (c + span < columns.size() && columns[c + span].platform == columns[c].platform) ++span;
    out << "<th colspan=\"" << span << "\" class=\"platform\">" << XmlText(columns[c].platform)
        << "</th>";
    c += span;
  }
  out << "</tr>\n<tr>";
  for (size_t c = 0; c < columns.size(); ++c) {
    // The index written here must be the one written as data-column on the cells, since the script
    // finds a row's cell by that number.
    out << "<th data-sort=\"" << c << "\"" << (column_failures[c] ? " class=\"bad\"" : "")
        << " title=\"" << XmlText(columns[c].platform) << ", boot mode " << columns[c].boot_mode
        << "\">mode " << columns[c].boot_mode;
    if (column_failures[c])
      out << "<span class=\"count\">" << column_failures[c] << " &#10007;</span>";
    out << "</th>";
  }
  out << "</tr>\n</thead>\n<tbody>\n";
  for (size_t r = 0; r < packages.size(); ++r) {
    out << "<tr data-package=\"" << XmlText(packages[r]) << "\" data-failures=\"" << row_failures[r]
        << "\"><th" << (row_failures[r] ? " class=\"bad\"" : "") << ">" << XmlText(packages[r]);
    if (row_failures[r]) out << "<span class=\"count\">" << row_failures[r] << " &#10007;</span>";
    out << "</th>";
    for (size_t c = 0; c < columns.size(); ++c) {
      // Uses find because indexing the map would insert a null pointer for a missing place.
      const auto found = grid.find({r, c});
      if (found == grid.end()) {
        // Without the class "cell", the script ranks this place with the ones as expected, so a
        // package is not moved up for a cell the slice leaves out.
        out << "<td class=\"none\" data-column=\"" << c
            << "\" title=\"not in this slice\">&ndash;</td>";
        continue;
      }
      const MatrixCell& cell = *found->second;
      // The script reads both classes: "cell" marks a real result, and the lack of "expected"
      // makes it a bad one for sorting.
      out << "<td class=\"cell " << OutcomeClass(OutcomeOf(cell)) << "\" data-column=\"" << c
          << "\" data-number=\"" << cell.number << "\" data-status=\"" << XmlText(cell.status)
          << "\" title=\"" << XmlText(CellTitle(cell)) << "\">"
          << XmlText(ShortStatus(cell.status));
      // At most one small line, the first that applies. A cell with both a cause and a version
      // shows the cause and leaves the version to the tooltip and the detail list.
      if (cell.cause) {
        out << "<small>" << XmlText(cell.cause->step + ": " + cell.cause->reason) << "</small>";
      } else if (OutcomeOf(cell) == CellOutcome::kCouldNotRun) {
        out << "<small>could not run</small>";
      } else if (cell.version) {
        out << "<small>" << XmlText(*cell.version) << "</small>";
      }
      out << "</td>";
    }
    out << "</tr>\n";
  }
  out << "</tbody>\n</table>\n";

  // Every cell in words, those not as expected first and open.
  auto cell_rows = [&](bool wanted_ok) {
    std::ostringstream rows;
    for (const MatrixCell& cell : report.cells) {
      // Goes by outcome and not by the ok member, so a cell whose status is "error" is listed with
      // the faults whatever its ok says.
      if ((OutcomeOf(cell) == CellOutcome::kExpected) != wanted_ok) continue;
      rows << "<tr class=\"" << OutcomeClass(OutcomeOf(cell)) << "\"><td>" << cell.number
           << "</td><td>" << XmlText(cell.package) << "</td><td>" << XmlText(cell.platform)
           << "</td><td>" << cell.boot_mode << "</td><td>" << XmlText(cell.status) << "</td><td>"
           << (cell.cause ? XmlText(CauseLine(*cell.cause)) : "") << "</td><td>"
           << XmlText(cell.version.value_or("")) << "</td><td class=\"hash\">"
           << XmlText(cell.image_sha256.value_or("")) << "</td><td>"
           << XmlText(cell.fault.value_or("")) << "</td></tr>\n";
    }
    return rows.str();
  };
  // Shared by both detail tables; its nine headings stand in the order in which cell_rows writes
  // its nine columns.
  const char* heading =
      "<tr><th>cell</th><th>package</th><th>platform</th><th>boot mode</th><th>status</th>"
      "<th>step and reason</th><th>version</th><th>image SHA-256</th><th>fault</th></tr>\n";
  // With no failures the whole faults element is left out, whereas the passed list is written even
  // when it is empty.
  if (summary.unexpected > 0) {
    out << "<details open id=\"faults\">\n<summary>" << summary.unexpected
        << " cells not as expected</summary>\n<table class=\"cells\">\n"
        << heading << cell_rows(false) << "</table>\n</details>\n";
  }
  out << "<details id=\"passed\">\n<summary>" << as_expected
      << " cells as expected</summary>\n<table class=\"cells\">\n"
      << heading << cell_rows(true) << "</table>\n</details>\n";
  // The script runs as soon as the parser reaches it and looks up the table by id, so it has to
  // follow the table. It goes out unescaped, because HTML does not decode entities inside a script
  // element.
  out << "<script>" << kScript << "</script>\n</body>\n</html>\n";
  return out.str();
}

}  // namespace pkgtool
