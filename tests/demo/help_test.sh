#!/usr/bin/env bash
# Every program a user starts by hand answers --help with its usage on standard output and exit
# status 0, writes nothing to standard error, and refuses an unknown option with status 2 (the
# tools) or at least non-zero.
set -uo pipefail
failures=0
for program in "$@"; do
  name=$(basename "$program")
  out=$("$program" --help 2>/tmp/help-err.$$)
  status=$?
  err=$(cat /tmp/help-err.$$)
  if [ "$status" -ne 0 ]; then echo "$name --help: exit $status"; failures=$((failures + 1)); fi
  if [[ "$out" != usage:* ]]; then echo "$name --help: no usage on stdout: $out"; failures=$((failures + 1)); fi
  if [ -n "$err" ]; then echo "$name --help: wrote to stderr: $err"; failures=$((failures + 1)); fi
  if "$program" --no-such-option >/dev/null 2>&1 </dev/null; then
    echo "$name: accepted an unknown option"; failures=$((failures + 1))
  fi
done
rm -f /tmp/help-err.$$
exit $((failures > 0))
