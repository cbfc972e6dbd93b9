// The demo's private network: a network namespace of the runner's own, which its children
// inherit, with loopback as the only interface, and random loss made with nftables (these
// kernels have no netem).
#pragma once

#include <string>

namespace tkrtc_demo_run {

// Moves the runner into a new network namespace and brings loopback up. Must run before the
// runner starts any child. Needs root, or a user namespace that grants it (scripts/netns-run.sh).
bool enter_private_network(std::string* error);

// Drops `percent` % of the UDP datagrams received in the namespace, at random, on the input
// hook (an output-hook drop would make the sender's sendto fail instead of losing the datagram).
bool start_udp_loss(int percent, std::string* error);
// Datagrams the rule has dropped so far; -1 when unknown.
long udp_loss_dropped();
// Removes the rule.
bool stop_udp_loss(std::string* error);

}  // namespace tkrtc_demo_run
