#!/usr/bin/env bash
# Runs the README's "Build and install only the library" commands exactly as they are written
# there (read from the README itself, so the two cannot drift), with the install prefix swapped
# for a scratch folder, then builds the small consumer program against that install. The build
# must also be free of compiler warnings: the plain configure does not make them errors, so this
# check is what keeps the documented build type clean.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

readme_prefix=/opt/tavik
block=$(awk '
  /^Build and install only the library/ { found = 1 }
  found && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }
' README.md)
if [ -z "$block" ] || ! grep -q -- "--prefix $readme_prefix" <<<"$block"; then
  echo "README: no library-only build block installing to $readme_prefix" >&2
  exit 1
fi

scratch=$(mktemp -d /tmp/tkrtc-readme-lib.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
# The README's build folder starts empty, as on a fresh clone.
build_dir=$(sed -n 's/^cmake -B \([^ ]*\) .*/\1/p' <<<"$block" | head -n 1)
[ -n "$build_dir" ] && rm -rf "$build_dir"

# The commands as written; only the build runs on every core, as a user with a parallel default would.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
log="$scratch/build.log"
while IFS= read -r line; do
  command=${line%%#*}
  command=${command//$readme_prefix/$prefix}
  [ -n "${command// /}" ] || continue
  echo "+ $command"
  # shellcheck disable=SC2086 # the README's words split as the shell would split them
  if ! eval "$command" >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "README library-only build: '$command' failed" >&2
    exit 1
  fi
done <<<"$block"

if grep -E -n '(warning|error): ' "$log" >&2; then
  echo "README library-only build: the compiler warned (lines above)" >&2
  exit 1
fi

version=$(sed -n 's/^#define TKRTC_VERSION_STRING "\(.*\)"/\1/p' TavikWebRTC/include/tavik_webrtc.h)
bash tests/consumer/consume.sh "$prefix" tests/consumer/app "$scratch/consumer" cc "Unix Makefiles" "$version"
echo "README library-only build: built, installed stripped and used by the consumer"
