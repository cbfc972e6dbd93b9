#!/usr/bin/env bash
# Runs a command inside a fresh private network namespace where loopback is the only
# interface, so nothing the command does (ICE gathers every interface) can leave the machine.
set -euo pipefail
if [ "$#" -eq 0 ]; then echo "usage: $0 command [args...]" >&2; exit 2; fi
inner='ip link set lo up && sysctl -qw net.ipv6.conf.all.disable_ipv6=0 >/dev/null 2>&1; exec "$@"'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- bash -c "$inner" netns "$@"
fi
# Unprivileged: a user namespace gives us the right to make the network namespace.
exec unshare --user --map-root-user --net -- bash -c "$inner" netns "$@"
