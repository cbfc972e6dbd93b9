#!/usr/bin/env bash
# Runs a preset's tests several times with every core kept busy beside them (stress-ng, one CPU
# worker per core), to show that no test's result depends on how fast the machine runs.
#   bash scripts/test-under-load.sh [preset] [runs] [ctest arguments...]
# Defaults: debug, 3 runs. Each run's full output is kept in build/<preset>/load-runs/ (with the
# skipped cases and their reasons at its end); the summary lists every run with the tests that
# failed and the cases that were skipped, and the exit status is 1 when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
runs="${2:-3}"
shift 2 || shift $#
bash scripts/install-deps.sh
bash scripts/build.sh "$preset"
out="build/$preset/load-runs"
mkdir -p "$out"
status=0
for i in $(seq 1 "$runs"); do
  stress-ng --cpu "$(nproc)" --timeout 2h >/dev/null 2>&1 &
  load=$!
  start=$(date +%s)
  rc=0
  bash scripts/run-ctest.sh "$preset" "$out/run-$i.xml" "$@" >"$out/run-$i.log" 2>&1 || rc=$?
  kill "$load" 2>/dev/null || true
  wait "$load" 2>/dev/null || true
  failed=$(sed -n '/The following tests FAILED:/,$p' "$out/run-$i.log" | grep -oE '[0-9]+ - [A-Za-z0-9_]+' |
    sed 's/^[0-9]* - //' | tr '\n' ' ' || true)
  # From each program's whole report of its cases, not from ctest's cut copy of its output.
  skipped=$(/usr/bin/python3 scripts/skipped-cases.py "$out/run-$i.xml" "build/$preset/Testing/cases" --brief)
  echo "run $i: $([ "$rc" -eq 0 ] && echo passed || echo FAILED) in $(($(date +%s) - start)) s;" \
    "failed: ${failed:-none}; skipped: $skipped"
  [ "$rc" -eq 0 ] || status=1
done
exit "$status"
