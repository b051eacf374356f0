#!/usr/bin/env bash
# Source-based coverage of the module: clang's -fprofile-instr-generate
# -fcoverage-mapping (cmake/coverage32.cmake), 32-bit like the host build.
# Builds the host tests and the fuzzers without sanitizers, runs the host
# tests, replays every fuzzer's corpus (the seeds make_seeds writes and every
# folder of fuzz/ kept under the fuzzer's corpus name), and reports the
# module's lines and branch directions for the tests, the corpora and both.
#   scripts/coverage.sh        (./build.sh coverage)
# Writes into build/coverage:
#   report.txt       per file: lines and branches (tests and corpora together)
#   functions.txt    per function of the decision code (crypto extract stream
#                    decode ecc)
#   folders.txt      per module folder: lines and branches (both together)
#   unreached.txt    every branch direction nothing reaches, with its line
#   html/index.html  the annotated sources
# BUILD_JOBS (or JOBS; default: the number of cores) limits the build and the
# test runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/coverage
jobs=${BUILD_JOBS:-${JOBS:-$(nproc)}}
profdata=llvm-profdata-14
cov=llvm-cov-14

# Both builds without sanitizers (their checks would be counted as code of
# nobody's), and without the image-flag objects of the end-to-end benchmark,
# which only GCC builds.
configure() {
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/coverage32.cmake" \
        -DCMAKE_BUILD_TYPE=Debug -DHOST_SANITIZE=OFF -DZLIB_SOURCE_DIR="$out/no-image-zlib" \
        "${@:2}" >/dev/null
}
configure "$out/tests"
configure "$out/fuzz" -DHOST_FUZZ=ON
cmake --build "$out/tests" -j "$jobs"
# The fuzz build's pkgtool would need the sanitizers' runtime for its
# coverage hooks: only the fuzzers and the seed writer are built there.
fuzzers=$(cd "$root/fuzz" && ls -1 ./*/*_fuzz.cpp | sed 's|.*/||; s|\.cpp$||')
cmake --build "$out/fuzz" -j "$jobs" --target make_seeds $fuzzers

rm -rf "$out/profiles" "$out/seeds"
mkdir -p "$out/profiles/tests" "$out/profiles/fuzz"

# The host tests; those that need the firmware image or the Debian package
# run no host module code and are left out (the QEMU boots, the package
# test, and pkgtool's version line, which names the image's digest: this
# build has no image). %4m: a pool of four profiles per program, merged as
# the test processes end.
status=0
(cd "$out/tests" &&
 LLVM_PROFILE_FILE="$out/profiles/tests/%4m.profraw" \
   ctest -j "$jobs" --no-label-summary --output-on-failure -LE '^(edk2|ovmf|package)$' \
         -E '^PkgtoolConventions\.VersionNamesTheFirmwareImageByNameAndDigest$' \
         >"$out/tests.log" 2>&1) ||
  { status=1; echo "coverage: some host tests failed (build/coverage/tests.log)" >&2; }
tail -n 3 "$out/tests.log"

# Each fuzzer runs every input of its corpora once (-runs=0).
LLVM_PROFILE_FILE="$out/profiles/make_seeds.profraw" "$out/fuzz/fuzz/make_seeds" "$out/seeds" >/dev/null
for fuzzer in $fuzzers; do
  corpus=${fuzzer%_fuzz}
  dirs=()
  for dir in "$out/seeds/$corpus" "$root"/fuzz/*/"$corpus"; do
    [ -d "$dir" ] && dirs+=("$dir")
  done
  echo "$fuzzer ${dirs[*]}"
done | xargs -P "$jobs" -L 1 sh -c '
  name=$1; shift
  LLVM_PROFILE_FILE="'"$out"'/profiles/fuzz/$name-%4m.profraw" \
    "'"$out"'/fuzz/fuzz/$name" -runs=0 -timeout=120 -rss_limit_mb=4096 "$@" \
      >"'"$out"'/replay-$name.log" 2>&1 ||
    { echo "coverage: $name failed on its corpus (build/coverage/replay-$name.log)" >&2; exit 1; }
' sh || status=1

"$profdata" merge -sparse "$out"/profiles/tests/*.profraw -o "$out/tests.profdata"
"$profdata" merge -sparse "$out"/profiles/fuzz/*.profraw -o "$out/fuzz.profdata"
"$profdata" merge -sparse "$out/tests.profdata" "$out/fuzz.profdata" -o "$out/all.profdata"

# llvm-cov takes the first program as it is and the others after -object.
objects=()
for program in "$out"/tests/*_tests "$out"/tests/tools/pkgtool/pkgtool "$out"/fuzz/fuzz/*_fuzz; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  [ ${#objects[@]} -eq 0 ] && objects=("$program") || objects+=(-object "$program")
done
# The module's sources: every file of its folders (headers hold inline code).
mapfile -t sources < <(cd "$root" && find entry extract crypto stream decode ecc support \
                         -name '*.cpp' -o -name '*.h' | sort | sed "s|^|$root/|")
mapfile -t decision < <(printf '%s\n' "${sources[@]}" | grep -E "/(crypto|extract|stream|decode|ecc)/")

report() {
  "$cov" report -instr-profile="$out/$1.profdata" "${objects[@]}" \
         "${@:2}" 2>/dev/null
}
report all "${sources[@]}" | sed "s|$root/||" >"$out/report.txt"
report all -show-functions "${decision[@]}" | sed "s|$root/||" >"$out/functions.txt"
"$cov" show -format=html -show-branches=count -instr-profile="$out/all.profdata" \
       -output-dir="$out/html" "${objects[@]}" "${sources[@]}" 2>/dev/null

# Branch directions that nothing reaches: from the exported counts.
"$cov" export -format=text -skip-expansions -instr-profile="$out/all.profdata" \
       "${objects[@]}" "${sources[@]}" 2>/dev/null |
  python3 -c '
import json, sys
root = sys.argv[1] + "/"
lines = {}
for entry in json.load(sys.stdin)["data"][0]["files"]:
    name = entry["filename"]
    text = open(name).read().split("\n")
    seen = set()
    for b in entry["branches"]:
        line, col, taken, not_taken = b[0], b[1], b[4], b[5]
        for direction, count in (("true", taken), ("false", not_taken)):
            key = (line, col, direction)
            if count == 0 and key not in seen:
                seen.add(key)
                print("%s:%d:%d %s  %s" % (name.replace(root, ""), line, col, direction,
                                          text[line - 1].strip()))
' "$root" >"$out/unreached.txt"

summary() {
  report "$1" "${sources[@]}" | awk -v what="$2" '/^TOTAL/ {
    printf "%-22s lines %s (%s of %s)   branches %s (%s of %s)\n", what,
           $10, $8 - $9, $8, $13, $11 - $12, $11 }'
}
echo "module coverage (source-based; report in build/coverage/report.txt):"
summary tests "host tests"
summary fuzz "fuzz corpora"
summary all "both"
# Per folder, from the per-file lines of report.txt (both together).
awk '$1 ~ /^(entry|extract|crypto|stream|decode|ecc|support)\// && NF == 13 {
       split($1, path, "/"); folder = path[1]
       lines[folder] += $8; lines_missed[folder] += $9
       branches[folder] += $11; branches_missed[folder] += $12 }
     END {
       for (folder in lines) {
         printf "%-10s lines %6.2f%% (%d of %d)   branches %6.2f%% (%d of %d)\n", folder "/",
                100 * (lines[folder] - lines_missed[folder]) / lines[folder],
                lines[folder] - lines_missed[folder], lines[folder],
                branches[folder] ? 100 * (branches[folder] - branches_missed[folder]) / branches[folder] : 100,
                branches[folder] - branches_missed[folder], branches[folder]
       } }' "$out/report.txt" | sort >"$out/folders.txt"
echo "per folder, both (build/coverage/folders.txt):"
sed 's/^/  /' "$out/folders.txt"
echo "branch directions reached by nothing: $(wc -l <"$out/unreached.txt") (build/coverage/unreached.txt)"
echo "html: build/coverage/html/index.html"
exit "$status"
