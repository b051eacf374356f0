#!/usr/bin/env bash
# scripts/apt-source-entries.sh on apt folders written here: what a machine's
# deb entries turn into as deb-src entries, in both source formats.
#   apt_source_entries_test.sh SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME EXPECTED-EXIT EXPECTED-OUTPUT: runs the script on $work/NAME/apt.
check() {
  local name=$1 expected_status=$2 expected=$3 output status=0
  output=$("$script" "$work/$name/apt" bookworm 2>"$work/$name/stderr") || status=$?
  if [ "$status" -ne "$expected_status" ] || [ "$output" != "$expected" ]; then
    echo "FAIL $name: exit $status (expected $expected_status)" >&2
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$output") >&2 || true
    cat "$work/$name/stderr" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
apt_dir() { mkdir -p "$work/$1/apt/sources.list.d"; echo "$work/$1/apt"; }

# One-line form: options carried (signed-by, trusted) or dropped (arch),
# deb-src and commented lines ignored, another release's suite left out.
dir=$(apt_dir one-line)
cat > "$dir/sources.list" <<'LIST'
# deb http://old.example/debian bookworm main
deb [arch=amd64,i386 signed-by=/keys/mirror.gpg] http://mirror.example/debian bookworm main contrib
deb-src http://mirror.example/debian bookworm main
deb http://mirror.example/debian bookworm-updates main   # updates
deb [ trusted=yes ] http://proxy.example:3142/debian bookworm main
LIST
echo "deb https://vendor.example/apt nodistro main" > "$dir/sources.list.d/vendor.list"
echo "deb http://ignored.example/debian bookworm main" > "$dir/sources.list.d/vendor.list.disabled"
check one-line 0 "Types: deb-src
URIs: http://mirror.example/debian
Suites: bookworm
Components: main contrib
Signed-By: /keys/mirror.gpg

Types: deb-src
URIs: http://proxy.example:3142/debian
Suites: bookworm
Components: main
Trusted: yes"

# deb822 form: several URIs and suites in one paragraph, a key given inline
# on continued lines, comments, a disabled paragraph and a deb-src-only one.
dir=$(apt_dir deb822)
cat > "$dir/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
# a comment inside the paragraph
URIs: http://a.example/debian http://b.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: http://c.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://d.example/debian
Suites: bookworm
Components: main
SOURCES
check deb822 0 "Types: deb-src
URIs: http://a.example/debian http://b.example/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
 -----END PGP PUBLIC KEY BLOCK-----"

# No entry names the release itself (a machine on "stable"): every suite.
dir=$(apt_dir other-suites)
echo "deb http://mirror.example/debian stable main" > "$dir/sources.list"
printf 'Types: deb\nURIs: http://mirror.example/debian\nSuites: stable-updates\nComponents: main\n' \
  > "$dir/sources.list.d/updates.sources"
check other-suites 0 "Types: deb-src
URIs: http://mirror.example/debian
Suites: stable
Components: main

Types: deb-src
URIs: http://mirror.example/debian
Suites: stable-updates
Components: main"

# Nothing to derive from: an error, no entries.
dir=$(apt_dir empty)
check empty 1 ""
dir=$(apt_dir flat-only)
echo "deb http://local.example/repo ./" > "$dir/sources.list"
check flat-only 1 ""

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
