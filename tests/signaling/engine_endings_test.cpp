// Every way a signaling session or dial ends, one row each, through real UDP sockets in a
// network namespace of the test's own (or, for relayed signaling, through tkrtc_feed_signal),
// with the transport's clocks in the test's hands. One end is a real session; the other is
// played by the test byte by byte, so each ending is reached on purpose rather than by luck.
// Each row checks the on_error code and text, the state reports, and whether the viewer dials
// again. The viewer's backoff and its no-answer warnings are checked on a clock that moves
// only when the test or a pause moves it.
#include <gtest/gtest.h>
#include "test_run.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../media_paths/netns_util.h"
#include "engine.h"
#include "engine_internal.h"
#include "raw_peer.h"
#include "signaling/channel.h"
#include "signaling/transport.h"
#include "signaling/udp_wire.h"

namespace {

using namespace engine;
using namespace tkrtc_signaling;
using raw::Udp;
using timings::kConfirmWindow;
using timings::kSilence;

bool g_netns = false;
constexpr uint16_t kBasePort = 47500;
constexpr auto kAnswerWait = 5000ms;  // a dial is due within 300 ms or one backoff step

const char kUnexpected[] = "a signaling peer sent a second or unexpected description";
const char kCodeRefused[] = "enrollment refused: the code is expired, used or replaced \xE2\x80\x94 scan a new one";
const char kConnectTimedOut[] = "connect timed out \xE2\x80\x94 peer unreachable (Wi-Fi isolation?)";
const char kPeerClosed[] = "the peer closed the signaling connection";

// An SDP text with `sections` media sections; never applied when over the limit.
std::string sdp_with_sections(int sections) {
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < sections; ++i) s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  return s;
}

// One end of a signaling channel played by the test: it feeds the channel what its socket
// receives and ticks it, so the real end sees a live peer (keep-alives, acknowledgements). On
// `clock` (the real end's, when the test moves that one) its keep-alives are due as soon as the
// clock has moved a second.
class ScriptedChannel {
 public:
  void open(std::shared_ptr<Wire> wire, const sockaddr_in& peer, uint32_t conn_id, tkrtc_noise::CipherState send,
            tkrtc_noise::CipherState recv, bool relay, Channel::Clock clock = {}) {
    wire_ = std::move(wire);
    ch_ = std::make_shared<Channel>(wire_, peer, conn_id, std::move(send), std::move(recv), relay, std::move(clock));
  }
  bool is_open() const { return ch_ != nullptr; }
  // How many datagrams this end has sent.
  uint64_t sent_count() {
    std::lock_guard<std::mutex> lock(ch_->mutex);
    return ch_->send_seq_locked();
  }
  void send(uint8_t type, const std::string& payload) {
    ch_->send_message(type, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }
  // Reads for `d`. With `feed` clear nothing reaches the channel, so nothing is acknowledged,
  // while its ticks still keep the peer from finding it silent.
  void pump(std::chrono::milliseconds d, bool feed = true) {
    const auto until = Clock::now() + d;
    std::vector<uint8_t> buf(kMaxDatagram);
    while (Clock::now() < until) {
      sockaddr_in from{};
      const ssize_t n = wire_->recv(buf.data(), buf.size(), 20, from);
      if (feed && n >= static_cast<ssize_t>(kDgPrefixLen) && buf[0] == kDgData &&
          tkrtc::get32(buf.data() + 1) == ch_->conn_id) {
        ch_->on_datagram(buf.data(), static_cast<size_t>(n));
      }
      ch_->tick();
    }
  }
  // The next complete message within `d`, pumping meanwhile.
  std::optional<std::pair<uint8_t, std::string>> next(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      uint8_t type = 0;
      std::string payload;
      if (ch_->pop_message(type, payload)) return std::make_pair(type, payload);
      pump(20ms);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<Wire> wire_;
  std::shared_ptr<Channel> ch_;
};

// A host played by the test on 127.0.0.1: it hands out cookies and answers message 1 as told.
// Its channel runs on `clock`.
class FakeHost {
 public:
  FakeHost(const Identity& id, uint16_t port, Channel::Clock clock = {})
      : id_(id), sock_("127.0.0.1", port), wire_(std::make_shared<UdpWire>(sock_.fd())), clock_(std::move(clock)) {}

  bool ok() const { return sock_.ok(); }
  // Serves cookie requests until a message 1 arrives within `wait`.
  std::optional<raw::Bytes> next_m1(std::chrono::milliseconds wait = kAnswerWait) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      auto d = sock_.recv(20ms, &from_);
      if (!d || d->size() < kDgPrefixLen) continue;
      uint32_t id = 0;
      if (parse_cookie_request(d->data(), d->size(), id)) {
        const uint8_t cookie[kCookieLen] = {7, 7, 7};
        sock_.send(from_, build_cookie(id, cookie));
      } else if ((*d)[0] == kDgM1 || (*d)[0] == kDgM1Psk) {
        return d;
      }
    }
    return std::nullopt;
  }
  // Answers `m1` with a genuine message 2 whose payload has `payload_len` bytes (0 is right
  // over the LAN) and opens the channel.
  bool accept(const raw::Bytes& m1, size_t payload_len = 0) {
    M1View v;
    if (!parse_m1(m1.data(), m1.size(), v)) return false;
    const auto pro = prologue(v.header);
    tkrtc_noise::Handshake hs;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> noise;
    const std::vector<uint8_t> mine(payload_len, 0x5a);
    tkrtc_noise::CipherState send_cs;
    tkrtc_noise::CipherState recv_cs;
    if (!hs.respond(tkrtc_noise::IK, pro.data(), pro.size(), id_.priv.data(), nullptr, nullptr) ||
        !hs.read_message(v.noise, v.noise_len, payload) || !hs.write_message(mine.data(), mine.size(), noise) ||
        !hs.split(send_cs, recv_cs)) {
      return false;
    }
    sock_.send(from_, build_m2(v.conn_id, noise.data(), noise.size()));
    channel.open(wire_, from_, v.conn_id, std::move(send_cs), std::move(recv_cs), false, clock_);
    return true;
  }
  void refuse(const raw::Bytes& m1, uint8_t reason) { sock_.send(from_, raw::sign_refusal(m1, id_.priv, reason)); }

  ScriptedChannel channel;

 private:
  const Identity& id_;
  Udp sock_;
  std::shared_ptr<Wire> wire_;
  Channel::Clock clock_;
  sockaddr_in from_{};
};

// A viewer played by the test against a real host, over the LAN or through a relay wire.
class FakeViewer {
 public:
  FakeViewer(const Identity& me, const Identity& host_id, std::shared_ptr<Wire> wire, sockaddr_in host, bool relay)
      : me_(me), host_id_(host_id), wire_(std::move(wire)), host_(host), relay_(relay) {}

  // Cookie (LAN), message 1 and message 2; the channel is open after true. `nonce` is the
  // one committed to in relayed signaling.
  bool handshake(const engine::Key32& nonce = {}) {
    const uint32_t id = raw::random_id();
    std::optional<std::array<uint8_t, 16>> cookie;
    std::vector<uint8_t> buf(kMaxDatagram);
    sockaddr_in from{};
    if (!relay_) {
      wire_->send(host_, build_cookie_request(id).data(), kCookieDatagramLen);
      for (const auto until = Clock::now() + 2s; !cookie && Clock::now() < until;) {
        const ssize_t n = wire_->recv(buf.data(), buf.size(), 50, from);
        std::array<uint8_t, 16> c{};
        uint32_t got = 0;
        if (n > 0 && parse_cookie(buf.data(), static_cast<size_t>(n), got, c.data()) && got == id) cookie = c;
      }
      if (!cookie) return false;
    }
    engine::Key32 commitment{};
    if (relay_ && !sas_commitment(nonce.data(), commitment.data())) return false;
    raw::M1 m = raw::make_m1(id, cookie ? cookie->data() : nullptr, me_.priv, host_id_.pub,
                             static_cast<uint64_t>(raw::unix_ms_now()), nullptr, relay_ ? commitment.data() : nullptr);
    wire_->send(host_, m.datagram.data(), m.datagram.size());
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
      const ssize_t n = wire_->recv(buf.data(), buf.size(), 50, from);
      if (n <= static_cast<ssize_t>(kDgPrefixLen) || buf[0] != kDgM2) continue;
      std::vector<uint8_t> payload;
      tkrtc_noise::CipherState send_cs;
      tkrtc_noise::CipherState recv_cs;
      if (!m.hs->read_message(buf.data() + kDgPrefixLen, static_cast<size_t>(n) - kDgPrefixLen, payload) ||
          !m.hs->split(send_cs, recv_cs)) {
        return false;
      }
      channel.open(wire_, host_, id, std::move(send_cs), std::move(recv_cs), relay_);
      return true;
    }
    return false;
  }
  // Sends message 1 alone and reports whether anything came back within `d`.
  bool m1_answered(std::chrono::milliseconds d) {
    std::vector<uint8_t> buf(kMaxDatagram);
    sockaddr_in from{};
    const uint32_t id = raw::random_id();
    wire_->send(host_, build_cookie_request(id).data(), kCookieDatagramLen);
    std::array<uint8_t, 16> c{};
    for (const auto until = Clock::now() + 2s; Clock::now() < until;) {
      const ssize_t n = wire_->recv(buf.data(), buf.size(), 50, from);
      uint32_t got = 0;
      if (n > 0 && parse_cookie(buf.data(), static_cast<size_t>(n), got, c.data()) && got == id) break;
    }
    raw::M1 m = raw::make_m1(id, c.data(), me_.priv, host_id_.pub, static_cast<uint64_t>(raw::unix_ms_now()));
    wire_->send(host_, m.datagram.data(), m.datagram.size());
    for (const auto until = Clock::now() + d; Clock::now() < until;) {
      if (wire_->recv(buf.data(), buf.size(), 50, from) > 0) return true;
    }
    return false;
  }

  ScriptedChannel channel;

 private:
  const Identity& me_;
  const Identity& host_id_;
  std::shared_ptr<Wire> wire_;
  sockaddr_in host_;
  bool relay_;
};

// The relay wire of a fake viewer: what it sends is fed to the host session, and what the
// host's send_signal hands out waits here.
class FeedWire final : public Wire {
 public:
  explicit FeedWire(tkrtc_session* host) : host_(host) {}
  void send(const sockaddr_in&, const uint8_t* d, size_t len) override { tkrtc_feed_signal(host_, d, len); }
  ssize_t recv(uint8_t* buf, size_t cap, int timeout_ms, sockaddr_in& from) override {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !q_.empty(); })) return 0;
    std::vector<uint8_t> d = std::move(q_.front());
    q_.pop_front();
    from = sockaddr_in{};
    const size_t n = std::min(cap, d.size());
    std::memcpy(buf, d.data(), n);
    return static_cast<ssize_t>(n);
  }
  // Called with what the host sends (on its thread, under its channel's lock).
  void deliver(const uint8_t* d, size_t n) {
    {
      std::lock_guard<std::mutex> lock(m_);
      q_.emplace_back(d, d + n);
    }
    cv_.notify_all();
  }

 private:
  tkrtc_session* host_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
};

// What one row expects once its ending has happened.
struct Expect {
  int code;
  const char* text;
  // The end reported the disconnected state (3) after the ending; for a session whose state
  // was already 3 there is nothing to report.
  bool reports_disconnected;
  // The viewer dials again (a viewer row), or the host has nothing to dial (false).
  bool redials;
};

void check_errors(Events& ev, const Expect& x) {
  ASSERT_TRUE(ev.wait([&] { return ev.has_error_locked(x.text, x.code); }, 20s)) << x.text << "\n" << ev.error_list();
}

// Whether the session's recorder holds an error with `text`.
bool has_error_of(tkrtc_session* s, const char* text) { return events_of(s->callbacks.user_data)->has_error(text); }

// The running session's channel, once it has one.
SignalingTransport::ChannelPtr channel_of(tkrtc_session* s) {
  SignalingTransport::ChannelPtr ch;
  eventually([&] {
    SignalingTransport* t = transport_of(s);
    ch = t != nullptr ? SignalingTransportProbe::channel(*t) : nullptr;
    return ch != nullptr;
  });
  return ch;
}

void check_state_reported(Events& ev, bool expected) {
  std::lock_guard<std::mutex> lock(ev.m);
  const bool reported = std::find(ev.states.begin(), ev.states.end(), TKRTC_STATE_DISCONNECTED) != ev.states.end();
  EXPECT_EQ(reported, expected);
}

// ---- The real viewer against a host played by the test ------------------------------------

class ViewerEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  }
  // Starts `viewer` dialing 127.0.0.1:`port`, its clocks (pauses included) in `clock`.
  void start(End& viewer, TestClocks& clock, uint16_t port) {
    ASSERT_TRUE(viewer.ok);
    ASSERT_EQ(tkrtc_set_viewer_identity(viewer.s, viewer_id.priv.data(), host_id.pub.data()), TKRTC_OK);
    ASSERT_EQ(tkrtc_set_signaling_endpoint(viewer.s, "127.0.0.1", port), TKRTC_OK);
    clock.take_pauses();
    clock.install(viewer.s);
    ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  }

  Identity host_id, viewer_id;
};

bool reported(Events& ev, int state) {
  std::lock_guard<std::mutex> lock(ev.m);
  return std::find(ev.states.begin(), ev.states.end(), state) != ev.states.end();
}

TEST_F(ViewerEndings, EachEndingIsReportedAndFollowedAsItShouldBe) {
  struct Row {
    const char* name;
    // Drives the ending from the viewer's first message 1 on.
    std::function<void(FakeHost&, const raw::Bytes& m1, tkrtc_session* viewer, TestClocks& clock)> script;
    Expect expect;
  };
  // The dial is over once the viewer's offer comes over the channel: from then on the
  // channel's rules, not the dial's, decide what a move of the viewer's clock does.
  const auto accepted = [](FakeHost& f, const raw::Bytes& m1) {
    ASSERT_TRUE(f.accept(m1));
    const auto offer = f.channel.next(20s);
    ASSERT_TRUE(offer) << "the viewer sent nothing over its channel";
    EXPECT_EQ(offer->first, kMsgOffer);
  };
  const Row rows[] = {
      {"an offer sent to a viewer",
       [&](FakeHost& f, const raw::Bytes& m1, tkrtc_session*, TestClocks&) {
         accepted(f, m1);
         f.channel.send(kMsgOffer, sdp_with_sections(1));
       },
       {TKRTC_ERR_SIGNALING, kUnexpected, true, true}},
      {"an answer with five media sections",
       [&](FakeHost& f, const raw::Bytes& m1, tkrtc_session*, TestClocks&) {
         accepted(f, m1);
         f.channel.send(kMsgAnswer, sdp_with_sections(5));
       },
       {TKRTC_ERR_SIGNALING, "bad answer SDP", true, true}},
      {"no connection within 15 s",
       [&](FakeHost& f, const raw::Bytes& m1, tkrtc_session* v, TestClocks& c) {
         accepted(f, m1);
         const auto ch = channel_of(v);
         ASSERT_TRUE(ch);
         // 14 s pass with keep-alives both ways: still within the limit.
         ASSERT_TRUE(pass_live(c, 14s, ch, {}, [&] { f.channel.pump(20ms); }));
         f.channel.pump(500ms);
         EXPECT_FALSE(has_error_of(v, kConnectTimedOut));
         c.advance(1s);
       },
       {TKRTC_ERR_SIGNALING, kConnectTimedOut, true, true}},
      {"disconnected for 6 s after connecting",
       [&](FakeHost& f, const raw::Bytes& m1, tkrtc_session* v, TestClocks& c) {
         accepted(f, m1);
         const auto ch = channel_of(v);
         ASSERT_TRUE(ch);
         // The stack's reports, as the session records them, each once the read loop has seen
         // it: the connected state turns the channel's silence rule off, and the disconnected
         // one starts the clock that the moves below run down.
         v->state.store(TKRTC_STATE_CONNECTED);
         ASSERT_TRUE(eventually(
             [&] {
               f.channel.pump(20ms);
               std::lock_guard<std::mutex> lock(ch->mutex);
               return ch->connected;
             },
             30s));
         v->state.store(TKRTC_STATE_DISCONNECTED);
         ASSERT_TRUE(eventually(
             [&] {
               f.channel.pump(20ms);
               return counters_of(v)->disconnections.load() == 1;
             },
             30s));
         c.advance(4s);  // four seconds of it are survived
         f.channel.pump(500ms);
         EXPECT_FALSE(has_error_of(v, "peer connection lost"));
         c.advance(2s);
       },
       // The state already was 3, so teardown reports nothing new.
       {TKRTC_ERR_SIGNALING, "peer connection lost", false, true}},
      {"the host stops acknowledging",
       [&](FakeHost& f, const raw::Bytes& m1, tkrtc_session* v, TestClocks& c) {
         ASSERT_TRUE(f.accept(m1));
         // Keep-alives go out, but nothing the viewer sends is ever acknowledged: once its offer
         // has waited the give-up time on the viewer's clock, the viewer's channel gives up.
         const auto ch = channel_of(v);
         ASSERT_TRUE(ch);
         const auto unheard = [&] { f.channel.pump(20ms, false); };
         ASSERT_TRUE(eventually([&] {
           unheard();
           std::lock_guard<std::mutex> lock(ch->mutex);
           return ch->in_flight_count_locked() > 0;
         })) << "the viewer sent no offer";
         ASSERT_TRUE(pass_live(c, kGiveUp - 1s, ch, {}, unheard));
         EXPECT_FALSE(has_error_of(v, "signaling peer stopped acknowledging"));
         c.advance(1s);
         // Well before the give-up time has passed in real time.
         EXPECT_TRUE(events_of(v->callbacks.user_data)->wait_error("signaling peer stopped acknowledging", 2000ms));
       },
       {TKRTC_ERR_SIGNALING, "signaling peer stopped acknowledging", true, true}},
      {"the host falls silent",
       [&](FakeHost& f, const raw::Bytes& m1, tkrtc_session* v, TestClocks& c) {
         accepted(f, m1);
         // The viewer has read all that the host sent (a datagram read after the clock moves
         // counts as heard then). Nothing more comes from the host while the silence limit
         // passes on the viewer's clock; the report follows within a read slice, not after the
         // limit in real time.
         const auto ch = channel_of(v);
         ASSERT_TRUE(ch);
         const uint64_t sent = f.channel.sent_count();
         ASSERT_TRUE(eventually([&] {
           std::lock_guard<std::mutex> lock(ch->mutex);
           return ch->receive_seq_locked() >= sent;
         })) << "the viewer did not read all the host sent";
         c.advance(kSilence);
         EXPECT_TRUE(events_of(v->callbacks.user_data)->wait_error("signaling peer went silent", 2000ms));
       },
       {TKRTC_ERR_SIGNALING, "signaling peer went silent", true, true}},
      {"message 2 with a payload over the LAN",
       [&](FakeHost& f, const raw::Bytes& m1, tkrtc_session*, TestClocks&) { ASSERT_TRUE(f.accept(m1, 32)); },
       {TKRTC_ERR_SIGNALING, "pairing handshake failed (unexpected message 2)", true, true}},
      {"a sealed refusal with an empty payload",
       [&](FakeHost& f, const raw::Bytes& m1, tkrtc_session*, TestClocks&) {
         accepted(f, m1);
         f.channel.send(kMsgRefusal, "");
         f.channel.pump(300ms);
       },
       {TKRTC_ERR_ENROLLMENT_REFUSED, kCodeRefused, true, false}},
      {"the viewer's identity gone before a dial",
       [&](FakeHost& f, const raw::Bytes& m1, tkrtc_session* v, TestClocks&) {
         {
           std::lock_guard<std::mutex> lock(v->identity.mutex);
           v->identity.has_viewer_key = false;
         }
         f.refuse(m1, kRefuseUnknown);
       },
       {TKRTC_ERR_SIGNALING, "no viewer identity set", true, true}},
  };

  uint16_t port = kBasePort;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClocks clock;
    FakeHost fake(host_id, port, clock.clocks().steady);
    ASSERT_TRUE(fake.ok());
    End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
    start(viewer, clock, port++);
    if (HasFatalFailure()) return;
    const auto m1 = fake.next_m1();
    ASSERT_TRUE(m1.has_value());
    row.script(fake, *m1, viewer.s, clock);
    if (HasFatalFailure()) return;
    check_errors(viewer.ev, row.expect);
    if (row.expect.reports_disconnected) {
      EXPECT_TRUE(viewer.ev.wait(
          [&] { return std::count(viewer.ev.states.begin(), viewer.ev.states.end(), TKRTC_STATE_DISCONNECTED) > 0; },
          5s));
    }
    if (std::string(row.name) == "the viewer's identity gone before a dial") {
      std::lock_guard<std::mutex> lock(viewer.s->identity.mutex);
      viewer.s->identity.has_viewer_key = true;
    }
    // A viewer that goes on dials again; one stopped by a refusal reports the failed state
    // and stays silent.
    const auto again = fake.next_m1(row.expect.redials ? 20s : 1500ms);
    EXPECT_EQ(again.has_value(), row.expect.redials);
    if (!row.expect.reports_disconnected) {
      EXPECT_FALSE(reported(viewer.ev, TKRTC_STATE_DISCONNECTED));
    }
    if (!row.expect.redials) {
      std::lock_guard<std::mutex> lock(viewer.ev.m);
      ASSERT_FALSE(viewer.ev.states.empty());
      EXPECT_EQ(viewer.ev.states.back(), TKRTC_STATE_FAILED);
    }
    viewer.destroy();
  }
}

// Refused dials wait 2, 4, 8 and then 16 s each; an unanswered dial waits 300 ms.
TEST_F(ViewerEndings, RefusedDialsBackOffTwoFourEightSixteen) {
  const uint16_t port = kBasePort + 20;
  FakeHost fake(host_id, port);
  ASSERT_TRUE(fake.ok());
  End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
  TestClocks clock;
  start(viewer, clock, port);
  for (int i = 0; i < 6; ++i) {
    const auto m1 = fake.next_m1();
    ASSERT_TRUE(m1.has_value()) << i;
    fake.refuse(*m1, kRefuseUnknown);
  }
  ASSERT_TRUE(fake.next_m1().has_value());
  const auto pauses = clock.pauses();
  const std::vector<std::chrono::milliseconds> expected = {2000ms, 4000ms, 8000ms, 16000ms, 16000ms, 16000ms};
  ASSERT_GE(pauses.size(), expected.size());
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(pauses.begin(), pauses.begin() + 6), expected);
  const std::string list = viewer.ev.error_list();
  std::lock_guard<std::mutex> lock(viewer.ev.m);
  EXPECT_EQ(viewer.ev.count_errors_locked("pairing handshake failed (are these glasses enrolled on this Mac?)"), 6)
      << list;
}

// A host that never answers: one dial every 4.3 s of the viewer's clock (4 s of dial, 300 ms of
// pause), a state report after each, the first warning when the first dial ends (4 s after
// the start) and then one whenever 10 s have passed since the last: after dials 1, 4 and 7.
TEST_F(ViewerEndings, WarningsComeAtFourSecondsThenEveryTen) {
  const uint16_t port = kBasePort + 21;
  Udp silent("127.0.0.1", port);
  ASSERT_TRUE(silent.ok());
  End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
  TestClocks clock(true);
  const auto start_time = clock.steady_now();
  start(viewer, clock, port);

  const std::string text = "can't reach Mac at 127.0.0.1:" + std::to_string(port) +
                           " \xE2\x80\x94 is it casting on this Wi-Fi, with a current app?";
  const int warnings_after[] = {1, 1, 1, 2, 2, 2, 3};
  uint32_t last_id = 0;
  for (int dial = 0; dial <= 7; ++dial) {
    SCOPED_TRACE("dial " + std::to_string(dial + 1));
    // The dial's first cookie request; its resends carry the same id.
    const std::optional<raw::Bytes> req = silent.recv_first(
        [&](const raw::Bytes& d) {
          return d.size() >= kDgPrefixLen && d[0] == kDgCookieRequest && tkrtc::get32(d.data() + 1) != last_id;
        },
        10s);
    ASSERT_TRUE(req.has_value()) << "no new dial";
    last_id = tkrtc::get32(req->data() + 1);
    EXPECT_EQ(clock.steady_now() - start_time, std::chrono::milliseconds(4300 * dial));
    if (dial > 0) {
      // The dial before this one has ended: its state report, and its warning if one was due.
      const std::string list = viewer.ev.error_list();
      std::lock_guard<std::mutex> lock(viewer.ev.m);
      EXPECT_EQ(std::count(viewer.ev.states.begin(), viewer.ev.states.end(), TKRTC_STATE_DISCONNECTED), dial);
      EXPECT_EQ(viewer.ev.count_errors_locked(text), warnings_after[dial - 1]) << list;
      EXPECT_EQ(static_cast<int>(viewer.ev.errors.size()), warnings_after[dial - 1]) << list;
      for (const Error& e : viewer.ev.errors) EXPECT_EQ(e.code, TKRTC_ERR_SIGNALING);
    }
    if (dial < 7) clock.advance(4s);  // the dial runs out
  }
  for (const auto p : clock.pauses()) EXPECT_EQ(p, 300ms);
}

// ---- The real host against a viewer played by the test -------------------------------------

class HostEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  }
  Identity host_id, viewer_id;
};

TEST_F(HostEndings, EachEndingIsReportedAndTheHostServesTheNextViewer) {
  struct Row {
    const char* name;
    bool relay;
    std::function<void(End& host, FakeViewer& v, TestClocks& clock)> script;
    Expect expect;
  };
  const Row rows[] = {
      {"an answer instead of the offer",
       false,
       [](End&, FakeViewer& v, TestClocks&) {
         ASSERT_TRUE(v.handshake());
         v.channel.send(kMsgAnswer, sdp_with_sections(1));
         v.channel.pump(300ms);
       },
       {TKRTC_ERR_SIGNALING, "a signaling peer did not confirm the handshake", false, false}},
      {"no offer within 10 s",
       false,
       [](End&, FakeViewer& v, TestClocks& c) {
         ASSERT_TRUE(v.handshake());
         v.channel.pump(200ms);
         c.advance(11s);
         v.channel.pump(300ms);
       },
       {TKRTC_ERR_SIGNALING, "signaling handshake timed out", false, false}},
      {"an offer with five media sections",
       false,
       [](End&, FakeViewer& v, TestClocks&) {
         ASSERT_TRUE(v.handshake());
         v.channel.send(kMsgOffer, sdp_with_sections(5));
         v.channel.pump(500ms);
       },
       {TKRTC_ERR_SIGNALING, "bad offer SDP", true, false}},
      {"the host's identity gone",
       false,
       [](End& h, FakeViewer& v, TestClocks&) {
         {
           std::lock_guard<std::mutex> lock(h.s->identity.mutex);
           h.s->identity.has_host_key = false;
         }
         EXPECT_FALSE(v.m1_answered(500ms));  // nothing is sent
         std::lock_guard<std::mutex> lock(h.s->identity.mutex);
         h.s->identity.has_host_key = true;
       },
       {TKRTC_ERR_SIGNALING, "no host identity set", false, false}},
      {"a relayed offer whose nonce does not open the commitment",
       true,
       [](End&, FakeViewer& v, TestClocks&) {
         engine::Key32 nonce{};
         nonce.fill(0x11);
         ASSERT_TRUE(v.handshake(nonce));
         std::string offer(32, '\x22');  // another nonce than the one committed to
         offer += sdp_with_sections(1);
         v.channel.send(kMsgOffer, offer);
         v.channel.pump(500ms);
       },
       {TKRTC_ERR_SIGNALING, "a signaling peer's offer did not open its commitment", false, false}},
  };

  uint16_t port = kBasePort + 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    End host(EndOptions{TKRTC_ROLE_HOST, row.relay ? TKRTC_SIGNALING_RELAY : TKRTC_SIGNALING_LAN, false});
    ASSERT_TRUE(host.ok);
    ASSERT_EQ(tkrtc_set_host_identity(host.s, host_id.priv.data()), TKRTC_OK);
    ASSERT_EQ(enroll(host.s, {&viewer_id}), TKRTC_OK);
    TestClocks clock;
    clock.install(host.s);
    std::shared_ptr<Wire> wire;
    std::optional<Udp> sock;
    std::shared_ptr<FeedWire> feed;
    if (row.relay) {
      feed = std::make_shared<FeedWire>(host.s);
      host.ev.on_signal = [feed](const uint8_t* d, size_t n) { feed->deliver(d, n); };
      wire = feed;
    } else {
      ASSERT_EQ(tkrtc_set_signaling_endpoint(host.s, "127.0.0.1", port), TKRTC_OK);
      sock.emplace("127.0.0.1");
      ASSERT_TRUE(sock->ok());
      wire = std::make_shared<UdpWire>(sock->fd());
    }
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
    {
      FakeViewer v(viewer_id, host_id, wire, raw::address("127.0.0.1", port), row.relay);
      row.script(host, v, clock);
      if (HasFatalFailure()) return;
      check_errors(host.ev, row.expect);
      // A session the host took is torn down and reported; a connection it never took ends
      // without touching the peer connection.
      if (row.expect.reports_disconnected) {
        ASSERT_TRUE(host.ev.wait([&] { return !host.ev.states.empty(); }, 5s));
      }
      check_state_reported(host.ev, row.expect.reports_disconnected);
    }
    // The host goes on: the next viewer completes its handshake.
    FakeViewer next(viewer_id, host_id, wire, raw::address("127.0.0.1", port), row.relay);
    engine::Key32 nonce{};
    EXPECT_TRUE(next.handshake(nonce));
    ++port;
    host.destroy();
  }
}

// A viewer that falls silent after message 2, before its offer, is dropped without a report
// once the silence limit has passed on the host's clock (before the confirmation window ends),
// and the host goes on.
TEST_F(HostEndings, AViewerSilentBeforeItsOfferIsDroppedQuietly) {
  const uint16_t port = kBasePort + 50;
  End host(EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false});
  ASSERT_TRUE(host.ok);
  ASSERT_EQ(tkrtc_set_host_identity(host.s, host_id.priv.data()), TKRTC_OK);
  ASSERT_EQ(enroll(host.s, {&viewer_id}), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_signaling_endpoint(host.s, "127.0.0.1", port), TKRTC_OK);
  TestClocks clock;
  clock.install(host.s);
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  Udp sock("127.0.0.1");
  ASSERT_TRUE(sock.ok());
  FakeViewer v(viewer_id, host_id, std::make_shared<UdpWire>(sock.fd()), raw::address("127.0.0.1", port), false);
  ASSERT_TRUE(v.handshake());
  SignalingTransport& t = *transport_of(host.s);
  ASSERT_EQ(SignalingTransportProbe::conns(t).size(), 1u);
  clock.advance(kSilence);
  static_assert(kSilence < kConfirmWindow);
  EXPECT_TRUE(eventually([&] { return SignalingTransportProbe::conns(t).empty(); }, 2000ms))
      << "the silent viewer's connection is still held";
  EXPECT_EQ(host.ev.error_list(), "");
  FakeViewer next(viewer_id, host_id, std::make_shared<UdpWire>(sock.fd()), raw::address("127.0.0.1", port), false);
  EXPECT_TRUE(next.handshake());
}

// ---- Both ends real ------------------------------------------------------------------------

// Removing the connected glasses from the enrolled list ends their session on the host; the
// viewer's session ends with it, and it dials again and is refused as unknown.
TEST_F(HostEndings, GlassesRemovedWhileConnected) {
  const uint16_t port = kBasePort + 60;
  End host(EndOptions{TKRTC_ROLE_HOST, TKRTC_SIGNALING_LAN, false});
  End viewer(EndOptions{TKRTC_ROLE_VIEWER, TKRTC_SIGNALING_LAN, false});
  ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
  ASSERT_TRUE(lan_endpoint(host, viewer, "127.0.0.1", port));
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
  ASSERT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();

  ASSERT_EQ(enroll(host.s, {}), TKRTC_OK);
  check_errors(host.ev, {TKRTC_ERR_SIGNALING, "these glasses were removed", true, false});
  ASSERT_TRUE(
      host.ev.wait([&] { return !host.ev.states.empty() && host.ev.states.back() == TKRTC_STATE_DISCONNECTED; }));
  // The host closes the channel and tears down its peer connection at once; the viewer sees
  // whichever of the two reaches it first.
  ASSERT_TRUE(viewer.ev.wait(
      [&] {
        return viewer.ev.has_error_locked(kPeerClosed, TKRTC_ERR_SIGNALING) ||
               viewer.ev.has_error_locked("connection failed (ICE/DTLS)", TKRTC_ERR_SIGNALING);
      },
      20s))
      << viewer.ev.error_list();
  ASSERT_TRUE(
      viewer.ev.wait([&] { return !viewer.ev.states.empty() && viewer.ev.states.back() == TKRTC_STATE_DISCONNECTED; }));
  // The dial after it is refused as glasses this host does not know.
  check_errors(viewer.ev,
               {TKRTC_ERR_SIGNALING, "pairing handshake failed (are these glasses enrolled on this Mac?)", true, true});
  EXPECT_TRUE(host.ev.has_error("refused glasses that are not enrolled on this host"));
  viewer.destroy();
  host.destroy();
}

}  // namespace

int main(int argc, char** argv) {
  g_netns = media_e2e::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
