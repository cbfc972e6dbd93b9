#!/usr/bin/env bash
# The main job: installs the dependencies, builds what the cast demo runs (helper, host
# application, viewer and the runner, release preset; not the tests and benchmarks) and runs it
# in a private network namespace. Options go to the demo: --seconds N, --relay, --loss P,
# --h265, --out DIR (see tools/demo/demo_main.cpp). A relative --out DIR is taken from the
# folder this is started in; without --out the files go to demo-out in the repository.
set -euo pipefail

# Prints the arguments one per NUL-ended item, the value of --out made absolute from the folder
# $1 when it is relative: the demo runs from the repository's root, and its summary must name
# the folder the user meant.
absolute_out() {
  local from=$1
  shift
  local arg after_out=0
  for arg in "$@"; do
    if [ "$after_out" = 1 ] && [ -n "$arg" ] && [[ "$arg" != /* ]]; then
      arg="$from/$arg"
      after_out=0
    elif [ "$arg" = --out ]; then
      after_out=1
    else
      after_out=0
    fi
    printf '%s\0' "$arg"
  done
}

main() {
  local args=()
  if [ "$#" -gt 0 ]; then mapfile -d '' args < <(absolute_out "$PWD" "$@"); fi
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j"$(nproc)" --target tkrtc-demo
  bash scripts/netns-run.sh build/release/tools/demo/tkrtc-demo "${args[@]}"
}

# Sourced (by its test), it only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
