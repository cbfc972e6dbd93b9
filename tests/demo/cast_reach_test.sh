#!/usr/bin/env bash
# tkrtc-cast without a helper to reach: it says where it looks before anything can wait, and
# fails at once, saying what to do, when the runtime folder or the socket is not there.
#
#   cast_reach_test.sh PATH-OF-tkrtc-cast
set -uo pipefail
cast=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 700 "$scratch"
uid=$(id -u)
start=". Start TavikWebRTCHelper first, with the same XDG_RUNTIME_DIR (helper/README.md, \"Running by hand\")"
set_xdg="; set XDG_RUNTIME_DIR to a folder only this user can enter (for example /run/user/$uid) and start again"
sock=$scratch/run/tkrtc/com.tavik.TavikWebRTCHelper.sock

# what | XDG_RUNTIME_DIR | folders to make first | the lines the cast prints (\n between)
cases=(
  "a runtime folder that does not exist|$scratch/missing||error cannot reach the helper: $scratch/missing: No such file or directory$set_xdg$start"
  "no helper ever started there|$scratch/run|$scratch/run|error cannot reach the helper: $scratch/run/tkrtc: No such file or directory$start"
  "no socket in the helper's folder|$scratch/run|$scratch/run $scratch/run/tkrtc|event connecting to TavikWebRTCHelper at $sock\nerror cannot reach the helper: $sock: No such file or directory: no helper is listening there$start"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r what xdg folders expected <<<"$c"
  rm -rf "$scratch/run" "$scratch/missing"
  for f in $folders; do mkdir -m 700 "$f"; done
  out=$(XDG_RUNTIME_DIR=$xdg "$cast" --pairing "$scratch/pairing.txt" </dev/null 2>&1)
  status=$?
  if [ "$status" -ne 1 ]; then
    echo "$what: exit $status, not 1"
    failures=$((failures + 1))
  fi
  if [ "$out" != "$(printf '%b' "$expected")" ]; then
    printf '%s: printed\n%s\nnot\n%b\n' "$what" "$out" "$expected"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
