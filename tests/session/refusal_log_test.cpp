// A refused call says why: with warnings on, every -1 or -2 from a function that can fail for
// several reasons writes one line naming the function, the code and the reason, and no line
// holds key bytes. With the log off nothing is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "fake_session.h"

namespace {

std::string hex(const uint8_t *p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

class RefusalLog : public FakeSession {
 protected:
  void TearDown() override {
    tkrtc_set_log_level(TKRTC_LOG_NONE);
    FakeSession::TearDown();
  }
  // What `call` wrote to standard output, and its status.
  std::string captured(const std::function<int()> &call, int *status) {
    ::testing::internal::CaptureStdout();
    *status = call();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(RefusalLog, EachRefusalNamesItsReasonInOneLine) {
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
  const Case cases[] = {
      {"start without an identity",
       [&] {
         tkrtc_set_signaling_endpoint(s, "", 47000);
         return tkrtc_start(s);
       },
       TKRTC_ERR_STATE, "tkrtc_start: refused with -2: the host has no identity (tkrtc_set_host_identity first)"},
      {"start without a port",
       [&] {
         tkrtc_set_signaling_endpoint(s, "", 0);
         return tkrtc_start(s);
       },
       TKRTC_ERR_INVALID,
       "tkrtc_start: refused with -1: LAN signaling has no port (tkrtc_set_signaling_endpoint first)"},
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
  // The identity is set once the case that needs it missing has run; its bytes never show.
  tkrtc_set_log_level(TKRTC_LOG_WARNING);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    const std::string out = captured(c.call, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, std::string("tkrtc WARN    ") + c.line + "\n");
    EXPECT_EQ(out.find(hex(key, sizeof key)), std::string::npos);
    if (std::string(c.name) == "start without an identity") {
      ASSERT_EQ(tkrtc_set_host_identity(s, key), TKRTC_OK);
    }
  }

  // Debug includes warnings; levels above 4 mean warning; 0 and 1 leave refusals out.
  for (unsigned level : {4u, 9u}) {
    tkrtc_set_log_level(level);
    int status = 0;
    EXPECT_NE(captured([&] { return tkrtc_resolve_enrollment(s, 0); }, &status), "") << level;
  }
  for (unsigned level : {0u, 1u}) {
    tkrtc_set_log_level(level);
    int status = 0;
    EXPECT_EQ(captured([&] { return tkrtc_resolve_enrollment(s, 0); }, &status), "") << level;
    EXPECT_EQ(status, TKRTC_ERR_STATE);
  }
}

}  // namespace
