#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
# Idempotent: a machine that has everything is left untouched.
set -euo pipefail

need_i386=(libssl-dev:i386 libbenchmark-dev:i386 liblzma-dev:i386)
need=(
  cmake ninja-build g++ g++-multilib lib32z1-dev googletest
  g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev
  libcli11-dev nlohmann-json3-dev openssl libssl-dev zlib1g-dev
  clang-14 libclang-rt-14-dev
  qemu-system-x86 ovmf-ia32 liblzma-dev xz-utils python3
)

missing=()
for p in "${need[@]}" "${need_i386[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
