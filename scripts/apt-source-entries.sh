#!/usr/bin/env bash
# Prints, as deb822 paragraphs for a private source folder, the deb-src
# entries of the archives this machine's apt already uses: the URIs, suites,
# components and Signed-By of its enabled `deb` entries, from the one-line
# form (sources.list, sources.list.d/*.list) and the deb822 form
# (sources.list.d/*.sources). Only the machine's release suite (CODENAME,
# which carries the point releases) is kept, unless no entry names it; then
# every suite is. The update and security suites are left out: their source
# files need not be where the binaries' mirror serves them.
#   apt-source-entries.sh [APT_ETC_DIR [CODENAME]]   (default /etc/apt and
#                                                     VERSION_CODENAME of /etc/os-release)
set -euo pipefail
etc=${1:-/etc/apt}
codename=${2:-}
if [ -z "$codename" ]; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi
files=()
[ -f "$etc/sources.list" ] && files+=("$etc/sources.list")
for f in "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
  [ -f "$f" ] && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || { echo "apt-source-entries: no apt sources in $etc" >&2; exit 1; }

awk -v codename="$codename" '
  function flush_paragraph() {
    if (in_paragraph && (" " tolower(field["types"]) " ") ~ / deb / && tolower(field["enabled"]) != "no")
      add(field["uris"], field["suites"], field["components"], field["signed-by"], field["trusted"])
    delete field
    in_paragraph = 0
    key = ""
  }
  function add(uris, suites, components, signed, trusted) {
    n++
    r_uris[n] = uris; r_suites[n] = suites; r_components[n] = components
    r_signed[n] = signed; r_trusted[n] = trusted
  }
  function own_release(suite) {
    return codename != "" && suite == codename
  }
  FNR == 1 { flush_paragraph(); deb822 = FILENAME ~ /\.sources$/ }
  # One-line form: deb [option=value ...] URI SUITE [COMPONENT ...]
  !deb822 {
    sub(/#.*/, "")
    if ($1 != "deb") next
    i = 2; signed = ""; trusted = ""
    if ($i ~ /^\[/) {
      options = ""
      for (; i <= NF; i++) { options = options " " $i; if ($i ~ /\]$/) { i++; break } }
      gsub(/[\[\]]/, " ", options)
      m = split(options, option, " ")
      for (j = 1; j <= m; j++) {
        split(option[j], kv, "=")
        if (kv[1] == "signed-by") signed = kv[2]
        if (kv[1] == "trusted") trusted = kv[2]
      }
    }
    uri = $i; suite = $(i + 1); components = ""
    for (j = i + 2; j <= NF; j++) components = components (components == "" ? "" : " ") $j
    add(uri, suite, components, signed, trusted)
    next
  }
  # deb822 form: paragraphs of "Field: value", continued on indented lines.
  /^#/ { next }
  /^[ \t]*$/ { flush_paragraph(); next }
  /^[ \t]/ { if (key != "") field[key] = field[key] "\n" $0; next }
  {
    in_paragraph = 1
    key = tolower(substr($0, 1, index($0, ":") - 1))
    value = substr($0, index($0, ":") + 1)
    sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
    field[key] = value
  }
  END {
    flush_paragraph()
    for (pass = 1; pass <= 2 && !printed; pass++) {
      for (k = 1; k <= n; k++) {
        kept = ""
        m = split(r_suites[k], listed, " ")
        for (j = 1; j <= m; j++)
          if (listed[j] !~ /\/$/ && (pass == 2 || own_release(listed[j]))) kept = kept (kept == "" ? "" : " ") listed[j]
        if (kept == "" || r_components[k] == "") continue
        printf "%sTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", (printed ? "\n" : ""), r_uris[k], kept, r_components[k]
        # A key given inline starts on the next line.
        if (r_signed[k] != "") printf "Signed-By:%s%s\n", (r_signed[k] ~ /^\n/ ? "" : " "), r_signed[k]
        if (r_trusted[k] != "") printf "Trusted: %s\n", r_trusted[k]
        printed++
      }
    }
    if (!printed) { print "apt-source-entries: no deb entry with a suite and components" > "/dev/stderr"; exit 1 }
  }' "${files[@]}"
