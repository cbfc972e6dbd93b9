// tkrtc-demo: the README's main command. In a private network namespace of its own it starts
// TavikWebRTCHelper on demand (socket activation), the host application tkrtc-cast and the
// viewer tkrtc-viewer, shows their events and one progress line while the cast runs, and ends
// with a summary table (also written as "name value" lines for the tests).
//
//   tkrtc-demo [--seconds N] [--relay] [--loss P] [--h265] [--out DIR]
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "child_process.h"
#include "command_line.h"
#include "netns.h"
#include "platform/ipc.h"
#include "report.h"
#include "run_record.h"
#include "video_codec.h"

#ifndef TKRTC_DEMO_HELPER
#error "TKRTC_DEMO_HELPER names the helper program"
#endif

namespace {

using namespace std::chrono_literals;
using tkrtc_demo_run::ChildProcess;
using tkrtc_demo_run::RunRecord;
using tkrtc_demo_run::SpawnSpec;
using tkrtc_demo_run::Summary;

constexpr const char* kHelperService = "com.tavik.TavikWebRTCHelper";
constexpr uint16_t kSignalingPort = 47800;
// Descriptor number on which a child finds its end of the relay path, and on which the helper
// finds its listening socket (socket activation).
constexpr int kPassedFd = 3;
// Ranges of lost frames the summary table lists; summary.txt lists them all.
constexpr size_t kRangesShown = 8;

struct Options {
  int seconds = 10;
  bool relay = false;
  int loss = 0;
  bool h265 = false;
  std::string out = "demo-out";
  std::string helper = TKRTC_DEMO_HELPER;
  std::string cast = TKRTC_DEMO_CAST;
  std::string viewer = TKRTC_DEMO_VIEWER;
};

constexpr const char* kUsage =
    "usage: tkrtc-demo [--seconds N] [--relay] [--loss P] [--h265] [--out DIR]\n"
    "  Casts a test pattern, a tone and a data message a second end to end, in a private network\n"
    "  namespace: TavikWebRTCHelper, the host application tkrtc-cast and the viewer tkrtc-viewer.\n"
    "  --seconds N  stream for N seconds (1-3600, default 10)\n"
    "  --relay      relayed signaling: the host application carries the signaling datagrams\n"
    "  --loss P     drop P % of the UDP datagrams in the namespace (0-50)\n"
    "  --h265       H.265 instead of H.264\n"
    "  --out DIR    where the contact sheet, WAV, stream and logs go (default demo-out)\n";

Options parse_options(int argc, char** argv) {
  Options o;
  tkrtc_demo::CommandLine args(argc, argv, "tkrtc-demo", kUsage);
  for (std::string a; args.next(a);) {
    if (a == "--seconds")
      o.seconds = args.number(1, 3600);
    else if (a == "--relay")
      o.relay = true;
    else if (a == "--loss")
      o.loss = args.number(0, 50);
    else if (a == "--h265")
      o.h265 = true;
    else if (a == "--out")
      o.out = args.value();
    else
      args.unknown();
  }
  return o;
}

// Set by Ctrl-C or a termination request: the runner then stops its children and removes its
// runtime folder instead of leaving them behind.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

// The screen: event lines scroll, one progress line stays at the bottom and is redrawn in place
// (on a terminal; elsewhere it is printed once a second as a plain line).
class Screen {
 public:
  Screen() : tty_(::isatty(STDOUT_FILENO) == 1) {}

  void line(const std::string& who, const std::string& text) {
    clear_progress();
    std::printf("  %-7s %s\n", who.c_str(), text.c_str());
    redraw();
  }
  void plain(const std::string& text) {
    clear_progress();
    std::printf("%s\n", text.c_str());
    redraw();
  }
  void progress(const std::string& text, bool force) {
    progress_ = text;
    const int64_t now = tkrtc_demo::monotonic_ns();
    if (tty_) {
      if (force || now - last_ >= 200'000'000) {
        std::printf("\r\x1b[K%s", progress_.c_str());
        std::fflush(stdout);
        last_ = now;
      }
    } else if (force || now - last_ >= 1'000'000'000) {
      std::printf("%s\n", progress_.c_str());
      std::fflush(stdout);
      last_ = now;
    }
  }
  void end_progress() {
    if (tty_ && !progress_.empty()) std::printf("\r\x1b[K%s\n", progress_.c_str());
    progress_.clear();
    std::fflush(stdout);
  }

 private:
  void clear_progress() {
    if (tty_ && !progress_.empty()) std::printf("\r\x1b[K");
  }
  void redraw() {
    if (tty_ && !progress_.empty()) std::printf("%s", progress_.c_str());
    std::fflush(stdout);
  }
  const bool tty_;
  std::string progress_;
  int64_t last_ = 0;
};

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

class Run {
 public:
  explicit Run(Options o) : o_(std::move(o)) {}

  int main() {
    std::string error;
    if (!prepare(&error)) return fail(error);

    const std::string mode =
        o_.relay ? "relayed signaling (the host application carries the datagrams)" : "LAN signaling with enrollment";
    screen_.plain("TavikWebRTC demo: " + std::string(o_.h265 ? "H.265" : "H.264") + " 1280x720 at " +
                  std::to_string(tkrtc_demo::kFps) + " fps (~4 Mbit/s), stereo tone, a data message a second; " +
                  std::to_string(o_.seconds) + " s, " + mode +
                  (o_.loss > 0 ? ", " + std::to_string(o_.loss) + "% of UDP datagrams dropped" : ""));

    if (!start_helper(&error)) return fail(error);
    if (o_.relay) {
      if (!start_viewer(&error)) return fail(error);
      if (!pump([&] { return rec_.viewer_key_ready; }, 30s, "the viewer's key")) return fail(failure_);
      if (!start_cast(&error)) return fail(error);
      if (!pump([&] { return rec_.cast_ready; }, 30s, "the host session")) return fail(failure_);
      viewer_->send_line("go");
    } else {
      if (!start_cast(&error)) return fail(error);
      if (!pump([&] { return rec_.cast_ready; }, 30s, "the host session")) return fail(failure_);
      if (!start_viewer(&error)) return fail(error);
    }
    if (!pump([&] { return rec_.viewer_connected_ns && rec_.cast_connected_ns; }, 60s, "the connection"))
      return fail(failure_);
    streaming_ = true;
    if (!pump([&] { return rec_.cast_done; }, std::chrono::seconds(o_.seconds + 60), "the end of the cast"))
      return fail(failure_);
    // Frames still on their way or waiting for a resend, and data messages the data channel is
    // still retransmitting (its first retransmission can take seconds), get time to arrive.
    pump([&] { return all_arrived(); }, 15s, nullptr);
    update_progress(true);
    streaming_ = false;
    screen_.end_progress();

    viewer_->send_line("stop");
    viewer_stopping_ = true;
    if (!pump([&] { return viewer_->exited(); }, 60s, "the viewer to finish")) return fail(failure_);
    cast_->send_line("stop");
    cast_stopping_ = true;
    if (!pump([&] { return cast_->exited(); }, 30s, "the host application to finish")) return fail(failure_);
    stop_helper();
    const long dropped = dropped_;
    const bool ok = cast_->exit_code() == 0 && viewer_->exit_code() == 0 && rec_.viewer_files;
    print_summary(dropped, ok);
    cleanup();
    return ok ? 0 : 1;
  }

 private:
  bool prepare(std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(o_.out, ec);
    if (ec) {
      *error = "--out " + o_.out + ": cannot make the folder: " + ec.message();
      return false;
    }
    for (const char* name : {"helper.log", "cast.log", "viewer.log", "cast-records.txt", "viewer-records.txt"})
      std::filesystem::remove(o_.out + "/" + name, ec);
    // A folder that exists but takes no files would only show at the end, when the pictures
    // and the sound cannot be written: find out now.
    cast_records_.open(o_.out + "/cast-records.txt");
    viewer_records_.open(o_.out + "/viewer-records.txt");
    if (!cast_records_.is_open() || !viewer_records_.is_open()) {
      *error = "--out " + o_.out + ": cannot write files there: " + std::strerror(errno);
      return false;
    }
    out_ready_ = true;
    if (!tkrtc_demo_run::enter_private_network(error)) return false;
    // A runtime folder of this run's own: the helper's socket and the pairing files (one holds
    // the enrollment secret) live where no other user, and no other run, can reach them.
    char tmpl[] = "/tmp/tkrtc-demo-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      *error = std::string("cannot make a runtime folder: ") + std::strerror(errno);
      return false;
    }
    run_dir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", run_dir_.c_str(), 1);
    return true;
  }

  void cleanup() {
    std::error_code ec;
    if (!run_dir_.empty()) std::filesystem::remove_all(run_dir_, ec);
  }

  int fail(const std::string& why) {
    screen_.end_progress();
    std::fprintf(stderr, "tkrtc-demo: %s\n", why.c_str());
    if (out_ready_)
      std::fprintf(stderr, "  logs: %s/{helper,cast,viewer}.log, %s/{cast,viewer}-records.txt\n", o_.out.c_str(),
                   o_.out.c_str());
    cast_.reset();
    viewer_.reset();
    helper_.reset();
    if (out_ready_) write_summary_file(nullptr, -1, false);
    cleanup();
    return 1;
  }

  // The helper is started on demand: the runner makes its listening socket and hands it over,
  // as a service manager would, so the host application can connect at once.
  bool start_helper(std::string* error) {
    std::optional<std::string> path = tkrtc_platform::service_socket_path(kHelperService, true, error);
    if (!path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
    ::unlink(path->c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path->c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
      *error = "helper socket " + *path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    SpawnSpec spec;
    // Its log lines (refusals among them) go to helper.log as well as to syslog, which a
    // container or a minimal machine may not have.
    spec.argv = {o_.helper, "--log-stderr"};
    spec.fds = {{fd, kPassedFd}};
    spec.listen_pid = true;
    spec.pipes = false;
    spec.log_path = o_.out + "/helper.log";
    helper_ = ChildProcess::spawn("helper", spec, error);
    ::close(fd);
    if (!helper_) return false;
    screen_.line("helper", "TavikWebRTCHelper started on demand (pid " + std::to_string(helper_->pid()) +
                               "), admitting only applications signed by its own team");
    return true;
  }

  bool start_cast(std::string* error) {
    SpawnSpec spec;
    spec.argv = {o_.cast, "--seconds", std::to_string(o_.seconds), "--pairing", run_dir_ + "/pairing.txt"};
    if (o_.h265) spec.argv.emplace_back("--h265");
    if (o_.relay) {
      spec.argv.insert(spec.argv.end(),
                       {"--relay-fd", std::to_string(kPassedFd), "--viewer-key", run_dir_ + "/viewer-key.txt"});
      spec.fds = {{relay_[0], kPassedFd}};
    } else {
      spec.argv.insert(spec.argv.end(), {"--bind", "127.0.0.1", "--port", std::to_string(kSignalingPort)});
    }
    spec.log_path = o_.out + "/cast.log";
    cast_ = ChildProcess::spawn("cast", spec, error);
    close_relay_end(0);
    return cast_ != nullptr;
  }

  bool start_viewer(std::string* error) {
    SpawnSpec spec;
    spec.argv = {o_.viewer, "--pairing", run_dir_ + "/pairing.txt", "--out", o_.out};
    if (o_.relay) {
      if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, relay_) != 0) {
        *error = std::string("relay socket pair: ") + std::strerror(errno);
        return false;
      }
      spec.argv.insert(spec.argv.end(),
                       {"--relay-fd", std::to_string(kPassedFd), "--key-out", run_dir_ + "/viewer-key.txt"});
      spec.fds = {{relay_[1], kPassedFd}};
    }
    spec.log_path = o_.out + "/viewer.log";
    viewer_ = ChildProcess::spawn("viewer", spec, error);
    close_relay_end(1);
    return viewer_ != nullptr;
  }

  // Each end of the relay path belongs to the child it was handed to.
  void close_relay_end(int i) {
    if (relay_[i] >= 0) ::close(relay_[i]);
    relay_[i] = -1;
  }

  void stop_helper() {
    // The helper ends by itself when its last application leaves 11 s or more after it started;
    // after a shorter run it is asked to.
    if (!helper_->wait_exit(1500ms)) {
      helper_->signal(SIGTERM);
      if (!helper_->wait_exit(5s)) helper_->signal(SIGKILL);
      helper_->wait_exit(5s);
    }
  }

  // The loss window: from the viewer's first decoded picture to the last second of the cast. A
  // receiver learns that a packet is missing from the packets around it, so it cannot ask again
  // for packets sent before the first one it saw or after the last one; the stream's two ends
  // travel a clean path so that every loss in between shows whether it was recovered.
  bool manage_loss() {
    if (o_.loss == 0 || loss_done_) return true;
    std::string error;
    const int64_t now = tkrtc_demo::monotonic_ns();
    const int64_t end =
        rec_.cast_connected_ns ? *rec_.cast_connected_ns + (int64_t(o_.seconds) - 1) * 1'000'000'000 : 0;
    if (!loss_on_ && !rec_.decoded.empty() && streaming_ && now < end) {
      if (!tkrtc_demo_run::start_udp_loss(o_.loss, &error)) {
        failure_ = error;
        return false;
      }
      loss_on_ = true;
      screen_.line("netns", "nftables now drops " + std::to_string(o_.loss) +
                                "% of the UDP datagrams received in the namespace, until the last second");
    } else if (loss_on_ && (now >= end || rec_.cast_done)) {
      dropped_ = tkrtc_demo_run::udp_loss_dropped();
      tkrtc_demo_run::stop_udp_loss(&error);
      loss_on_ = false;
      loss_done_ = true;
      screen_.line("netns", "loss stopped: " + std::to_string(dropped_) + " datagrams dropped");
    }
    return true;
  }

  bool all_arrived() const {
    int64_t sent = 0;
    for (const auto& [c, f] : rec_.sent) sent += f.status == 0 ? 1 : 0;
    return int64_t(rec_.received.size()) >= sent && rec_.decoded.size() >= rec_.received.size() &&
           rec_.data_received >= rec_.data_sent;
  }

  // Runs the event loop until `done` holds. False when `patience` passes first (with `what`
  // named in the failure; a null `what` makes the wait optional) or when a child fails.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds patience, const char* what) {
    const int64_t deadline = tkrtc_demo::monotonic_ns() + int64_t(patience.count()) * 1'000'000;
    while (!done()) {
      if (g_interrupted) {
        failure_ = "interrupted";
        return false;
      }
      if (tkrtc_demo::monotonic_ns() > deadline) {
        if (what != nullptr) failure_ = std::string("timed out waiting for ") + what;
        return false;
      }
      pollfd fds[2];
      ChildProcess* children[2] = {cast_.get(), viewer_.get()};
      nfds_t n = 0;
      for (ChildProcess* c : children)
        if (c != nullptr && c->output_fd() >= 0) fds[n++] = pollfd{c->output_fd(), POLLIN, 0};
      ::poll(fds, n, 100);
      if (cast_ && !read_child(*cast_, true)) return false;
      if (viewer_ && !read_child(*viewer_, false)) return false;
      if (helper_ && helper_->poll_exit() && !cast_stopping_) {
        failure_ = "the helper ended early (exit " + std::to_string(helper_->exit_code()) + ")";
        return false;
      }
      if (!manage_loss()) return false;
      update_progress(false);
    }
    return true;
  }

  bool read_child(ChildProcess& child, bool is_cast) {
    for (const std::string& line : child.read_lines()) {
      // Each line with the time it reached the runner (ms since the run began), so a slow step
      // of the connection shows in the records as well as in the viewer's own stamps.
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%9.1f ", double(tkrtc_demo::monotonic_ns() - started_ns_) / 1e6);
      (is_cast ? cast_records_ : viewer_records_) << stamp << line << '\n';
      const std::optional<tkrtc_demo_run::Shown> shown =
          is_cast ? tkrtc_demo_run::apply_cast_line(rec_, line) : tkrtc_demo_run::apply_viewer_line(rec_, line);
      if (!shown) continue;
      if (shown->error) {
        failure_ = child.name() + ": " + shown->text;
        screen_.line(child.name(), "error: " + shown->text);
        return false;
      }
      screen_.line(child.name(), shown->text);
    }
    const bool stopping = is_cast ? cast_stopping_ : viewer_stopping_;
    if (child.output_fd() < 0 && child.poll_exit() && !stopping) {
      failure_ = child.name() + " ended early (exit " + std::to_string(child.exit_code()) + ")";
      return false;
    }
    if (stopping) child.poll_exit();
    return true;
  }

  void update_progress(bool force) {
    if (!streaming_) return;
    int64_t sent = 0, held = 0, decoded = 0;
    for (const auto& [c, f] : rec_.sent) sent += f.status == 0 ? 1 : 0;
    for (const auto& [i, f] : rec_.received) held += f.held ? 1 : 0;
    for (const auto& [i, d] : rec_.decoded) decoded += d.counter >= 0 && !d.damaged ? 1 : 0;
    const int64_t now = tkrtc_demo::monotonic_ns();
    const double elapsed = rec_.cast_connected_ns ? double(now - *rec_.cast_connected_ns) / 1e9 : 0;
    // The viewer's records can reach the runner before the host application's record of the
    // same frame (which waits for the helper's reply): the line counts a frame as received
    // once it was counted as sent, so it never shows more received than sent. The summary
    // counts everything.
    const int64_t received = std::min<int64_t>(int64_t(rec_.received.size()), sent);
    decoded = std::min(decoded, received);
    screen_.progress("  streaming " + fixed(std::min(elapsed, double(o_.seconds)), 1) + "/" +
                         std::to_string(o_.seconds) + " s | frames sent " + std::to_string(sent) + ", received " +
                         std::to_string(received) + ", decoded " + std::to_string(decoded) + " | " +
                         std::to_string(tkrtc_demo_run::recent_kbit_s(rec_, now)) + " kbit/s | held for a resend " +
                         std::to_string(held) + " | audio " + std::to_string(rec_.audio_frames) + " | data " +
                         std::to_string(rec_.data_received),
                     force);
  }

  void print_summary(long dropped, bool ok) {
    const Summary s = tkrtc_demo_run::summarize(rec_, o_.seconds);
    auto row = [](const std::string& name, const std::string& value) {
      std::printf("  %-32s %s\n", name.c_str(), value.c_str());
    };
    auto ms = [](const std::optional<double>& v) { return v ? fixed(*v, 2) + " ms" : std::string("-"); };
    std::printf("\nSummary\n");
    row("signaling", o_.relay ? "relayed through the host application" : "LAN, viewer enrolled with a one-time secret");
    row("connect time",
        (s.connect_ms ? fixed(*s.connect_ms, 0) + " ms" : std::string("-")) + " (viewer's tkrtc_start to connected)");
    row("frames sent / received / decoded",
        std::to_string(s.frames_sent) + " / " + std::to_string(s.frames_received) + " / " +
            std::to_string(s.frames_decoded) +
            (s.frames_not_taken > 0 ? " (" + std::to_string(s.frames_not_taken) + " not taken by the session)" : ""));
    row("decoded pictures", std::to_string(s.frames_full_size) + " at 1280x720, counters " +
                                std::to_string(s.counter_first) + ".." + std::to_string(s.counter_last) + ", " +
                                (s.counter_gaps == 0 ? "no gaps" : std::to_string(s.counter_gaps) + " gaps") +
                                (s.decoded_equals_sent ? ", every frame sent" : ", NOT every frame sent") +
                                (s.frames_damaged > 0 ? ", " + std::to_string(s.frames_damaged) + " damaged" : ""));
    if (s.frames_missing > 0) row("frames lost", frames_lost(s));
    row("frames held for a resend",
        std::to_string(s.frames_held) + " (" + std::to_string(s.frames_held_recovered) + " recovered and decoded)");
    if (o_.loss > 0)
      row("UDP datagrams dropped (nft)",
          std::to_string(dropped) + " (" + std::to_string(o_.loss) + "% from the first picture to the last second)");
    row("audio frames", std::to_string(s.audio_blocks_sent) + " blocks of 10 ms sent, " +
                            std::to_string(s.audio_frames_received) + " Opus frames received, " +
                            fixed(s.audio_seconds_received, 2) + " s in the WAV");
    row("data messages sent / received", std::to_string(s.data_sent) + " / " + std::to_string(s.data_received) +
                                             (rec_.last_data.empty() ? "" : " (last: " + rec_.last_data + ")"));
    row("latency op 8 -> on_video_frame",
        "median " + ms(s.latency_median_ms) + ", p99 " + ms(s.latency_p99_ms) + ", max " + ms(s.latency_max_ms));
    row("op 8 round trip", "median " + ms(s.op8_median_ms) + ", p99 " + ms(s.op8_p99_ms) +
                               " (host application -> helper -> library send -> reply)");
    row("waits for a frame to be made", "median " + ms(s.make_median_ms) +
                                            " (the host application draws and encodes ahead; one is due every " +
                                            fixed(1000.0 / tkrtc_demo::kFps, 1) + " ms)");
    row("video received", fixed(s.received_mbit_s, 2) + " Mbit/s");
    row("CPU per streamed second", "helper " + fixed(helper_->cpu_seconds() * 1000 / o_.seconds, 0) + " ms, viewer " +
                                       fixed(viewer_->cpu_seconds() * 1000 / o_.seconds, 0) + " ms (decoding " +
                                       fixed(double(rec_.decode_cpu_ns) / 1e6 / o_.seconds, 0) + " ms)");
    if (o_.relay)
      row("six-digit codes host / viewer", (rec_.cast_code.empty() ? "-" : rec_.cast_code) + " / " +
                                               (rec_.viewer_code.empty() ? "-" : rec_.viewer_code) +
                                               (codes_match() ? "  match" : "  DO NOT MATCH"));
    row("contact sheet (PNG)", rec_.png);
    row("received audio (WAV)", rec_.wav);
    row("received stream", rec_.stream);
    row("summary file", o_.out + "/summary.txt");
    write_summary_file(&s, dropped, ok);
  }

  // Which frames sent never showed as a clean picture, and where they were lost: on the way
  // (never received) or at the viewer (received, no clean picture).
  static std::string frames_lost(const Summary& s) {
    std::string text = std::to_string(s.frames_missing) + " not decoded: counters " +
                       tkrtc_demo_run::describe_ranges(s.missing, kRangesShown) + " (" +
                       std::to_string(s.frames_not_received) + " never received; " +
                       std::to_string(s.frames_not_decoded) + " received without a clean picture";
    if (s.frames_damaged > 0) text += ", " + std::to_string(s.frames_damaged) + " of them damaged";
    return text + ")";
  }

  bool codes_match() const { return !rec_.cast_code.empty() && rec_.cast_code == rec_.viewer_code; }

  // "name value" lines for the tests and for scripts.
  void write_summary_file(const Summary* s, long dropped, bool ok) {
    std::ofstream f(o_.out + "/summary.txt", std::ios::trunc);
    auto put = [&](const char* name, const std::string& value) { f << name << ' ' << value << '\n'; };
    auto opt = [](const std::optional<double>& v) { return v ? fixed(*v, 3) : std::string("-"); };
    put("result", ok ? "ok" : "failed");
    if (!ok && !failure_.empty()) put("failure", failure_);
    put("signaling", o_.relay ? "relay" : "lan");
    put("codec", o_.h265 ? "h265" : "h264");
    put("seconds", std::to_string(o_.seconds));
    put("loss_percent", std::to_string(o_.loss));
    if (s == nullptr) return;
    put("connect_ms", opt(s->connect_ms));
    put("frames_sent", std::to_string(s->frames_sent));
    put("frames_not_taken", std::to_string(s->frames_not_taken));
    put("frames_received", std::to_string(s->frames_received));
    put("frames_decoded", std::to_string(s->frames_decoded));
    put("frames_1280x720", std::to_string(s->frames_full_size));
    put("frames_damaged", std::to_string(s->frames_damaged));
    put("counter_first", std::to_string(s->counter_first));
    put("counter_last", std::to_string(s->counter_last));
    put("counter_gaps", std::to_string(s->counter_gaps));
    put("decoded_equals_sent", s->decoded_equals_sent ? "1" : "0");
    put("frames_missing", std::to_string(s->frames_missing));
    put("frames_missing_counters", s->missing.empty() ? "-" : tkrtc_demo_run::describe_ranges(s->missing, SIZE_MAX));
    put("frames_not_received", std::to_string(s->frames_not_received));
    put("frames_not_decoded", std::to_string(s->frames_not_decoded));
    put("frames_held", std::to_string(s->frames_held));
    put("frames_held_recovered", std::to_string(s->frames_held_recovered));
    put("packets_dropped", std::to_string(dropped));
    put("audio_blocks_sent", std::to_string(s->audio_blocks_sent));
    put("audio_frames_received", std::to_string(s->audio_frames_received));
    put("audio_seconds_received", fixed(s->audio_seconds_received, 3));
    put("data_sent", std::to_string(s->data_sent));
    put("data_received", std::to_string(s->data_received));
    put("latency_median_ms", opt(s->latency_median_ms));
    put("latency_p99_ms", opt(s->latency_p99_ms));
    put("latency_max_ms", opt(s->latency_max_ms));
    put("op8_round_trip_median_ms", opt(s->op8_median_ms));
    put("op8_round_trip_p99_ms", opt(s->op8_p99_ms));
    put("frame_make_median_ms", opt(s->make_median_ms));
    put("received_mbit_s", fixed(s->received_mbit_s, 3));
    put("helper_cpu_ms_per_s", fixed(helper_->cpu_seconds() * 1000 / o_.seconds, 1));
    put("viewer_cpu_ms_per_s", fixed(viewer_->cpu_seconds() * 1000 / o_.seconds, 1));
    put("viewer_decode_cpu_ms_per_s", fixed(double(rec_.decode_cpu_ns) / 1e6 / o_.seconds, 1));
    put("viewer_longest_stall_ms", std::to_string(rec_.longest_stall_ms));
    put("code_host", rec_.cast_code.empty() ? "-" : rec_.cast_code);
    put("code_viewer", rec_.viewer_code.empty() ? "-" : rec_.viewer_code);
    put("codes_match", codes_match() ? "1" : "0");
    put("png", rec_.png.empty() ? "-" : rec_.png);
    put("wav", rec_.wav.empty() ? "-" : rec_.wav);
    put("stream", rec_.stream.empty() ? "-" : rec_.stream);
  }

  const Options o_;
  const int64_t started_ns_ = tkrtc_demo::monotonic_ns();
  Screen screen_;
  RunRecord rec_;
  std::string run_dir_;
  std::string failure_;
  std::ofstream cast_records_, viewer_records_;
  int relay_[2] = {-1, -1};
  std::unique_ptr<ChildProcess> helper_, cast_, viewer_;
  bool out_ready_ = false;  // the output folder exists and takes files
  bool streaming_ = false;
  bool loss_on_ = false, loss_done_ = false;
  long dropped_ = 0;
  bool cast_stopping_ = false, viewer_stopping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  Run run(parse_options(argc, argv));
  return run.main();
}
