#!/usr/bin/env bash
# The Debian package of the build it runs in, installed into a scratch root
# (dpkg-deb -x: nothing on the system changes): its control data (i386,
# the i386 libraries as dependencies), the files in place, pkgtool --version
# from there, and the bundled sample built and extracted with the installed
# program and the installed sample files.
#   package_install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/pkgtool-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/pkgtool_*_i386.deb)
fail() { echo "package test: $*" >&2; exit 1; }

[ "$(dpkg-deb -f "$deb" Architecture)" = i386 ] || fail "architecture is not i386"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libssl3 zlib1g; do
  case "$depends" in *"$lib"*) ;; *) fail "Depends lacks $lib: $depends" ;; esac
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/pkgtool usr/share/man/man1/pkgtool.1 usr/share/pkgtool/samples/sample-manifest.json \
         usr/share/man/man5/pkgtool-manifest.5 usr/share/man/man5/pkgtool-platform.5 \
         usr/share/man/man5/pkgtool-matrix.5 \
         usr/share/ExtractionPeimPkg/ExtractionPeim.inf usr/share/ExtractionPeimPkg/ExtractionPeim.dec \
         usr/share/ExtractionPeimPkg/ExtractionPeim.efi; do
  [ -e "$root/$f" ] || fail "$f is not in the package"
done
man -l "$root/usr/share/man/man1/pkgtool.1" 2>/dev/null | grep -q "EXIT STATUS" || fail "the manual page has no EXIT STATUS"

tool="$root/usr/bin/pkgtool"
version=$("$tool" --version)
[[ "$version" == "pkgtool "* ]] || fail "--version printed '$version'"
samples="$root/usr/share/pkgtool/samples"
"$tool" build "$samples/sample-manifest.json" -o "$work/sample.upd" >/dev/null
result=$("$tool" extract --json --platform "$samples/sample-platform.json" "$work/sample.upd")
case "$result" in *'"status":"EFI_SUCCESS"'*) ;; *) fail "the sample does not extract: $result" ;; esac
echo "package test: $(basename "$deb") installs and runs ($version)"
