#!/usr/bin/env bash
# Runs a built preset's tests with ctest inside a private network namespace, then lists every
# case that was skipped, with its kind and reason (scripts/skipped-cases.py). The exit status
# is ctest's: a skip is no failure, unless TKRTC_TESTS_MUST_RUN=1 turns a case this machine
# cannot run into one (tests/support/test_run.h).
#   bash scripts/run-ctest.sh <preset> <JUnit file> [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -lt 2 ]; then echo "usage: $0 <preset> <JUnit file> [ctest arguments...]" >&2; exit 2; fi
preset="$1" junit="$(realpath -m "$2")"
shift 2
cases="build/$preset/Testing/cases"
# Each GoogleTest program writes its report there; a report left from an earlier run must not
# be read as this run's.
rm -rf "$cases" "$junit"
mkdir -p "$(dirname "$junit")"
rc=0
bash scripts/netns-run.sh ctest --test-dir "build/$preset" --output-on-failure -j"$(nproc)" --no-tests=error \
  --output-junit "$junit" "$@" || rc=$?
echo
/usr/bin/python3 scripts/skipped-cases.py "$junit" "$cases"
exit "$rc"
