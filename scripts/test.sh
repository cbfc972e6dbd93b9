#!/usr/bin/env bash
# Installs the dependencies, builds a preset (default: debug) and runs its tests inside a
# private network namespace, then lists every skipped case with its reason. Extra arguments go
# to ctest (for example: -L threaded). With TKRTC_TESTS_MUST_RUN=1 (as in CI) a case that this
# machine cannot run (no root, a missing tool) fails instead of skipping.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
shift || true
bash scripts/install-deps.sh
bash scripts/lib-versions.sh
bash scripts/build.sh "$preset"
bash scripts/run-ctest.sh "$preset" "build/$preset/Testing/ctest-junit.xml" "$@"
