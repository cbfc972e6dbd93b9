// A refused call says why: with warnings on, every -1 or -2 from a function that can fail for
// several reasons writes one line naming the function, the code and the reason, and no line
// holds key bytes. With the log off nothing is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "fake_session.h"

namespace {

// Two lower-case digits per byte with no separators. The searches for key bytes in the log find a
// key only when it is printed in this same form.
std::string hex(const uint8_t *p, size_t n) {
  std::string out;
  // Two digits and the terminating zero that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// Extends the fake session fixture with a way to run one call and collect its log text. The log
// level is shared by the whole library, so each test raises it itself and the teardown lowers it
// again.
class RefusalLog : public FakeSession {
 protected:
  // Turned off before the base class tears down, so that its cleanup runs with the log silent.
  // This also happens when an ASSERT has ended the test early.
  void TearDown() override {
    tkrtc_set_log_level(TKRTC_LOG_NONE);
    FakeSession::TearDown();
  }
  // What `call` wrote to standard output, and its status.
  std::string captured(const std::function<int()> &call, int *status) {
    ::testing::internal::CaptureStdout();
    *status = call();
    // Pushes out what stdio still holds in its buffer while standard output is redirected to the
    // capture.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(RefusalLog, EachRefusalNamesItsReasonInOneLine) {
  // Has to come before create(), because creation copies the configuration into the session.
  config.role = TKRTC_ROLE_HOST;
  create();
  uint8_t key[32], pub[32];
  ASSERT_EQ(tkrtc_generate_keypair(key, pub), TKRTC_OK);
  tkrtc_config bad_size{};
  struct Case {
    const char *name;
    std::function<int()> call;
    int status;
    const char *line;  // the whole line after "tkrtc WARN    "
  };
  // The session is created but never started. The calls that need a running or connected session
  // are therefore refused with -2, while the null key and the zero size are bad arguments and give
  // -1. The lambdas delay each call until captured() runs it, and what they refer to outlives the
  // loop.
  const Case cases[] = {
      {"relay without datagrams", [&] { return tkrtc_feed_signal(s, pub, sizeof pub); }, TKRTC_ERR_STATE,
       "tkrtc_feed_signal: refused with -2: relayed signaling is not running (TKRTC_SIGNALING_RELAY and tkrtc_start "
       "first)"},
      {"nothing to resolve", [&] { return tkrtc_resolve_enrollment(s, 1); }, TKRTC_ERR_STATE,
       "tkrtc_resolve_enrollment: refused with -2: no enrollment request is waiting (it was answered, timed out or "
       "never came)"},
      {"a null key", [&] { return tkrtc_set_host_identity(s, nullptr); }, TKRTC_ERR_INVALID,
       "tkrtc_set_host_identity: refused with -1: the private key is null"},
      {"a record size of 0", [&] { return tkrtc_config_default_sized(&bad_size, 0); }, TKRTC_ERR_INVALID,
       "tkrtc_config_default_sized: refused with -1: the size is outside 1..104"},
      {"data before connecting", [&] { return tkrtc_send_data(s, pub, 1); }, TKRTC_ERR_STATE,
       "tkrtc_send_data: refused with -2: the session is not connected"},
  };
  // The identity is set; its bytes never show.
  ASSERT_EQ(tkrtc_set_host_identity(s, key), TKRTC_OK);
  tkrtc_set_log_level(TKRTC_LOG_WARNING);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    const std::string out = captured(c.call, &status);
    EXPECT_EQ(status, c.status);
    // Comparing the whole output, newline included, also proves that there is exactly one line: a
    // second one, or a different prefix, would fail.
    EXPECT_EQ(out, std::string("tkrtc WARN    ") + c.line + "\n");
    // Still evaluated when the comparison above fails, so a changed wording cannot hide a printed
    // key.
    EXPECT_EQ(out.find(hex(key, sizeof key)), std::string::npos);
  }

  // Debug includes warnings; levels above 4 mean warning; 0 and 1 leave refusals out.
  for (unsigned level : {4u, 9u}) {
    tkrtc_set_log_level(level);
    int status = 0;
    // Asks only for some output and not for an exact line, since level 4 lets through more than
    // warnings.
    EXPECT_NE(captured([&] { return tkrtc_resolve_enrollment(s, 0); }, &status), "") << level;
  }
  for (unsigned level : {0u, 1u}) {
    tkrtc_set_log_level(level);
    int status = 0;
    EXPECT_EQ(captured([&] { return tkrtc_resolve_enrollment(s, 0); }, &status), "") << level;
    // The refusal itself does not depend on the log: the status is the same when nothing is
    // written. Level 1 shows errors only, and a refusal is logged as a warning.
    EXPECT_EQ(status, TKRTC_ERR_STATE);
  }
}

// Every refusal of tkrtc_start, for the host and for the viewer: each role's session refused
// for a reason writes its own line, and the lines that name a role name the right one.
TEST_F(RefusalLog, EachRoleRefusedAtStartSaysWhy) {
  // One pair per role, shared by all the rows. A viewer is given its own private key and the
  // host's public key; a host needs only its private key.
  uint8_t host_key[32], host_pub[32], viewer_key[32], viewer_pub[32];
  ASSERT_EQ(tkrtc_generate_keypair(host_key, host_pub), TKRTC_OK);
  ASSERT_EQ(tkrtc_generate_keypair(viewer_key, viewer_pub), TKRTC_OK);
  // Captures nothing, so it converts to a plain C function pointer. It drops the datagrams: the
  // rows need the callback to be present, not to deliver anything.
  const auto no_signal = [](tkrtc_session *, const uint8_t *, size_t, void *) {};
  struct Case {
    int role;
    const char *name;
    int32_t signaling;
    bool send_signal;
    const char *endpoint;
    uint16_t port;
    bool identity;
    bool started_once;  // the call is a second start of a running session
    int status;
    const char *reason;
  };
  constexpr int kHost = TKRTC_ROLE_HOST, kViewer = TKRTC_ROLE_VIEWER;
  // Each row is complete except for the one thing it names, so the expected reason does not hinge
  // on the order in which tkrtc_start makes its checks. Keep that when adding a row. Relay rows
  // have an empty address and port 0 because relayed signaling needs no endpoint, as the first
  // start in the "a second start" rows shows.
  const Case cases[] = {
      {kHost, "an unknown signaling mode", 7, true, "127.0.0.1", 47000, true, false, TKRTC_ERR_STATE,
       "the configuration's signaling mode is neither TKRTC_SIGNALING_LAN nor TKRTC_SIGNALING_RELAY"},
      {kViewer, "an unknown signaling mode", 7, true, "127.0.0.1", 47000, true, false, TKRTC_ERR_STATE,
       "the configuration's signaling mode is neither TKRTC_SIGNALING_LAN nor TKRTC_SIGNALING_RELAY"},
      {kHost, "a relay without send_signal", TKRTC_SIGNALING_RELAY, false, "", 0, true, false, TKRTC_ERR_INVALID,
       "relayed signaling needs the send_signal callback"},
      {kViewer, "a relay without send_signal", TKRTC_SIGNALING_RELAY, false, "", 0, true, false, TKRTC_ERR_INVALID,
       "relayed signaling needs the send_signal callback"},
      {kHost, "no port", TKRTC_SIGNALING_LAN, false, "127.0.0.1", 0, true, false, TKRTC_ERR_INVALID,
       "LAN signaling has no port (tkrtc_set_signaling_endpoint first)"},
      {kViewer, "no port", TKRTC_SIGNALING_LAN, false, "127.0.0.1", 0, true, false, TKRTC_ERR_INVALID,
       "LAN signaling has no port (tkrtc_set_signaling_endpoint first)"},
      // A host without an address binds every one; a viewer has nothing to dial.
      {kViewer, "no address", TKRTC_SIGNALING_LAN, false, "", 47000, true, false, TKRTC_ERR_INVALID,
       "a viewer's LAN signaling has no host address (tkrtc_set_signaling_endpoint first)"},
      {kHost, "a name for an address", TKRTC_SIGNALING_LAN, false, "mac.local", 47000, true, false, TKRTC_ERR_INVALID,
       "signaling bind address \"mac.local\" is not an IPv4 address"},
      {kViewer, "a name for an address", TKRTC_SIGNALING_LAN, false, "mac.local", 47000, true, false, TKRTC_ERR_INVALID,
       "signaling address \"mac.local\" to dial is not an IPv4 address"},
      {kHost, "no identity", TKRTC_SIGNALING_LAN, false, "127.0.0.1", 47000, false, false, TKRTC_ERR_STATE,
       "the host has no identity (tkrtc_set_host_identity first)"},
      {kViewer, "no identity", TKRTC_SIGNALING_LAN, false, "127.0.0.1", 47000, false, false, TKRTC_ERR_STATE,
       "the viewer has no identity (tkrtc_set_viewer_identity first)"},
      {kHost, "a second start", TKRTC_SIGNALING_RELAY, true, "", 0, true, true, TKRTC_ERR_STATE,
       "signaling is already started (tkrtc_stop first)"},
      {kViewer, "a second start", TKRTC_SIGNALING_RELAY, true, "", 0, true, true, TKRTC_ERR_STATE,
       "signaling is already started (tkrtc_stop first)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.role == kHost ? "host: " : "viewer: ") + c.name);
    // A fresh copy for each row, so a role or mode set here does not carry over to the next one.
    tkrtc_config conf = config;
    conf.role = c.role;
    conf.signaling = c.signaling;
    tkrtc_callbacks callbacks{};
    if (c.send_signal) callbacks.send_signal = no_signal;
    tkrtc_session *session = nullptr;
    // Creation succeeds even for signaling mode 7; the mode is first judged by tkrtc_start.
    ASSERT_EQ(tkrtc_session_create_sized(&conf, sizeof conf, &callbacks, sizeof callbacks, &session), TKRTC_OK);
    if (c.identity) {
      ASSERT_EQ(c.role == kHost ? tkrtc_set_host_identity(session, host_key)
                                : tkrtc_set_viewer_identity(session, viewer_key, host_pub),
                TKRTC_OK);
    }
    // Called for every row, also with an empty address and port 0: the values are only stored
    // here, and the refusal has to come from tkrtc_start.
    ASSERT_EQ(tkrtc_set_signaling_endpoint(session, c.endpoint, c.port), TKRTC_OK);
    if (c.started_once) {
      // This first start must succeed, and it runs outside the capture, so only the refusal of the
      // second one is compared.
      ASSERT_EQ(tkrtc_start(session), TKRTC_OK);
    }
    tkrtc_set_log_level(TKRTC_LOG_WARNING);
    int status = 0;
    const std::string out = captured([&] { return tkrtc_start(session); }, &status);
    // Off again before the session is destroyed, so warnings are on only around the call under
    // test.
    tkrtc_set_log_level(TKRTC_LOG_NONE);
    EXPECT_EQ(status, c.status);
    // For a row without a port the status is -1, and the line reads "tkrtc_start: refused with -1:
    // LAN signaling has no port" and so on, after the level prefix.
    EXPECT_EQ(out, std::string("tkrtc WARN    tkrtc_start: refused with ") + std::to_string(c.status) + ": " +
                       c.reason + "\n");
    // Both private keys are searched for in every row, whichever role the session has.
    for (const uint8_t *k : {host_key, viewer_key}) EXPECT_EQ(out.find(hex(k, 32)), std::string::npos);
    tkrtc_session_destroy(session);
  }
}

}  // namespace
