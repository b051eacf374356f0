#!/usr/bin/env bash
# The main job: builds the bundled sample update file with pkgtool (manifest
# and TEST-ONLY signing key in samples/), then extracts it through the
# module's own code with the sample platform file, and prints what the
# module answered: status, image length, image version and the image's
# SHA-256. Needs only what ./build.sh builds; every run starts afresh.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=build/release/tools/pkgtool/pkgtool
out=build/main-job
if [ ! -x "$tool" ]; then
  echo "main job: $tool is missing; run ./build.sh first" >&2
  exit 2
fi
rm -rf "$out"
mkdir -p "$out"

"$tool" build samples/sample-manifest.json -o "$out/sample.upd"

status=0
"$tool" extract --json --platform samples/sample-platform.json -o "$out/image.bin" \
  "$out/sample.upd" >"$out/extract.jsonl" || status=$?
if [ "$status" -ge 2 ]; then exit "$status"; fi

python3 - "$out/extract.jsonl" <<'EOF'
import json, struct, sys

line = json.loads(open(sys.argv[1]).readline())
print(f"status:  {line['status']} ({line['code']})")
print(f"length:  {line['output_length']} bytes")
if "version_hex" in line:
    record = bytes.fromhex(line["version_hex"])
    kind = record[:4].decode("ascii", "replace").rstrip()
    numbers = ".".join(str(n) for n in struct.unpack("<4H", record[4:]))
    print(f"version: {kind} {numbers}")
else:
    print(f"version: none ({line['version_status']})")
print(f"sha256:  {line.get('image_sha256', '-')}")
EOF

if [ "$status" -eq 0 ]; then
  echo "image written to $out/image.bin"
fi
exit "$status"
