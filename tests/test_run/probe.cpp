// Cases that end every way a case can, for test_run_test.sh to run one selection at a time.
#include <gtest/gtest.h>
#include "test_run.h"

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, Fails) { FAIL() << "this case fails"; }

TEST(Probe, CannotRun) { TKRTC_SKIP_CANNOT_RUN("needs root to ", "create a network namespace"); }

TEST(Probe, TooBusy) { TKRTC_SKIP_TOO_BUSY("a thread waited ", 120, " ms for a CPU\nframes lost: 3, 4"); }

// A skip that says nothing of its kind, as a test written without test_run.h would.
TEST(Probe, BareSkip) { GTEST_SKIP() << "skipped without a kind"; }

TEST(Probe, FailsThenSkips) {
  ADD_FAILURE() << "this case fails first";
  TKRTC_SKIP_TOO_BUSY("then skips");
}
