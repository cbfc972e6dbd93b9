#!/usr/bin/env bash
# Builds the release preset and runs every benchmark inside a private network namespace.
# Pass a name filter to run only some (for example: scripts/bench.sh crypto).
set -euo pipefail
cd "$(dirname "$0")/.."
filter="${1:-}"
bash scripts/install-deps.sh
bash scripts/build.sh release
for exe in $(find build/release/bench -type f -perm -u+x -name '*bench*' | sort); do
  name=$(basename "$exe")
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  echo "== $name"
  bash scripts/netns-run.sh "$exe"
done
