#!/usr/bin/env bash
# The robustness runners' command line: --help, and one clear message for each bad option;
# the code fuzzer's replay of an image.
#   command_line_test.sh SOAK CODE_FUZZ HELLO_IMAGE
set -uo pipefail
soak=$1
code_fuzz=$2
hello=$3
failed=0
check() {  # RUNNER ARGUMENTS STATUS TEXT: RUNNER ARGUMENTS ends with STATUS and prints TEXT
    local out status
    out=$($1 $2 2>&1)
    status=$?
    if [ "$status" -ne "$3" ] || [[ $out != *"$4"* ]]; then
        printf '%s %s: status %s, output:\n%s\n(expected status %s and: %s)\n' "$1" "$2" "$status" "$out" "$3" "$4"
        failed=1
    fi
}
for runner in "$soak" "$code_fuzz"; do
    name=$(basename "$runner")
    check "$runner" "--help" 0 "usage: $name [--seconds S] [--seed N]"
    check "$runner" "--seconds" 2 "$name: option '--seconds' needs a value"
    check "$runner" "--seconds -1" 2 "$name: --seconds takes a positive number, not '-1'"
    check "$runner" "--seconds 5x" 2 "$name: --seconds takes a positive number, not '5x'"
    check "$runner" "--seed -5" 2 "$name: --seed takes an unsigned 64-bit number, not '-5'"
    check "$runner" "--frob" 2 "$name: unknown option '--frob'"
done
check "$code_fuzz" "--replay" 2 "code_fuzz: option '--replay' needs a value"
check "$code_fuzz" "--replay $hello" 0 "code_fuzz: replay of $hello on the native engine: status 0, as defined"
check "$code_fuzz" "--replay /nonexistent" 2 "code_fuzz: /nonexistent cannot be read or is empty"
exit $failed
