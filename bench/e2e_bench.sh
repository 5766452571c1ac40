#!/usr/bin/env bash
# End-to-end speed, side by side: hostkernel running the shell image, on each engine,
# against the host's own coreutils, busybox and toybox doing the same work, and the
# emulated engine's cost per trap against a bare Unicorn trap. Not a test: figures only.
#
# One paired run: every round runs each contender once, in turn, the order reversed
# from round to round, so that the machine's drift falls on all of them alike. A
# ratio (hostkernel's time over the tool's) is taken within each round; the table
# shows its median over the rounds and, in brackets, the spread of the middle half
# (25th to 75th percentile). Each run is a whole process, start-up included. busybox
# and toybox are installed from Debian when missing and this runs as root; a tool
# that is not there is left out with a note. The table printed is the README's.
#   bench/e2e_bench.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-11}
hk=$build/hostkernel
image=$build/sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
notes=()

# A tool of the host, installed with apt-get when missing and possible.
have_tool() {
    command -v "$1" >/dev/null && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$1" >/dev/null 2>&1 || true
    fi
    command -v "$1" >/dev/null
}
tools=(coreutils)
for tool in busybox toybox; do
    if have_tool "$tool"; then tools+=("$tool"); else notes+=("$tool is not installed and could not be: left out."); fi
done

mkdir -p "$root/k1" "$root/k10"
(cd "$root/k1" && seq -f 'file-%04g' 1 1000 | xargs touch)
(cd "$root/k10" && seq -f 'file-%05g' 1 10000 | xargs touch)
head -c 10485760 /dev/urandom >"$root/blob"
seq -f 'line %g of the file that less pages through' 1 10000 >"$root/lines"

# The work: its name, the shell's console input, and the host's command line with
# TOOL in place of the tool's prefix ("" for coreutils, "busybox ", "toybox ").
works=(ls_l_1k ls_1k ls_l_10k ls_10k cat less poweroff)
declare -A title=(
    [ls_l_1k]='`ls -l` of 1,000 files' [ls_1k]='`ls` of 1,000 files'
    [ls_l_10k]='`ls -l` of 10,000 files' [ls_10k]='`ls` of 10,000 files'
    [cat]='`cat` of 10 MB' [less]='`less` through 10,000 lines' [poweroff]='power-off only (`sh -c exit`)')
declare -A shell_input=(
    [ls_l_1k]='ls -l /k1' [ls_1k]='ls /k1' [ls_l_10k]='ls -l /k10' [ls_10k]='ls /k10'
    [cat]='cat /blob' [less]='less /lines' [poweroff]='')
declare -A host_line=(
    [ls_l_1k]="ls -l $root/k1" [ls_1k]="ls $root/k1" [ls_l_10k]="ls -l $root/k10" [ls_10k]="ls $root/k10"
    [cat]="cat $root/blob" [less]="less $root/lines" [poweroff]="sh -c exit")
notes+=("less of the host writes to a pipe here, which it copies without pages (GNU less stands in for coreutils, which has none); the shell's less pages through 500 prompts.")
notes+=("Power-off only: the coreutils column is the host's sh (dash); a tool without sh or less is left out.")

for w in "${works[@]}"; do
    { [ -n "${shell_input[$w]}" ] && echo "${shell_input[$w]}"
      [ "$w" = less ] && for _ in $(seq 520); do echo; done
      echo poweroff; } >"$work/$w.in"
done

# The commands that a multi-call tool has, one a line.
applets() { { "$1" --list 2>/dev/null || "$1" 2>/dev/null; } | tr -s ' \t' '\n\n'; }
# The host's command of a tool for a work, or nothing when the tool lacks it.
host_command() {
    local tool=$1 w=$2 line=${host_line[$2]}
    case $tool in
        coreutils) if [ "$w" != less ] || command -v less >/dev/null; then echo "$line"; fi ;;
        *) if applets "$tool" | grep -qx "${line%% *}"; then echo "$tool $line"; fi ;;
    esac
}

# Seconds that one run of a command line takes, to /dev/null.
seconds_of() {
    local start=$EPOCHREALTIME
    eval "$1" >/dev/null 2>&1 </dev/null || true
    local end=$EPOCHREALTIME
    echo "$start $end" | awk '{printf "%.6f\n", $2 - $1}'
}
hk_line() { echo "$hk --engine $1 --root $root $image <$work/$2.in"; }

engines=(native emulated)
contenders=()
for w in "${works[@]}"; do
    for e in "${engines[@]}"; do contenders+=("$w|hk-$e|$(hk_line "$e" "$w")"); done
    for t in "${tools[@]}"; do
        line=$(host_command "$t" "$w")
        [ -n "$line" ] && contenders+=("$w|$t|$line")
    done
done
# The cost per trap: 100,000 getpid traps, less a run that only powers off, over 100,000.
trap_image=$build/trap_loop
if [ -x "$trap_image" ]; then
    for e in "${engines[@]}"; do contenders+=("trap|hk-$e|$hk --engine $e --root $root $trap_image"); done
else
    notes+=("The per-trap rows need bench/trap_loop, built with Google Benchmark: left out.")
fi

for ((r = 1; r <= rounds; r++)); do
    order=("${contenders[@]}")
    if ((r % 2 == 0)); then
        order=()
        for ((i = ${#contenders[@]} - 1; i >= 0; i--)); do order+=("${contenders[i]}"); done
    fi
    for c in "${order[@]}"; do
        IFS='|' read -r w who line <<<"$c"
        echo "$r $(seconds_of "$line")" >>"$work/t.$w.$who"
    done
    [ -x "$build/bench/unicorn_round_trip" ] && echo "$r $("$build/bench/unicorn_round_trip")" >>"$work/t.trap.bare"
    echo "round $r of $rounds" >&2
done

# Median and quartiles of numbers on stdin: "median low high".
quartiles() {
    sort -g | awk '{v[NR] = $1} END {
        n = NR
        m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        lo = v[int((n - 1) * 0.25) + 1]; hi = v[n - int((n - 1) * 0.25)]
        printf "%s %s %s\n", m, lo, hi }'
}
# Per-round ratios of file a over file b (lines "round seconds").
ratios() { join <(sort -n "$1") <(sort -n "$2") | awk '{print $2 / $3}'; }
ratio_cell() {
    [ -s "$2" ] || { echo "—"; return; }
    ratios "$1" "$2" | quartiles | awk "$ratio_format"
}
# Two decimals below 10, none above.
ratio_format='function f(x) { return sprintf(x < 10 ? "%.2f" : "%.0f", x) }
    {printf "%s× (%s–%s)", f($1), f($2), f($3)}'

median_ms() { awk '{print $2}' "$1" | quartiles | awk '{printf "%.1f ms", $1 * 1000}'; }

echo "| Work | Engine | hostkernel | vs coreutils | vs busybox | vs toybox |"
echo "|---|---|---|---|---|---|"
for w in "${works[@]}"; do
    for e in "${engines[@]}"; do
        row="| ${title[$w]} | $e | $(median_ms "$work/t.$w.hk-$e")"
        for t in coreutils busybox toybox; do row+=" | $(ratio_cell "$work/t.$w.hk-$e" "$work/t.$w.$t")"; done
        echo "$row |"
    done
done
if [ -x "$trap_image" ]; then
    for e in "${engines[@]}"; do
        join <(sort -n "$work/t.trap.hk-$e") <(sort -n "$work/t.poweroff.hk-$e") |
            awk '{print $1, ($2 - $3) / 100000 * 1e6}' >"$work/pertrap.$e"
        cell=$(awk '{print $2}' "$work/pertrap.$e" | quartiles | awk '{printf "%.3f µs (%.3f–%.3f)", $1, $2, $3}')
        bare="—"
        if [ "$e" = emulated ] && [ -s "$work/t.trap.bare" ]; then
            bare=$(ratio_cell "$work/pertrap.$e" "$work/t.trap.bare")
            bare+=" a bare Unicorn trap, which takes $(awk '{print $2}' "$work/t.trap.bare" | quartiles | awk '{printf "%.3f µs", $1}')"
        fi
        echo "| one trap (getpid) | $e | $cell | $bare | | |"
    done
fi
echo
echo "$rounds rounds; $(nproc) CPUs; $(uname -sr)."
for n in "${notes[@]}"; do echo "$n"; done
