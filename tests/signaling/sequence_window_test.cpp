// The record channel's window of accepted sequence numbers on its own: what it lets through,
// what it refuses, and the edges of the 64-number window and of the 64-bit range.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "signaling/sequence_window.h"

using tkrtc_signaling::SequenceWindow;

namespace {

struct Step {
  uint64_t seq;
  bool fresh;  // expected answer of is_fresh; a fresh number is then accepted
};

// Runs the steps as the channel does (check, then accept what passed) and reports the first
// step that answered otherwise.
void run(const std::vector<Step> &steps, SequenceWindow &w) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << ": seq " << steps[i].seq);
    ASSERT_EQ(w.is_fresh(steps[i].seq), steps[i].fresh);
    if (steps[i].fresh) w.accept(steps[i].seq);
  }
}

TEST(SequenceWindow, AcceptsEachNumberOnceWithinTheTopAnd63Below) {
  constexpr uint64_t kMax = UINT64_MAX;
  const struct {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"any first number, then in order", {{5, true}, {5, false}, {6, true}, {7, true}, {6, false}}},
      {"zero first", {{0, true}, {0, false}, {1, true}, {0, false}}},
      {"out of order inside the window", {{100, true}, {99, true}, {37, true}, {37, false}, {99, false}}},
      {"64 below the top is too old", {{100, true}, {36, false}, {37, true}}},
      {"a step of 63 keeps the old top", {{10, true}, {73, true}, {10, false}, {11, true}}},
      {"a step of 64 drops the old top", {{10, true}, {74, true}, {10, false}, {11, true}, {74, false}}},
      {"a far jump clears the window", {{1, true}, {2, true}, {1000, true}, {2, false}, {937, true}, {936, false}}},
      {"the top of the range",
       {{kMax - 1, true}, {kMax, true}, {kMax, false}, {kMax - 1, false}, {kMax - 63, true}, {kMax - 64, false}}},
      {"the top of the range first", {{kMax, true}, {kMax - 2, true}, {0, false}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SequenceWindow w;
    run(c.steps, w);
  }
}

TEST(SequenceWindow, CheckingMarksNothing) {
  SequenceWindow w;
  EXPECT_FALSE(w.valid());
  // A datagram that fails authentication is checked but never accepted: it uses nothing up.
  EXPECT_TRUE(w.is_fresh(42));
  EXPECT_TRUE(w.is_fresh(42));
  EXPECT_FALSE(w.valid());
  w.accept(42);
  EXPECT_TRUE(w.is_fresh(41));
  EXPECT_TRUE(w.is_fresh(41));
  EXPECT_EQ(w.top(), 42u);
  EXPECT_EQ(w.mask(), 1u);
  w.accept(41);
  EXPECT_EQ(w.mask(), 3u);
  w.accept(44);
  EXPECT_EQ(w.top(), 44u);
  EXPECT_EQ(w.mask(), 0b1101u) << "bits for 44, 42 and 41";
}

}  // namespace
