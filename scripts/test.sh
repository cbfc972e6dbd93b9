#!/usr/bin/env bash
# Installs the dependencies, builds a preset (default: debug) and runs its tests inside a
# private network namespace. Extra arguments go to ctest (for example: -L threaded).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
shift || true
bash scripts/install-deps.sh
bash scripts/lib-versions.sh
bash scripts/build.sh "$preset"
bash scripts/netns-run.sh ctest --test-dir "build/$preset" --output-on-failure \
  -j"$(nproc)" --no-tests=error "$@"
