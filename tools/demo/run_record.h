// What the demo runner learns from the record lines of the host application and the viewer
// (tools/support/report.h), and the figures it draws from them: the progress line, the
// summary table and the summary file that the tests read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tkrtc_demo_run {

struct SentFrame {
  int64_t t_ns = 0;
  int64_t bytes = 0;
  bool keyframe = false;
  int64_t status = 0;      // the helper's reply to op 8; 0 when the frame was sent
  int64_t replied_ns = 0;  // when that reply reached the host application; 0 when not known
  int64_t made_ns = 0;     // how long the host application waited for the frame to be made; 0: not known
};

struct ReceivedFrame {
  int64_t t_ns = 0;
  int64_t bytes = 0;
  bool keyframe = false;
  bool held = false;
};

struct DecodedFrame {
  int64_t counter = -1;  // -1: the picture's counter could not be read
  int width = 0, height = 0;
  bool damaged = false;
};

struct RunRecord {
  // From the host application.
  std::map<int64_t, SentFrame> sent;  // by frame counter
  int64_t audio_blocks_sent = 0;
  int64_t data_sent = 0;
  std::optional<int64_t> cast_connected_ns;
  std::string cast_code;
  bool cast_ready = false;
  bool cast_done = false;

  // From the viewer.
  std::map<int64_t, ReceivedFrame> received;  // by arrival index
  std::map<int64_t, DecodedFrame> decoded;    // by arrival index
  int64_t audio_frames = 0;
  int64_t audio_samples = 0;  // per channel
  int64_t data_received = 0;
  std::string last_data;
  std::string viewer_code;
  bool viewer_key_ready = false;
  std::optional<int64_t> viewer_start_ns, viewer_connected_ns;
  int64_t decode_cpu_ns = 0;
  int64_t longest_stall_ms = -1;  // how long the viewer was kept from running at worst
  std::string png, wav, stream;
  bool viewer_files = false;
};

// Applies one line of the host application's or the viewer's output. Lines that are not
// records (or that are events or errors) come back as text for the runner to show:
// "event ..." as its text, "error ..." as the error. Nothing for a record consumed.
struct Shown {
  bool error = false;
  std::string text;
};
std::optional<Shown> apply_cast_line(RunRecord& r, std::string_view line);
std::optional<Shown> apply_viewer_line(RunRecord& r, std::string_view line);

struct Summary {
  std::optional<double> connect_ms;
  int64_t frames_sent = 0;
  int64_t frames_not_taken = 0;  // offered but refused by the session
  int64_t frames_received = 0;
  int64_t frames_decoded = 0;    // decoded cleanly with a readable counter
  int64_t frames_full_size = 0;  // of those, 1280x720
  int64_t frames_damaged = 0;
  int64_t counter_first = -1, counter_last = -1;
  int64_t counter_gaps = 0;          // adjacent decoded counters that do not differ by one
  bool decoded_equals_sent = false;  // the decoded counters, in arrival order, are exactly the sent ones
  // The frames sent that no clean picture showed, as ranges of counters (first, last), and how
  // many they are; of the frames sent, how many never reached the viewer, and of those that
  // did, how many gave no clean picture. (The viewer learns a frame's counter only from its
  // picture, so which of the missing frames never arrived is not known, only how many.)
  std::vector<std::pair<int64_t, int64_t>> missing;
  int64_t frames_missing = 0;
  int64_t frames_not_received = 0;
  int64_t frames_not_decoded = 0;
  int64_t frames_held = 0;
  int64_t frames_held_recovered = 0;
  int64_t audio_blocks_sent = 0, audio_frames_received = 0;
  double audio_seconds_received = 0;
  int64_t data_sent = 0, data_received = 0;
  std::optional<double> latency_median_ms, latency_p99_ms, latency_max_ms;
  // op 8's round trip: the request to the helper, the library's send call, the reply.
  std::optional<double> op8_median_ms, op8_p99_ms;
  // How long the host application waited for its frame source to draw and encode a frame (it
  // works ahead, so a machine fast enough for the stream makes this nearly 0), at the median.
  std::optional<double> make_median_ms;
  double received_mbit_s = 0;
};

Summary summarize(const RunRecord& r, double streamed_seconds);

// Ranges of counters as "3, 7..9, 12"; past `most` ranges, the rest is counted ("... and 4 more
// ranges"). Empty for none.
std::string describe_ranges(const std::vector<std::pair<int64_t, int64_t>>& ranges, size_t most);

// The nearest-rank percentile (0 < p <= 100) of a sample; nothing for an empty one.
std::optional<double> percentile(std::vector<double> values, double p);

// The bytes of video the viewer received during the last second before `now_ns`, in kbit/s.
int64_t recent_kbit_s(const RunRecord& r, int64_t now_ns);

// The summary file's "name value" lines; empty when the file cannot be read.
std::map<std::string, std::string> read_summary_file(const std::string& path);

}  // namespace tkrtc_demo_run
