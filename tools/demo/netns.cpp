/*
 * Runs the nft command line tool to set up, read and remove random UDP loss, and moves the process
 * into its own network namespace. The loss functions share one nftables table named by kTable, so
 * starting creates it, the counter is read from its listing, and stopping deletes it whole.
 * Entering the namespace first keeps that table out of the host's rules.
 */
#include "netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "child_process.h"

namespace tkrtc_demo_run {

namespace {

constexpr const char* kTable = "tkrtc_demo";

// Runs nft with the given arguments; its output, when asked for, goes to *output.
bool nft(std::vector<std::string> args, std::string* output, std::string* error) {
  static const char* kPlaces[] = {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"};
  std::string program;
  // There is no break, so the last executable place wins: /usr/bin/nft is taken over /usr/sbin/nft
  // when both exist.
  for (const char* p : kPlaces)
    if (::access(p, X_OK) == 0) program = p;
  if (program.empty()) {
    if (error) *error = "nft is not installed (Debian package nftables)";
    return false;
  }
  SpawnSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::unique_ptr<ChildProcess> child = ChildProcess::spawn("nft", spec, error);
  if (!child) return false;
  child->close_input();
  std::string text;
  while (child->output_fd() >= 0) {
    for (const std::string& line : child->read_lines()) text += line + "\n";
    if (child->poll_exit() && child->output_fd() < 0) break;
    ::usleep(2000);
  }
  if (!child->wait_exit(std::chrono::seconds(10)) || child->exit_code() != 0) {
    if (error) *error = "nft " + (args.empty() ? std::string() : args[0]) + " failed";
    return false;
  }
  if (output) *output = text;
  return true;
}

}  // namespace

bool enter_private_network(std::string* error) {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (error)
      *error = std::string("cannot make a private network namespace (") + std::strerror(errno) +
               "); run as root or through scripts/netns-run.sh";
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first because SIOCSIFFLAGS replaces the whole set; IFF_UP is added
  // to them.
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) ::close(fd);
  if (!up && error) *error = std::string("cannot bring loopback up: ") + std::strerror(errno);
  return up;
}

bool start_udp_loss(int percent, std::string* error) {
  // Each step needs the one before it, and && stops at the first failure. With percent 5, numgen
  // yields 0 to 99 and the rule drops 0 to 4.
  return nft({"add", "table", "inet", kTable}, nullptr, error) &&
         nft({"add", "chain", "inet", kTable, "input", "{ type filter hook input priority 0 ; }"}, nullptr, error) &&
         nft({"add", "rule", "inet", kTable, "input", "meta", "l4proto", "udp", "numgen", "random", "mod", "100", "<",
              std::to_string(percent), "counter", "drop"},
             nullptr, error);
}

// The counter goes with the table, so read udp_loss_dropped before this.
bool stop_udp_loss(std::string* error) { return nft({"delete", "table", "inet", kTable}, nullptr, error); }

long udp_loss_dropped() {
  std::string text;
  if (!nft({"list", "table", "inet", kTable}, &text, nullptr)) return -1;
  // The rule's counter is listed as "packets 12 bytes 3400"; the 8 skips "packets " and atol stops
  // after 12.
  const size_t at = text.find("packets ");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 8);
}

}  // namespace tkrtc_demo_run
