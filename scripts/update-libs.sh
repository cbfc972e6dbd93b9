#!/usr/bin/env bash
# Brings the libraries the stack and the tests link to Debian's current versions (security
# updates included), so the tests run against what a maintained machine has. Only these
# packages move; anything not installed yet is left to scripts/install-deps.sh.
set -euo pipefail

LIBS=(
  openssl libssl3 libssl-dev
  libnice10 libnice-dev
  libsrtp2-1 libsrtp2-dev
  libusrsctp2 libusrsctp-dev
  libopus0 libopus-dev
  libavcodec59 libavcodec-dev libavutil57 libavutil-dev libswscale6 libswscale-dev
  libglib2.0-0 libglib2.0-dev libglib2.0-bin
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --only-upgrade --no-install-recommends "${LIBS[@]}"
