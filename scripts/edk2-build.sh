#!/usr/bin/env bash
# Builds IA-32 OVMF (OvmfPkg/OvmfPkgIa32.dsc, DEBUG, GCC5, with the flags that
# the package's debian/rules builds the ovmf-ia32 code image with: its
# OVMF32_4M_SMM_FLAGS, the 4 MiB layout with SMM and secure boot) from Debian's
# edk2 source package, which scripts/setup-deps.sh unpacks into build/deps/edk2.
#
#   edk2-build.sh --out DIR [--baseline] [--caller PE32 --caller-guid GUID]
#                 [--data GUID=FILE ...]
#
# Without --baseline, the module is added to the platform with the lines of
# the integrator's recipe, tests/edk2/recipe/*.inc (the DSC component, the FDF
# INF line in the PEI volume, the binary-PEIM rule), with
# build/firmware/ExtractionPeimPkg on PACKAGES_PATH as the package. The
# example platform PEIM (samples/edk2/ExtractionSamplePkg) follows it, built
# from source; then, as FDF statements, the test caller PEIM (--caller) and
# free-form files of one raw section each (--data, in the order given).
# --baseline builds the same platform as the package ships it.
#
# The code and variable images are copied to DIR (OVMF_CODE.fd,
# OVMF_VARS.fd), with the uncompressed PEI volume and its map (PEIFV.Fv,
# PEIFV.Fv.map) and the build's log (build.log). BaseTools are built once, in the unpacked source; the
# platform's build folder (build/edk2/Build) is kept, so later builds are
# incremental. The DSC and FDF are edited in the unpacked source, always
# starting from copies of them as the package has them.
#
# Build threads: nproc when CI is set, otherwise at most 8 (EDK2_BUILD_THREADS
# overrides both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_dir=${EDK2_SOURCE_DIR:-$root/build/deps/edk2}
workspace=${EDK2_WORKSPACE:-$root/build/edk2}
firmware_dir=${FIRMWARE_BUILD_DIR:-$root/build/firmware}

out="" baseline=0 caller="" caller_guid="" data=()
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift ;;
    --baseline) baseline=1 ;;
    --caller) caller=$2; shift ;;
    --caller-guid) caller_guid=$2; shift ;;
    --data) data+=("$2"); shift ;;
    *) echo "edk2-build.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$out" ] || { echo "usage: edk2-build.sh --out DIR [--baseline] [--caller PE32 --caller-guid GUID] [--data GUID=FILE ...]" >&2; exit 2; }
[ -f "$source_dir/OvmfPkg/OvmfPkgIa32.dsc" ] ||
  { echo "edk2-build.sh: no edk2 source in $source_dir (run scripts/setup-deps.sh)" >&2; exit 1; }
if [ "$baseline" -eq 0 ]; then
  [ -f "$firmware_dir/ExtractionPeimPkg/ExtractionPeim.inf" ] ||
    { echo "edk2-build.sh: no $firmware_dir/ExtractionPeimPkg (build the firmware first: ./build.sh build)" >&2; exit 1; }
fi

if [ -n "${EDK2_BUILD_THREADS:-}" ]; then
  threads=$EDK2_BUILD_THREADS
elif [ -n "${CI:-}" ]; then
  threads=$(nproc)
else
  threads=$(( $(nproc) < 8 ? $(nproc) : 8 ))
fi

# The flags Debian builds its ovmf-ia32 code image with (OVMF32_CODE_4M.secboot.fd).
flags=$(make --no-print-directory -s -C "$source_dir" -f debian/rules -f - print-flags <<'EOF'
print-flags:
	@echo $(OVMF32_4M_SMM_FLAGS)
EOF
)
[ -n "$flags" ] || { echo "edk2-build.sh: debian/rules gives no OVMF32_4M_SMM_FLAGS" >&2; exit 1; }

# ------------------------------------------------------------ the recipe

# The integrator's recipe, kept in tests/edk2/recipe/ (the docs quote these
# files, and a test checks that they do): the DSC component, the FDF INF line
# of the PEI volume and the binary-PEIM rule.
recipe=$root/tests/edk2/recipe
for part in components.dsc.inc pei-volume.fdf.inc binary-peim-rule.fdf.inc; do
  [ -s "$recipe/$part" ] || { echo "edk2-build.sh: $recipe/$part is missing" >&2; exit 1; }
done
dsc_lines=$(cat "$recipe/components.dsc.inc")
fdf_inf_line=$(cat "$recipe/pei-volume.fdf.inc")
fdf_rule=$(cat "$recipe/binary-peim-rule.fdf.inc")

dsc=$source_dir/OvmfPkg/OvmfPkgIa32.dsc
fdf=$source_dir/OvmfPkg/OvmfPkgIa32.fdf
for file in "$dsc" "$fdf"; do
  [ -f "$file.package" ] || cp "$file" "$file.package"
  cp "$file.package" "$file"
done

stage=$workspace/ExtractionTest
if [ "$baseline" -eq 0 ]; then
  # The module, as the recipe tells an integrator to add it.
  printf '\n%s\n' "$dsc_lines" >> "$dsc"
  printf '\n%s\n' "$fdf_rule" >> "$fdf"
  # The example platform PEIM, built from source; then the test's own files.
  sample=ExtractionSamplePkg/ExtractionSamplePei/ExtractionSamplePei.inf
  printf '  %s\n' "$sample" >> "$dsc"
  rm -rf "$stage"
  mkdir -p "$stage"
  additions="$fdf_inf_line"$'\n'"INF  $sample"$'\n'
  if [ -n "$caller" ]; then
    [ -n "$caller_guid" ] || { echo "edk2-build.sh: --caller needs --caller-guid" >&2; exit 2; }
    cp "$caller" "$stage/caller.efi"
    additions+="FILE PEIM = $caller_guid {"$'\n'
    additions+="  SECTION PE32 = ExtractionTest/caller.efi"$'\n'
    additions+="  SECTION UI = \"$(basename "${caller%.efi}")\""$'\n'
    additions+="}"$'\n'
  fi
  count=0
  for item in "${data[@]}"; do
    guid=${item%%=*}
    file=${item#*=}
    [ -f "$file" ] || { echo "edk2-build.sh: data file $file not found" >&2; exit 1; }
    count=$((count + 1))
    cp "$file" "$stage/data$count.bin"
    additions+="FILE FREEFORM = $guid {"$'\n'
    additions+="  SECTION RAW = ExtractionTest/data$count.bin"$'\n'
    additions+="}"$'\n'
  done
  # At the end of the PEI volume, in front of the next volume's section.
  ADDITIONS=$additions awk '
    /^\[FV\.DXEFV\]/ && !done { print ENVIRON["ADDITIONS"]; done = 1 }
    { print }
    END { if (!done) exit 1 }' "$fdf" > "$fdf.new" ||
    { echo "edk2-build.sh: $fdf has no [FV.DXEFV] section" >&2; exit 1; }
  mv "$fdf.new" "$fdf"
fi

# ------------------------------------------------------------ the build

mkdir -p "$workspace" "$out"
out=$(cd "$out" && pwd)
cd "$source_dir"
export WORKSPACE=$workspace
export PACKAGES_PATH=$source_dir:$firmware_dir:$root/samples/edk2
export EDK_TOOLS_PATH=$source_dir/BaseTools
export PYTHON_COMMAND=python3
unset CONF_PATH
set +u
# shellcheck disable=SC1091
. "$source_dir/edksetup.sh" >/dev/null
set -u
if [ ! -x "$EDK_TOOLS_PATH/Source/C/bin/GenFw" ]; then
  echo "edk2-build.sh: building BaseTools"
  make -C "$EDK_TOOLS_PATH" -j "$threads" >"$workspace/basetools.log" 2>&1 ||
    { tail -40 "$workspace/basetools.log" >&2; exit 1; }
fi

log=$out/build.log
# shellcheck disable=SC2086
if ! build -a IA32 -t GCC5 -b DEBUG -p OvmfPkg/OvmfPkgIa32.dsc -n "$threads" $flags >"$log" 2>&1; then
  tail -60 "$log" >&2
  exit 1
fi
fv=$workspace/Build/OvmfIa32/DEBUG_GCC5/FV
cp "$fv/OVMF_CODE.fd" "$fv/OVMF_VARS.fd" "$fv/PEIFV.Fv" "$fv/PEIFV.Fv.map" "$out/"
grep -E "^Build total time" "$log" || true
