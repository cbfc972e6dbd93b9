// The README's main command, end to end: tkrtc-demo runs the helper, the signed host
// application and the viewer in a network namespace of its own for three seconds, and its
// summary must show every frame sent received and decoded at 1280x720 with the frame counters
// increasing without a gap, audio frames and data messages arrived, and, over the relay, the
// same six-digit code on both ends. With 5% of the datagrams dropped every frame must still
// decode, some of them after waiting for a resend. The case to run is chosen by the test's
// name (one ctest entry per case, so they run side by side). Needs root (CI runs as root).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include "test_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "run_record.h"
#include "scheduling.h"
#include "stall_meter.h"

namespace {

struct Case {
  const char* name;
  std::vector<std::string> args;
};

long long number(const std::map<std::string, std::string>& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? -999 : std::atoll(it->second.c_str());
}

// The longest time between two received frames in the viewer's records ("<ms> frame ..."
// lines), in milliseconds. Shown with a failure: a resend path that stalls the stream makes it
// long.
long long longest_frame_gap_ms(const std::filesystem::path& records) {
  std::ifstream in(records);
  std::string line;
  double last = -1, longest = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    double at = 0;
    std::string kind;
    if (!(words >> at >> kind) || kind != "frame") continue;
    if (last >= 0) longest = std::max(longest, at - last);
    last = at;
  }
  return static_cast<long long>(longest);
}

class DemoRun : public ::testing::TestWithParam<Case> {};

TEST_P(DemoRun, SummaryShowsEveryFrameAcross) {
  if (::geteuid() != 0) TKRTC_SKIP_CANNOT_RUN("the demo makes its own network namespace: needs root");
  const Case& c = GetParam();
  char tmpl[] = "/tmp/tkrtc-demo-run-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path out(tmpl);

  // Under AddressSanitizer most of the programs' time goes to the allocator (a fill of every
  // block handed out, a 256 MiB quarantine of fresh pages); at 4 Mbit/s that kept the viewer
  // from meeting the resend window on a busy machine. A small quarantine and no fill keep every
  // check. (Other builds ignore the variable.)
  std::string command =
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16:max_malloc_fill_size=0\" '" +
      std::string(TKRTC_DEMO_PROGRAM) + "' --seconds 3 --out '" + out.string() + "'";
  for (const std::string& a : c.args) command += " " + a;
  command += " > '" + (out / "screen.txt").string() + "' 2>&1";
  // The loss case judges a real-time window (a lost packet resent within the 150 ms hold): the
  // demo's programs (the helper, the host application, the viewer) take the raised priority from
  // this process, so that the machine's other work does not decide the outcome. The other cases
  // run as any program would, so that demos side by side do not crowd the rest of the suite out.
  const bool loss = std::find(c.args.begin(), c.args.end(), "--loss") != c.args.end();
  const char* priority = loss ? media_e2e::raise_scheduling_priority() : nullptr;
  // How long this process was kept from running while the demo ran: nothing the demo's
  // programs do moves it, only a machine with every core busy.
  media_e2e::StallMeter stalls;
  const int status = std::system(command.c_str());
  const long long test_stall = stalls.stop();
  std::ifstream screen(out / "screen.txt");
  const std::string shown((std::istreambuf_iterator<char>(screen)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown << "\n(logs in " << out << ")";

  const auto s = tkrtc_demo_run::read_summary_file(out / "summary.txt");
  SCOPED_TRACE("logs and records in " + out.string() + "; scheduling: " +
               (priority != nullptr ? priority
                : loss              ? "unchanged (no privilege to raise it)"
                                    : "unchanged"));
  ASSERT_EQ(s.count("result"), 1u) << shown;
  EXPECT_EQ(s.at("result"), "ok") << shown;
  const long long sent = number(s, "frames_sent");
  // Lost packets are recovered within the library's 150 ms hold window, and a receiver learns
  // of a loss, or that its request went unanswered, only from the packets that follow. A
  // machine that kept a process from running for most of that window (every core busy), or
  // that could not draw and encode the frames at their pace (sanitizer builds: the frames then
  // come a good deal further apart), loses frames however sound the recovery is: that says
  // nothing about the recovery, so it skips. Whether the machine was that slow is judged only
  // from measures the stream cannot move: the viewer's stall meter (a thread of its own that
  // sleeps and notes how late it woke), this test's own, and how long the host application
  // waited for its frame source (which works ahead on a thread of its own, so the wait is
  // nearly nothing on a machine that keeps up). A gap between frame arrivals is no such
  // measure: a resend path that stalls the stream makes one, and that is a failure.
  const long long viewer_stall = number(s, "viewer_longest_stall_ms");
  const long long arrival_gap = longest_frame_gap_ms(out / "viewer-records.txt");
  const std::string make_text = s.at("frame_make_median_ms");
  const double make_ms = make_text == "-" ? 0 : std::stod(make_text);
  constexpr long long kBusyStallMs = 100;
  constexpr double kSlowSourceMs = 1000.0 / 30 / 4;  // a quarter of the frame period
  if (number(s, "loss_percent") > 0 && number(s, "decoded_equals_sent") != 1 &&
      (viewer_stall >= kBusyStallMs || test_stall >= kBusyStallMs || make_ms > kSlowSourceMs))
    TKRTC_SKIP_TOO_BUSY("frames lost while the viewer stood still for ", viewer_stall, " ms, this test for ",
                        test_stall, " ms, and the host application waited ", make_ms,
                        " ms for a frame at the median: the machine is too slow for the stream\n", shown);
  SCOPED_TRACE("the longest gap between frame arrivals: " + std::to_string(arrival_gap) +
               " ms; the viewer stood still for " + std::to_string(viewer_stall) + " ms at most, this test for " +
               std::to_string(test_stall) + " ms; the host application waited " + std::to_string(make_ms) +
               " ms for a frame at the median");
  EXPECT_GE(sent, 85) << shown;  // 3 s at 30 fps
  EXPECT_EQ(number(s, "frames_not_taken"), 0) << shown;
  EXPECT_EQ(number(s, "frames_received"), sent) << shown;
  EXPECT_EQ(number(s, "frames_decoded"), sent) << shown;
  EXPECT_EQ(number(s, "frames_1280x720"), sent) << shown;
  EXPECT_EQ(number(s, "frames_damaged"), 0) << shown;
  EXPECT_EQ(number(s, "counter_first"), 0) << shown;
  EXPECT_EQ(number(s, "counter_last"), sent - 1) << shown;
  EXPECT_EQ(number(s, "counter_gaps"), 0) << shown;
  EXPECT_EQ(number(s, "decoded_equals_sent"), 1) << shown;
  EXPECT_GT(number(s, "audio_blocks_sent"), 250) << shown;
  EXPECT_GT(number(s, "audio_frames_received"), 50) << shown;
  // The WAV lasts as long as the stream did, losses included (lost frames become silence).
  EXPECT_NEAR(std::stod(s.at("audio_seconds_received")), 3.0, 0.05) << shown;
  EXPECT_GE(number(s, "data_sent"), 3) << shown;
  EXPECT_EQ(number(s, "data_received"), number(s, "data_sent")) << shown;
  for (const char* file : {"png", "wav", "stream"}) {
    ASSERT_EQ(s.count(file), 1u);
    EXPECT_GT(std::filesystem::file_size(s.at(file)), 1000u) << file;
  }
  if (s.at("signaling") == "relay") {
    EXPECT_EQ(number(s, "codes_match"), 1) << shown;
    EXPECT_EQ(s.at("code_host").size(), 6u) << shown;
  }
  if (number(s, "loss_percent") > 0) {
    EXPECT_GT(number(s, "packets_dropped"), 0) << shown;
    EXPECT_GT(number(s, "frames_held"), 0) << shown;
    EXPECT_EQ(number(s, "frames_held_recovered"), number(s, "frames_held")) << shown;
  }
  // What a failed run left (logs, records, pictures) stays for a look.
  if (!HasFailure()) std::filesystem::remove_all(out);
}

// An output folder that cannot be made, or takes no files, stops the demo before anything is
// started, with the reason.
TEST(DemoOut, AFolderThatCannotHoldTheFilesFailsAtOnce) {
  const struct {
    const char* out;
    const char* reason;
  } cases[] = {{"/proc/tkrtc-no-such/out", "cannot make the folder"},
               {"/dev/null/out", "cannot make the folder"},
               {"/proc/self", "cannot write files there"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string command = "'" + std::string(TKRTC_DEMO_PROGRAM) + "' --seconds 1 --out '" + c.out + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string shown;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) shown += buf;
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << shown;
    EXPECT_NE(shown.find(std::string("--out ") + c.out + ": " + c.reason), std::string::npos) << shown;
    EXPECT_EQ(shown.find("started"), std::string::npos) << shown;  // no helper was started
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DemoRun,
                         ::testing::Values(Case{"Lan", {}}, Case{"Relay", {"--relay"}},
                                           Case{"LanLoss5", {"--loss", "5"}}, Case{"H265", {"--h265"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
