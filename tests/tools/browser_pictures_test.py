#!/usr/bin/env python3
"""pkgtool's pictures in a real browser: the matrix page and the region map.

Builds the bundled samples with the built pkgtool, runs the sample plan
(every cell as expected) and the sample plan with every outcome (cells
unexpected and cells that cannot run), draws the sample region image's map,
then:
  - checks the page with tidy (HTML5) and the SVG with xmllint (well-formed),
    and that neither refers to anything outside itself;
  - renders both in headless Chromium: the page's DOM after its own script
    ran holds one cell per cell of the JSON report with that cell's outcome
    class, sorted with the failing packages first; the bars of the map lie
    where the sample manifest puts its regions;
  - keeps the screenshots in the work folder.

usage: browser_pictures_test.py PKGTOOL SOURCE_DIR WORK_DIR
Exit status 77 (skipped) when there is no chromium.
"""
import html.parser
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(args, expect=(0,), cwd=None):
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=240)
    if done.returncode not in expect:
        raise Failure(f"{' '.join(args)}: exit status {done.returncode}\n{done.stdout}{done.stderr}")
    return done


class Browser:
    """Headless Chromium with a profile folder of its own for each run."""

    def __init__(self, binary, work):
        self.binary = binary
        self.work = work

    def _run(self, url, extra):
        with tempfile.TemporaryDirectory(dir=self.work) as profile:
            args = [self.binary, "--headless", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}"]
            if os.geteuid() == 0:
                args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
            done = subprocess.run(args + extra + [url], capture_output=True, text=True,
                                  timeout=120)
        if done.returncode != 0:
            raise Failure(f"chromium {' '.join(extra)} {url}: exit status {done.returncode}\n"
                          f"{done.stderr[-2000:]}")
        return done.stdout

    def dom(self, url):
        return self._run(url, ["--dump-dom", "--virtual-time-budget=2000"])

    def screenshot(self, url, png, size="1280,900"):
        self._run(url, [f"--screenshot={png}", f"--window-size={size}", "--hide-scrollbars"])
        with open(png, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", f"{png}: not a PNG")


class Elements(html.parser.HTMLParser):
    """Every element's tag and attributes, in document order."""

    def __init__(self, text):
        super().__init__()
        self.elements = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    handle_startendtag = handle_starttag

    def find(self, tag, css_class=None):
        return [a for t, a in self.elements
                if t == tag and (css_class is None or css_class in a.get("class", "").split())]


def no_outside_references(path):
    """Nothing the file would fetch: no URL, no protocol-relative path; the
    SVG namespace name is a name, not a fetch."""
    text = open(path, encoding="utf-8").read()
    text = text.replace('xmlns="http://www.w3.org/2000/svg"', "")
    for pattern in (r"https?:", r"//", r"<link\b", r"@import", r"\bsrc\s*=", r"href\s*=",
                    r"url\((?!#)"):
        found = re.search(pattern, text)
        check(found is None, f"{path}: refers outside itself: {found and found.group(0)!r}")


def outcome_of(cell):
    if cell["status"] == "error":
        return "error"
    return "expected" if cell["ok"] else "unexpected"


def check_matrix_page(browser, page, report, work):
    dom = Elements(browser.dom("file://" + page + "#sort=failures"))
    table = [a for t, a in dom.elements if t == "table" and a.get("id") == "matrix"]
    check(len(table) == 1, "the page has no matrix table")
    check(table[0].get("data-script") == "ready", "the page's script did not run")
    check(table[0].get("data-sorted") == "failures", "#sort=failures did not sort the rows")
    cells = dom.find("td", "cell")
    check(len(cells) == len(report["cells"]),
          f"{len(cells)} cells in the page, {len(report['cells'])} in the report")
    by_number = {c["number"]: c for c in report["cells"]}
    for td in cells:
        cell = by_number[int(td["data-number"])]
        classes = td["class"].split()
        want = outcome_of(cell)
        check(want in classes, f"cell {cell['number']}: classes {classes}, expected {want}")
        check(td["data-status"] == cell["status"], f"cell {cell['number']}: status")
        check(cell["platform"] in td["title"] and f"boot mode {cell['boot_mode']}" in td["title"],
              f"cell {cell['number']}: the tooltip names no place: {td['title']!r}")
        if "cause" in cell:
            check(cell["cause"]["step"] in td["title"] and cell["cause"]["reason"] in td["title"],
                  f"cell {cell['number']}: the tooltip has no step and reason")
        if "image_sha256" in cell:
            check(cell["image_sha256"] in td["title"], f"cell {cell['number']}: no SHA-256")
    # The rows after the sort: the packages with the most failing cells first.
    rows = [a for t, a in dom.elements if t == "tr" and "data-package" in a]
    failures = [int(a["data-failures"]) for a in rows]
    check(failures == sorted(failures, reverse=True), f"rows not sorted by failures: {failures}")
    want = {}
    for cell in report["cells"]:
        want[cell["package"]] = want.get(cell["package"], 0) + (outcome_of(cell) != "expected")
    check({a["data-package"]: int(a["data-failures"]) for a in rows} == want,
          f"failure counts per package: {want}")
    browser.screenshot("file://" + page, os.path.join(work, "matrix.png"))


def region_records(manifest_path):
    """The sample manifest's regions: (destination, length), in order."""
    text = open(manifest_path, encoding="utf-8").read()
    manifest = json.loads(text)
    image = [e for e in manifest["entries"] if e["guid"] == "region_image"][0]
    return [(e["metadata"]["region"]["destination"], e["metadata"]["region"]["length"])
            for e in image["data"]["manifest"]["entries"]]


# Wrapped in a page of the test's own, the map is laid out by the browser and
# a script measures where each bar lands relative to the address axis.
MEASURE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>map</title></head>
<body style="margin:0">%s<pre id="measured"></pre><script>
var axis = document.querySelector("line.axis").getBoundingClientRect();
var bars = Array.prototype.map.call(document.querySelectorAll("rect.region"), function (r) {
  var box = r.getBoundingClientRect();
  return {index: Number(r.dataset.index), left: box.left - axis.left, width: box.width};
});
var spans = Array.prototype.map.call(document.querySelectorAll("rect.gap, rect.overlap"),
  function (r) { return {kind: r.getAttribute("class"), start: Number(r.dataset.start),
                         end: Number(r.dataset.end)}; });
document.getElementById("measured").textContent = JSON.stringify(
  {axis: axis.width, range: Number(document.querySelector("svg").dataset.range),
   bars: bars, spans: spans});
</script></body></html>"""


def check_region_map(browser, svg, regions, work):
    direct = browser.dom("file://" + svg)
    check("parsererror" not in direct, "chromium cannot parse the SVG")
    inline = open(svg, encoding="utf-8").read()
    inline = inline[inline.index("<svg"):]
    wrapper = os.path.join(work, "map-measure.html")
    with open(wrapper, "w", encoding="utf-8") as f:
        f.write(MEASURE % inline)
    dom = browser.dom("file://" + wrapper)
    found = re.search(r'<pre id="measured">(.*?)</pre>', dom, re.S)
    check(found is not None and found.group(1), "the measuring script did not run")
    measured = json.loads(html.unescape(found.group(1)))
    check(len(measured["bars"]) == len(regions),
          f"{len(measured['bars'])} bars for {len(regions)} regions")
    total = sum(length for _, length in regions)
    end = max(d + length for d, length in regions)
    check(measured["range"] == max(total, end), f"range {measured['range']}")
    pixels = measured["axis"] / measured["range"]
    for bar in measured["bars"]:
        destination, length = regions[bar["index"]]
        check(abs(bar["left"] - destination * pixels) < 1 and
              abs(bar["width"] - length * pixels) < 1,
              f"region {bar['index']} drawn at {bar['left']:.1f}+{bar['width']:.1f} px, "
              f"expected {destination * pixels:.1f}+{length * pixels:.1f}")
    # The sample's one overlap and one gap, where its records put them.
    covered = [(d, d + length) for d, length in regions]
    want = []
    for a, b in zip(covered, covered[1:]):
        if b[0] < a[1]:
            want.append({"kind": "overlap", "start": b[0], "end": a[1]})
        elif b[0] > a[1]:
            want.append({"kind": "gap", "start": a[1], "end": b[0]})
    check(sorted(measured["spans"], key=lambda s: s["start"]) == want,
          f"marked {measured['spans']}, expected {want}")
    browser.screenshot("file://" + svg, os.path.join(work, "region-map.png"), "960,330")


def main():
    pkgtool, source, work = sys.argv[1:4]
    chromium = shutil.which("chromium")
    if chromium is None:
        print("browser test skipped: no chromium (scripts/setup-deps.sh installs it)")
        return SKIP
    for tool in ("tidy", "xmllint"):
        check(shutil.which(tool) is not None, f"no {tool}: run scripts/setup-deps.sh")
    work = os.path.abspath(work)
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(os.path.join(source, "samples"), os.path.join(work, "samples"),
                    ignore=shutil.ignore_patterns("edk2"))
    samples = os.path.join(work, "samples")
    run([pkgtool, "build", "sample-manifest.json", "-o", "sample.upd"], cwd=samples)
    run([pkgtool, "build", "sample-regions-manifest.json", "-o", "sample-regions.upd"],
        cwd=samples)
    browser = Browser(chromium, work)

    # The sample plan as it is: every cell as expected.
    run([pkgtool, "matrix", "sample-plan.json", "-o", "sample.json"], cwd=samples)
    page = os.path.join(work, "matrix.html")
    # The plan with every outcome: a version no package has, and a platform
    # whose output buffer cannot be had in a 32-bit process.
    run([pkgtool, "matrix", "sample-plan-outcomes.json", "-o", "outcomes.json", "--html", page],
        expect=(1,), cwd=samples)
    report = json.load(open(os.path.join(samples, "outcomes.json")))
    outcomes = [outcome_of(c) for c in report["cells"]]
    for outcome in ("expected", "unexpected", "error"):
        check(outcome in outcomes, f"the plan has no {outcome} cell: {outcomes}")
    tidy = run(["tidy", "-q", "-e", "--show-warnings", "yes", page], expect=(0, 1, 2))
    check(tidy.returncode == 0, f"tidy finds faults in the page:\n{tidy.stderr}")
    no_outside_references(page)
    check_matrix_page(browser, page, report, work)

    svg = os.path.join(work, "region-map.svg")
    text = run([pkgtool, "-v", "info", "--map", svg, "sample-regions.upd"], cwd=samples).stdout
    check("overlap" in text and "gap" in text, f"info -v --map prints no map:\n{text}")
    run(["xmllint", "--noout", svg])
    no_outside_references(svg)
    check_region_map(browser, svg, region_records(
        os.path.join(samples, "sample-regions-manifest.json")), work)
    print(f"browser test passed; screenshots in {work}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, subprocess.TimeoutExpired) as e:
        print(f"browser test failed: {e}", file=sys.stderr)
        sys.exit(1)
