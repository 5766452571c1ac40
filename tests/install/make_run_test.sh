#!/usr/bin/env bash
# make's own output: a configure says one line (and the parts not built), the image's link
# keeps its stack and size reports in files unless it fails or V=1, and make run ends
# quietly at the shell's own ends (power-off 0, end of input 129) but fails at any other.
#   make_run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset VERBOSE V MAKEFLAGS MFLAGS MAKELEVEL
failures=0
fail() {
    echo "FAILED: $1"
    [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/    /'
    failures=$((failures + 1))
}

# A configure of a new build folder: one line and the parts that are not built; with V=1
# CMake's own lines too.
out=$(make -s -C "$source_dir" configure BUILD="$work/build" 2>&1) || fail "make configure" "$out"
first=$(head -1 <<<"$out")
[ "$first" = "configure: $work/build/ (what was found: $work/build/configure.log)" ] ||
    fail "the configure's line" "$out"
others=$(tail -n +2 <<<"$out" | grep -v '^build: .*: no (' || true)
[ -z "$others" ] || fail "the configure said more than its line and the parts not built" "$out"
grep -q '^-- Configuring done' "$work/build/configure.log" || fail "configure.log lacks CMake's lines"
out=$(make -s -C "$source_dir" configure BUILD="$work/build" V=1 2>&1) || fail "make configure V=1" "$out"
grep -q '^-- Configuring done' <<<"$out" || fail "make configure V=1 hides CMake's lines" "$out"

# The image's link: its reports go to their files.
out=$(cmake --build "$work/build" -j 2 --target sh.elf 2>&1) || fail "building sh.elf" "$out"
! grep -qE '^stack bound:|^image sh:' <<<"$out" || fail "the build printed the image's reports" "$out"
grep -q '^stack bound: ' "$work/build/sh.stack-report" || fail "no stack report kept"
grep -q '^image sh: ' "$work/build/sh.size-report" || fail "no size report kept"
out=$(make -s -C "$source_dir" report BUILD="$work/build" 2>&1) || fail "make report" "$out"
{ grep -q '^stack bound: ' <<<"$out" && grep -q '^image sh: ' <<<"$out"; } || fail "make report" "$out"

# A build step that fails shows what it said, as does one run verbosely; one that
# succeeds says nothing, and its output is in its file.
quiet=$source_dir/tools/quiet_unless_failed.sh
out=$("$quiet" "$work/step.log" sh -c 'echo over the budget; exit 3' 2>&1) && fail "a failed step succeeded"
[ "$out" = "over the budget" ] || fail "a failed step's output" "$out"
[ -z "$("$quiet" "$work/step.log" echo fine)" ] || fail "a step that succeeds printed"
[ "$(cat "$work/step.log")" = fine ] || fail "a step's log"
[ "$(VERBOSE=1 "$quiet" "$work/step.log" echo fine)" = fine ] || fail "a verbose step printed nothing"

# make run on the suite's build (configured already): how each end of the run looks.
# run_case NAME INPUT RUN_OPTIONS MAKE_STATUS LINE: make's status, and a line its output
# must hold (an extended regular expression) (none of make's error lines where it succeeds).
run_case() {
    local name=$1 input=$2 options=$3 status=$4 line=$5 got=0 out
    out=$(printf '%b' "$input" | make -C "$source_dir" --no-print-directory -o configure run BUILD="$build" \
        JOBS=2 DEMO_ROOT="$work/root" RUN_OPTIONS="$options" 2>&1) || got=$?
    [ "$got" = "$status" ] || fail "$name: make run's status $got, not $status" "$out"
    grep -Eq -- "$line" <<<"$out" || fail "$name: no line like $line" "$out"
    if [ "$status" = 0 ]; then
        ! grep -qE '^make(\[[0-9]+\])?: \*\*\*' <<<"$out" || fail "$name: make reported an error" "$out"
    fi
}
#        name          input          RUN_OPTIONS       status line
run_case power_off     'shutdown\n'   ''                0      '^VESK_ABI_SHELL_OK$'
run_case end_of_input  'pwd\n'        ''                0      '^# /$'
run_case usage_error   ''             '--engine=none'   2      '^make: \*\*\* \[Makefile:[0-9]+: run\] Error 125$'

[ "$failures" -eq 0 ] || exit 1
echo "make run: ok"
