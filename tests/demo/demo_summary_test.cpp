// The demo runner's reading of the record lines and the figures it draws: the CI checks of the
// demo rely on them, so a missing, repeated, damaged or unreadable frame must show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_record.h"

namespace {

using namespace tkrtc_demo_run;

// A run in which counters `sent` were sent at 1000 ns + counter ms, and the viewer got and
// decoded the frames listed in `decoded` (one arrival each, 2 ms after its sending); an entry
// "x" is an arrival that gave no picture at all.
RunRecord run(const std::vector<int>& sent, const std::vector<std::string>& decoded) {
  RunRecord r;
  for (int c : sent)
    EXPECT_FALSE(
        apply_cast_line(r, "sent " + std::to_string(c) + " " + std::to_string(1000 + c * 1000000LL) + " 900 0 0"));
  int index = 0;
  for (const std::string& d : decoded) {
    // d: "<counter> <width> <height> <damaged>"
    const int counter = d == "x" ? -1 : std::stoi(d);
    const long long t = 1000 + (counter < 0 ? 0 : counter) * 1000000LL + 2000000;
    EXPECT_FALSE(apply_viewer_line(
        r, "frame " + std::to_string(index) + " " + std::to_string(t) + " 900 0 " + (counter == 2 ? "1" : "0")));
    if (d != "x") {
      EXPECT_FALSE(apply_viewer_line(r, "decoded " + std::to_string(index) + " " + d));
    }
    ++index;
  }
  return r;
}

TEST(DemoSummary, EveryFrameSentMustArriveOnceInOrderWhole) {
  const struct {
    const char* what;
    std::vector<int> sent;
    std::vector<std::string> decoded;
    int64_t decoded_count, full_size, gaps, damaged;
    bool equals_sent;
  } cases[] = {
      {"all through", {0, 1, 2, 3}, {"0 1280 720 0", "1 1280 720 0", "2 1280 720 0", "3 1280 720 0"}, 4, 4, 0, 0, true},
      {"one lost", {0, 1, 2, 3}, {"0 1280 720 0", "1 1280 720 0", "3 1280 720 0"}, 3, 3, 1, 0, false},
      {"one twice", {0, 1, 2}, {"0 1280 720 0", "1 1280 720 0", "1 1280 720 0", "2 1280 720 0"}, 4, 4, 1, 0, false},
      {"out of order", {0, 1, 2}, {"0 1280 720 0", "2 1280 720 0", "1 1280 720 0"}, 3, 3, 2, 0, false},
      {"damaged", {0, 1, 2}, {"0 1280 720 0", "1 1280 720 1", "2 1280 720 0"}, 2, 2, 1, 1, false},
      {"counter unreadable", {0, 1, 2}, {"0 1280 720 0", "-1 1280 720 0", "2 1280 720 0"}, 2, 2, 1, 0, false},
      {"wrong size", {0, 1}, {"0 640 360 0", "1 1280 720 0"}, 2, 1, 0, 0, true},
      {"nothing", {0, 1}, {}, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const Summary s = summarize(run(c.sent, c.decoded), 1.0);
    EXPECT_EQ(s.frames_sent, int64_t(c.sent.size())) << c.what;
    EXPECT_EQ(s.frames_received, int64_t(c.decoded.size())) << c.what;
    EXPECT_EQ(s.frames_decoded, c.decoded_count) << c.what;
    EXPECT_EQ(s.frames_full_size, c.full_size) << c.what;
    EXPECT_EQ(s.counter_gaps, c.gaps) << c.what;
    EXPECT_EQ(s.frames_damaged, c.damaged) << c.what;
    EXPECT_EQ(s.decoded_equals_sent, c.equals_sent) << c.what;
  }
}

// A run that lost frames says which: the counters no clean picture showed, and how many of the
// lost frames never arrived and how many arrived without a clean picture.
TEST(DemoSummary, LostFramesAreNamedByTheirCounters) {
  const struct {
    const char* what;
    std::vector<int> sent;
    std::vector<std::string> decoded;
    std::string missing;
    int64_t frames_missing, not_received, not_decoded;
  } cases[] = {
      {"all through", {0, 1, 2}, {"0 1280 720 0", "1 1280 720 0", "2 1280 720 0"}, "", 0, 0, 0},
      {"one never received, two without a picture",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {"0 1280 720 0", "1 1280 720 0", "2 1280 720 0", "x", "x", "5 1280 720 0", "6 1280 720 0", "8 1280 720 0",
        "9 1280 720 0"},
       "3..4, 7",
       3,
       1,
       2},
      {"damaged and unreadable pictures are lost frames",
       {0, 1, 2, 3},
       {"0 1280 720 0", "1 1280 720 1", "-1 1280 720 0", "3 1280 720 0"},
       "1..2",
       2,
       0,
       2},
      {"a picture shown twice does not stand in for a lost one",
       {0, 1, 2},
       {"0 1280 720 0", "0 1280 720 0", "2 1280 720 0"},
       "1",
       1,
       0,
       0},
      {"the first and the last", {0, 1, 2, 3}, {"1 1280 720 0", "2 1280 720 0"}, "0, 3", 2, 2, 0},
      {"nothing arrived", {0, 1}, {}, "0..1", 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Summary s = summarize(run(c.sent, c.decoded), 1.0);
    EXPECT_EQ(describe_ranges(s.missing, 100), c.missing);
    EXPECT_EQ(s.frames_missing, c.frames_missing);
    EXPECT_EQ(s.frames_not_received, c.not_received);
    EXPECT_EQ(s.frames_not_decoded, c.not_decoded);
  }
}

TEST(DemoSummary, RangesPastTheLimitAreCounted) {
  const std::vector<std::pair<int64_t, int64_t>> ranges = {{1, 1}, {3, 5}, {9, 9}, {12, 20}};
  EXPECT_EQ(describe_ranges(ranges, 4), "1, 3..5, 9, 12..20");
  EXPECT_EQ(describe_ranges(ranges, 2), "1, 3..5 ... and 2 more ranges");
  EXPECT_EQ(describe_ranges({}, 2), "");
}

TEST(DemoSummary, LatencyHeldFramesAndRefusedSends) {
  RunRecord r = run({0, 1, 2, 3}, {"0 1280 720 0", "1 1280 720 0", "2 1280 720 0", "3 1280 720 0"});
  // A frame the session refused is not counted as sent.
  EXPECT_FALSE(apply_cast_line(r, "sent 4 5000000 900 0 -6"));
  const Summary s = summarize(r, 1.0);
  EXPECT_EQ(s.frames_sent, 4);
  EXPECT_EQ(s.frames_not_taken, 1);
  EXPECT_TRUE(s.decoded_equals_sent);
  ASSERT_TRUE(s.latency_median_ms && s.latency_p99_ms);
  EXPECT_DOUBLE_EQ(*s.latency_median_ms, 2.0);
  EXPECT_DOUBLE_EQ(*s.latency_p99_ms, 2.0);
  EXPECT_EQ(s.frames_held, 1);  // the frame of counter 2 waited for a resend
  EXPECT_EQ(s.frames_held_recovered, 1);
  EXPECT_FALSE(s.make_median_ms) << "no line said how long a frame took to make";
}

// The time the host application took to make each frame comes after the reply's time; lines
// without it (the first frame's) take no part in the median.
TEST(DemoSummary, FrameMakingTimeIsTheMedianOfTheLinesThatGiveIt) {
  RunRecord r;
  EXPECT_FALSE(apply_cast_line(r, "sent 0 1000 900 1 0 2000"));
  EXPECT_FALSE(apply_cast_line(r, "sent 1 34000000 900 0 0 35000000 12000000"));
  EXPECT_FALSE(apply_cast_line(r, "sent 2 67000000 900 0 0 68000000 80000000"));
  EXPECT_FALSE(apply_cast_line(r, "sent 3 100000000 900 0 0 101000000 40000000"));
  const Summary s = summarize(r, 1.0);
  ASSERT_TRUE(s.make_median_ms);
  EXPECT_DOUBLE_EQ(*s.make_median_ms, 40.0);
  EXPECT_EQ(r.sent.at(0).made_ns, 0);
}

TEST(DemoSummary, PercentileIsNearestRank) {
  std::vector<double> v;
  for (int i = 100; i >= 1; --i) v.push_back(i);
  EXPECT_EQ(percentile(v, 50), 50.0);
  EXPECT_EQ(percentile(v, 99), 99.0);
  EXPECT_EQ(percentile(v, 100), 100.0);
  EXPECT_EQ(percentile({7.0}, 99), 7.0);
  EXPECT_EQ(percentile({}, 50), std::nullopt);
}

TEST(DemoSummary, EventsAndErrorsAreShownAndUnknownLinesNotHidden) {
  RunRecord r;
  auto shown = apply_cast_line(r, "event ev 5: enrollment request");
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->error);
  EXPECT_EQ(shown->text, "ev 5: enrollment request");
  shown = apply_viewer_line(r, "error tkrtc_start: -5");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->error);
  shown = apply_viewer_line(r, "frame 1 two 3 4 5");  // malformed record
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, "frame 1 two 3 4 5");
  EXPECT_FALSE(apply_viewer_line(r, "code 123456"));
  EXPECT_FALSE(apply_cast_line(r, "code 123456"));
  EXPECT_EQ(r.viewer_code, r.cast_code);
}

}  // namespace
