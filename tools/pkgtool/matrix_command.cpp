// The plan:
//   {"packages":   [{"name": "release", "file": "release.upd"}, {"name": "f", "file": "f.bin",
//   "flat": true}],
//    "platforms":  [{"name": "0A1B", "file": "platform-0a1b.json"}],
//    "boot_modes": [0, 18],
//    "expect":     [{"status": "EFI_SUCCESS"},
//                   {"platform": "0C2D", "status": "EFI_SECURITY_VIOLATION"},
//                   {"package": "release", "platform": "0A1B", "boot_mode": 18,
//                    "image_sha256": "...", "version": "HX 1.2.3.4"}]}
// Packages and platforms may also be plain file names (their name is the
// file's). An expectation applies to every cell it matches (members left
// out match all); later ones override earlier ones member by member. A cell
// that no expectation gives a status expects EFI_SUCCESS.
//
// Cells are numbered packages first, then platforms, then boot modes, in
// the plan's order; slice K of N holds the cells whose number is K - 1
// modulo N, so slices are the same on every machine and about equal.
#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tools/pkgtool/command.h"
#include "tools/pkgtool/files.h"
#include "tools/pkgtool/hex_text.h"
#include "tools/pkgtool/json_input.h"
#include "tools/pkgtool/matrix_report.h"
#include "tools/pkgtool/platform.h"
#include "tools/pkgtool/report_output.h"
#include "tools/pkgtool/status_names.h"
#include "tools/pkgtool/tool_error.h"
#include "tools/pkgwriter/sign_command.h"

namespace pkgtool {

namespace {

// The option parser fills this after AddMatrixCommand has set up the options, and RunMatrix reads
// it. An empty optional means that the option was not given.
struct MatrixArgs {
  std::string self;                   // this program, run once per cell
  std::string plan;                   // PLAN.json (not with --merge)
  std::vector<std::string> merge;     // slice reports to join
  unsigned jobs = 0;                  // 0: as many as cores
  std::optional<std::string> shard;   // "K/N"
  bool json = false;                  // the report as JSON on stdout instead of the table
  std::optional<std::string> output;  // the JSON report also to this file
  std::optional<std::string> junit;   // JUnit XML to this file
  std::optional<std::string> html;    // the HTML page to this file
};

}  // namespace

namespace fs = std::filesystem;

namespace {

using OJson = nlohmann::ordered_json;

// The limit for one extract process. A cell that reaches it is reported as an error and the other
// cells go on.
constexpr int kCellTimeoutSeconds = 600;

// One package or platform of the plan. Expectations and reports go by the name, the extract
// process gets the file.
struct Named {
  std::string name;
  std::string file;  // absolute, or relative to the plan's folder
  bool flat = false;
  JsonPlace place;  // where the plan names it ("packages[0]")
};

// One run to make. The pointers lead into the package and platform vectors that PlanCells fills,
// so those must outlive the cells and must not grow or move their elements.
struct Cell {
  // The position in the whole plan, not in the slice: RunMatrix divides the cells by it and Merge
  // sorts by it.
  size_t number = 0;
  const Named* package = nullptr;
  const Named* platform = nullptr;
  uint32_t boot_mode = 0;
  MatrixExpected expected;
};

// Reads "packages" or "platforms" into a list in the plan's order. Each fault is raised at the
// item that causes it, and the first one ends the reading.
std::vector<Named> NamedList(const Json& plan, const char* member, const JsonPlace& top,
                             bool allow_flat) {
  const JsonPlace at = top.Member(member);
  // The contains test has to come first, because indexing a const JSON object with a missing key
  // is undefined.
  if (!plan.contains(member) || !plan[member].is_array() || plan[member].empty()) {
    at.Fail("needs a non-empty array of files");
  }
  std::vector<Named> list;
  for (size_t i = 0; i < plan[member].size(); ++i) {
    const Json& item = plan[member][i];
    const JsonPlace place = at.Index(i);
    Named named;
    named.place = place;
    if (item.is_string()) {
      named.file = item.get<std::string>();
      // The name is the file name without folder and last extension: "out/release.upd" is named
      // "release".
      named.name = fs::path(named.file).stem().string();
    } else {
      RequireObject(item, place);
      // Only packages may be flat. For a platform the member is refused here, so the check of
      // "flat" further down is reached for packages alone.
      if (allow_flat) {
        AllowOnly(item, {"name", "file", "flat"}, place);
      } else {
        AllowOnly(item, {"name", "file"}, place);
      }
      if (!item.contains("file")) place.Fail("needs \"file\"");
      named.file = JsonString(item["file"], place.Member("file"));
      named.name = item.contains("name") ? JsonString(item["name"], place.Member("name"))
                                         : fs::path(named.file).stem().string();
      if (item.contains("flat")) {
        if (!item["flat"].is_boolean()) place.Member("flat").Fail("must be true or false");
        named.flat = item["flat"].get<bool>();
      }
    }
    // The / operator drops the base when the file is an absolute path, so only relative paths
    // start from the plan's folder.
    named.file = (top.base / named.file).string();
    // Expectations select by name, so two items of one list cannot share one. Two files with the
    // same stem in different folders need explicit names. A package and a platform may be named
    // alike, as each list is checked by itself.
    for (const auto& other : list) {
      if (other.name == named.name) place.Fail("the name \"" + named.name + "\" is used twice");
    }
    list.push_back(named);
  }
  return list;
}

// A version as extract prints it, "HX 1.2.3.4", or its four numbers alone.
bool VersionPattern(const std::string& text) {
  const size_t space = text.find(' ');
  if (space != std::string::npos && (space == 0 || space > 4)) return false;
  const std::string numbers = space == std::string::npos ? text : text.substr(space + 1);
  int dots = 0;
  size_t digits = 0;
  for (char c : numbers) {
    // A dot counts only after a digit, which refuses "1..2.3" and a leading dot. The digit count
    // starts again after each dot and stops at five.
    if (c == '.' && digits > 0) {
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 5) {
      ++digits;
    } else {
      return false;
    }
  }
  // Three dots make four numbers, and the last must have a digit: "1.2.3." ends with three dots
  // but no digits and is refused.
  return dots == 3 && digits > 0;
}

// Checks the whole plan and then expands it into cells, so a bad expectation is reported before
// anything runs. The lists are handed back through the parameters because the returned cells point
// into them.
std::vector<Cell> PlanCells(const Json& plan, const JsonPlace& top, std::vector<Named>& packages,
                            std::vector<Named>& platforms) {
  AllowOnly(plan, {"packages", "platforms", "boot_modes", "expect"}, top);
  packages = NamedList(plan, "packages", top, true);
  platforms = NamedList(plan, "platforms", top, false);
  // A plan without "boot_modes" runs each pair once, in mode 0.
  std::vector<uint32_t> modes = {0};
  if (plan.contains("boot_modes")) {
    const JsonPlace at = top.Member("boot_modes");
    if (!plan["boot_modes"].is_array() || plan["boot_modes"].empty())
      at.Fail("must be a non-empty array of numbers");
    modes.clear();
    for (size_t i = 0; i < plan["boot_modes"].size(); ++i) {
      // The maximum passed here is what keeps the cast to 32 bits from losing anything.
      modes.push_back((uint32_t)JsonUnsigned(plan["boot_modes"][i], 0xFFFFFFFF, at.Index(i)));
    }
  }
  // Stays an empty array when the plan has no "expect", so the loops over the rules do nothing.
  Json rules = Json::array();
  if (plan.contains("expect")) {
    rules = plan["expect"];
    const JsonPlace at = top.Member("expect");
    if (!rules.is_array()) at.Fail("must be an array of expectations");
    for (size_t i = 0; i < rules.size(); ++i) {
      const JsonPlace place = at.Index(i);
      RequireObject(rules[i], place);
      AllowOnly(rules[i], {"package", "platform", "boot_mode", "status", "image_sha256", "version"},
                place);
      // A rule with a misspelt name would match no cell and quietly check nothing, so a name that
      // the plan's list lacks is a fault.
      auto known = [&](const char* member, const std::vector<Named>& list) {
        if (!rules[i].contains(member)) return;
        const std::string name = JsonString(rules[i][member], place.Member(member));
        for (const auto& n : list) {
          if (n.name == name) return;
        }
        place.Member(member).Fail("names no " + std::string(member) + " of the plan");
      };
      known("package", packages);
      known("platform", platforms);
      // Only the check matters here and the number is dropped. The comparison in the cell loop
      // reads it again without a place and relies on this line having accepted it.
      if (rules[i].contains("boot_mode"))
        JsonUnsigned(rules[i]["boot_mode"], 0xFFFFFFFF, place.Member("boot_mode"));
      if (rules[i].contains("status") &&
          !StatusValue(JsonString(rules[i]["status"], place.Member("status")))) {
        place.Member("status").Fail("is not an EFI status name");
      }
      if (rules[i].contains("image_sha256")) {
        const std::string digest =
            JsonString(rules[i]["image_sha256"], place.Member("image_sha256"));
        // Matches compares the digits as text from the front, which is why a short prefix will do
        // and only one letter case is accepted.
        if (digest.size() < 4 || digest.size() > 64 ||
            digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
          place.Member("image_sha256")
              .Fail("\"" + digest +
                    "\": must be the image's SHA-256 in lower-case hex, or its first 4 or more "
                    "digits");
        }
      }
      if (rules[i].contains("version") &&
          !VersionPattern(JsonString(rules[i]["version"], place.Member("version")))) {
        place.Member("version").Fail("\"" + rules[i]["version"].get<std::string>() +
                                     "\": must be a version as extract prints it, \"HX 1.2.3.4\", "
                                     "or its numbers, \"1.2.3.4\"");
      }
    }
  }
  std::vector<Cell> cells;
  // The nesting sets the numbering that slices depend on. With 2 platforms and 2 boot modes, the
  // second package on the first platform in the second mode is cell 1*4 + 0*2 + 1 = 5.
  for (const auto& package : packages) {
    for (const auto& platform : platforms) {
      for (uint32_t mode : modes) {
        Cell cell;
        // Taken before the push, so a cell's number is also its index in the vector.
        cell.number = cells.size();
        cell.package = &package;
        cell.platform = &platform;
        cell.boot_mode = mode;
        // Rules are applied in the plan's order. One that matches sets only the members it has, so
        // a later rule with just a status leaves an earlier digest in force.
        for (const auto& rule : rules) {
          if (rule.contains("package") && rule["package"] != package.name) continue;
          if (rule.contains("platform") && rule["platform"] != platform.name) continue;
          // Compared as numbers, not as JSON values, so a rule may write mode 18 as "0x12".
          if (rule.contains("boot_mode") && JsonUnsigned(rule["boot_mode"], 0xFFFFFFFF) != mode)
            continue;
          if (rule.contains("status")) cell.expected.status = rule["status"];
          if (rule.contains("image_sha256")) cell.expected.image_sha256 = rule["image_sha256"];
          if (rule.contains("version")) cell.expected.version = rule["version"];
        }
        cells.push_back(cell);
      }
    }
  }
  return cells;
}

// The expected value of a cell's member matches what the cell got: a
// digest by its prefix, a version without a type by its numbers.
bool Matches(const std::string& member, const std::string& got, const std::string& expected) {
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  if (member == "image_sha256") return got.rfind(expected, 0) == 0;
  if (member == "version" && expected.find(' ') == std::string::npos) {
    return got.size() > expected.size() &&
           got.compare(got.size() - expected.size(), expected.size(), expected) == 0 &&
           got[got.size() - expected.size() - 1] == ' ';
  }
  return got == expected;
}

// "HX 1.2.3.4" from the 24 hex digits of a version record.
std::string VersionOf(const std::string& hex) {
  const Bytes record = HexBytes(hex);
  // A record of another length is shown as its hex digits instead of being read as a version.
  return record.size() == 12 ? VersionText(record.data()) : hex;
}

// Copies the cause from extract's JSON line. A missing step or reason becomes empty text, while
// the other members stay unset, so that an absent entry differs from entry 0.
MatrixCause CauseFromLine(const Json& cause) {
  MatrixCause c;
  c.step = cause.value("step", "");
  c.reason = cause.value("reason", "");
  if (cause.contains("entry")) c.entry = cause["entry"].get<uint64_t>();
  if (cause.contains("value")) c.value = cause["value"].get<uint64_t>();
  if (cause.contains("detail")) c.detail = cause["detail"].get<std::string>();
  return c;
}

// Runs one extract process and turns its outcome into a result. Worker threads call this at the
// same time; each call reads its own cell and builds its own result, so no lock is needed here.
MatrixCell RunCell(const std::string& self, const Cell& cell) {
  std::vector<std::string> argv = {self,
                                   "extract",
                                   "--json",
                                   "--platform",
                                   cell.platform->file,
                                   "--boot-mode",
                                   std::to_string(cell.boot_mode)};
  if (cell.package->flat) argv.push_back("--flat");
  argv.push_back(cell.package->file);
  MatrixCell result;
  result.package = cell.package->name;
  result.platform = cell.platform->name;
  result.boot_mode = cell.boot_mode;
  result.number = cell.number;
  result.expected = cell.expected;
  // The steady clock keeps the duration right when the system time is set during a run.
  const auto start = std::chrono::steady_clock::now();
  pkgwriter::CommandOutcome outcome;
  try {
    outcome = pkgwriter::RunCommand(argv, {}, kCellTimeoutSeconds);
  } catch (const std::exception& e) {
    outcome.err = e.what();
    // Laid out like the wait status of a process that exited with 2, so a command that could not
    // be started takes the same error path below as one that failed.
    outcome.wait_status = 2 << 8;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A process ended by a signal has no exit status; -1 sends it to the error path.
  const int exit_status = WIFEXITED(outcome.wait_status) ? WEXITSTATUS(outcome.wait_status) : -1;
  std::vector<std::string> faults;
  // Statuses 0 and 1 both go on to the JSON line, so a package that extract refuses can still be
  // the expected result. Anything else is a fault whatever the plan expects.
  if (outcome.timed_out || exit_status < 0 || exit_status > 1) {
    std::string err = outcome.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    result.status = "error";
    result.error = outcome.timed_out ? "extract did not finish in time" : err;
    faults.push_back("extract could not run: " + *result.error);
  } else {
    Json line;
    try {
      std::string text(outcome.out.begin(), outcome.out.end());
      // Only the first line is parsed. Without a newline find gives npos, and substr then takes
      // the whole text.
      line = Json::parse(text.substr(0, text.find('\n')));
    } catch (const std::exception&) {
      // Output that is not JSON leaves an empty object, which makes the status "error" just below.
      line = Json::object();
    }
    result.status = line.value("status", "error");
    if (line.contains("image_sha256")) result.image_sha256 = line["image_sha256"];
    if (line.contains("version_hex")) result.version = VersionOf(line["version_hex"]);
    if (line.contains("cause") && line["cause"].is_object())
      result.cause = CauseFromLine(line["cause"]);
    // A member without an expectation is not checked. An expected one that extract did not give is
    // compared as "(none)", so it counts as a fault and the message shows that it was absent.
    auto compare = [&](const char* member, const std::optional<std::string>& got,
                       const std::optional<std::string>& expected) {
      if (!expected) return;
      const std::string text = got.value_or("(none)");
      if (!Matches(member, text, *expected))
        faults.push_back(std::string(member) + " " + text + ", expected " + *expected);
    };
    compare("status", result.status, result.expected.status);
    compare("image_sha256", result.image_sha256, result.expected.image_sha256);
    compare("version", result.version, result.expected.version);
  }
  result.ok = faults.empty();
  if (!faults.empty()) {
    std::string text;
    // Every mismatch of the cell is kept, joined with "; ", not just the first.
    for (const auto& f : faults) text += (text.empty() ? "" : "; ") + f;
    result.fault = text;
  }
  return result;
}

std::pair<size_t, size_t> ParseShard(const std::string& text) {
  const size_t slash = text.find('/');
  size_t k = 0, n = 0;
  try {
    // Thrown only to reach the handler below, so a missing slash and a bad number give the same
    // message.
    if (slash == std::string::npos) throw std::invalid_argument("not K/N");
    k = (size_t)JsonUnsigned(Json(text.substr(0, slash)), 1u << 20);
    n = (size_t)JsonUnsigned(Json(text.substr(slash + 1)), 1u << 20);
  } catch (const std::invalid_argument&) {
    throw ToolError("--shard " + text + ": must be K/N with 1 <= K <= N");
  }
  // RunMatrix takes cell numbers modulo N and compares them with K - 1, so a zero in either place
  // must not get through.
  if (k < 1 || n < 1 || k > n)
    throw ToolError("--shard " + text + ": must be K/N with 1 <= K <= N");
  return {k, n};
}

// Joins slice reports into one report of the whole plan. The first file sets the plan and the
// number of slices; the rest must agree with it, and each slice must come exactly once, in
// whatever order the files are given.
MatrixReport Merge(const std::vector<std::string>& files) {
  MatrixReport merged;
  std::vector<bool> seen_shard;
  for (const auto& file : files) {
    OJson json;
    try {
      const Bytes bytes = ReadFile(file, kMaxJsonFileSize);
      json = OJson::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
      throw ToolError(file, "is not a matrix report: " + JsonErrorText(e));
    }
    if (!json.is_object() || !json.contains("plan_sha256") || !json.contains("cells") ||
        !json.contains("shard")) {
      throw ToolError(file, "is not a matrix report");
    }
    MatrixReport slice = MatrixFromJson(json, file);
    // An empty vector means that no slice has been taken yet. It then holds one flag per slice.
    if (seen_shard.empty()) {
      merged.plan = slice.plan;
      merged.plan_sha256 = slice.plan_sha256;
      merged.total_cells = slice.total_cells;
      seen_shard.assign(slice.shard_of, false);
    } else if (slice.plan_sha256 != merged.plan_sha256) {
      throw ToolError(file, "comes from another plan (its plan_sha256 differs)");
    }
    const size_t k = slice.shard_index, n = slice.shard_of;
    // This range check must stay ahead of the lookup, which uses k - 1 as an index. It also
    // refuses a first file that claims zero slices.
    if (n != seen_shard.size() || k < 1 || k > n)
      throw ToolError(file, "is a slice of another division");
    if (seen_shard[k - 1])
      throw ToolError(file, "repeats slice " + std::to_string(k) + "/" + std::to_string(n));
    seen_shard[k - 1] = true;
    for (auto& cell : slice.cells) merged.cells.push_back(std::move(cell));
  }
  // Slices 1/3 and 3/3 alone end here with "slice 2/3 is missing".
  for (size_t k = 0; k < seen_shard.size(); ++k) {
    if (!seen_shard[k]) {
      throw ToolError("--merge: slice " + std::to_string(k + 1) + "/" +
                      std::to_string(seen_shard.size()) + " is missing");
    }
  }
  // Slices hold interleaved cells, so sorting by number brings back the order of an undivided run.
  std::sort(merged.cells.begin(), merged.cells.end(),
            [](const MatrixCell& a, const MatrixCell& b) { return a.number < b.number; });
  return merged;
}

// Every package can be read and every platform file loads: a plan whose
// inputs are wrong is exit status 2 before any cell runs.
// A fault names the plan's place and the file.
void CheckPlanInputs(const std::vector<Named>& packages, const std::vector<Named>& platforms) {
  for (const Named& package : packages) {
    try {
      InputFile{package.file};
    } catch (const ToolError& e) {
      package.place.Fail(e.what());
    }
  }
  for (const Named& platform : platforms) {
    try {
      // Loaded only for the faults it may raise; the result is dropped, and each extract process
      // is given the file's path.
      LoadPlatform(platform.file);
    } catch (const ToolError& e) {
      platform.place.Fail(e.what());
    }
  }
}

// The CPUs this process may run on (taskset, cgroups), not the machine's.
unsigned UsableCpus() {
  cpu_set_t set;
  // The call can fail where the machine has more CPUs than cpu_set_t holds. The fallback may
  // report 0 for unknown, so both ways return at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int RunMatrix(const MatrixArgs& args, Sink& sink) {
  // Output paths are checked before the cells run, so that a bad one does not show up only after a
  // long run.
  if (args.junit) RequireOutputPath(*args.junit);
  if (args.output) RequireOutputPath(*args.output);
  if (args.html) RequireOutputPath(*args.html);
  // Each test is a bool and adds 0 or 1, which counts the reports meant for standard output.
  const int to_stdout = (args.output && IsStandardStream(*args.output)) +
                        (args.junit && IsStandardStream(*args.junit)) +
                        (args.html && IsStandardStream(*args.html));
  if (to_stdout > 1)
    throw ToolError("-o -, --junit - and --html -: only one of them can take standard output");
  // The report file on standard output: the table goes to standard error.
  if (to_stdout == 1) sink.TakeStandardOutput();
  MatrixReport report;
  if (!args.merge.empty()) {
    if (!args.plan.empty() || args.shard)
      throw ToolError("--merge takes slice reports, no plan and no --shard");
    Progress("merging " + std::to_string(args.merge.size()) + " slice reports");
    report = Merge(args.merge);
  } else {
    if (args.plan.empty())
      throw ToolError("matrix needs PLAN.json (or --merge with slice reports)");
    Progress("reading the plan " + args.plan);
    const Json plan = ReadJsonFile(args.plan);
    std::vector<Named> packages, platforms;
    // The cells point into packages and platforms, so both stay in this scope, unchanged, until
    // the workers are done.
    const std::vector<Cell> all = PlanCells(plan, JsonPlace::Top(args.plan), packages, platforms);
    Progress("checking the plan's packages and platform files");
    CheckPlanInputs(packages, platforms);
    // Without --shard this is slice 1 of 1: every number modulo 1 is 0, so all cells are taken.
    size_t k = 1, n = 1;
    if (args.shard) std::tie(k, n) = ParseShard(*args.shard);
    std::vector<const Cell*> mine;
    for (const auto& cell : all) {
      // For --shard 2/3 this takes cells 1, 4, 7 and so on.
      if (cell.number % n == k - 1) mine.push_back(&cell);
    }
    const unsigned jobs = args.jobs != 0 ? args.jobs : UsableCpus();
    Progress("running " + std::to_string(mine.size()) + " cells, " + std::to_string(jobs) +
             " at a time");
    // Sized before the threads start, so each worker writes to its own slot without a lock and the
    // results keep the plan's order whichever cell ends first.
    std::vector<MatrixCell> results(mine.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    // No more threads than cells; a slice without cells starts none and gives an empty report.
    for (unsigned w = 0; w < std::min<size_t>(jobs, mine.size()); ++w) {
      workers.emplace_back([&] {
        // The atomic increment hands each index to one worker only. A worker that finishes early
        // takes the next cell, so slow cells do not hold up the rest.
        for (size_t i = next++; i < mine.size(); i = next++)
          results[i] = RunCell(args.self, *mine[i]);
      });
    }
    // All workers must have ended before the results are moved into the report.
    for (auto& worker : workers) worker.join();
    const Bytes plan_bytes = ReadFile(args.plan, kMaxJsonFileSize);
    report.plan = args.plan;
    // The digest is of the file's bytes, and Merge compares it between slices. Even a change of
    // spacing in the plan makes it another plan.
    report.plan_sha256 = Sha256Hex(plan_bytes.data(), plan_bytes.size());
    report.total_cells = all.size();
    report.shard_index = k;
    report.shard_of = n;
    report.cells = std::move(results);
  }
  // Made once and used for both the output file and --json, so the two have the same text.
  const std::string json = DumpJson(report.ToJson(), 2) + "\n";
  if (args.output) WriteFile(*args.output, Bytes(json.begin(), json.end()));
  if (args.junit) {
    const std::string xml = MatrixJUnit(report);
    WriteFile(*args.junit, Bytes(xml.begin(), xml.end()));
  }
  if (args.html) {
    const std::string page = MatrixHtml(report);
    WriteFile(*args.html, Bytes(page.begin(), page.end()));
  }
  sink.Report(args.json ? json : report.ToText());
  // Cells that differ from their expectation give status 1; faults in the arguments or the plan
  // leave by exception instead.
  return Summarize(report).unexpected == 0 ? 0 : 1;
}
}  // namespace

Command AddMatrixCommand(CLI::App& program) {
  // The parser writes into this object after the function has returned, so the returned lambda
  // shares its ownership and keeps it alive.
  auto matrix = std::make_shared<MatrixArgs>();
  // Cells run this very program; /proc names it even when PATH found it.
  std::error_code error;
  // With an error_code the call does not throw; if the link cannot be read, the bare program name
  // is used.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  matrix->self = error ? std::string("pkgtool") : exe.string();
  CLI::App* matrix_command = program.add_subcommand(
      "matrix", "Extract every package on every platform and boot mode of a plan");
  // Not marked as required, because --merge works without a plan; RunMatrix checks the
  // combination.
  matrix_command->add_option("PLAN", matrix->plan, "plan (JSON)");
  matrix_command->add_option("--merge", matrix->merge,
                             "join these slice reports instead of running a plan");
  matrix_command->add_option("-j,--jobs", matrix->jobs,
                             "cells run at once (default: the CPUs this process may use)");
  matrix_command->add_option("--shard", matrix->shard, "run slice K of N (K/N)");
  matrix_command->add_flag("--json", matrix->json, "the report as JSON instead of the table");
  matrix_command->add_option("-o,--output", matrix->output,
                             "write the JSON report to this file too");
  matrix_command->add_option("--junit", matrix->junit, "write JUnit XML, one test case per cell");
  matrix_command->add_option("--html", matrix->html,
                             "write the report as one self-contained HTML page: the grid of "
                             "packages and platforms");
  return {matrix_command, [matrix](Sink& sink) {
            sink.SetJson(matrix->json);
            return RunMatrix(*matrix, sink);
          }};
}

}  // namespace pkgtool
