#!/usr/bin/env python3
"""Mutation testing of the module's decision code (./build.sh mutate).

Each mutant of scripts/mutants.txt replaces one piece of text of one module
source by another (a relational flip, an off-by-one bound, a dropped check,
an early success). The mutants are applied one at a time to scratch copies of
the tree in build/mutate (the tree itself is never changed), each copy built
without sanitizers, and the host test programs run on it, the one of the
mutated folder first, each stopping at its first failing test and each under
a time limit (a mutant may loop for ever). A mutant is killed when a test
fails, crashes or runs out of time; it survives when every program passes.

  ./build.sh mutate                  every mutant
  ./build.sh mutate ID...            only those (ids or file names)
  ./build.sh mutate --check          only check that every mutant applies
  BUILD_JOBS=N (or JOBS=N)           copies built and run at once (default 3;
                                     each copy builds with one job)

Writes build/mutate/results.txt (one line per mutant) and prints the table
per file: mutants, killed, equivalent, survivors.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "mutate")
LIST = os.path.join(ROOT, "scripts", "mutants.txt")
# Test programs that need the firmware image are left out; the order is the
# order they run in after the mutated folder's own.
PROGRAMS = ["entry_tests", "extract_tests", "crypto_tests", "decode_tests", "stream_tests",
            "ecc_tests", "support_tests", "host_tests", "tools_tests"]
# Tests left out of a program: pkgtool's version line names the firmware
# image's digest, and these builds have no image.
LEFT_OUT = {"tools_tests": "-PkgtoolConventions.VersionNamesTheFirmwareImageByNameAndDigest"}
FOLDER_PROGRAM = {"entry": "entry_tests", "extract": "extract_tests", "crypto": "crypto_tests",
                  "decode": "decode_tests", "stream": "stream_tests", "ecc": "ecc_tests",
                  "support": "support_tests"}


def left_out(program):
    return ["--gtest_filter=" + LEFT_OUT[program]] if program in LEFT_OUT else []


class Mutant:
    def __init__(self, ident, path, line):
        self.ident, self.path, self.line = ident, path, line
        self.find, self.replace, self.equivalent = None, None, None


def parse(path):
    """The list: '@ FILE ID' opens a mutant, '- TEXT' is the text it finds
    (exactly once in the file), '+ TEXT' what replaces it (nothing: deleted),
    '= REASON' marks it equivalent, '\\n' in a text is a line break. '#' lines
    are comments."""
    mutants = []
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            tag, text = line[:1], line[2:].replace("\\n", "\n")
            if tag == "@":
                file, ident = text.split()
                mutants.append(Mutant(ident, file, number))
            elif tag == "-":
                mutants[-1].find = text
            elif tag == "+":
                mutants[-1].replace = text
            elif tag == "=":
                mutants[-1].equivalent = text
            else:
                sys.exit("%s:%d: unknown line" % (path, number))
    idents = [m.ident for m in mutants]
    for m in mutants:
        if idents.count(m.ident) != 1:
            sys.exit("%s:%d: mutant %s named twice" % (path, m.line, m.ident))
        if m.find is None or m.replace is None:
            sys.exit("%s:%d: mutant %s needs a '-' and a '+' line" % (path, m.line, m.ident))
    return mutants


def apply(m, text):
    count = text.count(m.find)
    if count != 1:
        raise ValueError("%s (line %d of the list): the text is found %d times in %s"
                         % (m.ident, m.line, count, m.path))
    return text.replace(m.find, m.replace)


def run(command, cwd, timeout=None, log=None, output=None):
    try:
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return "timeout"
    if log is not None:
        with open(log, "ab") as f:
            f.write(done.stdout)
    if output is not None:
        output.append(done.stdout.decode(errors="replace"))
    return done.returncode


def first_failure(text):
    """The name of the first failing test in a GoogleTest program's output."""
    match = re.search(r"^\[  FAILED  \] ([^\s,]+)", text, re.M)
    return " " + match.group(1) if match else ""


class Copy:
    """One scratch tree with its own build folder."""

    def __init__(self, number):
        self.src = os.path.join(OUT, "copy%d" % number, "src")
        self.build = os.path.join(OUT, "copy%d" % number, "build")
        self.log = os.path.join(OUT, "copy%d" % number, "log.txt")

    def prepare(self):
        # The copy is brought up to the tree file by file: a file whose bytes
        # differ is written anew (so it is newer than any object built from
        # an earlier mutant of it), an equal one is left with its own time,
        # and one the tree no longer has is removed.
        files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT,
                               check=True, stdout=subprocess.PIPE, text=True).stdout.split("\n")
        wanted = set()
        for name in filter(None, files):
            source = os.path.join(ROOT, name)
            if not os.path.isfile(source):
                continue
            wanted.add(name)
            target = os.path.join(self.src, name)
            with open(source, "rb") as f:
                data = f.read()
            if os.path.isfile(target):
                with open(target, "rb") as f:
                    if f.read() == data:
                        continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            shutil.copymode(source, target)
        for folder, _, names in os.walk(self.src):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.relpath(path, self.src) not in wanted:
                    os.remove(path)
        # The copies read the test vectors of their own tests/vectors.
        status = run(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja",
                      "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(self.src, "cmake", "host32.cmake"),
                      "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS_RELEASE=-O1",
                      "-DHOST_SANITIZE=OFF", "-DZLIB_SOURCE_DIR=" + os.path.join(OUT, "none")],
                     self.src, log=self.log)
        if status != 0:
            sys.exit("mutate: configuring %s failed (%s)" % (self.build, self.log))

    def build_program(self, program):
        return run(["ninja", "-j", "1", program], self.build, log=self.log) == 0

    def test(self, mutant, limits):
        """'killed BY', 'survived' or 'stillborn' (it does not build)."""
        folder = mutant.path.split("/")[0]
        first = FOLDER_PROGRAM.get(folder)
        order = ([first] if first else []) + [p for p in PROGRAMS if p != first]
        for program in order:
            if not self.build_program(program):
                return "stillborn"
            command = ["./" + program, "--gtest_fail_fast", "--gtest_brief=1"] + left_out(program)
            output = []
            status = run(command, self.build, timeout=limits[program], output=output)
            if status == "timeout":
                # A busy machine can slow an unmutated program too: once more
                # with three times the time before it counts.
                status = run(command, self.build, timeout=3 * limits[program], output=output)
            if status == "timeout":
                return "killed %s (time limit)" % program
            if status != 0:
                # The program and its first failing test (none named: a crash).
                return "killed %s%s" % (program, first_failure("".join(output)))
        return "survived"

    def mutate(self, mutant, limits):
        target = os.path.join(self.src, mutant.path)
        with open(target) as f:
            original = f.read()
        try:
            with open(target, "w") as f:
                f.write(apply(mutant, original))
            return self.test(mutant, limits)
        finally:
            with open(target, "w") as f:
                f.write(original)


def main(args):
    mutants = parse(LIST)
    check_only = "--check" in args
    wanted = [a for a in args if a != "--check"]
    if wanted:
        mutants = [m for m in mutants if m.ident in wanted or m.path in wanted]
    problems = []
    for m in mutants:
        try:
            with open(os.path.join(ROOT, m.path)) as f:
                apply(m, f.read())
        except (OSError, ValueError) as error:
            problems.append(str(error))
    if problems:
        sys.exit("mutate: mutants that do not apply:\n  " + "\n  ".join(problems))
    print("mutate: %d mutants apply" % len(mutants))
    if check_only:
        return 0

    jobs = int(os.environ.get("BUILD_JOBS", os.environ.get("JOBS", "3")))
    copies = [Copy(n) for n in range(min(jobs, len(mutants)))]
    os.makedirs(OUT, exist_ok=True)

    def prepare(copy):
        copy.prepare()
        return all(copy.build_program(program) for program in PROGRAMS)

    with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
        if not all(pool.map(prepare, copies)):
            sys.exit("mutate: the unmutated tree does not build (build/mutate/copy*/log.txt)")
    # The unmutated tree passes, and its times set each program's limit. The
    # RSA test keys it makes are kept for every copy.
    limits = {}
    for program in PROGRAMS:
        start = time.monotonic()
        if run(["./" + program, "--gtest_brief=1"] + left_out(program), copies[0].build,
               timeout=900) != 0:
            sys.exit("mutate: %s fails unmutated" % program)
        limits[program] = max(60.0, 5 * (time.monotonic() - start))
    keys = os.path.join(copies[0].build, "test-keys")
    for c in copies[1:]:
        own = os.path.join(c.build, "test-keys")
        if os.path.isdir(keys) and not os.path.islink(own):
            shutil.rmtree(own, ignore_errors=True)
            os.symlink(keys, own)

    results = {}
    free = list(copies)
    with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
        pending = {}
        queue = list(mutants)
        while queue or pending:
            while queue and free:
                copy = free.pop()
                m = queue.pop(0)
                pending[pool.submit(copy.mutate, m, limits)] = (m, copy)
            done, _ = concurrent.futures.wait(pending, return_when="FIRST_COMPLETED")
            for future in done:
                m, copy = pending.pop(future)
                free.append(copy)
                results[m.ident] = future.result()
                print("%-40s %s" % (m.ident, results[m.ident]), flush=True)

    with open(os.path.join(OUT, "results.txt"), "w") as f:
        for m in mutants:
            f.write("%s %s %s%s\n" % (m.path, m.ident, results[m.ident],
                                      " (listed as equivalent: %s)" % m.equivalent
                                      if m.equivalent else ""))
    table(mutants, results)
    survivors = [m for m in mutants if results[m.ident] == "survived" and not m.equivalent]
    return 1 if survivors else 0


def table(mutants, results):
    files = sorted({m.path for m in mutants})
    print("\n| file | mutants | killed | equivalent | survivors |")
    print("| --- | ---: | ---: | ---: | --- |")
    totals = [0, 0, 0, 0]
    for path in files:
        own = [m for m in mutants if m.path == path and results[m.ident] != "stillborn"]
        killed = [m for m in own if results[m.ident].startswith("killed")]
        equivalent = [m for m in own if results[m.ident] == "survived" and m.equivalent]
        survivors = [m.ident for m in own if results[m.ident] == "survived" and not m.equivalent]
        for i, n in enumerate((len(own), len(killed), len(equivalent), len(survivors))):
            totals[i] += n
        print("| `%s` | %d | %d | %d | %s |" % (path, len(own), len(killed), len(equivalent),
                                               ", ".join(survivors) or "none"))
    print("| all | %d | %d | %d | %d |" % tuple(totals))
    stillborn = [m.ident for m in mutants if results[m.ident] == "stillborn"]
    if stillborn:
        print("\nmutants that do not build (left out above): " + ", ".join(stillborn))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
