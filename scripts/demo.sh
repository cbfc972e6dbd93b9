#!/usr/bin/env bash
# The main job: installs the dependencies, builds what the cast demo runs (helper, host
# application, viewer and the runner, release preset; not the tests and benchmarks) and runs it
# in a private network namespace. Options go to the demo: --seconds N, --relay, --loss P,
# --h265, --out DIR (see tools/demo/demo_main.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target tkrtc-demo
bash scripts/netns-run.sh build/release/tools/demo/tkrtc-demo "$@"
