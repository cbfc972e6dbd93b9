// How a suite says that a case did not run, and how a run shows it.
//
// A case that cannot run says why, through one of two macros, and the kind of skip is decided
// there, at the skip site:
//   TKRTC_SKIP_CANNOT_RUN(...)  this machine cannot run the case: no root, a tool or package
//                               missing, a namespace, mount or address that could not be made.
//                               Where TKRTC_TESTS_MUST_RUN=1 (CI, which installs everything and
//                               runs as root) this is a failure: the machine's set-up broke.
//   TKRTC_SKIP_TOO_BUSY(...)    the machine was too busy to judge a real-time window, measured
//                               by something the code under test cannot move. A skip always.
// The arguments are streamed one after another into the reason.
//
// Every test program ends through run_all_tests() (its own main, or test_main.cpp's): after the
// cases it lists each skipped one with its kind and reason. Its exit status is 1 when a case
// failed (or, under TKRTC_TESTS_MUST_RUN=1, when a skip did not say the machine was too busy)
// and 0 when every case passed. A program that skipped cases and failed none exits with the
// status TKRTC_TEST_SKIP_STATUS names, which every test registered with ctest is given along
// with the same SKIP_RETURN_CODE, so that ctest names it as not run; run by hand, it exits 0.
//
// The status is the program's own decision rather than ctest's match of GoogleTest's skip line
// (SKIP_REGULAR_EXPRESSION): a match would turn a program that failed a case, or that a
// sanitizer failed at its exit, into "Skipped" as well.
#ifndef TKRTC_TESTS_SUPPORT_TEST_RUN_H
#define TKRTC_TESTS_SUPPORT_TEST_RUN_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tkrtc_test {

// The name of the property a skip site records its kind under, and the kinds' names (they
// appear in the run's list and in GoogleTest's XML report).
inline constexpr const char *kSkipKindProperty = "tkrtc_skip";
inline constexpr const char *kCannotRunHere = "cannot run here";
inline constexpr const char *kTooBusy = "too busy";

// True when TKRTC_TESTS_MUST_RUN is set to 1: a case the machine cannot run fails.
bool tests_must_run();

// What a failed case says when the machine could not run it and TKRTC_TESTS_MUST_RUN=1.
std::string cannot_run_failure(const std::string &reason);

// The parts of a reason, streamed one after another.
template <class... Parts>
std::string reason_text(const Parts &...parts) {
  std::ostringstream text;
  (text << ... << parts);
  return text.str();
}

// RUN_ALL_TESTS, then the list of skipped cases and the exit status described above.
int run_all_tests();

}  // namespace tkrtc_test

#define TKRTC_SKIP_CANNOT_RUN(...)                                                                            \
  do {                                                                                                        \
    const std::string tkrtc_skip_reason_ = ::tkrtc_test::reason_text(__VA_ARGS__);                            \
    if (::tkrtc_test::tests_must_run()) GTEST_FAIL() << ::tkrtc_test::cannot_run_failure(tkrtc_skip_reason_); \
    ::testing::Test::RecordProperty(::tkrtc_test::kSkipKindProperty, ::tkrtc_test::kCannotRunHere);           \
    GTEST_SKIP() << tkrtc_skip_reason_;                                                                       \
  } while (false)

#define TKRTC_SKIP_TOO_BUSY(...)                                                              \
  do {                                                                                        \
    ::testing::Test::RecordProperty(::tkrtc_test::kSkipKindProperty, ::tkrtc_test::kTooBusy); \
    GTEST_SKIP() << ::tkrtc_test::reason_text(__VA_ARGS__);                                   \
  } while (false)

#endif  // TKRTC_TESTS_SUPPORT_TEST_RUN_H
