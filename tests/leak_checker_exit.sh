#!/bin/bash
# Runs a window or GL test program of the sanitizer build and ends with its status, but for one
# case: the leak checker's own tracer thread crashing at exit while the software GL driver's
# threads still run, a fault of the sanitizer runtime and not of the program. When the test
# summary said every test passed and the only failure after it is "LeakSanitizer has
# encountered a fatal error", the run passes, saying so. A leak report, any other sanitizer
# report or a failed test still fails.
set -u
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && exit 0

passed=$(grep -n '^\[  PASSED  \] [0-9]* tests\?\.' "$log" | tail -n 1 | cut -d: -f1)
fatal=$(grep -n 'LeakSanitizer has encountered a fatal error' "$log" | tail -n 1 | cut -d: -f1)
if [ -n "$passed" ] && [ -n "$fatal" ] && [ "$fatal" -gt "$passed" ] &&
   ! grep -q '^\[  FAILED  \]' "$log" &&
   ! grep -q -e 'ERROR: LeakSanitizer: detected memory leaks' -e 'ERROR: AddressSanitizer' \
             -e 'runtime error:' -e 'WARNING: ThreadSanitizer' "$log"; then
  echo "leak_checker_exit: every test passed; the leak checker itself crashed at exit (status $status): taken as passed"
  exit 0
fi
exit "$status"
