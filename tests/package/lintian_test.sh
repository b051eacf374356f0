#!/usr/bin/env bash
# lintian on the Debian package of the release build: no error and no
# warning (a tag the package keeps is overridden in packaging/lintian-overrides,
# with its reason). Where lintian is not installed the test is skipped
# (exit 77).
#   lintian_test.sh PACKAGE_DIR
set -euo pipefail
command -v lintian >/dev/null || { echo "lintian is not installed: skipped"; exit 77; }
debs=("$1"/pkgtool_*_i386.deb)
[ -f "${debs[0]}" ] || { echo "lintian test: no package in $1" >&2; exit 1; }
# --fail-on: an error or a warning that no override covers fails the test;
# the tags are printed either way.
lintian --fail-on error,warning --display-info --tag-display-limit 0 "${debs[@]}"
echo "lintian test: ${debs[*]##*/} has no error or warning"
