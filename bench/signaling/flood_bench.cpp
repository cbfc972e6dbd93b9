// The signaling host under floods, in a network namespace of the harness's own (root needed).
// A flooder child process (tests/signaling/flooder.h), forked before any thread starts, sends
// from many addresses of its own on loopback while this process runs the host and its viewers.
// Scenarios:
//   junk [hold=60]         junk message 1s (random cookies) at full speed from 100 addresses:
//                          an established session for `hold` seconds, exchanging a message a
//                          second, then 5 fresh dials, 3 s apart
//   valid [sources=100] [seconds=10]
//                          message 1s under valid cookies at full speed: what the flooder sent
//                          and the host read, the datagrams the kernel dropped because the host
//                          socket's queue was full (RcvbufErrors of /proc/net/snmp and the
//                          socket's own count), the host's CPU per datagram and its busiest
//                          thread's share of a core
//   returning [sources=400] [per_source=0]
//                          the same flood (`per_source` a second from each address, 0: full
//                          speed) while a viewer that connected before dials again 5 times, 3 s
//                          apart: time to connected on both ends
//   cookies [sources=1000] [per_source=10] [dials=10]
//                          cookie requests, `per_source` a second from each address, while a
//                          returning viewer and first-time viewers (each on a new address) dial:
//                          their connect times and medians
//   legacy [sources=1000] [seconds=10]
//                          datagrams of the legacy types 1 and 2 at full speed: the answers the
//                          flood drew back, per second, beside the ceiling of clear answers
//   relay [trials=4]       relayed signaling with junk message 1s fed through tkrtc_feed_signal
//                          at rising rates: the genuine viewer's connect time at each
// Without arguments every scenario runs with shorter defaults (junk for 20 s, one relay trial
// per rate), in about ten minutes.
// The host's CPU is this process's (its viewers and media threads add little beside the host's
// io thread); the machine's load average is printed with each scenario.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/media_paths/netns_util.h"
#include "../../tests/signaling/engine.h"
#include "../../tests/signaling/engine_internal.h"
#include "../../tests/signaling/flooder.h"
#include "../../tests/signaling/raw_peer.h"
#include "../../tests/signaling/relay.h"
#include "signaling/limits.h"

namespace {

using namespace engine;

constexpr uint16_t kPort = 47600;

double since_ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU clock ticks of each thread of this process.
std::map<int, long> thread_ticks() {
  std::map<int, long> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string w; rest >> w;) fields.push_back(w);
    if (fields.size() > 12) out[std::atoi(e->d_name)] = std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
  }
  closedir(d);
  return out;
}

// The largest share of one core any thread took between two snapshots.
double busiest_thread_share(const std::map<int, long>& before, const std::map<int, long>& after, double seconds) {
  long most = 0;
  for (const auto& [tid, ticks] : after) {
    const auto b = before.find(tid);
    most = std::max(most, ticks - (b != before.end() ? b->second : 0));
  }
  return 100.0 * static_cast<double>(most) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

// The kernel's count of datagrams dropped for a full receive queue, for one UDP port of this
// namespace (the last column of /proc/net/udp).
long socket_drops(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);
  long drops = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    if (w.size() < 13) continue;
    const auto colon = w[1].find(':');
    if (colon != std::string::npos && std::stoul(w[1].substr(colon + 1), nullptr, 16) == port)
      drops += std::atol(w.back().c_str());
  }
  return drops;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The flooder child, forked before any thread exists. It takes one flood at a time over a
// pipe: the options to start with, then any byte to stop, answering with its counts.
class FloodChild {
 public:
  bool fork_now() {
    int cmd[2], rep[2];
    if (pipe(cmd) != 0 || pipe(rep) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(cmd[1]);
      close(rep[0]);
      serve(cmd[0], rep[1]);
    }
    close(cmd[0]);
    close(rep[1]);
    cmd_ = cmd[1];
    rep_ = rep[0];
    return true;
  }
  ~FloodChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts a flood; false if the flooder could not open its sockets or fetch its cookies.
  bool start(const flood::Options& o) {
    char ok = 0;
    return write(cmd_, &o, sizeof o) == sizeof o && read(rep_, &ok, 1) == 1 && ok == 1;
  }
  flood::Flooder::Counts stop() {
    flood::Flooder::Counts c;
    const char b = 's';
    if (write(cmd_, &b, 1) != 1 || read(rep_, &c, sizeof c) != sizeof c) return {};
    return c;
  }

 private:
  [[noreturn]] static void serve(int cmd, int rep) {
    for (;;) {
      flood::Options o;
      if (read(cmd, &o, sizeof o) != sizeof o) _exit(0);
      flood::Flooder f(o);
      const char ok = f.prepare() ? 1 : 0;
      if (write(rep, &ok, 1) != 1) _exit(0);
      if (!ok) {
        char b;
        if (read(cmd, &b, 1) != 1) _exit(0);
        const flood::Flooder::Counts none;
        if (write(rep, &none, sizeof none) != sizeof none) _exit(0);
        continue;
      }
      const auto c = f.run([cmd](const flood::Flooder::Counts&) {
        pollfd p{cmd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
      });
      char b;
      if (read(cmd, &b, 1) != 1 || write(rep, &c, sizeof c) != sizeof c) _exit(0);
    }
  }

  pid_t pid_ = -1;
  int cmd_ = -1;
  int rep_ = -1;
};

FloodChild g_flooder;

flood::Options flood_of(flood::Kind kind, int sources, int net, double per_source = 0) {
  flood::Options o;
  o.kind = kind;
  o.host = raw::address("127.0.0.1", kPort);
  o.sources = sources;
  o.net = net;
  o.per_source = per_source;
  return o;
}

// A LAN host on every address of the namespace, and the identity of its one enrolled viewer.
struct LanHost {
  LanHost() {
    ok = pair_up(host, first, host_id, viewer_id) && tkrtc_set_signaling_endpoint(host.s, "", kPort) == TKRTC_OK &&
         tkrtc_start(host.s) == TKRTC_OK;
  }
  const SignalingTransport::Counters& counters() { return *counters_of(host.s); }
  // A viewer session of the enrolled identity dials `ip` (its address as the host sees it) and
  // the time to connected on both ends comes back; negative when it did not connect in time.
  double dial(const char* ip, std::chrono::milliseconds limit = 60s) {
    End v(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
    tkrtc_set_viewer_identity(v.s, viewer_id.priv.data(), host_id.pub.data());
    tkrtc_set_signaling_endpoint(v.s, ip, kPort);
    const auto t = Clock::now();
    tkrtc_start(v.s);
    const bool connected = all_connected({&host, &v}, limit);
    const double ms = since_ms(t);
    v.destroy();
    wait_for_next_viewer();
    return connected ? ms : -ms;
  }
  // The first viewer connects from 127.0.0.1; false when it does not.
  bool connect_first() {
    return ok && tkrtc_set_signaling_endpoint(first.s, "127.0.0.1", kPort) == TKRTC_OK &&
           tkrtc_start(first.s) == TKRTC_OK && all_connected({&host, &first});
  }
  // The first viewer connected and left, so 127.0.0.1 is an address that completed a handshake.
  bool first_came_and_went() {
    if (!connect_first()) return false;
    first.destroy();
    wait_for_next_viewer();
    return true;
  }
  // The host notices the viewer's close and waits for the next one.
  void wait_for_next_viewer() {
    const auto until = Clock::now() + 30s;
    while (host.state() == TKRTC_STATE_CONNECTED && Clock::now() < until) std::this_thread::sleep_for(10ms);
  }

  Identity host_id, viewer_id;
  End host{EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false}};
  End first{EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false}};
  bool ok = false;
};

void print_dial(const char* what, int i, double ms) {
  std::printf("  %s %d: %s in %.0f ms\n", what, i, ms >= 0 ? "connected" : "NOT connected", ms >= 0 ? ms : -ms);
}

// ---- junk: the established session and fresh dials under junk message 1s ----
bool junk(int hold) {
  std::printf("== junk message 1s at full speed from 100 addresses, %d s with a session, then 5 dials (load %s)\n",
              hold, load_average().c_str());
  LanHost h;
  if (!h.connect_first()) {
    std::printf("  no session before the flood\n");
    return false;
  }
  const auto& c = h.counters();
  if (!g_flooder.start(flood_of(flood::Kind::Junk, 100, 30))) return false;
  const uint64_t received0 = c.received.load();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  int sent_msgs = 0;
  bool alive = true;
  while (Clock::now() - t0 < std::chrono::seconds(hold)) {
    const std::string msg = "tick " + std::to_string(sent_msgs);
    if (tkrtc_send_data(h.first.s, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == TKRTC_OK) ++sent_msgs;
    std::this_thread::sleep_for(1s);
    alive = alive && h.host.state() == TKRTC_STATE_CONNECTED && h.first.state() == TKRTC_STATE_CONNECTED;
  }
  const double secs = since_ms(t0) / 1000.0;
  const uint64_t received = c.received.load() - received0;
  const double cpu = cpu_seconds() - cpu0;
  size_t got = 0;
  {
    std::lock_guard<std::mutex> lock(h.host.ev.m);
    got = h.host.ev.data.size();
  }
  std::printf("  established session: %s; data messages %zu of %d arrived\n", alive ? "survived" : "ENDED", got,
              sent_msgs);
  h.first.destroy();
  while (h.host.state() == TKRTC_STATE_CONNECTED) std::this_thread::sleep_for(10ms);
  int within_2s = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    const double ms = h.dial("127.0.0.1");
    print_dial("dial", i + 1, ms);
    within_2s += ms >= 0 && ms <= 2000 ? 1 : 0;
    while (Clock::now() - t < 3s) std::this_thread::sleep_for(10ms);
  }
  const auto f = g_flooder.stop();
  const double all = since_ms(t0) / 1000.0;
  std::printf(
      "  flooder sent %.0f/s over the whole run; host read %.0f/s over the hold; cookies sent %llu, held back "
      "%llu\n",
      static_cast<double>(f.sent) / all, static_cast<double>(received) / secs,
      static_cast<unsigned long long>(c.cookies_sent.load()),
      static_cast<unsigned long long>(c.cookies_limited.load()));
  std::printf("  host cost per junk datagram read: %.2f us of CPU\n",
              received ? cpu * 1e6 / static_cast<double>(received) : 0.0);
  std::printf("  dials connected within 2 s: %d of 5\n", within_2s);
  return alive && within_2s == 5;
}

// ---- valid: can the host read everything a flood under valid cookies sends? ----
bool valid(int sources, int seconds) {
  std::printf("== message 1s under valid cookies at full speed from %d addresses, %d s (load %s)\n", sources, seconds,
              load_average().c_str());
  LanHost h;
  if (!h.ok) return false;
  const auto& c = h.counters();
  if (!g_flooder.start(flood_of(flood::Kind::Valid, sources, 30))) {
    std::printf("  the flooder could not fetch its cookies\n");
    return false;
  }
  const long snmp0 = media_e2e::udp_receive_buffer_drops();
  const long drops0 = socket_drops(kPort);
  const uint64_t received0 = c.received.load(), handshakes0 = c.handshakes.load();
  const double cpu0 = cpu_seconds();
  const auto ticks0 = thread_ticks();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto f = g_flooder.stop();
  const double secs = since_ms(t0) / 1000.0;
  // Let the host finish what is queued before counting what it read.
  std::this_thread::sleep_for(300ms);
  const double cpu = cpu_seconds() - cpu0;
  const double busiest = busiest_thread_share(ticks0, thread_ticks(), secs);
  const uint64_t received = c.received.load() - received0;
  const long snmp = media_e2e::udp_receive_buffer_drops() - snmp0;
  const long drops = socket_drops(kPort) - drops0;
  std::printf("  flooder sent %.0f/s; host read %.0f/s (%.1f%% of them)\n", static_cast<double>(f.sent) / secs,
              static_cast<double>(received) / secs,
              100.0 * static_cast<double>(received) / static_cast<double>(f.sent ? f.sent : 1));
  std::printf("  receive-queue drops: RcvbufErrors +%ld in the namespace, +%ld at the host's socket\n", snmp, drops);
  std::printf("  host CPU per datagram read: %.2f us; busiest thread %.0f%% of a core\n",
              received ? cpu * 1e6 / static_cast<double>(received) : 0.0, busiest);
  std::printf("  stopped by the per-address check rate %llu, budget %llu; handshakes %llu\n",
              static_cast<unsigned long long>(c.dropped_checks.load()),
              static_cast<unsigned long long>(c.dropped_budget.load()),
              static_cast<unsigned long long>(c.handshakes.load() - handshakes0));
  return drops == 0;
}

// ---- returning: a viewer that connected before dials again under the same flood ----
bool returning(int sources, double per_source) {
  const std::string rate =
      per_source > 0 ? std::to_string(static_cast<int>(per_source)) + " a second each" : "full speed";
  std::printf(
      "== a returning viewer dials 5 times during message 1s under valid cookies at %s from %d addresses "
      "(load %s)\n",
      rate.c_str(), sources, load_average().c_str());
  LanHost h;
  if (!h.first_came_and_went()) {
    std::printf("  no first session\n");
    return false;
  }
  if (!g_flooder.start(flood_of(flood::Kind::Valid, sources, 30, per_source))) return false;
  const long drops0 = socket_drops(kPort);
  std::this_thread::sleep_for(2s);  // every waiting place of the budget taken
  int within_2s = 0;
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    const double ms = h.dial("127.0.0.1");
    print_dial("dial", i + 1, ms);
    times.push_back(ms >= 0 ? ms : 60000);
    within_2s += ms >= 0 && ms <= 2000 ? 1 : 0;
    while (Clock::now() - t < 3s) std::this_thread::sleep_for(10ms);
  }
  const auto f = g_flooder.stop();
  std::printf(
      "  dials connected within 2 s: %d of 5 (median %.0f ms, slowest %.0f ms); host socket drops +%ld; "
      "flooder sent %llu\n",
      within_2s, median(times), *std::max_element(times.begin(), times.end()), socket_drops(kPort) - drops0,
      static_cast<unsigned long long>(f.sent));
  return within_2s == 5;
}

// ---- cookies: cookie requests from many addresses at a rate within each one's limit ----
bool cookies(int sources, double per_source, int dials) {
  std::printf(
      "== cookie requests from %d addresses at %.0f a second each; %d dials each of a returning viewer and "
      "of first-time viewers (load %s)\n",
      sources, per_source, dials, load_average().c_str());
  // First-time viewers dial addresses of their own, which become their source addresses.
  for (int i = 0; i < dials; ++i) {
    const std::string cmd = "ip addr add 10.99.0." + std::to_string(i + 1) + "/32 dev lo 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::printf("  could not add the viewers' addresses\n");
      return false;
    }
  }
  LanHost h;
  if (!h.first_came_and_went()) {
    std::printf("  no first session\n");
    return false;
  }
  const auto& c = h.counters();
  if (!g_flooder.start(flood_of(flood::Kind::Cookie, sources, 30, per_source))) return false;
  std::this_thread::sleep_for(2s);
  const uint64_t sent0 = c.cookies_sent.load(), limited0 = c.cookies_limited.load();
  const auto t0 = Clock::now();
  std::vector<double> back, first;
  for (int i = 0; i < dials; ++i) {
    const auto t = Clock::now();
    const double ms = h.dial("127.0.0.1", 30s);
    print_dial("returning viewer, dial", i + 1, ms);
    back.push_back(ms >= 0 ? ms : 30000);
    while (Clock::now() - t < 3s) std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < dials; ++i) {
    const std::string ip = "10.99.0." + std::to_string(i + 1);
    const double ms = h.dial(ip.c_str(), 30s);
    print_dial("first-time viewer", i + 1, ms);
    first.push_back(ms >= 0 ? ms : 30000);
  }
  const double secs = since_ms(t0) / 1000.0;
  g_flooder.stop();
  std::printf("  connect median: returning viewer %.0f ms, first-time viewers %.0f ms\n", median(back), median(first));
  std::printf("  cookies sent %.0f/s, held back %.0f/s\n", static_cast<double>(c.cookies_sent.load() - sent0) / secs,
              static_cast<double>(c.cookies_limited.load() - limited0) / secs);
  return median(back) <= 500;
}

// ---- legacy: what a flood of legacy datagrams draws back ----
bool legacy(int sources, int seconds) {
  std::printf("== legacy-type datagrams at full speed from %d addresses, %d s (load %s)\n", sources, seconds,
              load_average().c_str());
  LanHost h;
  if (!h.ok || !g_flooder.start(flood_of(flood::Kind::Legacy, sources, 30))) return false;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto f = g_flooder.stop();
  const double secs = since_ms(t0) / 1000.0;
  const double answers = static_cast<double>(f.answers) / secs;
  std::printf("  flooder sent %.0f/s; answers drawn back %.0f/s (%llu in all); the clear answers' ceiling is 2500/s\n",
              static_cast<double>(f.sent) / secs, answers, static_cast<unsigned long long>(f.answers));
  return answers <= 2500 * 1.05 + 2500 / secs;
}

// ---- relay: junk fed into a relayed host, and the genuine viewer's connect time ----
// All relayed attempts are one source with 64 attempts per 10 s, so junk above 6.4 a second
// fills that window, and the viewer's message 1 runs only when it comes first after a place
// frees. The viewer starts once the junk has run for a whole window and more, at a phase that
// differs from trial to trial.
void relay(int trials) {
  std::printf(
      "== relayed signaling: junk message 1s fed through tkrtc_feed_signal; the viewer starts after 10 s or "
      "more of junk (load %s)\n",
      load_average().c_str());
  constexpr auto kLimit = 15s;
  for (int rate : {0, 5, 8, 10, 15, 25, 50, 150, 300}) {
    std::vector<double> times;
    int over3 = 0;
    for (int trial = 0; trial < trials; ++trial) {
      Identity host_id, viewer_id;
      End host{EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_RELAY, false}};
      End viewer{EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_RELAY, false}};
      if (!pair_up(host, viewer, host_id, viewer_id)) return;
      Relay r({}, static_cast<uint32_t>(trial + 1));
      r.join(host, viewer);
      if (tkrtc_start(host.s) != TKRTC_OK) return;
      std::atomic<bool> on{true};
      std::thread junk([&] {
        if (rate == 0) return;
        const auto start = Clock::now();
        for (uint64_t n = 0; on.load(); ++n) {
          raw::Bytes d(tkrtc_signaling::kM1RelayLen);
          RAND_bytes(d.data(), static_cast<int>(d.size()));
          d[0] = tkrtc_signaling::kDgM1;
          tkrtc_feed_signal(host.s, d.data(), d.size());
          std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 * (n + 1) / rate));
        }
      });
      std::this_thread::sleep_for(10s + std::chrono::milliseconds(10000 * trial / trials));
      const auto t = Clock::now();
      tkrtc_start(viewer.s);
      const bool ok = all_connected({&host, &viewer}, kLimit);
      const double ms = ok ? since_ms(t) : std::chrono::duration<double, std::milli>(kLimit).count();
      on = false;
      junk.join();
      r.stop();
      times.push_back(ms);
      over3 += ms > 3000 ? 1 : 0;
    }
    std::sort(times.begin(), times.end());
    std::string all;
    for (double ms : times) all += " " + std::to_string(static_cast<int>(ms));
    std::printf("  junk %3d/s: connect median %6.0f ms, slowest %6.0f ms, over 3 s in %d of %d (ms:%s)\n", rate,
                median(times), times.back(), over3, trials, all.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each result as it comes, also into a file or a pipe
  const std::string scenario = argc > 1 ? argv[1] : "all";
  auto arg = [&](int i, double fallback) { return argc > i + 1 ? std::atof(argv[i + 1]) : fallback; };
  if (!media_e2e::enter_private_netns()) {
    std::fprintf(stderr, "needs root to create a network namespace\n");
    return 1;
  }
  if (!g_flooder.fork_now()) return 1;
  bool ok = true;
  if (scenario == "junk") {
    ok = junk(static_cast<int>(arg(1, 60)));
  } else if (scenario == "valid") {
    ok = valid(static_cast<int>(arg(1, 100)), static_cast<int>(arg(2, 10)));
  } else if (scenario == "returning") {
    ok = returning(static_cast<int>(arg(1, 400)), arg(2, 0));
  } else if (scenario == "cookies") {
    ok = cookies(static_cast<int>(arg(1, 1000)), arg(2, 10), static_cast<int>(arg(3, 10)));
  } else if (scenario == "legacy") {
    ok = legacy(static_cast<int>(arg(1, 1000)), static_cast<int>(arg(2, 10)));
  } else if (scenario == "relay") {
    relay(static_cast<int>(arg(1, 4)));
  } else if (scenario == "all") {
    ok = junk(20);
    ok = valid(100, 10) && ok;
    ok = returning(400, 0) && ok;
    ok = cookies(1000, 10, 10) && ok;
    ok = legacy(1000, 10) && ok;
    relay(1);
  } else {
    std::fprintf(stderr, "usage: bench_signaling_flood [junk|valid|returning|cookies|legacy|relay] [options]\n");
    return 2;
  }
  return ok ? 0 : 2;
}
