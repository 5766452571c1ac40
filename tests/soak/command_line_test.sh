#!/usr/bin/env bash
# The soak runner's command line: --help, and one clear message for each bad option.
#   command_line_test.sh SOAK
set -uo pipefail
soak=$1
failed=0
check() {  # ARGUMENTS STATUS TEXT: soak ARGUMENTS ends with STATUS and prints TEXT
    local out status
    out=$($soak $1 2>&1)
    status=$?
    if [ "$status" -ne "$2" ] || [[ $out != *"$3"* ]]; then
        printf 'soak %s: status %s, output:\n%s\n(expected status %s and: %s)\n' "$1" "$status" "$out" "$2" "$3"
        failed=1
    fi
}
check "--help" 0 "usage: soak [--seconds S] [--seed N]"
check "--seconds" 2 "soak: option '--seconds' needs a value"
check "--seconds -1" 2 "soak: --seconds takes a positive number, not '-1'"
check "--seconds 5x" 2 "soak: --seconds takes a positive number, not '5x'"
check "--seed -5" 2 "soak: --seed takes an unsigned 64-bit number, not '-5'"
check "--frob" 2 "soak: unknown option '--frob'"
exit $failed
