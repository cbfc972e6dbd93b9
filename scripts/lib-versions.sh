#!/usr/bin/env bash
# Prints the versions of the libraries the stack runs on, so a failure on another machine can
# be read against them at once.
set -u
echo "Libraries:"
for p in libssl3 libnice10 libsrtp2-1 libusrsctp2 libopus0 libavcodec59 libglib2.0-0; do
  v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null) || v="not installed"
  printf '  %-14s %s\n' "$p" "${v:-not installed}"
done
