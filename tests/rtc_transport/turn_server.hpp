// Network namespaces and Debian's coturn for the STUN/TURN tests, all made by the process itself
// (needs root; CI runs as root):
//   A  this process (it moves into a namespace of its own before starting any thread),
//   T  Debian's coturn, with one interface towards A and one towards B, forwarding nothing,
//   B  the far peer, started inside it with nsenter.
// A and B have no route to each other: only relayed traffic through T reaches the other side.
// Every address lives inside these namespaces; nothing leaves the machine. Nothing here uses
// the WebRTC stack, so suites of the library and of the stack share it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace turnnet {

inline const std::string kA = "10.91.1.1";     // this process
inline const std::string kTa = "10.91.1.254";  // coturn, on A's side
inline const std::string kB = "10.91.2.1";     // the far peer
inline const std::string kTb = "10.91.2.254";  // coturn, on B's side
constexpr int kTurnPort = 3478;
constexpr int kTlsPort = 5349;

// Runs a command through the shell, its output discarded; true on exit status 0.
inline bool sh(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Moves the calling process into a fresh network namespace with loopback up and IPv6 off (no
// duplicate-address wait). Must run before any thread exists: threads keep the namespace they
// were started in.
inline bool enterOwnNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return sh("ip link set lo up && sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
}

// A child process parked in a network namespace of its own: the namespace lives as long as it.
class Namespace {
 public:
  Namespace() {
    int ready[2];
    if (pipe(ready) != 0) return;
    mPid = fork();
    if (mPid == 0) {
      close(ready[0]);
      char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      (void)!write(ready[1], &ok, 1);
      close(ready[1]);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    if (mPid < 0 || read(ready[0], &ok, 1) != 1 || !ok) mPid = -1;
    close(ready[0]);
  }
  ~Namespace() {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
  }
  Namespace(const Namespace &) = delete;
  Namespace &operator=(const Namespace &) = delete;

  bool valid() const { return mPid > 0; }
  pid_t pid() const { return mPid; }
  // The argv prefix that runs a program inside this namespace.
  std::vector<std::string> enter() const {
    return {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(mPid) + "/ns/net", "--"};
  }
  // Runs a shell command inside this namespace.
  bool run(const std::string &command) const {
    return sh("nsenter --net=/proc/" + std::to_string(mPid) + "/ns/net -- sh -c '" + command + "'");
  }

 private:
  pid_t mPid = -1;
};

// The three namespaces and their links; the caller is A.
class Topology {
 public:
  Namespace turn, far;

  bool build() {
    if (!turn.valid() || !far.valid()) return false;
    const std::string t = std::to_string(turn.pid()), b = std::to_string(far.pid());
    const std::string v6off = "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1";
    return turn.run("ip link set lo up && " + v6off + " && sysctl -qw net.ipv4.ip_forward=0") &&
           far.run("ip link set lo up && " + v6off) &&
           // A <-> T
           sh("ip link add tk-a type veth peer name tk-ta && ip link set tk-ta netns " + t) &&
           sh("ip addr add " + kA + "/24 dev tk-a && ip link set tk-a up && ip route add default via " + kTa) &&
           turn.run("ip addr add " + kTa + "/24 dev tk-ta && ip link set tk-ta up") &&
           // B <-> T, made here and moved to both ends
           sh("ip link add tk-tb type veth peer name tk-b && ip link set tk-tb netns " + t +
              " && ip link set tk-b netns " + b) &&
           turn.run("ip addr add " + kTb + "/24 dev tk-tb && ip link set tk-tb up") &&
           far.run("ip addr add " + kB + "/24 dev tk-b && ip link set tk-b up && ip route add default via " + kTb);
  }
};

// A scratch directory that goes with its contents.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tkrtc-turn-XXXXXX";
    if (mkdtemp(pattern)) mPath = pattern;
  }
  ~TempDir() {
    if (!mPath.empty()) sh("rm -rf '" + mPath + "'");
  }
  const std::string &path() const { return mPath; }

 private:
  std::string mPath;
};

// Debian's coturn running in T with long-term credentials, until destroyed.
class Coturn {
 public:
  struct Options {
    std::string user, password;
    std::string realm = "tavik.test";
    std::string certFile, keyFile;  // TLS on kTlsPort when both are set
  };

  Coturn(const Namespace &ns, const TempDir &dir, const Options &options) : mLog(dir.path() + "/turnserver.log") {
    const std::string config = dir.path() + "/turnserver.conf";
    std::ofstream(config) << "";  // nothing from /etc
    std::vector<std::string> argv = ns.enter();
    std::vector<std::string> args = {"/usr/bin/turnserver",
                                     "-c",
                                     config,
                                     "--listening-ip=" + kTa,
                                     "--listening-ip=" + kTb,
                                     "--relay-ip=" + kTa,
                                     "--listening-port=" + std::to_string(kTurnPort),
                                     "--min-port=49152",
                                     "--max-port=49400",
                                     "--lt-cred-mech",
                                     "--realm=" + options.realm,
                                     "--fingerprint",
                                     "--user=" + options.user + ":" + options.password,
                                     "--userdb=" + dir.path() + "/turndb",
                                     "--pidfile=" + dir.path() + "/turnserver.pid",
                                     "--log-file=" + mLog,
                                     "--simple-log",
                                     "--verbose",
                                     "--no-cli",
                                     "--no-dtls",
                                     "--no-rfc5780",
                                     "--no-software-attribute"};
    if (!options.certFile.empty()) {
      args.push_back("--cert=" + options.certFile);
      args.push_back("--pkey=" + options.keyFile);
      args.push_back("--tls-listening-port=" + std::to_string(kTlsPort));
    } else {
      args.push_back("--no-tls");
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> raw;
    for (auto &a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    mPid = fork();
    if (mPid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execv(raw[0], raw.data());
      _exit(127);
    }
    mNamespace = &ns;
  }
  ~Coturn() {
    if (mPid > 0) {
      kill(mPid, SIGTERM);
      for (int i = 0; i < 100 && waitpid(mPid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, WNOHANG);
    }
  }
  Coturn(const Coturn &) = delete;
  Coturn &operator=(const Coturn &) = delete;

  // Waits until it listens on the TURN port (and the TLS port when it has a certificate).
  bool waitReady(bool tls) const {
    for (int i = 0; i < 250; ++i) {
      if (mNamespace->run("ss -Hltn | grep -q \":" + std::to_string(kTurnPort) +
                          " \" && ss -Hlun | grep -q \":" + std::to_string(kTurnPort) + " \"" +
                          (tls ? " && ss -Hltn | grep -q \":" + std::to_string(kTlsPort) + " \"" : std::string())))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string log() const {
    std::ifstream in(mLog);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string mLog;
  pid_t mPid = -1;
  const Namespace *mNamespace = nullptr;
};

}  // namespace turnnet
