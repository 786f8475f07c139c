#!/usr/bin/env bash
# Runs a Windows test program under wine on a terminal of its own, so that it
# has a real console (wine draws it on that terminal) to read back and to send
# console control events on. What the program writes to its standard output
# and error goes to a file and is shown afterwards; the exit status is its own.
# Usage: windows_console.sh wine program.exe [arguments]
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
command=$(printf '%q ' "$@")
script -q -e -c "$command >'$log' 2>&1" /dev/null >/dev/null </dev/null
status=$?
cat "$log"
exit $status
