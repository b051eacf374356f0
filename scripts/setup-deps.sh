#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing,
# and unpacks Debian's zlib source package for the firmware image's inflate and
# Debian's edk2 source package for the platform build of the edk2 boot test.
# Idempotent: a machine that has everything is left untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

need_i386=(libssl-dev:i386 libbenchmark-dev:i386 liblzma-dev:i386 libgtest-dev:i386 libgmock-dev:i386)
need=(
  cmake ninja-build g++ g++-multilib lib32z1-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686 dpkg-dev debian-archive-keyring
  libcli11-dev nlohmann-json3-dev openssl libssl-dev zlib1g-dev
  # clang and its runtimes for the fuzzers; libclang-rt-14-dev carries the
  # i386 libFuzzer and sanitizer libraries as well as the x86-64 ones.
  clang-14 libclang-rt-14-dev
  # llvm-profdata and llvm-cov for ./build.sh coverage.
  llvm-14
  qemu-system-x86 ovmf-ia32 liblzma-dev xz-utils python3
  # EDK2's BaseTools and the OVMF IA32 platform build (tests/edk2).
  nasm acpica-tools uuid-dev python3-distutils gcc-multilib bc make
  # The formatter of the C++ sources (.clang-format).
  clang-format-14
  # The signing test: a software PKCS#11 token, the tool that makes keys in
  # it, and OpenSSL's PKCS#11 engine (all 64-bit: the signer is a program of
  # its own). dpkg-dev and file let CPack make the Debian package, lintian
  # checks it (the release build's tests).
  softhsm2 opensc libengine-pkcs11-openssl file lintian
  # The documentation: groff checks the manual pages, Graphviz draws the
  # pictures of docs/ from their .dot sources (scripts/docs-pictures.sh).
  groff-base graphviz
  # The browser test of pkgtool's pictures (tests/tools/browser): headless
  # Chromium renders the matrix page and the region map, tidy checks the page
  # as HTML5, xmllint the SVG. Chromium is the machine's own architecture: it
  # runs as a program of its own, beside the 32-bit pkgtool.
  chromium libxml2-utils tidy
)

missing=()
for p in "${need[@]}" "${need_i386[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Source packages are Debian's own, fetched by apt with a private source
# folder (the system's apt configuration is left as it is), so apt checks them
# against the signed archive index, and dpkg-source checks them against their
# .dsc. The private folder holds deb-src entries for the archives the
# machine's own deb entries name (scripts/apt-source-entries.sh), so a machine
# behind a mirror or a proxy fetches from there.
# The source version is the one the installed BINARY package was built from,
# when the archive still has it (else apt's newest).
#   fetch_source PACKAGE DESTINATION FILE-THAT-MUST-BE-THERE BINARY
fetch_source() {
  local package=$1 destination=$2 marker=$3 binary=$4
  [ -f "$destination/$marker" ] && return 0
  echo "setup: fetching Debian's $package source package"
  local work
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/sources.list.d"
  "$root/scripts/apt-source-entries.sh" > "$work/sources.list.d/machine-src.sources" ||
    { rm -rf "$work"; exit 1; }
  local apt_private=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources.list.d"
                     -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
                     -o APT::Sandbox::User=root -o DPkg::Lock::Timeout=900)
  apt-get "${apt_private[@]}" update -qq
  local version
  version=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
  (cd "$work" && { [ -n "$version" ] &&
                   apt-get "${apt_private[@]}" source --download-only -qq "$package=$version" 2>/dev/null ||
                   apt-get "${apt_private[@]}" source --download-only -qq "$package"; })
  rm -rf "$destination"
  mkdir -p "$(dirname "$destination")"
  # The uploader's signature needs Debian's developer keyring, which the
  # machine need not have; its warning is shown only if unpacking fails.
  dpkg-source --no-copy -x "$work/${package}"_*.dsc "$destination" >"$work/unpack.log" 2>&1 ||
    { cat "$work/unpack.log" >&2; rm -rf "$work" "$destination"; exit 1; }
  rm -rf "$work"
  [ -f "$destination/$marker" ] ||
    { echo "setup: $package source has no $marker" >&2; rm -rf "$destination"; exit 1; }
}

# The firmware image compiles zlib's inflate itself, without the gzip wrapper
# and the C library (about half the size of the prebuilt library).
fetch_source zlib "$root/build/deps/zlib" inflate.c lib32z1-dev

# The edk2 boot test builds OVMF IA32 from Debian's edk2 source, the release
# the installed ovmf-ia32 is built from. Of the upstream submodules the package
# carries what that build needs (OpenSSL, Brotli's decoder).
fetch_source edk2 "$root/build/deps/edk2" OvmfPkg/OvmfPkgIa32.dsc ovmf-ia32
