#!/usr/bin/env bash
# Installs the built tree, stripped, into a scratch prefix and builds the consumer in app/
# against that install (consume.sh). Arguments: build tree, consumer source folder, scratch
# folder, C compiler, CMake generator, expected version.
set -euo pipefail
build="$1" app="$2" work="$3" cc="$4" generator="$5" version="$6"
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
exec bash "$(dirname "$0")/consume.sh" "$prefix" "$app" "$work" "$cc" "$generator" "$version"
