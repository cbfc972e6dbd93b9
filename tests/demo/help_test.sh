#!/usr/bin/env bash
# Every program a user starts by hand answers --help with its usage on standard output, exit
# status 0 and nothing on standard error; and refuses a bad argument in one form: exit status
# 2, nothing on standard output, standard error naming the program and the bad option or value,
# then the usage.
#
#   help_test.sh NAME=PATH...     (every program of the table below, by name)
set -uo pipefail
declare -A path
for pair in "$@"; do path[${pair%%=*}]=${pair#*=}; done

# program | its arguments | what the error must name. Arguments never reach a network or a
# helper: each program checks them before it starts.
cases=(
  "tkrtc-demo|--no-such-option|unknown option --no-such-option"
  "tkrtc-demo|--loss 99|--loss needs a whole number from 0 to 50, not 99"
  "tkrtc-demo|--seconds|option --seconds needs a value"
  "tkrtc-cast|--no-such-option|unknown option --no-such-option"
  "tkrtc-cast|--pairing p --bind 300.1.2.3|--bind needs an IPv4 address such as 127.0.0.1, not 300.1.2.3"
  "tkrtc-cast|--pairing p --bind localhost|--bind needs an IPv4 address such as 127.0.0.1, not localhost"
  "tkrtc-cast|--pairing p --port 0|--port needs a whole number from 1 to 65535, not 0"
  "tkrtc-cast|--seconds 5|--pairing FILE is required"
  "tkrtc-viewer|--no-such-option|unknown option --no-such-option"
  "tkrtc-viewer|--pairing p --relay-fd x|--relay-fd needs a whole number from 0 to 1023, not x"
  "tkrtc-viewer|--pairing p --relay-fd 3|--relay-fd needs --key-out FILE"
  "tkrtc-code-compare|--no-such-option|unknown option --no-such-option"
  "TavikWebRTCHelper|--no-such-option|unknown option --no-such-option"
  "tkrtc-sign|--no-such-option|unknown option --no-such-option"
  "tkrtc-sign|sign only-a-file|wrong number of arguments for sign"
  "tkrtc-sign|no-such-command|unknown command no-such-command"
)

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}
scratch=$(mktemp -d)
out=$scratch/out
err=$scratch/err
trap 'rm -rf "$scratch"' EXIT

for name in "${!path[@]}"; do
  "${path[$name]}" --help >"$out" 2>"$err" </dev/null
  status=$?
  [ "$status" -eq 0 ] || fail "$name --help: exit $status"
  [[ "$(head -c 6 "$out")" == "usage:" ]] || fail "$name --help: no usage on standard output: $(head -3 "$out")"
  [ -s "$err" ] && fail "$name --help: wrote to standard error: $(head -3 "$err")"
done

for c in "${cases[@]}"; do
  IFS='|' read -r name args problem <<<"$c"
  program=${path[$name]:-}
  if [ -z "$program" ]; then
    fail "$name: not given to the test"
    continue
  fi
  read -r -a argv <<<"$args"
  # A runtime folder of the test's own: a program that let a bad argument through finds no
  # helper there, rather than someone else's.
  (cd "$scratch" && XDG_RUNTIME_DIR=$scratch exec "$program" "${argv[@]}") >"$out" 2>"$err" </dev/null
  status=$?
  [ "$status" -eq 2 ] || fail "$name $args: exit $status, not 2"
  [ -s "$out" ] && fail "$name $args: wrote to standard output: $(head -3 "$out")"
  [[ "$(head -1 "$err")" == "$name: $problem" ]] || fail "$name $args: first line \"$(head -1 "$err")\", not \"$name: $problem\""
  grep -q "^usage: $name" "$err" || fail "$name $args: no usage on standard error"
done

# Every program of the table was checked, --help included.
for name in tkrtc-demo tkrtc-cast tkrtc-viewer tkrtc-code-compare TavikWebRTCHelper tkrtc-sign; do
  [ -n "${path[$name]:-}" ] || fail "$name: not given to the test"
done
exit $((failures > 0))
