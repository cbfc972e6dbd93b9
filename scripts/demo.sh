#!/usr/bin/env bash
# The main job: installs the dependencies, builds the release preset and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
bash scripts/netns-run.sh build/release/tools/demo/tkrtc-demo "$@"
