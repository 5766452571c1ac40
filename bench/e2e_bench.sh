#!/usr/bin/env bash
# End-to-end speed: `ls -l` of a folder of 10,000 files and `cat` of a 10 MB file,
# through hostkernel against the host's own ls and cat. Not a test: figures only.
#   bench/e2e_bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/big"
(cd "$work/root/big" && seq -f 'file-%05g' 1 10000 | xargs touch)
head -c 10485760 /dev/urandom >"$work/root/blob"

seconds() {  # the best of three runs of a command, in seconds
    local best=
    for _ in 1 2 3; do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s.%N)
        best=$(echo "$start $end ${best:-1e9}" | awk '{t = $2 - $1; print (t < $3) ? t : $3}')
    done
    echo "$best"
}

shell() { printf '%s\n' "$2" | "$build/hostkernel" --engine "$1" --root "$work/root" "$build/sh"; }

ls_host=$(seconds ls -l "$work/root/big")
cat_host=$(seconds cat "$work/root/blob")
printf '%-24s %-9s %9s %11s %7s\n' "" engine host hostkernel ratio
for engine in native emulated; do
    ls_hk=$(seconds shell "$engine" "ls -l /big")
    cat_hk=$(seconds shell "$engine" "cat /blob")
    awk -v e="$engine" -v a="$ls_host" -v b="$ls_hk" \
        'BEGIN {printf "%-24s %-9s %8.3fs %10.3fs %6.1fx\n", "ls -l of 10,000 files", e, a, b, b / a}'
    awk -v e="$engine" -v a="$cat_host" -v b="$cat_hk" \
        'BEGIN {printf "%-24s %-9s %8.3fs %10.3fs %6.1fx\n", "cat of a 10 MB file", e, a, b, b / a}'
done
