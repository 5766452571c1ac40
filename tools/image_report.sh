#!/usr/bin/env bash
# image_report: the stripped image's size and its biggest functions and read-only data.
#   image_report.sh STRIPPED UNSTRIPPED [BUDGET]
set -euo pipefail
stripped=$1 unstripped=$2 budget=${3:-}
size=$(stat -c %s "$stripped")
echo "image $(basename "$stripped"): $size bytes stripped${budget:+ (aim: at most $budget)}"
read -r text rodata < <(size -A "$unstripped" | awk '$1==".text"{t=$2} $1==".rodata"{r=$2} END{print t+0, r+0}')
echo "  .text $text bytes, .rodata $rodata bytes, the rest ELF headers and padding of the header page"
echo "  biggest symbols:"
nm --size-sort --reverse-sort -S "$unstripped" | head -12 | while read -r _ hex kind name; do
    printf '    %6d  %s %s\n' $((16#$hex)) "$kind" "$name"
done
echo "  biggest read-only strings (visible bytes; the rest of .rodata is line feeds, NULs and the two tables):"
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
objcopy -O binary --only-section=.rodata "$unstripped" "$tmp"
tr '\0' '\n' <"$tmp" | awk 'length($0) > 0 {printf "    %6d  %s\n", length($0), $0}' | sort -rn | head -6
