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
