#!/usr/bin/env bash
# Runs a command in a network namespace of its own with loopback and one veth pair whose two
# ends stay inside it: some ICE implementations ignore loopback-only hosts, and nothing in
# such a namespace can reach another machine. IPv6 is off so no address waits for
# duplicate-address detection.
set -euo pipefail
inner='ip link set lo up
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 >/dev/null 2>&1 || true
sysctl -qw net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1 || true
ip link add tkrtc0 type veth peer name tkrtc1
ip addr add 10.77.0.1/24 dev tkrtc0
ip link set tkrtc0 up
ip link set tkrtc1 up
exec "$@"'
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- bash -c "$inner" interop "$@"
fi
exec unshare --user --map-root-user --net -- bash -c "$inner" interop "$@"
