// The application's road through the real helper process and the real library: a signed test
// application (test_app.cpp, relay mode) drives the helper while this process plays the other
// end with the library's exported functions. Runs inside a private network namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "helper_process.h"
#include "requests.h"
#include "tavik_webrtc.h"

namespace {

using namespace helper_process;
using tkrtc_platform::Type;
using tkrtc_platform::Value;
namespace rq = helper_requests;
using Bytes = std::vector<uint8_t>;

constexpr const char* kTeam = "TEAMA1";

class HelperSessions : public HelperProcessFixture {
 protected:
  HelperSessions() : HelperProcessFixture(HELPER_PROGRAM, HELPER_ANCHOR, APP_PROGRAM) {}

  // The helper, started once per test, and a new application connection to it.
  std::unique_ptr<RelayApp> connectApp(const std::string& name = "app") {
    if (helper_.pid <= 0) start_helper(kTeam);
    return std::make_unique<RelayApp>(signed_app(name, Signing::team, kTeam), runtime_, pki_.file(name + ".out"));
  }

  // Fails the test with the helper's log when it is no longer running.
  void expectHelperAlive() { EXPECT_TRUE(helper_running()) << read_file(helper_log()); }
};

Bytes bytesOf(const std::optional<Value>& reply) {
  if (!reply) return {};
  const std::vector<uint8_t>* b = reply->get_data("b");
  return b == nullptr ? Bytes{} : *b;
}

TEST_F(HelperSessions, CodeComparisonAgainstTheLibraryOnTheOtherEnd) {
  auto app = connectApp();
  const Bytes binding(32, 0x3C), otherBinding(32, 0x3D);
  struct Case {
    const char* name;
    int helperRole;  // 0 shows the code, 1 types it
    std::string helperCode;
    std::string otherCode;
    const Bytes* otherBinding;
    int expected;  // verify on both ends
  };
  const std::vector<Case> cases = {
      {"same code, the helper shows it", 0, "123456", "123456", &binding, 0},
      {"same code, the helper types it", 1, "000042", "000042", &binding, 0},
      {"different code", 0, "123456", "123457", &binding, -9},
      {"different binding", 1, "654321", "654321", &otherBinding, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Value> started = app->request(rq::pakeStart(c.helperRole, c.helperCode, binding));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->get_int64("r"), 0);
    const Bytes helperShare = bytesOf(started);
    ASSERT_EQ(helperShare.size(), 65u);

    uint8_t otherShare[65];
    tkrtc_pake* other = tkrtc_pake_start(1 - c.helperRole, c.otherCode.c_str(), c.otherBinding->data(), otherShare);
    ASSERT_NE(other, nullptr);
    std::optional<Value> finished = app->request(rq::withBytes(13, Bytes(otherShare, otherShare + 65)));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->get_int64("r"), 0);
    const Bytes helperConfirm = bytesOf(finished);
    ASSERT_EQ(helperConfirm.size(), 32u);

    uint8_t otherConfirm[32];
    EXPECT_EQ(tkrtc_pake_finish(other, helperShare.data(), otherConfirm), 0);
    EXPECT_EQ(app->status(rq::withBytes(14, Bytes(otherConfirm, otherConfirm + 32))), c.expected);
    EXPECT_EQ(tkrtc_pake_verify(other, helperConfirm.data()), c.expected);
    tkrtc_pake_free(other);
  }
  // The exchange went with the last verify: finish and verify find none.
  EXPECT_EQ(app->status(rq::withBytes(13, Bytes(65, 4))), -2);
  EXPECT_EQ(app->status(rq::withBytes(14, Bytes(32, 4))), -2);
  // A share that is no point on the curve fails the finish with the library's -1; the
  // poisoned exchange then answers verify with -2 and is gone.
  ASSERT_EQ(app->status(rq::pakeStart(0, "111111", binding)), 0);
  EXPECT_EQ(app->status(rq::withBytes(13, Bytes(65, 4))), -1);
  EXPECT_EQ(app->status(rq::withBytes(14, Bytes(32, 4))), -2);
  EXPECT_EQ(app->status(rq::withBytes(14, Bytes(32, 4))), -2);
  expectHelperAlive();
}

// A valid body of each op, or with one of its keys taken away.
Value someRequest(std::mt19937& rng) {
  const int op = static_cast<int>(rng() % 15) + 1;
  Value d;
  switch (op) {
    case 1: d = rq::listen(1 + rng() % 200000, Bytes(32 * (rng() % 4), 7), "127.0.0.1", 20000 + rng() % 100); break;
    case 2: d = rq::connectExternal(1 + rng() % 200000, Bytes(32, 9), {"stun:127.0.0.1:3478"}); break;
    case 3: d = rq::withBytes(3, Bytes(rng() % 8193, 0xA5)); break;
    case 4: d = rq::setEnrollment(Bytes(32, 1), static_cast<int64_t>(rng())); break;
    case 6: d = rq::setEnrolled(Bytes(32 * (rng() % 1025), 2)); break;
    case 7: d = rq::resolveEnrollment(rng() % 2 == 0); break;
    case 8: d = rq::video(Bytes(rng() % 300000, 0x11), rng(), rng() % 2 == 0); break;
    case 9: d = rq::audio(std::vector<int16_t>(2 * (1 + rng() % 4800), 100), 8000 + rng() % 184001, rng()); break;
    case 10: d = rq::withBytes(10, Bytes(rng() % 262145, 0x22)); break;
    case 12: d = rq::pakeStart(rng() % 2, "123456", Bytes(32, 3)); break;
    case 13: d = rq::withBytes(13, Bytes(65, 4)); break;
    case 14: d = rq::withBytes(14, Bytes(32, 5)); break;
    default: d = rq::op(op); break;  // 5, 11 and the unknown 15
  }
  if (rng() % 5 == 0 && d.count() > 1) {
    // Drop one key other than "op".
    const std::vector<std::string> keys = d.keys();
    const std::string gone = keys[1 + rng() % (keys.size() - 1)];
    Value trimmed = Value::dictionary();
    for (const std::string& k : keys) {
      if (k != gone) trimmed.set(k, *d.get(k));
    }
    d = trimmed;
  }
  return d;
}

// A signed application that sends whatever it likes, as fast as it likes: requests in every
// order with and without replies, the largest video frames, and a flood of code-comparison
// starts. The helper answers each request it is asked to answer, stays up, and serves the
// next application.
TEST_F(HelperSessions, AHostileApplicationCannotUpsetTheHelper) {
  auto app = connectApp();
  std::mt19937 rng(12);
  for (int i = 0; i < 1500; ++i) {
    const Value request = someRequest(rng);
    if (i % 10 == 0) {
      const int64_t status = app->status(request);
      EXPECT_NE(status, 999) << "no reply to request " << i;
      EXPECT_GE(status, -9);
      EXPECT_LE(status, 4);
    } else {
      ASSERT_TRUE(app->send(request));
    }
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(app->send(rq::video(Bytes(8u * 1024u * 1024u, 0x5A), i, true)));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(app->send(rq::pakeStart(i % 2, "000000", Bytes(32, 1))));
  // Served in order: everything above has run once this reply arrives.
  EXPECT_EQ(app->status(rq::op(11)), 0);
  // The last start left an exchange: verify before finish is the library's wrong-state -2, and
  // frees it, so finish then finds none.
  EXPECT_EQ(app->status(rq::withBytes(14, Bytes(32, 1))), -2);
  EXPECT_EQ(app->status(rq::withBytes(13, Bytes(65, 4))), -2);
  app->quit();
  ASSERT_TRUE(app->wait(kWait));
  expectHelperAlive();

  auto next = connectApp("next");
  EXPECT_EQ(next->status(rq::withBytes(13, Bytes(65, 4))), -2);
  EXPECT_EQ(next->status(rq::op(11)), 0);
  expectHelperAlive();
  // Only refusals of malformed requests were logged.
  const std::string log = read_file(helper_log());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find("[helper] Refused a malformed request: "), std::string::npos) << line;
  }
}

}  // namespace
