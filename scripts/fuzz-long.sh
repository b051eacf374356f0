#!/usr/bin/env bash
# Long fuzzing run: ./build.sh fuzz-long HOURS (fractional hours allowed).
# Runs every fuzzer of the fuzz build at once (the list CMake writes into
# build/fuzz/fuzzers.txt), one process each, for HOURS, starting from the
# seeds make_seeds writes, the seed corpus and regression inputs of the
# repository (fuzz/seeds/NAME, fuzz/regressions/NAME, only read) and the
# corpus kept from earlier runs (FUZZ_CORPUS_DIR/NAME); then merges what it
# found into that kept corpus (minimised: only inputs that add coverage) and
# prints executions, coverage and findings per fuzzer. The table is also
# written to build/fuzz-long/summary.md, in the form of the table of the
# latest long run in docs/fuzzing.md. Nothing in the source tree changes
# (scripts/fuzz-seeds.sh renews fuzz/seeds from a kept corpus, on purpose).
#   FUZZ_CORPUS_DIR  where the kept corpora live between runs (default
#                    build/fuzz-corpus; a CI restores it before a run and
#                    saves it after)
#   FUZZ_LONG_JOBS   processes at once (default: the number of cores); cores
#                    beyond one per fuzzer run more processes of the extraction
#                    fuzzer, whose inputs cost the most, on the same corpus
#   FUZZ_LONG_ONLY   the fuzzers to run, by corpus name, each with the number of
#                    its processes, e.g. "version_map=3 pkgtool_info=4" (a bare
#                    name runs one); FUZZ_LONG_JOBS does not apply then
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
hours=${1:?usage: build.sh fuzz-long HOURS}
seconds=$(awk -v h="$hours" 'BEGIN { s = int(h * 3600); if (s < 1) exit 1; print s }') ||
  { echo "fuzz-long: HOURS must be a positive number" >&2; exit 2; }
build="$root/build/fuzz"
out="$root/build/fuzz-long"
kept_root=${FUZZ_CORPUS_DIR:-$root/build/fuzz-corpus}
mkdir -p "$kept_root"
kept_root=$(cd "$kept_root" && pwd)
jobs=${FUZZ_LONG_JOBS:-$(nproc)}

# "name max_len", from the list the fuzz build writes.
[ -f "$build/fuzzers.txt" ] || { echo "fuzz-long: no $build/fuzzers.txt (./build.sh fuzz builds it)" >&2; exit 2; }
mapfile -t specs < <(awk '{ print $1, $2 }' "$build/fuzzers.txt")
rm -rf "$out"
mkdir -p "$out"
"$build/fuzz/make_seeds" "$out/seeds" >/dev/null

# Processes per fuzzer: one each, the spare cores to the extraction fuzzer;
# or those FUZZ_LONG_ONLY names.
declare -A instances
if [ -n "${FUZZ_LONG_ONLY:-}" ]; then
  chosen=()
  for pick in $FUZZ_LONG_ONLY; do
    count=1
    if [[ $pick == *=* ]]; then count=${pick#*=}; pick=${pick%%=*}; fi
    [[ $count =~ ^[1-9][0-9]*$ ]] || { echo "fuzz-long: bad process count in $pick=$count" >&2; exit 2; }
    for spec in "${specs[@]}"; do
      if [ "${spec%% *}" = "$pick" ]; then chosen+=("$spec"); instances[${pick}_fuzz]=$count; fi
    done
    [ -n "${instances[${pick}_fuzz]:-}" ] || { echo "fuzz-long: no fuzzer $pick" >&2; exit 2; }
  done
  specs=("${chosen[@]}")
  jobs=0
  for spec in "${specs[@]}"; do jobs=$((jobs + instances[${spec%% *}_fuzz])); done
else
  for spec in "${specs[@]}"; do instances[${spec%% *}_fuzz]=1; done
  spare=$((jobs - ${#specs[@]}))
  if [ "$spare" -gt 0 ]; then instances[extraction_fuzz]=$((1 + spare)); fi
fi

run_one() {
  local corpus=$1 max_len=$2 name
  name=${corpus}_fuzz
  local kept="$kept_root/$corpus" dirs=()
  mkdir -p "$out/$corpus/grown" "$out/$corpus/artifacts" "$kept"
  cp "$out/seeds/$corpus"/* "$out/$corpus/grown/" 2>/dev/null || true
  # Read-only inputs of the repository after the grown and kept folders.
  for dir in "$root/fuzz/seeds/$corpus" "$root/fuzz/regressions/$corpus"; do
    [ -d "$dir" ] && dirs+=("$dir")
  done
  # Long runs start with the length limit at -max_len (-len_control=0): the
  # seeds of tens of KiB are mutated at their size from the first input.
  # Several processes of one fuzzer share its grown folder (each reloads what
  # the others add); new inputs go to the first folder only.
  local i
  for ((i = 1; i <= instances[$name]; i++)); do
    "$build/fuzz/$name" -max_total_time="$seconds" -max_len="$max_len" -len_control=0 \
        -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 -reload=1 -seed="$i" \
        -artifact_prefix="$out/$corpus/artifacts/" "$out/$corpus/grown" "$kept" "${dirs[@]}" \
        >"$out/$corpus/log.$i" 2>&1 || true &
  done
  wait
  # The kept corpus becomes the minimal set covering what it and the run reached.
  mkdir -p "$out/$corpus/merged"
  # Inputs are kept at 16 KiB at most: the large seeds are written anew by
  # make_seeds, and the kept corpus stays small.
  "$build/fuzz/$name" -merge=1 -max_len=16384 "$out/$corpus/merged" \
      "$kept" "$out/$corpus/grown" >"$out/$corpus/merge.log" 2>&1 || true
  if [ -n "$(ls -A "$out/$corpus/merged")" ]; then
    rm -rf "$kept"
    mv "$out/$corpus/merged" "$kept"
  fi
}

echo "fuzz-long: ${#specs[@]} fuzzers for $seconds s on $jobs cores"
for spec in "${specs[@]}"; do run_one $spec & done
wait

{
  echo "| fuzzer | executions | exec/s (processes) | edges | features | kept corpus | findings |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for spec in "${specs[@]}"; do
    corpus=${spec%% *}
    # Executions and rates add up over the processes; coverage is the
    # highest any of them reached.
    execs=$(cat "$out/$corpus"/log.* | sed -n 's/^stat::number_of_executed_units: *//p' |
            awk '{ n += $1 } END { print n + 0 }')
    rate=$(cat "$out/$corpus"/log.* | sed -n 's/^stat::average_exec_per_sec: *//p' |
           awk '{ n += $1 } END { print n + 0 }')
    edges=$(cat "$out/$corpus"/log.* | sed -n 's/^#[0-9].* cov: \([0-9]*\).*/\1/p' | sort -n | tail -1)
    features=$(cat "$out/$corpus"/log.* | sed -n 's/^#[0-9].* ft: \([0-9]*\).*/\1/p' | sort -n | tail -1)
    processes=$(ls "$out/$corpus"/log.* | wc -l)
    kept=$(ls "$kept_root/$corpus" | wc -l)
    findings=$(ls "$out/$corpus/artifacts" | wc -l)
    note=""
    if [ "${execs:-0}" -lt 10000000 ]; then note=" (below 10^7)"; fi
    echo "| $corpus | ${execs:-?}$note | ${rate:-?} ($processes) | ${edges:-?} | ${features:-?} | $kept | $findings |"
  done
} | tee "$out/summary.md"
# What the kept corpora reach of the trust policies, the encodings, the
# digests and the page reader: edges covered of each such function.
{
  echo
  echo "Reached by the kept corpora (edges covered / edges):"
  for corpus in extraction ecc_reader; do
    [ -n "${instances[${corpus}_fuzz]:-}" ] || continue
    "$build/fuzz/${corpus}_fuzz" -runs=0 -print_coverage=1 -max_len=65536 "$kept_root/$corpus" \
        "$root/fuzz/seeds/$corpus" 2>&1 |
      sed -n 's/^COVERED_FUNC: hits: [0-9]* edges: \([0-9]*\/[0-9]*\) \(.*\) \/.*/\1 \2/p' |
      sed 's/(anonymous namespace):://g; s/(.*//' |
      grep -Ei '^[0-9/]+ [A-Za-z_]*(key_?sets|set_?accepts|pss|sha_?1_?compress|sha_?512_?compress|read_?protected|page_?error)' |
      sed 's/^/- /' | sort -u -k3
  done
} | tee -a "$out/summary.md"
echo "fuzz-long: logs and findings in $out; kept corpora in $kept_root"
