// The whole cast, measured: runs the demo (helper, signed host application, viewer) with LAN and
// relayed signaling, with and without 5% datagram loss, and prints for each the latency from the
// host application's send call (op 8) to the viewer's frame callback for 1280x720 frames at
// 30 fps, and the CPU time the helper and the viewer spent per streamed second. Each run makes
// its own network namespace; needs root (scripts/bench.sh runs it in a private namespace).
//
//   cast_demo_bench [seconds per run, default 10] [--h265]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "run_record.h"

namespace {

// The machine's one-minute load average: the latency tail follows it on a shared machine.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string first;
  f >> first;
  return first.empty() ? "-" : first;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  bool h265 = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--h265")
      h265 = true;
    else
      seconds = std::atoi(argv[i]);
  }
  if (seconds < 1) seconds = 10;
  char tmpl[] = "/tmp/tkrtc-cast-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path out(tmpl);

  struct Config {
    const char* name;
    const char* args;
  } configs[] = {
      {"LAN", ""}, {"relay", "--relay"}, {"LAN, 5% loss", "--loss 5"}, {"relay, 5% loss", "--relay --loss 5"}};

  std::printf("%s 1280x720 at 30 fps, ~4 Mbit/s, %d s a run; latency = op 8 send call -> viewer on_video_frame\n",
              h265 ? "H.265" : "H.264", seconds);
  std::printf("op 8 = the host application's request round trip (to the helper, the library's send, the reply)\n");
  std::printf("%-16s %8s %8s %8s %8s %8s %8s %14s %8s %10s %10s %10s %6s\n", "run", "connect", "median", "p99", "max",
              "op 8", "op 8", "sent/decoded", "held", "helper", "viewer", "(decode)", "load");
  std::printf("%-16s %8s %8s %8s %8s %8s %8s %14s %8s %10s %10s %10s %6s\n", "", "ms", "ms", "ms", "ms", "med ms",
              "p99 ms", "", "", "CPU ms/s", "CPU ms/s", "CPU ms/s", "");
  int failures = 0;
  for (const Config& c : configs) {
    const std::filesystem::path dir = out / std::to_string(&c - configs);
    const std::string command = std::string("'") + TKRTC_DEMO_PROGRAM + "' --seconds " + std::to_string(seconds) + " " +
                                c.args + (h265 ? " --h265" : "") + " --out '" + dir.string() + "' > '" +
                                (out / "screen.txt").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    auto s = tkrtc_demo_run::read_summary_file((dir / "summary.txt").string());
    if (status != 0 || s["result"] != "ok") {
      std::printf("%-16s failed: %s (see %s)\n", c.name, s["failure"].c_str(), dir.c_str());
      ++failures;
      continue;
    }
    std::printf("%-16s %8s %8s %8s %8s %8s %8s %14s %8s %10s %10s %10s %6s\n", c.name, s["connect_ms"].c_str(),
                s["latency_median_ms"].c_str(), s["latency_p99_ms"].c_str(), s["latency_max_ms"].c_str(),
                s["op8_round_trip_median_ms"].c_str(), s["op8_round_trip_p99_ms"].c_str(),
                (s["frames_sent"] + "/" + s["frames_decoded"]).c_str(), s["frames_held"].c_str(),
                s["helper_cpu_ms_per_s"].c_str(), s["viewer_cpu_ms_per_s"].c_str(),
                s["viewer_decode_cpu_ms_per_s"].c_str(), load_average().c_str());
    std::fflush(stdout);
  }
  if (failures == 0) std::filesystem::remove_all(out);
  return failures == 0 ? 0 : 1;
}
