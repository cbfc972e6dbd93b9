#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
cmake --preset fuzz >/dev/null
list=build/fuzz/fuzz-targets.txt
[ -s "$list" ] || { echo "no fuzz targets"; exit 0; }
mapfile -t targets < <(grep -v '^$' "$list")
# Only the fuzz targets: the rest of the tree is built and tested by the other presets.
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  exe=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)
  echo "== fuzz $t (${seconds}s)"
  corpus=$(mktemp -d)
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done
