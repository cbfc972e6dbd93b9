#!/usr/bin/env bash
# Installs the built tree into a scratch prefix and builds the consumer in app/ against it,
# through the CMake package and through pkg-config; both programs must run and succeed.
# Arguments: build tree, consumer source folder, scratch folder, C compiler, CMake generator,
# expected version.
set -euo pipefail
build="$1" app="$2" work="$3" cc="$4" generator="$5" version="$6"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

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
