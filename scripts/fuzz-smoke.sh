#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
bash scripts/build.sh fuzz
list=build/fuzz/fuzz-targets.txt
[ -s "$list" ] || { echo "no fuzz targets"; exit 0; }
while read -r t; do
  [ -n "$t" ] || continue
  exe=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)
  echo "== fuzz $t (${seconds}s)"
  corpus=$(mktemp -d)
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done < "$list"
