#!/bin/sh
# quiet_unless_failed: runs a build step with its output kept in a file, shown only when
# the step fails or when VERBOSE is set (make V=1).
#   quiet_unless_failed.sh LOG COMMAND [ARG]...
log=$1
shift
status=0
"$@" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || { [ -n "${VERBOSE:-}" ] && [ "$VERBOSE" != 0 ]; }; then
    cat "$log"
fi
exit "$status"
