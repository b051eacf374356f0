#!/usr/bin/env bash
# Executions per second of each fuzzer on one pinned core:
#   ./build.sh bench fuzz-rate [--seconds S] [--rounds R] [--core C] [--only NAME]
# Each round runs every fuzzer once, for S seconds, in an order rotated from
# round to round, from its seed corpus fuzz/seeds/NAME and the corpus kept by
# the long runs (FUZZ_CORPUS_DIR/NAME, default build/fuzz-corpus/NAME) where
# there is one (new inputs go to a folder of the round's own, so neither
# changes), with the flags of the long runs. The table gives the median of the rounds, the
# lowest and highest round, and the ratio to the 5,000 executions a second
# per core that a fuzzer should reach (the extraction fuzzer's target).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=20
rounds=5
core=$(($(nproc) - 1))
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "fuzz-rate: unknown option $1 (--seconds S --rounds R --core C --only NAME)" >&2; exit 2 ;;
  esac
done
for value in "$seconds" "$rounds" "$core"; do
  [[ $value =~ ^[0-9]+$ ]] || { echo "fuzz-rate: $value is not a whole number" >&2; exit 2; }
done
[ "$rounds" -ge 1 ] && [ "$seconds" -ge 1 ] || { echo "fuzz-rate: --seconds and --rounds must be at least 1" >&2; exit 2; }
command -v taskset >/dev/null || { echo "fuzz-rate: taskset is missing (util-linux)" >&2; exit 2; }

# "name max_len", from the list the fuzz build writes.
[ -f "$build/fuzzers.txt" ] || { echo "fuzz-rate: no $build/fuzzers.txt (./build.sh fuzz builds it)" >&2; exit 2; }
mapfile -t specs < <(awk '{ print $1, $2 }' "$build/fuzzers.txt")
kept_root=${FUZZ_CORPUS_DIR:-$root/build/fuzz-corpus}
if [ -n "$only" ]; then
  kept=()
  for spec in "${specs[@]}"; do [ "${spec%% *}" = "$only" ] && kept+=("$spec"); done
  [ ${#kept[@]} -gt 0 ] || { echo "fuzz-rate: no fuzzer $only" >&2; exit 2; }
  specs=("${kept[@]}")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A rates
count=${#specs[@]}
for ((round = 0; round < rounds; round++)); do
  for ((k = 0; k < count; k++)); do
    set -- ${specs[$(((k + round) % count))]}
    name=$1 max_len=$2
    rm -rf "$work/new"
    mkdir -p "$work/new" "$work/artifacts"
    corpora=("$root/fuzz/seeds/$name")
    [ -d "$kept_root/$name" ] && corpora+=("$kept_root/$name")
    rate=$(taskset -c "$core" "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len="$max_len" \
               -len_control=0 -timeout=30 -seed=1 -print_final_stats=1 \
               -artifact_prefix="$work/artifacts/" "$work/new" "${corpora[@]}" 2>&1 |
           sed -n 's/^stat::average_exec_per_sec: *//p')
    rates[$name]+="${rate:-0} "
  done
done

echo "| fuzzer | exec/s (median of $rounds x ${seconds} s, core $core) | lowest | highest | median / 5000 |"
echo "|---|---:|---:|---:|---:|"
for spec in "${specs[@]}"; do
  name=${spec%% *}
  read -r median low high < <(tr ' ' '\n' <<<"${rates[$name]}" | sed '/^$/d' | sort -n |
    awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR] }')
  awk -v n="$name" -v m="$median" -v l="$low" -v h="$high" \
      'BEGIN { printf "| %s | %d | %d | %d | %.2f |\n", n, m, l, h, m / 5000 }'
done
if [ -n "$(ls -A "$work/artifacts")" ]; then
  echo "fuzz-rate: a fuzzer stopped at a finding, its rate is cut short:" $(ls "$work/artifacts") >&2
  exit 1
fi
