#!/usr/bin/env bash
# The main job: installs the dependencies, builds the release preset and runs the cast demo
# (helper, host application and viewer) in a private network namespace. Options go to the
# demo: --seconds N, --relay, --loss P, --h265, --out DIR (see tools/demo/demo_main.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
bash scripts/netns-run.sh build/release/tools/demo/tkrtc-demo "$@"
