// Helpers for tests and benches that make a network namespace of their own and drop received
// packets in it with nftables (these kernels have no netem).
#ifndef TKRTC_TEST_NETNS_UTIL_H
#define TKRTC_TEST_NETNS_UTIL_H

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace media_e2e {

// Moves the process into a fresh network namespace with only loopback up. Must run before any
// thread or socket exists (the stack's threads inherit the namespace they are created in).
inline bool enter_private_netns() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

// The UDP ports of a session's local candidates ("candidate:... <ip> <port> typ ...").
inline std::set<int> candidate_ports(const std::vector<std::string> &candidates) {
  std::set<int> ports;
  for (const auto &c : candidates) {
    std::istringstream in(c);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    for (size_t i = 0; i + 2 < f.size(); ++i)
      if (f[i + 2] == "typ" && i >= 1) ports.insert(std::atoi(f[i + 1].c_str()));
  }
  return ports;
}

// "5000, 5001" for an nftables set.
inline std::string port_list(const std::set<int> &ports) {
  std::string list;
  for (int p : ports) list += (list.empty() ? "" : ", ") + std::to_string(p);
  return list;
}

// Drops `percent` % of the UDP datagrams received on `ports`, at random, on the input hook (an
// output-hook drop would make sendto fail instead of losing the datagram silently).
inline bool drop_received(const std::set<int> &ports, int percent) {
  if (ports.empty()) return false;
  const std::string rules =
      "nft add table inet tkrtc_loss && "
      "nft add chain inet tkrtc_loss input '{ type filter hook input priority 0; }' && "
      "nft add rule inet tkrtc_loss input udp dport '{ " +
      port_list(ports) + " }' numgen random mod 100 '<' " + std::to_string(percent) + " counter drop";
  return std::system(rules.c_str()) == 0;
}

// Like drop_received, but no RTP packet is lost more than twice: its first copy and the resend
// that answers the first request for it (RTP sends a resend as the same packet, sequence number
// included). Independent random loss now and then takes every copy a receiver has time to ask
// for, which no repair can mend; with this rule every loss is within reach of a repeated
// request, and a resend is still lost as often as any other packet. The sequence number is read
// from every datagram, RTCP and STUN included, so those only ever spare a packet.
inline bool drop_received_at_most_twice(const std::set<int> &ports, int percent) {
  if (ports.empty()) return false;
  const std::string seq = "@th,80,16";  // bytes 2 and 3 of the UDP payload
  const std::string in = "nft add rule inet tkrtc_loss input udp dport '{ " + port_list(ports) + " }' ";
  const std::string chance = " numgen random mod 100 '<' " + std::to_string(percent);
  const std::vector<std::string> steps = {
      "nft add table inet tkrtc_loss",
      "nft add set inet tkrtc_loss once '{ typeof " + seq + "; flags dynamic; size 65535; }'",
      "nft add set inet tkrtc_loss twice '{ typeof " + seq + "; flags dynamic; size 65535; }'",
      "nft add chain inet tkrtc_loss input '{ type filter hook input priority 0; }'",
      in + seq + " @twice accept",
      in + seq + " @once" + chance + " add @twice '{ " + seq + " }' counter drop",
      in + seq + " @once accept",
      in + chance + " add @once '{ " + seq + " }' counter drop",
  };
  std::string rules;
  for (const auto &step : steps) rules += (rules.empty() ? "" : " && ") + step;
  return std::system(rules.c_str()) == 0;
}

inline void stop_dropping() { [[maybe_unused]] int rc = std::system("nft delete table inet tkrtc_loss 2>/dev/null"); }

// What each dropping rule has dropped so far, in the order of the rules; empty when the table
// cannot be read.
inline std::vector<long> dropped_by_rule() {
  FILE *f = popen("nft list table inet tkrtc_loss 2>/dev/null", "r");
  if (f == nullptr) return {};
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
  pclose(f);
  std::vector<long> counts;
  for (size_t at = text.find("packets "); at != std::string::npos; at = text.find("packets ", at + 8))
    counts.push_back(std::atol(text.c_str() + at + 8));
  return counts;
}

// Packets the rules have dropped so far, -1 when the table cannot be read.
inline long dropped_packets() {
  const auto counts = dropped_by_rule();
  long total = 0;
  for (long c : counts) total += c;
  return counts.empty() ? -1 : total;
}

// Of what drop_received_at_most_twice dropped, the packets that were resends.
inline long dropped_resends() {
  const auto counts = dropped_by_rule();
  return counts.size() == 2 ? counts[0] : -1;
}

// One counter of the Udp line of /proc/net/snmp, which the kernel keeps per namespace; -1 when
// it cannot be read.
inline long udp_counter(const std::string &counter) {
  FILE *f = std::fopen("/proc/net/snmp", "r");
  if (f == nullptr) return -1;
  std::vector<std::string> lines;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f) != nullptr)
    if (std::string(buf).rfind("Udp:", 0) == 0) lines.emplace_back(buf);
  std::fclose(f);
  if (lines.size() < 2) return -1;
  std::istringstream names(lines[0]), values(lines[1]);
  for (std::string name, value; names >> name && values >> value;)
    if (name == counter) return std::atol(value.c_str());
  return -1;
}

// Datagrams the kernel dropped in this namespace because a UDP socket's receive buffer was full.
inline long udp_receive_buffer_drops() { return udp_counter("RcvbufErrors"); }

// Datagrams a UDP socket of this namespace could not send because its send buffer was full.
inline long udp_send_buffer_drops() { return udp_counter("SndbufErrors"); }

}  // namespace media_e2e

#endif  // TKRTC_TEST_NETNS_UTIL_H
