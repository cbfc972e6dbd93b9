// The helper's service life cycle in-process: requests on an admitted connection, refusal
// without a team, the end of a connection and the exit rule with a controlled uptime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "connection.h"
#include "in_process.h"
#include "platform/ipc.h"
#include "requests.h"

namespace {

using namespace WebRTCHelper;
using tkrtc_platform::Client;
using tkrtc_platform::Connection;
using tkrtc_platform::Type;
using tkrtc_platform::Value;
using namespace std::chrono_literals;

using helper_in_process::FakeProcess;
using helper_in_process::kWait;
using helper_in_process::live;
using helper_in_process::waitLive;

void admitOne() {
  std::lock_guard<std::mutex> lock(liveLock);
  ++liveConnections;
}

TEST(ExitRule, OnlyTheLastEndAfterElevenSecondsEndsTheProcess) {
  struct Step {
    double at;          // seconds after launch
    int admit;          // connections admitted before the end
    int expectedExits;  // after the end
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"early end keeps running, a later one ends it", {{10, 1, 0}, {20, 1, 1}}},
      {"two live: the first end only lowers the count", {{30, 2, 0}, {31, 0, 1}}},
      {"exactly eleven seconds", {{11.0, 1, 1}}},
      {"just under eleven seconds", {{10.999, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcess process;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.admit; ++i) admitOne();
      process.at(s.at);
      connectionEnded();
      EXPECT_EQ(process.exits.load(), s.expectedExits);
    }
    EXPECT_EQ(process.lastStatus.load(), process.exits ? 0 : -1);
  }
}

TEST(PeerRequirement, TextAndTeamIdentifierRules) {
  const std::string r = requirementForTeam("ABCDE12345");
  EXPECT_EQ(r, "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
  EXPECT_EQ(r.size(), 58u + 10u);
  struct Case {
    std::string team;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"ABCDE12345", true},
      {"team7", true},
      {"\xC3\x89quipe", true},     // É: a letter
      {"\xD9\xA3\xD9\xA4", true},  // Arabic-Indic digits: numbers
      {"", false},
      {"AB.CD", false},
      {"AB CD", false},
      {"AB\"CD", false},
      {"AB-CD", false},
      {"\xC3", false},  // cut UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(isUsableTeamIdentifier(c.team), c.usable) << c.team;
  // This test program carries no signature, so it has no team and no requirement.
  EXPECT_FALSE(ownTeamIdentifier());
  EXPECT_FALSE(peerRequirement());
}

class HelperService : public helper_in_process::ServiceFixture {
 protected:
  static Value op(int64_t n) { return helper_requests::op(n); }
  static Value validListen() { return helper_requests::listen(2000, {}); }
};

TEST_F(HelperService, EveryRequestGetsAStatusAndMalformedOnesLeaveTheConnectionUsable) {
  start(false);
  auto client = connect();
  struct Case {
    const char* name;
    Value request;
    int64_t status;
  };
  Value badKbps = validListen();
  badKbps.set_uint64("kbps", 0);
  Value wrongType = op(3);
  wrongType.set_string("b", "not data");
  const std::vector<Case> cases = {
      {"unknown op", op(15), -1},
      {"bad kbps", badKbps, -1},
      {"wrongly typed key", wrongType, -1},
      {"op as uint64",
       [] {
         Value d = Value::dictionary();
         d.set_uint64("op", 1);
         return d;
       }(),
       -1},
      {"session request without a session", op(5), -2},
      {"after the refusals", op(11), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Value> reply = client->send_with_reply(c.request, kWait);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type(), Type::dictionary);
    EXPECT_EQ(reply->get_int64("r"), c.status);
    EXPECT_EQ(reply->get("b"), nullptr);
    EXPECT_EQ(reply->count(), 1u);
  }
  // A request sent without asking for a reply is executed and answered by nothing.
  ASSERT_TRUE(client->send(op(15)));
  ASSERT_TRUE(client->send(op(11)));
  EXPECT_EQ(client->send_with_reply(op(5), kWait)->get_int64("r"), -2);
  EXPECT_FALSE(client->next_event(100ms));
  EXPECT_EQ(live(), 1);
  EXPECT_EQ(process_.exits.load(), 0);
}

TEST_F(HelperService, EndOfConnectionsCountsDownAndAppliesTheExitRule) {
  start(false);
  auto first = connect();
  auto second = connect();
  ASSERT_EQ(first->send_with_reply(op(11), kWait)->get_int64("r"), 0);
  ASSERT_EQ(second->send_with_reply(op(11), kWait)->get_int64("r"), 0);
  EXPECT_EQ(live(), 2);
  process_.at(30);
  first->close();
  waitLive(1);
  EXPECT_EQ(process_.exits.load(), 0);
  second->close();
  waitLive(0);
  EXPECT_EQ(process_.exits.load(), 1);
  EXPECT_EQ(process_.lastStatus.load(), 0);
  // Once the end is asked for, nothing more is admitted while the process winds down.
  auto late = connect();
  EXPECT_EQ(late->send_with_reply(op(11), kWait)->type(), Type::error);
  EXPECT_EQ(live(), 0);

  // Had it been the last end before eleven seconds, the helper would have kept running.
  process_.restart();
  process_.at(5);
  auto third = connect();
  ASSERT_EQ(third->send_with_reply(op(11), kWait)->get_int64("r"), 0);
  third->close();
  waitLive(0);
  EXPECT_EQ(process_.exits.load(), 1);
}

TEST_F(HelperService, WithoutATeamEveryConnectionIsRefusedAndNeverCounted) {
  start(true);
  process_.at(60);
  for (int i = 0; i < 3; ++i) {
    auto client = connect();
    std::optional<Value> reply = client->send_with_reply(op(11), kWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), Type::error);
  }
  service_->stop();
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(process_.exits.load(), 0);  // a refused connection never reaches the exit rule
}

TEST(HandleEvent, AnErrorEventReleasesTheSessionAndTheExchangeAndCountsAsTheEnd) {
  HelperConnection::State state;
  tkrtc_config config{};
  ASSERT_EQ(tkrtc_config_default_sized(&config, sizeof(config)), 0);
  config.role = 1;
  config.lan_only = 1;
  tkrtc_callbacks callbacks{};
  ASSERT_EQ(tkrtc_session_create_sized(&config, sizeof(config), &callbacks, sizeof(callbacks), &state.session), 0);
  ASSERT_NE(state.session, nullptr);
  uint8_t share[65] = {0};
  const uint8_t binding[32] = {0};
  state.pake = tkrtc_pake_start(0, "123456", binding, share);
  ASSERT_NE(state.pake, nullptr);
  EXPECT_TRUE(handleEvent(Value::error(tkrtc_platform::ConnectionError::interrupted), state));
  EXPECT_EQ(state.pake, nullptr);
  EXPECT_EQ(state.session, nullptr);
  // A second error event finds nothing left to free.
  EXPECT_TRUE(handleEvent(Value::error(tkrtc_platform::ConnectionError::invalid), state));
}

}  // namespace
