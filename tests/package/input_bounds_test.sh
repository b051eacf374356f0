#!/usr/bin/env bash
# Inputs that never end (/dev/zero) or are larger than any package (a sparse
# file of 3 GiB), given as every kind of input pkgtool reads, under a limit
# of 1 GB of address space: each is exit status 2 with one line that names
# the file (and the place in the JSON file that refers to it), never an
# out-of-memory failure of the library; and diff of two large packages,
# each read within its own budget. The release build runs it: the sanitizer
# build cannot run under an address space limit.
#   input_bounds_test.sh PKGTOOL SOURCE_DIR
set -euo pipefail
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d -t pkgtool-bounds-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail=0

cp -r "$source_dir/samples/keys" "$source_dir/samples/sample-image.bin" \
  "$source_dir/samples/sample-manifest.json" "$source_dir/samples/sample-platform.json" .
"$tool" -q build sample-manifest.json -o good.upd
truncate -s 3G sparse.bin
mkdir ecc
key=keys/TEST-ONLY-signing-key.pub.pem
guid=5E1F0C3A-7B2D-4E8A-9C61-2F4B8D0A1E37

# The JSON files that refer to the endless or huge file F.
inputs_referring_to() {
  local f=$1 name=$2
  printf '{"entries": [{"guid": "whole_image", "data": {"file": "%s"}}]}' "$f" >"$name-data.json"
  printf '{"system_id": "0A1B", "key_directory": [{"key_guid": "%s", "flags": "0x221", "public_key_pem": "%s"}]}' \
    "$guid" "$f" >"$name-platform.json"
  printf '{"packages": ["%s"], "platforms": ["sample-platform.json"]}' "$f" >"$name-plan.json"
}
inputs_referring_to /dev/zero zero
inputs_referring_to "$work/sparse.bin" sparse

# One row: what must be named on the one line, then the arguments.
row() {
  local named=$1
  shift
  local err status=0
  err=$( (ulimit -v 1000000; exec timeout 60 "$tool" "$@") 2>&1 >/dev/null) || status=$?
  if [ "$status" -ne 2 ] || [ "$(printf '%s\n' "$err" | wc -l)" -ne 1 ] ||
    [[ "$err" != *"$named"* ]] || [[ "$err" == *alloc* ]] || [[ "$err" == *"internal error"* ]]; then
    echo "FAIL: pkgtool $* (exit $status, wanted 2 and one line naming '$named'):" >&2
    printf '%s\n' "$err" >&2
    fail=1
  fi
}

for f in /dev/zero sparse.bin; do
  n=$([ "$f" = /dev/zero ] && echo zero || echo sparse)
  row "$f" info "$f"
  row "$f" info --json "$f"
  row "$f" extract --platform sample-platform.json "$f"
  row "$f" dump "$f" --entry whole_image --part data -o part.bin
  row "$f" diff "$f" good.upd
  row "$f" diff good.upd "$f"
  row "$f" build "$f" -o out.upd
  row "$n-data.json: entries[0].data.file: " build "$n-data.json" -o out.upd
  row "$f" extract --platform "$f" good.upd
  row "$n-platform.json: key_directory[0].public_key_pem: " extract --platform "$n-platform.json" good.upd
  row "$f" key export "$f" --flags 0x221 --guid "$guid" --as key-directory -o key.bin
  row "$f" matrix "$f"
  row "$n-plan.json: packages[0]: " matrix "$n-plan.json"
  row "$f" ecc check --flash "$f" --guid "$guid"
  row "$f" ecc build "$f" --guid "$guid" --address 0xE0000000 -o ecc
  row "$f" ecc build sample-image.bin --guid "$guid" --address 0xE0000000 --into "$f" -o flash.bin
done
[ -z "$(ls ecc)" ] || { echo "FAIL: ecc build left files: $(ls ecc)" >&2; fail=1; }
for out in part.bin out.upd key.bin flash.bin; do
  [ ! -e "$out" ] || { echo "FAIL: $out was written" >&2; fail=1; }
done
# Two update files whose images inflate to 140 MiB each (more than half the
# budget of one input): each side of diff reads within its own budget, as
# info reads each, so they are compared (exit status 1: the version differs).
truncate -s 140M large.bin
for v in 01 02; do
  printf '{"entries": [{"guid": "whole_image", "version": "%s00000000000000", "data": {"file": "large.bin"}}], "update_file": {"compression_level": 1}}' \
    "$v" >"large-$v.json"
  "$tool" -q build "large-$v.json" -o "large-$v.upd"
done
status=0
out=$("$tool" diff large-01.upd large-02.upd 2>&1) || status=$?
if [ "$status" -ne 1 ] || [[ "$out" != *"changed whole_image: version"* ]]; then
  echo "FAIL: diff of two 140 MiB packages (exit $status, wanted 1 and the version): $out" >&2
  fail=1
fi

[ "$fail" -eq 0 ] && echo "input bounds: every endless or huge input refused, naming it"
exit "$fail"
