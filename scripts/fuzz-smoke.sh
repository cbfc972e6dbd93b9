#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds, starting from its
# checked-in seed corpus and dictionary when it has them.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
cmake --preset fuzz >/dev/null
list=build/fuzz/fuzz-targets.txt
[ -s "$list" ] || { echo "no fuzz targets"; exit 0; }
# One line per target: name|seed corpus folder|dictionary (either of the last two may be empty).
mapfile -t lines < <(grep -v '^$' "$list")
targets=()
for line in "${lines[@]}"; do targets+=("${line%%|*}"); done
# Only the fuzz targets: the rest of the tree is built and tested by the other presets.
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]}"
for line in "${lines[@]}"; do
  IFS='|' read -r t seeds dict <<<"$line"
  exe=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)
  # The run adds what it finds to a scratch copy; the checked-in seeds stay as they are.
  corpus=$(mktemp -d)
  if [ -n "$seeds" ]; then cp -R "$seeds"/. "$corpus"/; fi
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0)
  if [ -n "$dict" ]; then args+=(-dict="$dict"); fi
  echo "== fuzz $t (${seconds}s, $(ls "$corpus" | wc -l) seeds${dict:+, dictionary})"
  "$exe" "${args[@]}" "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done
