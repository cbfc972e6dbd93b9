#!/usr/bin/env bash
# scripts/demo.sh runs the demo from the repository's root: the arguments it hands on carry a
# relative --out taken from the caller's folder, and nothing else changed.
#
#   demo_script_test.sh PATH-OF-demo.sh
set -uo pipefail
source "$1"
set +e
from=/home/someone/work

# arguments given | arguments handed on (items joined by blanks)
cases=(
  "--out myout|--out $from/myout"
  "--out ./a/b --seconds 3|--out $from/./a/b --seconds 3"
  "--out /abs/dir|--out /abs/dir"
  "--seconds 5 --relay --out x|--seconds 5 --relay --out $from/x"
  "--loss 10 --h265|--loss 10 --h265"
  "--out|--out"
  "|"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r given expected <<<"$c"
  read -r -a argv <<<"$given"
  mapfile -d '' got < <(absolute_out "$from" "${argv[@]}")
  if [ "${got[*]}" != "$expected" ]; then
    echo "\"$given\": handed on \"${got[*]}\", not \"$expected\""
    failures=$((failures + 1))
  fi
done
# An empty value stays empty: the demo refuses it itself.
mapfile -d '' got < <(absolute_out "$from" --out "")
if [ "${#got[@]}" -ne 2 ] || [ -n "${got[1]}" ]; then
  echo "an empty --out value was changed to \"${got[1]:-}\""
  failures=$((failures + 1))
fi

# main hands those arguments to the demo: the installing, the building and the network
# namespace are stood in for, and the caller's folder is one of the test's own.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bash() {
  if [ "$1" = scripts/netns-run.sh ]; then
    shift
    printf '%s\0' "$@" >"$scratch/handed"
  fi
}
cmake() { :; }
mkdir "$scratch/caller"
(cd "$scratch/caller" && main --seconds 2 --out myout)
mapfile -d '' got <"$scratch/handed"
expected="build/release/tools/demo/tkrtc-demo --seconds 2 --out $scratch/caller/myout"
if [ "${got[*]}" != "$expected" ]; then
  echo "main handed on \"${got[*]}\", not \"$expected\""
  failures=$((failures + 1))
fi
exit $((failures > 0))
