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

shell() { printf '%s\n' "$1" | "$build/hostkernel" --root "$work/root" "$build/sh"; }

ls_host=$(seconds ls -l "$work/root/big")
ls_hk=$(seconds shell "ls -l /big")
cat_host=$(seconds cat "$work/root/blob")
cat_hk=$(seconds shell "cat /blob")
printf '%-28s %10s %10s %8s\n' "" "host" "hostkernel" "ratio"
awk -v a="$ls_host" -v b="$ls_hk" 'BEGIN {printf "%-28s %9.3fs %9.3fs %7.0fx\n", "ls -l of 10,000 files", a, b, b / a}'
awk -v a="$cat_host" -v b="$cat_hk" 'BEGIN {printf "%-28s %9.3fs %9.3fs %7.0fx\n", "cat of a 10 MB file", a, b, b / a}'
