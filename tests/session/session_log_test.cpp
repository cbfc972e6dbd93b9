// How the log folds a report that repeats: per text, the first is a warning; the same text
// within the repeat window of its last warning is folded, and the next warning after the window
// carries the count. Other texts keep their own count; when more texts come than are kept, the
// one warned longest ago is forgotten and warns afresh.
#include <gtest/gtest.h>

#include <string>

#include "session_log.h"

namespace {

using tkrtc_internal::RepeatFold;
using namespace std::chrono_literals;

TEST(RepeatFold, FoldsQuickRepeatsOfATextAndCountsThemInItsNextWarning) {
  RepeatFold fold;
  const RepeatFold::Time t0{};
  struct Step {
    const char *text;
    std::chrono::milliseconds at;
    bool warn;
    uint32_t folded;
  };
  const Step steps[] = {
      {"a", 0ms, true, 0},      {"a", 1ms, false, 0},    {"b", 2ms, true, 0},     {"a", 4999ms, false, 0},
      {"a", 5000ms, true, 2},   {"b", 5002ms, true, 0},  {"a", 5003ms, false, 0}, {"a", 20000ms, true, 1},
      {"a", 20001ms, false, 0}, {"b", 30000ms, true, 0},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(s.text) + " at " + std::to_string(s.at.count()));
    uint32_t folded = 99;
    EXPECT_EQ(fold.warn(s.text, t0 + s.at, folded), s.warn);
    EXPECT_EQ(folded, s.folded);
  }
}

TEST(RepeatFold, ForgetsTheTextWarnedLongestAgoWhenFull) {
  RepeatFold fold;
  const RepeatFold::Time t0{};
  uint32_t folded = 0;
  // "0" warned first, then repeated (folded); "1" .. "15" fill the table.
  for (size_t i = 0; i < RepeatFold::kTexts; ++i)
    ASSERT_TRUE(fold.warn(std::to_string(i), t0 + std::chrono::milliseconds(i), folded));
  ASSERT_FALSE(fold.warn("0", t0 + 100ms, folded));
  ASSERT_FALSE(fold.warn("1", t0 + 100ms, folded));
  // A new text pushes out "0", the one warned longest ago; "1" is still known.
  EXPECT_TRUE(fold.warn("new", t0 + 200ms, folded));
  EXPECT_TRUE(fold.warn("0", t0 + 300ms, folded));
  EXPECT_EQ(folded, 0u);
  EXPECT_FALSE(fold.warn("new", t0 + 400ms, folded));
}

}  // namespace
