#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent: when everything is already present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-dev llvm clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libnice-dev libglib2.0-dev
  libsrtp2-dev
  libusrsctp-dev
  libopus-dev
  libavcodec-dev libavutil-dev libswscale-dev
  libutf8proc-dev
  iproute2 nftables util-linux procps stress-ng
  coturn
  python3-aiortc python3-av python3-numpy
  gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-libav python3-gi gir1.2-gst-plugins-bad-1.0
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

# coturn is here for the STUN/TURN tests, which start their own server inside network
# namespaces. The package enables a system-wide service with Debian's default configuration;
# that server is not wanted on a build machine, so it is stopped and disabled.
if [[ " ${missing[*]} " == *" coturn "* ]] && command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now coturn >/dev/null 2>&1 || true
fi
