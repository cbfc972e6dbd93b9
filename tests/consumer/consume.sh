#!/usr/bin/env bash
# Builds the consumer in app/ against an installed, stripped library: through the CMake package
# and through pkg-config (with an rpath, and without one run through LD_LIBRARY_PATH, as the
# README says); every program must run and succeed.
# Arguments: install prefix, consumer source folder, scratch folder (its cmake/ and the programs
# go there), C compiler, CMake generator, expected version.
set -euo pipefail
prefix="$1" app="$2" work="$3" cc="$4" generator="$5" version="$6"
mkdir -p "$work"
rm -rf "$work/cmake"
library=$(find "$prefix" -name 'libTavikWebRTC.so.*.*' -print -quit)
if [ -z "$library" ]; then
  echo "no libTavikWebRTC.so under $prefix" >&2
  exit 1
fi
if readelf -S "$library" | grep -q '\.debug_info'; then
  echo "the stripped install kept debug sections: $library" >&2
  exit 1
fi

echo "== find_package(TavikWebRTC)"
cmake -S "$app" -B "$work/cmake" -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DTKRTC_EXPECTED_VERSION="$version" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

echo "== pkg-config TavikWebRTC"
pc_dir=$(dirname "$(find "$prefix" -name TavikWebRTC.pc -print -quit)")
export PKG_CONFIG_PATH="$pc_dir"
[ "$(pkg-config --modversion TavikWebRTC)" = "$version" ]
libdir=$(pkg-config --variable=libdir TavikWebRTC)
# shellcheck disable=SC2046 # the flags are meant to split into words
"$cc" -std=c11 -Wall -Wextra -Werror -DTKRTC_EXPECTED_VERSION="\"$version\"" "$app/main.c" \
  $(pkg-config --cflags --libs TavikWebRTC) -Wl,-rpath,"$libdir" -o "$work/pkgconfig-consumer"
"$work/pkgconfig-consumer"

echo "== pkg-config TavikWebRTC, no rpath: LD_LIBRARY_PATH"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -DTKRTC_EXPECTED_VERSION="\"$version\"" "$app/main.c" \
  $(pkg-config --cflags --libs TavikWebRTC) -o "$work/pkgconfig-consumer-plain"
# Without either it cannot start, unless the machine has a copy of the library in a folder the
# dynamic linker searches anyway.
if ! env -u LD_LIBRARY_PATH "$work/pkgconfig-consumer-plain" 2>"$work/plain.err" >/dev/null; then
  grep -q "cannot open shared object file" "$work/plain.err"
fi
LD_LIBRARY_PATH="$libdir" "$work/pkgconfig-consumer-plain"
