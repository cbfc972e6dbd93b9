#include "test_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tkrtc_test {
namespace {

struct SkippedCase {
  std::string name;
  std::string kind;
  std::string reason;
};

// The kind a skip site recorded in `result`, or "" when it named none (a bare GTEST_SKIP).
std::string recorded_kind(const ::testing::TestResult &result) {
  for (int i = 0; i < result.test_property_count(); ++i) {
    const ::testing::TestProperty &property = result.GetTestProperty(i);
    if (std::strcmp(property.key(), kSkipKindProperty) == 0) return property.value();
  }
  return "";
}

// The first line of each skip's message in `result` (a reason may go on with details that the
// case's own output shows in full).
std::string skip_reason(const ::testing::TestResult &result) {
  std::string reason;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult &part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string text = part.message();
    if (const size_t end = text.find('\n'); end != std::string::npos) text = text.substr(0, end) + " ...";
    if (!reason.empty()) reason += "; ";
    reason += text.empty() ? "(no reason given)" : text;
  }
  return reason;
}

bool has_skip(const ::testing::TestResult &result) {
  for (int i = 0; i < result.total_part_count(); ++i)
    if (result.GetTestPartResult(i).skipped()) return true;
  return false;
}

std::vector<SkippedCase> skipped_cases() {
  std::vector<SkippedCase> skipped;
  const ::testing::UnitTest &unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite &suite = *unit.GetTestSuite(s);
    // A skip in a suite's SetUpTestSuite: this GoogleTest still runs the suite's cases, so it
    // is listed on its own rather than lost.
    if (has_skip(suite.ad_hoc_test_result()))
      skipped.push_back({std::string(suite.name()) + " (its SetUpTestSuite)", recorded_kind(suite.ad_hoc_test_result()),
                         skip_reason(suite.ad_hoc_test_result())});
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo &test = *suite.GetTestInfo(t);
      if (!test.should_run() || !test.result()->Skipped()) continue;
      skipped.push_back(
          {std::string(suite.name()) + "." + test.name(), recorded_kind(*test.result()), skip_reason(*test.result())});
    }
  }
  return skipped;
}

}  // namespace

bool tests_must_run() {
  const char *value = std::getenv("TKRTC_TESTS_MUST_RUN");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string cannot_run_failure(const std::string &reason) {
  return "this machine cannot run the case: " + reason +
         ". TKRTC_TESTS_MUST_RUN=1 says it must (CI installs everything and runs as root), so the "
         "machine's set-up is broken";
}

// The exit status that says "skipped, none failed": TKRTC_TEST_SKIP_STATUS (1 to 255), else 0.
int skipped_exit_status() {
  const char *value = std::getenv("TKRTC_TEST_SKIP_STATUS");
  const int status = value != nullptr ? std::atoi(value) : 0;
  return status > 0 && status < 256 ? status : 0;
}

int run_all_tests() {
  const int status = RUN_ALL_TESTS();
  const std::vector<SkippedCase> skipped = skipped_cases();
  size_t undeclared = 0;
  if (!skipped.empty()) {
    std::printf("\n%zu case%s skipped (not run; a skip is no failure, but nothing was checked):\n", skipped.size(),
                skipped.size() == 1 ? "" : "s");
    for (const SkippedCase &c : skipped) {
      std::printf("  %s: %s: %s\n", c.name.c_str(), c.kind.empty() ? "skipped" : c.kind.c_str(), c.reason.c_str());
      if (c.kind != kTooBusy) ++undeclared;
    }
  }
  if (status != 0) return 1;
  if (skipped.empty()) return 0;
  // A skip that does not say the machine was too busy is a case this machine could not run.
  if (tests_must_run() && undeclared > 0) {
    std::printf("TKRTC_TESTS_MUST_RUN=1: %zu case%s above could not run on this machine, which must run them all\n",
                undeclared, undeclared == 1 ? "" : "s");
    return 1;
  }
  return skipped_exit_status();
}

}  // namespace tkrtc_test
