#!/usr/bin/env bash
# The Debian package of the release build, installed into a scratch root
# (dpkg-deb -x: nothing on the system changes): its control data (i386, the
# i386 libraries as dependencies, no sanitizer runtimes), the files in place
# (program, compressed manual pages of the command and of every file format,
# copyright, changelog, README, sample, EDK2 package), the program stripped,
# pkgtool --version from there, and the bundled sample built and extracted
# with the installed program and the installed sample files.
#   install_test.sh PACKAGE_DIR SOURCE_DIR
set -euo pipefail
packages=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
work=$(mktemp -d -t pkgtool-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

debs=("$packages"/pkgtool_*_i386.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "not one package in $packages: ${debs[*]}"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Architecture)" = i386 ] || fail "architecture is not i386"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libssl3 zlib1g; do
  case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done
case "$depends" in *asan*|*ubsan*) fail "Depends names a sanitizer runtime: $depends" ;; esac

root="$work/root"
dpkg-deb -x "$deb" "$root"
expected=(usr/bin/pkgtool usr/share/doc/pkgtool/copyright usr/share/doc/pkgtool/changelog.gz
          usr/share/doc/pkgtool/README.md usr/share/pkgtool/samples/sample-manifest.json
          usr/share/ExtractionPeimPkg/ExtractionPeim.inf usr/share/ExtractionPeimPkg/ExtractionPeim.dec
          usr/share/ExtractionPeimPkg/ExtractionPeim.efi)
for page in "$source_dir"/tools/pkgtool/*.[15].in; do
  name=$(basename "$page" .in)
  expected+=("usr/share/man/man${name##*.}/$name.gz")
done
for f in "${expected[@]}"; do
  [ -e "$root/$f" ] || fail "$f is not in the package"
done
for f in "$source_dir"/docs/*.md; do
  [ -e "$f" ] || continue
  [ -e "$root/usr/share/doc/pkgtool/docs/$(basename "$f")" ] || fail "docs/$(basename "$f") is not in the package"
done
man -l "$root/usr/share/man/man1/pkgtool.1.gz" 2>/dev/null | grep -q "EXIT STATUS" || fail "the manual page has no EXIT STATUS"
file "$root/usr/bin/pkgtool" | grep -q ", stripped" || fail "pkgtool is not stripped: $(file "$root/usr/bin/pkgtool")"
if nm -D "$root/usr/bin/pkgtool" 2>/dev/null | grep -q "__asan_\|__ubsan_"; then fail "pkgtool is a sanitizer build"; fi

tool="$root/usr/bin/pkgtool"
version=$("$tool" --version)
[[ "$version" == "pkgtool "* ]] || fail "--version printed '$version'"
samples="$root/usr/share/pkgtool/samples"
"$tool" build "$samples/sample-manifest.json" -o "$work/sample.upd" >/dev/null
result=$("$tool" extract --json --platform "$samples/sample-platform.json" "$work/sample.upd")
case "$result" in *'"status":"EFI_SUCCESS"'*) ;; *) fail "the sample does not extract: $result" ;; esac
echo "package test: $(basename "$deb") installs and runs ($version)"
