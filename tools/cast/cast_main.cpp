// tkrtc-cast: a small host application standing in for the desktop application. Signed with the
// development team, it connects to TavikWebRTCHelper over the platform IPC, starts a host
// session (LAN signaling with a one-time enrollment secret, or signaling it relays itself),
// approves the viewer's enrollment, and streams for a given time: a moving test pattern encoded
// live at 1280x720 and 30 fps (op 8), a stereo test tone in 10 ms blocks (op 9) and a data
// message a second (op 10). It reports what it does as record lines (tools/support/report.h)
// for the demo runner, and ends the session when its standard input says "stop" or closes.
//
//   tkrtc-cast --pairing FILE [--seconds N] [--h265] [--bind ADDR] [--port P]
//              [--relay-fd FD --viewer-key FILE]
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "audio.h"
#include "command_line.h"
#include "frame_source.h"
#include "helper_link.h"
#include "pairing.h"
#include "relay_link.h"
#include "report.h"
#include "tavik_webrtc.h"
#include "test_pattern.h"
#include "video_codec.h"

namespace {

using namespace std::chrono_literals;
using tkrtc_cast::describe_status;
using tkrtc_cast::FrameSource;
using tkrtc_cast::HelperEvent;
using tkrtc_cast::HelperLink;
using tkrtc_cast::kNoReply;
using tkrtc_demo::Key32;
using tkrtc_demo::report;

using tkrtc_demo::kFps;
constexpr int kAudioBlockFrames = 480;  // 10 ms at 48 kHz
constexpr int64_t kFrameNs = 1000000000 / kFps;
constexpr int64_t kAudioBlockNs = 10000000;
// The library's report when the other end said goodbye on the signaling connection.
constexpr std::string_view kViewerClosed = "the peer closed the signaling connection";
// What to do when the helper cannot be reached.
constexpr const char* kStartTheHelper =
    ". Start TavikWebRTCHelper first, with the same XDG_RUNTIME_DIR (helper/README.md, \"Running by hand\")";
// Printing every relayed datagram would bury the other events; the first few show the path.
constexpr int kSignalEventsShown = 6;

struct Options {
  std::string pairing_path;
  std::string viewer_key_path;
  std::string bind = "127.0.0.1";
  uint16_t port = 47800;
  int seconds = 10;
  bool h265 = false;
  int relay_fd = -1;
};

[[noreturn]] void fail(const std::string& text) { tkrtc_demo::report_failure(text); }

constexpr const char* kUsage =
    "usage: tkrtc-cast --pairing FILE [--seconds N] [--h265] [--bind ADDR] [--port P]\n"
    "                  [--relay-fd FD --viewer-key FILE]\n"
    "  The demo's host application: connects to TavikWebRTCHelper (signed by its team), starts\n"
    "  a host session and streams a test pattern, a tone and a data message a second once the\n"
    "  viewer has connected. Prints record lines for tkrtc-demo; \"stop\" on standard input ends it.\n"
    "  The helper's socket is $XDG_RUNTIME_DIR/tkrtc/com.tavik.TavikWebRTCHelper.sock (without\n"
    "  XDG_RUNTIME_DIR, in /tmp/tkrtc-<uid>/tkrtc/); with no socket there it stops at once.\n"
    "  --pairing FILE     where to write the viewer's pairing file (host key, address, secret)\n"
    "  --seconds N        stream for N seconds (1-3600, default 10)\n"
    "  --h265             H.265 instead of H.264\n"
    "  --bind ADDR        LAN signaling: the IPv4 address the host listens on (default 127.0.0.1)\n"
    "  --port P           LAN signaling: the UDP port (1-65535, default 47800)\n"
    "  --relay-fd FD      relayed signaling: carry the datagrams over this datagram socket\n"
    "  --viewer-key FILE  relayed signaling: the viewer's public key, written by tkrtc-viewer\n";

// The value of --bind: an IPv4 address in dotted decimal, the only form the helper takes. Checked
// here, so that a typing error is an argument error rather than a refused session later.
std::string bind_address(tkrtc_demo::CommandLine& args) {
  std::string text = args.value();
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    args.error("--bind needs an IPv4 address such as 127.0.0.1, not " + text);
  return text;
}

Options parse_options(int argc, char** argv) {
  Options o;
  tkrtc_demo::CommandLine args(argc, argv, "tkrtc-cast", kUsage);
  for (std::string a; args.next(a);) {
    if (a == "--pairing")
      o.pairing_path = args.value();
    else if (a == "--viewer-key")
      o.viewer_key_path = args.value();
    else if (a == "--bind")
      o.bind = bind_address(args);
    else if (a == "--port")
      o.port = uint16_t(args.number(1, 65535));
    else if (a == "--seconds")
      o.seconds = args.number(1, 3600);
    else if (a == "--h265")
      o.h265 = true;
    else if (a == "--relay-fd")
      o.relay_fd = args.number(0, 1023);
    else
      args.unknown();
  }
  if (o.pairing_path.empty()) args.error("--pairing FILE is required");
  if (o.relay_fd >= 0 && o.viewer_key_path.empty()) args.error("--relay-fd needs --viewer-key FILE");
  return o;
}

std::string short_hex(const Key32& key) { return tkrtc_demo::to_hex(key.data(), 6) + "..."; }

// What the event thread shares with the streaming loop.
struct Shared {
  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
  bool ended = false;  // the helper connection ended
  FrameSource* video = nullptr;
  std::atomic<bool> stop{false};
};

void handle_events(HelperLink& helper, Shared& shared, tkrtc_demo::RelayLink* relay) {
  int signals_out = 0;
  while (!shared.stop.load()) {
    std::optional<HelperEvent> ev = helper.next_event(200ms);
    if (!ev) continue;
    switch (ev->kind) {
      case HelperEvent::Kind::state:
        report("event ev 1: session state %lld (%s)", static_cast<long long>(ev->state),
               tkrtc_demo::session_state_name(ev->state));
        if (ev->state == 2) {
          report("connected %lld", static_cast<long long>(tkrtc_demo::monotonic_ns()));
          std::lock_guard<std::mutex> lock(shared.m);
          shared.connected = true;
          shared.cv.notify_all();
        }
        break;
      case HelperEvent::Kind::error:
        // The viewer's goodbye arrives as this report: it is how every cast ends normally.
        if (ev->code == TKRTC_ERR_SIGNALING && ev->message == kViewerClosed)
          report(
              "event the viewer ended the session and closed the signaling connection: the normal end of a cast "
              "(ev 2, code -4)");
        else
          report("event ev 2: error %lld: %s", static_cast<long long>(ev->code), ev->message.c_str());
        break;
      case HelperEvent::Kind::data:
        report("event ev 3: data message of %zu bytes from the viewer", ev->bytes.size());
        break;
      case HelperEvent::Kind::keyframe_request:
        report("event ev 4: the viewer asks for a keyframe; the next frame is one");
        if (shared.video != nullptr) shared.video->want_keyframe();
        break;
      case HelperEvent::Kind::enroll: {
        // A real application asks its user here; the demo approves at once.
        report("event ev 5: enrollment request from viewer key %s; approving (op 6 enrolled keys, op 7 allow)",
               short_hex(ev->peer).c_str());
        const int64_t r6 = helper.set_enrolled({ev->peer});
        const int64_t r7 = helper.resolve_enrollment(true);
        report("event op 6 -> r=%lld, op 7 -> r=%lld", static_cast<long long>(r6), static_cast<long long>(r7));
        break;
      }
      case HelperEvent::Kind::signal:
        if (relay != nullptr) relay->send(ev->bytes.data(), ev->bytes.size());
        if (++signals_out <= kSignalEventsShown)
          report("event ev 6: signaling datagram of %zu bytes, relayed to the viewer%s", ev->bytes.size(),
                 signals_out == kSignalEventsShown ? " (further ones relayed quietly)" : "");
        break;
      case HelperEvent::Kind::sas: {
        char code[7] = {0};
        if (tkrtc_sas_code(ev->sas.data(), code) == TKRTC_OK) {
          report("event ev 7: short-authentication input from viewer %s: code %s", short_hex(ev->peer).c_str(), code);
          report("code %s", code);
        } else {
          report("event ev 7: short-authentication input that gives no code");
        }
        break;
      }
      case HelperEvent::Kind::ended: {
        report("event the connection to the helper ended");
        std::lock_guard<std::mutex> lock(shared.m);
        shared.ended = true;
        shared.cv.notify_all();
        return;
      }
    }
  }
}

// Streams for o.seconds once the session is connected; returns when done.
void stream(HelperLink& helper, Shared& shared, FrameSource& video, const Options& o) {
  std::string error;
  const int total_frames = o.seconds * kFps;
  const int total_blocks = o.seconds * 100;
  int frames_ok = 0, blocks_ok = 0, data_ok = 0;
  std::vector<int16_t> block(size_t(kAudioBlockFrames) * 2);

  auto next_frame_or_fail = [&] {
    std::optional<tkrtc_demo::EncodedFrame> f = video.next(&error);
    if (!f) fail(error);
    return std::move(*f);
  };

  // The tracks open a moment after the state says connected: offer the first keyframe until the
  // session takes it, then start the clock.
  const tkrtc_demo::EncodedFrame first = next_frame_or_fail();
  const int64_t give_up = tkrtc_demo::monotonic_ns() + 10'000'000'000;
  int64_t t0 = tkrtc_demo::monotonic_ns();  // the send call that the session took
  int64_t r = -6;
  while ((r = helper.video(first.bytes, 0, first.keyframe)) != 0) {
    if (r == kNoReply || tkrtc_demo::monotonic_ns() > give_up)
      fail("the session did not take the first frame (status " + describe_status(r) + ")");
    std::this_thread::sleep_for(10ms);
    t0 = tkrtc_demo::monotonic_ns();
  }
  const int64_t first_replied = tkrtc_demo::monotonic_ns();
  report("sent 0 %lld %zu %d 0 %lld", static_cast<long long>(t0), first.bytes.size(), first.keyframe ? 1 : 0,
         static_cast<long long>(first_replied));
  frames_ok = 1;

  int next_frame = 1, next_block = 0;
  while (next_frame < total_frames || next_block < total_blocks) {
    if (shared.stop.load()) break;
    const int64_t due_frame = next_frame < total_frames ? t0 + next_frame * kFrameNs : INT64_MAX;
    const int64_t due_block = next_block < total_blocks ? t0 + next_block * kAudioBlockNs : INT64_MAX;
    const int64_t due = std::min(due_frame, due_block);
    const int64_t wait = due - tkrtc_demo::monotonic_ns();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    if (due_block <= due_frame) {
      tkrtc_demo::make_tone(block.data(), kAudioBlockFrames, uint64_t(next_block) * kAudioBlockFrames);
      if (helper.audio(block.data(), kAudioBlockFrames, tkrtc_demo::kToneRate, uint64_t(next_block) * 10000) == 0)
        ++blocks_ok;
      ++next_block;
      if (next_block % 100 == 0) {
        report("audio_sent %d", blocks_ok);
        // A data message a second, as a host would send its metadata.
        const std::string msg =
            "{\"second\":" + std::to_string(next_block / 100) + ",\"frames_sent\":" + std::to_string(frames_ok) + "}";
        if (helper.data(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()) == 0) ++data_ok;
        report("data_sent %d", data_ok);
      }
    } else {
      const int64_t make_start = tkrtc_demo::monotonic_ns();
      const tkrtc_demo::EncodedFrame f = next_frame_or_fail();
      if (f.index != next_frame) fail("the encoder gave picture " + std::to_string(f.index) + " out of turn");
      const int64_t t = tkrtc_demo::monotonic_ns();
      r = helper.video(f.bytes, uint64_t(next_frame) * 1000000 / kFps, f.keyframe);
      // The reply's arrival splits the latency: the request's way to the helper, the library's
      // send and the reply's way back, against the network and the viewer.
      const int64_t replied = tkrtc_demo::monotonic_ns();
      // The last field: how long this waited for the frame source, which draws and encodes
      // ahead of time and takes no part in the stream. Waits at every frame say this machine
      // cannot make the frames at their pace.
      report("sent %d %lld %zu %d %lld %lld %lld", next_frame, static_cast<long long>(t), f.bytes.size(),
             f.keyframe ? 1 : 0, static_cast<long long>(r), static_cast<long long>(replied),
             static_cast<long long>(t - make_start));
      // A frame the session did not take leaves a hole in the picture's history: start afresh.
      if (r == 0)
        ++frames_ok;
      else
        video.want_keyframe();
      ++next_frame;
    }
  }
  report("audio_sent %d", blocks_ok);
  report("data_sent %d", data_ok);
  report("done %d %d %d", frames_ok, blocks_ok, data_ok);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options o = parse_options(argc, argv);
  const bool relayed = o.relay_fd >= 0;

  // Said before anything can wait, so that a user who started this by hand sees where it looks.
  std::string error;
  const std::optional<std::string> socket = HelperLink::socket_path(&error);
  if (!socket) fail("cannot reach the helper: " + error + kStartTheHelper);
  report("event connecting to TavikWebRTCHelper at %s", socket->c_str());
  std::unique_ptr<HelperLink> helper = HelperLink::connect(*socket, 10s, &error);
  if (!helper) fail("cannot reach the helper: " + error + kStartTheHelper);
  report("event connected to %s", tkrtc_cast::kHelperService);

  // The host's identity: kept by the application, handed to the helper for each session.
  Key32 host_private{}, host_public{};
  if (tkrtc_generate_keypair(host_private.data(), host_public.data()) != TKRTC_OK) fail("no host key pair");

  tkrtc_cast::SessionSettings settings;
  settings.h265 = o.h265;
  tkrtc_demo::Pairing pairing;
  pairing.codec = o.h265 ? tkrtc_demo::Codec::h265 : tkrtc_demo::Codec::h264;
  pairing.host_key = host_public;

  std::unique_ptr<tkrtc_demo::RelayLink> relay;
  if (relayed) {
    const std::optional<std::string> text = tkrtc_demo::read_small_file(o.viewer_key_path, &error);
    const std::optional<Key32> viewer_key = text ? tkrtc_demo::parse_viewer_key(*text, &error) : std::nullopt;
    if (!viewer_key) fail("viewer key: " + error);
    relay = std::make_unique<tkrtc_demo::RelayLink>(o.relay_fd);
    // No STUN or TURN server: nothing outside this machine is ever contacted.
    const int64_t r = helper->connect_external(settings, host_private, *viewer_key, {});
    report("event op 2 (relayed session for viewer %s) -> r=%s", short_hex(*viewer_key).c_str(),
           describe_status(r).c_str());
    if (r != 0) fail("the helper refused the relayed session: " + describe_status(r));
    relay->start([&](const uint8_t* d, size_t n) { helper->feed_signal(d, n); });
    pairing.mode = tkrtc_demo::SignalingMode::relay;
  } else {
    const int64_t r = helper->listen(settings, o.bind, o.port, host_private, {});
    report("event op 1 (LAN session on %s:%u, no enrolled viewers) -> r=%s", o.bind.c_str(), unsigned(o.port),
           describe_status(r).c_str());
    if (r != 0) fail("the helper refused the LAN session: " + describe_status(r));
    Key32 secret{};
    if (RAND_bytes(secret.data(), int(secret.size())) != 1) fail("no random enrollment secret");
    const int64_t expires = int64_t(std::time(nullptr)) + 600;
    const int64_t r4 = helper->set_enrollment(secret, expires);
    report("event op 4 (one-time enrollment secret, valid 10 minutes) -> r=%s", describe_status(r4).c_str());
    if (r4 != 0) fail("the helper refused the enrollment secret: " + describe_status(r4));
    pairing.mode = tkrtc_demo::SignalingMode::lan;
    pairing.address = o.bind;
    pairing.port = o.port;
    pairing.secret = secret;
    OPENSSL_cleanse(secret.data(), secret.size());
  }
  // The file holding the secret is the owner's alone, in the run's private folder; the secret
  // is never printed.
  std::string pairing_text = tkrtc_demo::format_pairing(pairing);
  const bool written = tkrtc_demo::write_private_file(o.pairing_path, pairing_text, &error);
  OPENSSL_cleanse(pairing_text.data(), pairing_text.size());
  if (pairing.secret) OPENSSL_cleanse(pairing.secret->data(), pairing.secret->size());
  if (!written) fail(error);
  report("ready");

  // Encoding starts now, so pictures are ready by the time the viewer has connected.
  FrameSource video(o.h265 ? tkrtc_demo::Codec::h265 : tkrtc_demo::Codec::h264, o.seconds * kFps);
  Shared shared;
  shared.video = &video;
  std::thread events([&] { handle_events(*helper, shared, relay.get()); });
  bool connected;
  {
    std::unique_lock<std::mutex> lock(shared.m);
    connected = shared.cv.wait_for(lock, 60s, [&] { return shared.connected || shared.ended; }) && shared.connected;
  }
  if (connected) {
    stream(*helper, shared, video, o);
  } else {
    report("error the viewer did not connect within 60 s");
  }

  // Keep the session until the runner has seen the viewer take everything in.
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "stop", 4) != 0) {}
  const int64_t r11 = helper->shutdown();
  report("event op 11 (shutdown) -> r=%lld", static_cast<long long>(r11));
  shared.stop.store(true);
  events.join();
  if (relay) relay->stop();
  helper->close();
  OPENSSL_cleanse(host_private.data(), host_private.size());
  return connected ? 0 : 1;
}
