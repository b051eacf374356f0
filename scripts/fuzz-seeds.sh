#!/usr/bin/env bash
# Renews the seed corpus of the repository (fuzz/seeds/NAME) from itself and
# the corpus kept by the long runs (FUZZ_CORPUS_DIR/NAME, default
# build/fuzz-corpus/NAME): the smallest set of inputs libFuzzer finds that
# reaches every edge they reach together (edges only, not hit counts, so the
# set stays small). Run it rarely, after a long run that reached new code, and
# commit fuzz/seeds.
#   scripts/fuzz-seeds.sh [NAME ...]   (default: every fuzzer)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
kept_root=${FUZZ_CORPUS_DIR:-$root/build/fuzz-corpus}
[ -f "$build/fuzzers.txt" ] || { echo "fuzz-seeds: no $build/fuzzers.txt (./build.sh fuzz builds it)" >&2; exit 2; }
names=("$@")
[ ${#names[@]} -gt 0 ] || mapfile -t names < <(awk '{ print $1 }' "$build/fuzzers.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in "${names[@]}"; do
  inputs=()
  for dir in "$root/fuzz/seeds/$name" "$kept_root/$name" "$root/fuzz/regressions/$name"; do
    [ -d "$dir" ] && inputs+=("$dir")
  done
  [ ${#inputs[@]} -gt 0 ] || { echo "fuzz-seeds: nothing to make $name's seeds from" >&2; exit 1; }
  mkdir -p "$work/$name"
  "$build/fuzz/${name}_fuzz" -set_cover_merge=1 -use_counters=0 -max_len=65536 -timeout=30 \
      "$work/$name" "${inputs[@]}" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; exit 1; }
  rm -rf "$root/fuzz/seeds/$name"
  mv "$work/$name" "$root/fuzz/seeds/$name"
  echo "fuzz-seeds: $name: $(ls "$root/fuzz/seeds/$name" | wc -l) inputs"
done
