#!/usr/bin/env bash
# Checks of the PE32 firmware image, one property per call, and the size
# report the build prints.
#
#   check_image.sh CHECK [--image FILE] [--map FILE] [--objdump TOOL] [--nm TOOL]
#                        [--objects LIST] [--allow FILE]
#
# CHECK is one of:
#   module-imports  module objects take from outside themselves only the
#                   symbols the allow-list names (what the image provides)
#   format          IA-32 PE32, subsystem EFI boot service driver (11)
#   imports         no import table
#   relocations     base relocations present
#   alignment       section alignment equals file alignment; RVA = file offset
#   sections        no section has a zero-filled tail (VirtualSize <= raw size)
#   entry           the entry point is ModuleEntry
#   codeview        a CodeView (RSDS) debug entry names the image: its file
#                   name is the image's, with .pdb for .efi
#   registers       no SSE, MMX or x87 instruction in the code
#   archives        only zlib's inflate side and libgcc's integer helpers
#                   (no stack probes, no startup code) came from libraries
#   size            prints the image size and where the bytes go
set -euo pipefail

check=${1:?usage: check_image.sh CHECK [options]}
shift
image="" map="" objdump=objdump nm=nm objects="" allow=""
while [ $# -gt 0 ]; do
  case "$1" in
    --image) image=$2 ;;
    --map) map=$2 ;;
    --objdump) objdump=$2 ;;
    --nm) nm=$2 ;;
    --objects) objects=$2 ;;
    --allow) allow=$2 ;;
    *) echo "check_image.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

fail() {
  echo "FAIL ($check): $*" >&2
  exit 1
}

need_file() {
  [ -n "$2" ] && [ -f "$2" ] || fail "$1 not found: '${2}' (build the firmware first: ./build.sh build)"
}

# Little-endian unsigned field of the image file at a byte offset.
u16_at() { od -An -tu2 -j "$1" -N 2 "$image" | tr -d ' '; }
u32_at() { od -An -tu4 -j "$1" -N 4 "$image" | tr -d ' '; }

# The section table, one line per section: name virtual_size rva raw_size raw_offset.
section_table() {
  local pe count optional table i at name
  pe=$(u32_at 60)
  count=$(u16_at $((pe + 6)))
  optional=$(u16_at $((pe + 20)))
  table=$((pe + 24 + optional))
  for ((i = 0; i < count; i++)); do
    at=$((table + 40 * i))
    name=$(dd if="$image" bs=1 skip="$at" count=8 status=none | tr -d '\0')
    echo "$name $(u32_at $((at + 8))) $(u32_at $((at + 12))) $(u32_at $((at + 16))) $(u32_at $((at + 20)))"
  done
}

# A header field from objdump -p, as a number.
header_field() {
  local value
  value=$("$objdump" -p "$image" | awk -v f="$1" '$1 == f { print $2; exit }')
  [ -n "$value" ] || fail "objdump -p shows no $1"
  echo $((16#$value))
}

# One data directory entry from objdump -p: "rva size".
directory_entry() {
  "$objdump" -p "$image" | awk -v n="$1" '$1 == "Entry" && $2 == n { print $3, $4; exit }'
}

case "$check" in
  module-imports)
    need_file "module object list" "$objects"
    need_file "allow-list" "$allow"
    mapfile -t files < <(grep -v '^$' "$objects")
    [ ${#files[@]} -gt 0 ] || fail "no module objects listed in $objects"
    # COFF names of IA-32 carry one leading underscore; the allow-list does not.
    defined=$("$nm" -g --defined-only "${files[@]}" | awk 'NF >= 3 { print substr($3, 2) }' | sort -u)
    allowed=$(grep -v -e '^#' -e '^[[:space:]]*$' "$allow" | awk '{ print $1 }' | sort -u)
    bad=$("$nm" -A -u "${files[@]}" |
          awk '{ file = $1; sub(/:$/, "", file); name = substr($NF, 2); print name, file }' |
          sort -u |
          awk -v defined="$defined" -v allowed="$allowed" '
            BEGIN { n = split(defined, d, "\n"); for (i = 1; i <= n; i++) known[d[i]] = 1
                    n = split(allowed, a, "\n"); for (i = 1; i <= n; i++) known[a[i]] = 1 }
            !($1 in known) { print }')
    if [ -n "$bad" ]; then
      echo "Module code uses symbols that the firmware image does not provide" >&2
      echo "(no C or C++ library is linked; $allow lists what the image provides):" >&2
      demangler="${nm%nm}c++filt"
      echo "$bad" | while read -r name file; do
        readable=$(echo "_$name" | "$demangler" 2>/dev/null || true)
        [ -n "$readable" ] && [ "$readable" != "_$name" ] || readable=$name
        echo "  $readable  in $file" >&2
      done
      fail "module code refers to symbols outside the module and the image's runtime"
    fi
    echo "module objects (${#files[@]}) refer only to the module, its runtime and zlib's inflate"
    ;;

  format)
    need_file image "$image"
    pe=$(u32_at 60)
    [ "$(dd if="$image" bs=1 skip="$pe" count=4 status=none | od -An -tx1 | tr -d ' ')" = 50450000 ] ||
      fail "no PE signature"
    machine=$(u16_at $((pe + 4)))
    [ "$machine" -eq $((0x14c)) ] || fail "machine is $(printf 0x%x "$machine"), not IA-32 (0x14c)"
    magic=$(u16_at $((pe + 24)))
    [ "$magic" -eq $((0x10b)) ] || fail "optional header magic $(printf 0x%x "$magic"), not PE32 (0x10b)"
    subsystem=$(header_field Subsystem)
    [ "$subsystem" -eq 11 ] || fail "subsystem is $subsystem, not 11 (EFI boot service driver)"
    echo "IA-32 PE32, subsystem 11"
    ;;

  imports)
    need_file image "$image"
    read -r rva size < <(directory_entry 1) || fail "objdump -p shows no import directory entry"
    [ "$((16#$rva))" -eq 0 ] && [ "$((16#$size))" -eq 0 ] ||
      fail "import directory at 0x$rva, size 0x$size: the image must import nothing"
    read -r rva size < <(directory_entry c) || true
    [ -z "${rva:-}" ] || { [ "$((16#$rva))" -eq 0 ] && [ "$((16#$size))" -eq 0 ]; } ||
      fail "import address table at 0x$rva, size 0x$size"
    if "$objdump" -p "$image" | grep -q "There is an import table"; then
      fail "objdump finds an import table"
    fi
    echo "no import table"
    ;;

  relocations)
    need_file image "$image"
    read -r rva size < <(directory_entry 5) || fail "objdump -p shows no base relocation entry"
    [ "$((16#$size))" -gt 0 ] || fail "base relocation directory is empty"
    fixups=$("$objdump" -p "$image" |
             awk '/Number of fixups/ { n += $NF } END { print n + 0 }')
    [ "$fixups" -gt 0 ] || fail "the .reloc section holds no fixups"
    characteristics=$(u16_at $(($(u32_at 60) + 22)))
    [ $((characteristics & 1)) -eq 0 ] || fail "the image is marked 'relocations stripped'"
    echo "base relocations: $fixups fixups in 0x$size bytes"
    ;;

  alignment)
    need_file image "$image"
    section=$(header_field SectionAlignment)
    file=$(header_field FileAlignment)
    [ "$section" -eq "$file" ] ||
      fail "SectionAlignment $(printf 0x%x "$section") differs from FileAlignment $(printf 0x%x "$file")"
    headers=$(header_field SizeOfHeaders)
    while read -r name vsize rva raw offset; do
      [ "$rva" -eq "$offset" ] ||
        fail "section $name: RVA $(printf 0x%x "$rva") is not its file offset $(printf 0x%x "$offset")"
      [ $((rva % section)) -eq 0 ] || fail "section $name at $(printf 0x%x "$rva") is not aligned"
      [ "$rva" -ge "$headers" ] || fail "section $name overlaps the headers"
    done < <(section_table)
    echo "section and file alignment $(printf 0x%x "$section"); every RVA is its file offset"
    ;;

  sections)
    need_file image "$image"
    count=0
    while read -r name vsize rva raw offset; do
      [ "$vsize" -le "$raw" ] ||
        fail "section $name: virtual size $vsize exceeds its $raw bytes in the file (zero-filled tail)"
      [ "$raw" -gt 0 ] || fail "section $name has no bytes in the file"
      count=$((count + 1))
    done < <(section_table)
    [ "$count" -gt 0 ] || fail "no sections"
    echo "$count sections, none with a zero-filled tail"
    ;;

  entry)
    need_file image "$image"
    need_file map "$map"
    base=$(header_field ImageBase)
    entry=$(header_field AddressOfEntryPoint)
    symbol=$(awk '($2 == "ModuleEntry" || $2 == "_ModuleEntry") && $1 ~ /^0x/ { print $1; exit }' "$map")
    [ -n "$symbol" ] || fail "the map file lists no _ModuleEntry"
    [ $((symbol - base)) -eq "$entry" ] ||
      fail "entry point RVA $(printf 0x%x "$entry") is not ModuleEntry's $(printf 0x%x $((symbol - base)))"
    [ "$entry" -ne 0 ] || fail "entry point is 0"
    echo "entry point $(printf 0x%x "$entry") is ModuleEntry"
    ;;

  codeview)
    need_file image "$image"
    read -r rva size < <(directory_entry 6) || fail "objdump -p shows no debug directory entry"
    rva=$((16#$rva)) size=$((16#$size))
    [ "$size" -ge 28 ] && [ $((size % 28)) -eq 0 ] || fail "debug directory of $size bytes"
    total=$(stat -c %s "$image")
    want="$(basename "${image%.efi}").pdb"
    found=""
    for ((at = rva; at < rva + size; at += 28)); do
      [ "$(u32_at $((at + 12)))" -eq 2 ] || continue  # IMAGE_DEBUG_TYPE_CODEVIEW
      length=$(u32_at $((at + 16)))
      data_rva=$(u32_at $((at + 20)))
      offset=$(u32_at $((at + 24)))
      [ "$data_rva" -eq "$offset" ] || fail "CodeView record RVA $(printf 0x%x "$data_rva") is not its file offset"
      [ "$length" -gt 24 ] && [ $((offset + length)) -le "$total" ] || fail "CodeView record of $length bytes at $offset"
      [ "$(dd if="$image" bs=1 skip="$offset" count=4 status=none)" = RSDS ] || fail "CodeView record is not RSDS"
      found=$(dd if="$image" bs=1 skip=$((offset + 24)) count=$((length - 24)) status=none | tr -d '\0')
    done
    [ -n "$found" ] || fail "no CodeView debug entry"
    [ "${found##*[/\\]}" = "$want" ] || fail "CodeView entry names '$found', not '$want'"
    echo "CodeView entry names $found"
    ;;

  registers)
    need_file image "$image"
    found=$("$objdump" -d --no-show-raw-insn "$image" |
            awk -F'\t' 'NF >= 2 && $1 ~ /^ *[0-9a-f]+:$/ {
                          split($2, w, " ")
                          if (w[1] ~ /^(f|emms|[ls]dmxcsr)/ || $2 ~ /%([xyz]?mm[0-9]|st)/) print
                        }' | head -20)
    [ -z "$found" ] || fail "floating-point or vector instructions in the code:"$'\n'"$found"
    echo "general-purpose registers only"
    ;;

  archives)
    need_file map "$map"
    members=$(awk '/^Archive member included/ { on = 1; next }
                   on && /^(Discarded input sections|Memory Configuration|Linker script)/ { exit }
                   on && /^[^ ]/ { print $1 }' "$map")
    [ -n "$members" ] || fail "the map lists no archive members (is zlib linked?)"
    zlib_ok='^(inflate|inffast|inftrees|adler32|zutil)\.c\.obj$'
    gcc_ok='^_(u?(div|mod|divmod)di[34]|udiv_w_sdiv|muldi3|negdi2|[al]sh[lr]di3|ashrdi3|u?cmpdi2|clz|(clz|ctz|ffs|clrsb|parity|popcount|bswap)[sd]i2|popcount_tab)\.o$'
    seen_inflate=0
    while read -r member; do
      archive=${member%%(*}
      object=${member#*(}
      object=${object%)}
      case "$(basename "$archive")" in
        libzinflate.a)
          [[ "$object" =~ $zlib_ok ]] || fail "zlib member $object is not part of inflate"
          [ "$object" != inflate.c.obj ] || seen_inflate=1
          ;;
        libgcc.a)
          [[ "$object" =~ $gcc_ok ]] ||
            fail "libgcc member $object is not an integer helper (stack probe or startup code?)"
          ;;
        *) fail "library member $member comes from an unexpected library" ;;
      esac
    done <<< "$members"
    [ "$seen_inflate" -eq 1 ] || fail "zlib's inflate is not linked"
    echo "library members: $(echo "$members" | sed 's#.*/##' | tr '\n' ' ')"
    ;;

  size)
    need_file image "$image"
    total=$(stat -c %s "$image")
    echo "firmware image $(basename "$image"): $total bytes ($(( (total + 1023) / 1024 )) KiB)"
    while read -r name vsize rva raw offset; do
      printf '  %-8s %7d bytes at 0x%05x\n' "$name" "$raw" "$offset"
    done < <(section_table)
    if [ -n "$map" ] && [ -f "$map" ]; then
      # Input sections of the map by origin: module, firmware runtime, zlib, libgcc.
      awk '
        /^Linker script and memory map/ { on = 1; next }
        !on { next }
        /^\.[a-z]+/ { out = $1; pending = 0; next }
        /^ (\.|COMMON)/ {
          if (NF >= 4 && $2 ~ /^0x/) { size = $3; file = $4 } else { pending = 1; next }
          add(out, size, file); next
        }
        pending && NF >= 3 && $1 ~ /^0x/ && $2 ~ /^0x/ { add(out, $2, $3); pending = 0; next }
        { pending = 0 }
        function add(section, size, file,   who) {
          if (section != ".text" && section != ".rdata" && section != ".data") return
          if (file ~ /module_objects/) who = "module"
          else if (file ~ /firmware_objects/) who = "firmware"
          else if (file ~ /libzinflate\.a/) who = "zlib"
          else if (file ~ /libgcc\.a/) who = "libgcc"
          else who = "other"
          bytes[who, section] += hex(size)
        }
        function hex(text,   i, n) {
          n = 0
          text = tolower(substr(text, 3))
          for (i = 1; i <= length(text); i++) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
          return n
        }
        END {
          split("module firmware zlib libgcc other", order, " ")
          printf "  %-9s %7s %7s %7s\n", "from", ".text", ".rdata", ".data"
          for (i = 1; i <= 5; i++) {
            w = order[i]
            if (bytes[w, ".text"] + bytes[w, ".rdata"] + bytes[w, ".data"] == 0) continue
            printf "  %-9s %7d %7d %7d\n", w, bytes[w, ".text"], bytes[w, ".rdata"], bytes[w, ".data"]
          }
        }' "$map"
    fi
    ;;

  *)
    echo "check_image.sh: unknown check $check" >&2
    exit 2
    ;;
esac
