// The host's connections and their states: every move between two states is either legal or
// refused, a refused move changes nothing, and a connection leaves the table only as Dropped,
// from which nothing moves it again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "signaling/conn_table.h"

namespace sigtest {
namespace {

constexpr ConnState kStates[] = {AwaitingConfirm, AwaitingDecision, Offered, Taken, Draining, Dropped};

const char* name_of(ConnState s) {
  switch (s) {
    case AwaitingConfirm:
      return "AwaitingConfirm";
    case AwaitingDecision:
      return "AwaitingDecision";
    case Offered:
      return "Offered";
    case Taken:
      return "Taken";
    case Draining:
      return "Draining";
    case Dropped:
      return "Dropped";
  }
  return "?";
}

// A connection brought to `state` the way the engine brings one there.
std::shared_ptr<HostConn> conn_in(ConnState state) {
  static const std::map<ConnState, std::vector<ConnState>> ways = {
      {AwaitingConfirm, {}},     {AwaitingDecision, {AwaitingDecision}},   {Offered, {AwaitingDecision, Offered}},
      {Taken, {Offered, Taken}}, {Draining, {AwaitingDecision, Draining}}, {Dropped, {Offered, Dropped}},
  };
  auto c = std::make_shared<HostConn>();
  for (const ConnState step : ways.at(state)) EXPECT_TRUE(c->move_to(step)) << name_of(step);
  EXPECT_EQ(c->state(), state);
  return c;
}

TEST(HostConnStates, EveryMoveIsLegalOrRefusedAndARefusedOneChangesNothing) {
  // Rows: from; columns: to, in the order of kStates. A connection moves forward along its way
  // (confirmed, parked for a decision, handed over, taken; or refused and drained) and may be
  // dropped from anywhere; it never goes back, never stays by moving, and never leaves Dropped.
  const bool legal[6][6] = {
      //  AwaitConf AwaitDec Offered Taken  Draining Dropped
      {false, true, true, false, true, true},      // AwaitingConfirm
      {false, false, true, false, true, true},     // AwaitingDecision
      {false, false, false, true, false, true},    // Offered
      {false, false, false, false, false, true},   // Taken
      {false, false, false, false, false, true},   // Draining
      {false, false, false, false, false, false},  // Dropped
  };
  for (size_t f = 0; f < std::size(kStates); ++f) {
    for (size_t t = 0; t < std::size(kStates); ++t) {
      SCOPED_TRACE(std::string(name_of(kStates[f])) + " -> " + name_of(kStates[t]));
      EXPECT_EQ(is_legal_move(kStates[f], kStates[t]), legal[f][t]);
      const auto c = conn_in(kStates[f]);
      EXPECT_EQ(c->move_to(kStates[t]), legal[f][t]);
      EXPECT_EQ(c->state(), legal[f][t] ? kStates[t] : kStates[f]);
    }
  }
}

// Leaving the table, by a drop or all at once at a stop, ends a connection: it is Dropped and
// refuses every later move, its channel is closed, and the others keep their order.
TEST(ConnTableDrops, ADroppedConnectionIsOutOfTheTableAndMovesNoMore) {
  const auto wire = std::make_shared<CaptureWire>();
  Key k1, k2;
  ConnTable table;
  std::vector<std::shared_ptr<HostConn>> conns;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_shared<HostConn>();
    c->conn_id = static_cast<uint32_t>(i);
    c->channel = std::make_shared<Channel>(wire, sockaddr_in{}, c->conn_id, k1.cs(), k2.cs(), false);
    conns.push_back(c);
  }
  ASSERT_EQ(table.add(conns[0]), nullptr);
  ASSERT_TRUE(conns[0]->move_to(Offered));
  ASSERT_EQ(table.add(conns[1]), nullptr);
  ASSERT_TRUE(conns[1]->move_to(AwaitingDecision));
  ASSERT_EQ(table.add(conns[2]), nullptr);

  table.drop_conn(conns[1]->channel);
  EXPECT_EQ(conns[1]->state(), Dropped);
  for (const ConnState to : kStates) EXPECT_FALSE(conns[1]->move_to(to)) << name_of(to);
  const auto left = table.snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], conns[0]);
  EXPECT_EQ(left[1], conns[2]);
  EXPECT_EQ(conns[0]->state(), Offered);
  // Its channel sent its close record and nothing more.
  std::vector<Bytes> sent = wire->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(records_of(*open(k1, sent[0])), std::vector<Bytes>{Bytes{kRecClose}});

  for (const auto& c : table.take_all()) EXPECT_EQ(c->state(), Dropped);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(conns[0]->move_to(Taken)) << "a connection taken out at a stop is not served";
}

}  // namespace
}  // namespace sigtest
