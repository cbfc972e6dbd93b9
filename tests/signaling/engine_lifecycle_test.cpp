// Starting and stopping the built-in signaling: the checks of tkrtc_start, the relay wire's
// life, and stop and destroy in every state a transport can be in (dialing, backing off,
// awaiting an enrollment decision, connected, a host holding unconfirmed connections),
// repeated, without a hang, a leak or a thread left behind. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>
#include "test_run.h"

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "../media_paths/netns_util.h"
#include "engine.h"
#include "engine_internal.h"
#include "raw_peer.h"
#include "relay.h"
#include "signaling/app_wire.h"

namespace {

using namespace engine;

bool g_netns = false;
constexpr uint16_t kPort = 47400;
// Not a measurement (bench/ has those): a stop that waited for a backoff or a decision would
// take seconds, and this bound leaves room for a slow sanitizer build on a busy machine.
constexpr auto kStopBound = 2s;

EndOptions lan(int role) { return EndOptions{role, TKRTC_SIGNALING_LAN, false}; }
EndOptions relayed(int role) { return EndOptions{role, TKRTC_SIGNALING_RELAY, false}; }

class StartChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  }
  Identity host_id, viewer_id;
};

TEST_F(StartChecks, RefusesWhatCannotStart) {
  struct Case {
    const char* name;
    EndOptions opts;
    int mode_override;  // -1: keep
    const char* endpoint;
    uint16_t port;
    bool identity;
    int expect;
    const char* report;
  } cases[] = {
      {"LAN viewer", lan(TKRTC_ROLE_VIEWER), -1, "127.0.0.1", kPort, true, TKRTC_OK, nullptr},
      {"LAN host on every address", lan(TKRTC_ROLE_HOST), -1, "", kPort, true, TKRTC_OK, nullptr},
      {"signaling mode 1", lan(TKRTC_ROLE_VIEWER), 1, "127.0.0.1", kPort, true, TKRTC_ERR_STATE, nullptr},
      {"relay without send_signal", relayed(TKRTC_ROLE_HOST), -1, "", 0, true, TKRTC_ERR_INVALID, nullptr},
      {"LAN port 0", lan(TKRTC_ROLE_HOST), -1, "127.0.0.1", 0, true, TKRTC_ERR_INVALID, nullptr},
      {"LAN viewer without a host", lan(TKRTC_ROLE_VIEWER), -1, "", kPort, true, TKRTC_ERR_INVALID, nullptr},
      {"viewer without identity", lan(TKRTC_ROLE_VIEWER), -1, "127.0.0.1", kPort, false, TKRTC_ERR_STATE, nullptr},
      {"host without identity", lan(TKRTC_ROLE_HOST), -1, "", kPort, false, TKRTC_ERR_STATE, nullptr},
      {"viewer dialing no IPv4 text", lan(TKRTC_ROLE_VIEWER), -1, "glasses.local", kPort, true, TKRTC_ERR_INVALID,
       "signaling address \"glasses.local\" to dial is not an IPv4 address"},
      {"LAN host on 0.0.0.0", lan(TKRTC_ROLE_HOST), -1, "0.0.0.0", kPort, true, TKRTC_OK, nullptr},
      // A bind address that does not parse must not quietly widen to every interface.
      {"host binding an address out of range", lan(TKRTC_ROLE_HOST), -1, "192.168.1.300", kPort, true,
       TKRTC_ERR_INVALID, "signaling bind address \"192.168.1.300\" is not an IPv4 address"},
      {"host binding a name", lan(TKRTC_ROLE_HOST), -1, "mac.local", kPort, true, TKRTC_ERR_INVALID,
       "signaling bind address \"mac.local\" is not an IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndOptions o = c.opts;
    if (c.mode_override >= 0) o.signaling = c.mode_override;
    End e(o);
    ASSERT_TRUE(e.ok);
    if (o.signaling == TKRTC_SIGNALING_RELAY) e.s->callbacks.send_signal = nullptr;
    if (c.identity) {
      if (o.role == TKRTC_ROLE_HOST)
        ASSERT_EQ(tkrtc_set_host_identity(e.s, host_id.priv.data()), TKRTC_OK);
      else
        ASSERT_EQ(tkrtc_set_viewer_identity(e.s, viewer_id.priv.data(), host_id.pub.data()), TKRTC_OK);
    }
    ASSERT_EQ(tkrtc_set_signaling_endpoint(e.s, c.endpoint, c.port), TKRTC_OK);
    EXPECT_EQ(tkrtc_start(e.s), c.expect);
    if (c.report != nullptr) {
      EXPECT_TRUE(e.ev.has_error(c.report)) << e.ev.error_list();
    }
    // A failed start leaves nothing behind; a running one refuses a second start.
    EXPECT_EQ(transport_of(e.s) != nullptr, c.expect == TKRTC_OK);
    if (c.expect == TKRTC_OK) {
      EXPECT_EQ(tkrtc_start(e.s), TKRTC_ERR_STATE);
    }
    EXPECT_EQ(tkrtc_stop(e.s), TKRTC_OK);
    EXPECT_EQ(tkrtc_stop(e.s), TKRTC_OK);
  }
}

// tkrtc_set_signaling_endpoint stores any text; tkrtc_start checks it. A text that is not one
// dotted IPv4 address is refused with -1 on either end, reported through on_error and written
// in one log line that names it, and the session stays as it was.
TEST_F(StartChecks, AnEndpointThatIsNotAnIPv4AddressIsRefusedAtStart) {
  const char* texts[] = {"localhost", "::1", "256.1.1.1", "1.2.3", "127.0.0.1:80", "127.0.0.1\nforged"};
  for (int role : {TKRTC_ROLE_VIEWER, TKRTC_ROLE_HOST}) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(role == TKRTC_ROLE_HOST ? "host " : "viewer ") + text);
      End e(lan(role));
      ASSERT_TRUE(e.ok);
      if (role == TKRTC_ROLE_HOST)
        ASSERT_EQ(tkrtc_set_host_identity(e.s, host_id.priv.data()), TKRTC_OK);
      else
        ASSERT_EQ(tkrtc_set_viewer_identity(e.s, viewer_id.priv.data(), host_id.pub.data()), TKRTC_OK);
      EXPECT_EQ(tkrtc_set_signaling_endpoint(e.s, text, kPort), TKRTC_OK);  // stored, not judged
      const std::string report =
          std::string(role == TKRTC_ROLE_HOST ? "signaling bind address \"" : "signaling address \"") + text +
          (role == TKRTC_ROLE_HOST ? "\" is not an IPv4 address" : "\" to dial is not an IPv4 address");
      tkrtc_set_log_level(TKRTC_LOG_INFO);
      ::testing::internal::CaptureStdout();
      const int status = tkrtc_start(e.s);
      std::fflush(stdout);
      const std::string out = ::testing::internal::GetCapturedStdout();
      tkrtc_set_log_level(TKRTC_LOG_NONE);
      EXPECT_EQ(status, TKRTC_ERR_INVALID);
      EXPECT_TRUE(e.ev.has_error(report, TKRTC_ERR_SIGNALING)) << e.ev.error_list();
      // One line; a control character in the caller's text cannot start a second one.
      std::string line = "tkrtc WARN    tkrtc_start: refused with -1: " + report + "\n";
      for (size_t i = 14; i + 1 < line.size(); ++i)
        if (line[i] == '\n') line[i] = '?';
      EXPECT_EQ(out, line);
      EXPECT_EQ(transport_of(e.s), nullptr);
    }
  }
}

TEST_F(StartChecks, ABindFailureIsReportedAndTheSessionCanStartLater) {
  const raw::Udp squatter("127.0.0.1", kPort + 1);
  ASSERT_TRUE(squatter.ok());
  End host(lan(TKRTC_ROLE_HOST));
  ASSERT_EQ(tkrtc_set_host_identity(host.s, host_id.priv.data()), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_signaling_endpoint(host.s, "127.0.0.1", kPort + 1), TKRTC_OK);
  EXPECT_EQ(tkrtc_start(host.s), TKRTC_ERR_TRANSPORT);
  // The report names what could not be had and why.
  EXPECT_TRUE(
      host.ev.has_error("signaling bind failed: 127.0.0.1:" + std::to_string(kPort + 1) + ": Address already in use"))
      << host.ev.error_list();
  EXPECT_EQ(transport_of(host.s), nullptr);
  ASSERT_EQ(tkrtc_set_signaling_endpoint(host.s, "127.0.0.1", kPort + 2), TKRTC_OK);
  EXPECT_EQ(tkrtc_start(host.s), TKRTC_OK);
}

TEST_F(StartChecks, TheRelayWireLivesFromStartToStop) {
  End host(relayed(TKRTC_ROLE_HOST));
  ASSERT_EQ(tkrtc_set_host_identity(host.s, host_id.priv.data()), TKRTC_OK);
  const uint8_t d[8] = {9};
  EXPECT_EQ(tkrtc_feed_signal(host.s, d, sizeof d), TKRTC_ERR_STATE);
  ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
  // A relayed host opens no socket and draws no cookie secret.
  EXPECT_EQ(transport_of(host.s)->bound_port(), 0);
  EXPECT_EQ(tkrtc_feed_signal(host.s, nullptr, 0), TKRTC_OK);
  {
    std::lock_guard<std::mutex> lock(host.s->app_wire_mutex);
    ASSERT_TRUE(host.s->app_wire);
    EXPECT_EQ(host.s->app_wire->queued(), 0u);
  }
  EXPECT_EQ(tkrtc_feed_signal(host.s, d, sizeof d), TKRTC_OK);
  ASSERT_EQ(tkrtc_stop(host.s), TKRTC_OK);
  EXPECT_EQ(tkrtc_feed_signal(host.s, d, sizeof d), TKRTC_ERR_STATE);
  // The stack reports the closed peer connection.
  EXPECT_TRUE(host.ev.wait([&] { return tkrtc_get_state(host.s) == TKRTC_STATE_CLOSED; }, 10s));
}

// Stop and destroy in each state, several times over.
class StopInEveryState : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) TKRTC_SKIP_CANNOT_RUN("needs root to create a network namespace");
  }

  // Brings a fresh host and viewer into a state, then ends `victim` by stop (then destroy)
  // or by destroy alone, and checks that it did not wait.
  void run(const std::function<void(End& host, End& viewer)>& reach, bool end_host, bool by_destroy) {
    End host(lan(TKRTC_ROLE_HOST)), viewer(lan(TKRTC_ROLE_VIEWER));
    ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
    ASSERT_TRUE(lan_endpoint(host, viewer, "127.0.0.1", kPort + 10));
    reach(host, viewer);
    if (HasFatalFailure()) return;
    End& victim = end_host ? host : viewer;
    const auto before = Clock::now();
    if (by_destroy)
      victim.destroy();
    else
      EXPECT_EQ(tkrtc_stop(victim.s), TKRTC_OK);
    EXPECT_LT(Clock::now() - before, kStopBound);
  }

  void each_way(const std::function<void(End& host, End& viewer)>& reach, bool end_host) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      run(reach, end_host, false);
      run(reach, end_host, true);
    }
  }

  Identity host_id, viewer_id;
};

TEST_F(StopInEveryState, ViewerDialingAHostThatIsNotThere) {
  each_way(
      [](End&, End& viewer) {
        // A port that reads and never answers: the viewer asks for a cookie nobody sends.
        const raw::Udp silent("127.0.0.1", kPort + 10);
        ASSERT_TRUE(silent.ok());
        ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
        ASSERT_TRUE(silent.recv_type(tkrtc_signaling::kDgCookieRequest, 10000ms).has_value());
      },
      false);
}

TEST_F(StopInEveryState, ViewerInItsBackoffAfterARefusal) {
  each_way(
      [](End& host, End& viewer) {
        ASSERT_EQ(enroll(host.s, {}), TKRTC_OK);
        ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
        ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
        // After this report the viewer waits 2 s before it dials again.
        ASSERT_TRUE(viewer.ev.wait_error("pairing handshake failed (are these glasses enrolled on this Mac?)"));
      },
      false);
}

TEST_F(StopInEveryState, HostAwaitingAnEnrollmentDecision) {
  each_way(
      [](End& host, End& viewer) {
        ASSERT_EQ(enroll(host.s, {}), TKRTC_OK);
        const uint8_t secret[32] = {5, 5, 5};
        const int64_t later =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            600;
        ASSERT_EQ(tkrtc_set_enrollment(host.s, secret, later), TKRTC_OK);
        ASSERT_EQ(tkrtc_set_enrollment_code(viewer.s, secret), TKRTC_OK);
        ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
        ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
        ASSERT_TRUE(host.ev.wait([&] { return !host.ev.enroll_requests.empty(); }));
      },
      true);
}

TEST_F(StopInEveryState, BothEndsConnected) {
  for (bool end_host : {false, true}) {
    SCOPED_TRACE(end_host ? "host" : "viewer");
    each_way(
        [](End& host, End& viewer) {
          ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
          ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
          ASSERT_TRUE(all_connected({&host, &viewer}));
        },
        end_host);
  }
}

// A viewer that stops says goodbye (its close record) and then closes its peer connection. The
// host hears of the two on different threads, in either order; either way it reports the
// goodbye, never a failed connection. Over the LAN they come as they come. Over a relay the test
// makes the unlucky order certain: it holds the close record until the host's read loop has
// seen the closed connection and begun to wait for the record, and only then lets it through;
// the host's steady clock stands still meanwhile, so the record is within the wait however
// late the machine lets it run.
TEST_F(StopInEveryState, TheHostReadsAViewersStopAsAGoodbye) {
  for (bool record_late : {false, true}) {
    SCOPED_TRACE(record_late ? "the close record after the closed connection" : "as it comes");
    Relay relay({}, 11);
    End host(record_late ? relayed(TKRTC_ROLE_HOST) : lan(TKRTC_ROLE_HOST));
    End viewer(record_late ? relayed(TKRTC_ROLE_VIEWER) : lan(TKRTC_ROLE_VIEWER));
    ASSERT_TRUE(pair_up(host, viewer, host_id, viewer_id));
    TestClocks host_clock;
    host_clock.install(host.s);
    if (record_late)
      relay.join(host, viewer);  // end 0 is the host
    else
      ASSERT_TRUE(lan_endpoint(host, viewer, "127.0.0.1", kPort + 20));
    ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
    ASSERT_EQ(tkrtc_start(viewer.s), TKRTC_OK);
    ASSERT_TRUE(all_connected({&host, &viewer})) << host.ev.error_list() << viewer.ev.error_list();
    if (record_late) {
      host_clock.hold();
      relay.hold(0);
    }
    ASSERT_EQ(tkrtc_stop(viewer.s), TKRTC_OK);
    if (record_late) {
      ASSERT_TRUE(eventually([&] { return counters_of(host.s)->goodbye_waits.load() > 0; }, 20000ms))
          << "the host did not see the connection close\n"
          << host.ev.error_list();
      EXPECT_GT(relay.held(0), 0u) << "the close record went by";
      relay.release(0);
    }
    ASSERT_TRUE(host.ev.wait([&] { return !host.ev.errors.empty(); })) << "the host did not notice";
    {
      std::lock_guard<std::mutex> lock(host.ev.m);
      EXPECT_EQ(host.ev.errors.front().text, "the peer closed the signaling connection");
    }
    relay.stop();
  }
}

TEST_F(StopInEveryState, HostHoldingUnconfirmedConnections) {
  each_way(
      [this](End& host, End&) {
        ASSERT_EQ(tkrtc_start(host.s), TKRTC_OK);
        // Handshakes that complete but never send their offer wait in the host's table.
        const auto to_host = raw::address("127.0.0.1", kPort + 10);
        for (int i = 0; i < 3; ++i) {
          const raw::Udp s(("127.0.10." + std::to_string(i + 1)).c_str());
          const auto cookie = raw::fetch_cookie(s, to_host);
          ASSERT_TRUE(cookie.has_value());
          const raw::M1 m = raw::make_m1(raw::random_id(), cookie->data(), viewer_id.priv, host_id.pub,
                                         static_cast<uint64_t>(raw::unix_ms_now()));
          s.send(to_host, m.datagram);
          ASSERT_TRUE(s.recv_type(tkrtc_signaling::kDgM2, 2000ms).has_value());
        }
      },
      true);
}

}  // namespace

int main(int argc, char** argv) {
  g_netns = media_e2e::enter_private_netns();
  ::testing::InitGoogleTest(&argc, argv);
  return tkrtc_test::run_all_tests();
}
