/*
 * Turns the text lines of the cast and viewer processes into a RunRecord, then boils that record
 * down to a Summary. Each line starts with a keyword that picks the field to fill; a line that
 * isn't understood comes back to the caller to be shown. The summary joins three tables: sent
 * frames are keyed by counter, received and decoded ones by the viewer's index, and a decoded
 * frame carries the counter that links them.
 */
#include "run_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>

#include "report.h"

namespace tkrtc_demo_run {

namespace {

using tkrtc_demo::split_words;

// The whole word must be a number: "12x", an empty word and a value too big for int64_t all give
// nothing.
std::optional<int64_t> num(std::string_view w) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

// The numbers of fields [first, first + count); nothing when one is missing or not a number.
std::optional<std::vector<int64_t>> nums(const std::vector<std::string_view>& w, size_t first, size_t count) {
  if (w.size() < first + count) return std::nullopt;
  std::vector<int64_t> out;
  for (size_t i = first; i < first + count; ++i) {
    const std::optional<int64_t> v = num(w[i]);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Skips the given number of words and the spaces after them, keeping the spacing of what remains.
// With too few words the result is empty. It is a view into line, so callers copy it before
// storing.
std::string_view rest_after(std::string_view line, size_t words) {
  size_t i = 0;
  for (size_t n = 0; n < words; ++n) {
    while (i < line.size() && line[i] == ' ') ++i;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  return line.substr(i);
}

// Events and errors are shown; anything unrecognised is shown too, so nothing is hidden.
std::optional<Shown> shown_or_unknown(std::string_view line, const std::vector<std::string_view>& w) {
  if (!w.empty() && w[0] == "event") return Shown{false, std::string(rest_after(line, 1))};
  if (!w.empty() && w[0] == "error") return Shown{true, std::string(rest_after(line, 1))};
  return Shown{false, std::string(line)};
}

}  // namespace

// Returns nothing when the line was stored. A known keyword with missing or malformed numbers
// falls through to the end and is shown like an unknown line, leaving the record untouched.
std::optional<Shown> apply_cast_line(RunRecord& r, std::string_view line) {
  const std::vector<std::string_view> w = split_words(line);
  if (w.empty()) return std::nullopt;
  const std::string_view kind = w[0];
  if (kind == "sent") {
    if (auto v = nums(w, 1, 5)) {
      SentFrame f{(*v)[1], (*v)[2], (*v)[3] != 0, (*v)[4]};
      // Words 6 and 7 are optional; a line without them still counts, and the fields keep their
      // defaults.
      if (auto replied = nums(w, 6, 1)) f.replied_ns = (*replied)[0];
      if (auto made = nums(w, 7, 1)) f.made_ns = (*made)[0];
      r.sent[(*v)[0]] = f;
      return std::nullopt;
    }
  } else if (kind == "audio_sent" || kind == "data_sent") {
    // The number is a running total, so it replaces the old value instead of being added.
    if (auto v = nums(w, 1, 1)) {
      (kind == "audio_sent" ? r.audio_blocks_sent : r.data_sent) = (*v)[0];
      return std::nullopt;
    }
  } else if (kind == "connected") {
    if (auto v = nums(w, 1, 1)) {
      r.cast_connected_ns = (*v)[0];
      return std::nullopt;
    }
  } else if (kind == "code" && w.size() == 2) {
    r.cast_code = std::string(w[1]);
    return std::nullopt;
  } else if (kind == "ready") {
    r.cast_ready = true;
    return std::nullopt;
  } else if (kind == "done") {
    r.cast_done = true;
    return std::nullopt;
  }
  return shown_or_unknown(line, w);
}

std::optional<Shown> apply_viewer_line(RunRecord& r, std::string_view line) {
  const std::vector<std::string_view> w = split_words(line);
  if (w.empty()) return std::nullopt;
  const std::string_view kind = w[0];
  if (kind == "frame") {
    if (auto v = nums(w, 1, 5)) {
      r.received[(*v)[0]] = ReceivedFrame{(*v)[1], (*v)[2], (*v)[3] != 0, (*v)[4] != 0};
      return std::nullopt;
    }
  } else if (kind == "decoded") {
    if (auto v = nums(w, 1, 5)) {
      r.decoded[(*v)[0]] = DecodedFrame{(*v)[1], int((*v)[2]), int((*v)[3]), (*v)[4] != 0};
      return std::nullopt;
    }
  } else if (kind == "audio") {
    if (auto v = nums(w, 1, 2)) {
      r.audio_frames = (*v)[0];
      r.audio_samples = (*v)[1];
      return std::nullopt;
    }
  } else if (kind == "data" && w.size() >= 2) {
    // For "data 3 hello  world", data_received becomes 3 and last_data keeps "hello  world" with
    // both spaces.
    if (auto v = num(w[1])) {
      r.data_received = *v;
      r.last_data = std::string(rest_after(line, 2));
      return std::nullopt;
    }
  } else if (kind == "data_total") {
    if (auto v = nums(w, 1, 1)) {
      r.data_received = (*v)[0];
      return std::nullopt;
    }
  } else if (kind == "start" || kind == "connected" || kind == "decode_cpu" || kind == "stall") {
    if (auto v = nums(w, 1, 1)) {
      if (kind == "start")
        r.viewer_start_ns = (*v)[0];
      else if (kind == "connected")
        r.viewer_connected_ns = (*v)[0];
      else if (kind == "stall")
        r.longest_stall_ms = (*v)[0];
      else
        r.decode_cpu_ns = (*v)[0];
      return std::nullopt;
    }
  } else if (kind == "code" && w.size() == 2) {
    r.viewer_code = std::string(w[1]);
    return std::nullopt;
  } else if (kind == "key_ready") {
    r.viewer_key_ready = true;
    return std::nullopt;
  } else if (kind == "files" && w.size() == 4) {
    r.png = std::string(w[1]);
    r.wav = std::string(w[2]);
    r.stream = std::string(w[3]);
    r.viewer_files = true;
    return std::nullopt;
  }
  return shown_or_unknown(line, w);
}

std::optional<double> percentile(std::vector<double> values, double p) {
  if (values.empty() || !(p > 0) || p > 100) return std::nullopt;
  const size_t rank = size_t(std::ceil(p / 100.0 * double(values.size())));
  const size_t k = std::clamp<size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(k), values.end());
  return values[k];
}

int64_t recent_kbit_s(const RunRecord& r, int64_t now_ns) {
  int64_t bytes = 0;
  // Walks back from the highest index and stops at the first frame older than one second, so the
  // whole record isn't scanned. The bytes then cover one second: 250000 of them give 2000 kbit/s.
  for (auto it = r.received.rbegin(); it != r.received.rend(); ++it) {
    if (it->second.t_ns < now_ns - 1000000000) break;
    bytes += it->second.bytes;
  }
  return bytes * 8 / 1000;
}

Summary summarize(const RunRecord& r, double streamed_seconds) {
  Summary s;
  if (r.viewer_start_ns && r.viewer_connected_ns)
    s.connect_ms = double(*r.viewer_connected_ns - *r.viewer_start_ns) / 1e6;

  std::vector<int64_t> sent_counters;
  for (const auto& [counter, f] : r.sent) {
    // Only status 0 counts as sent; other frames are tallied apart and never appear as missing.
    if (f.status == 0)
      sent_counters.push_back(counter);
    else
      ++s.frames_not_taken;
  }
  s.frames_sent = int64_t(sent_counters.size());
  s.frames_received = int64_t(r.received.size());

  std::vector<int64_t> decoded_counters;
  std::vector<double> latencies, round_trips, make_times;
  for (const auto& [counter, f] : r.sent) {
    // A reply time of zero means none was recorded, and one before the send time is left out as
    // well.
    if (f.status == 0 && f.replied_ns >= f.t_ns && f.replied_ns > 0)
      round_trips.push_back(double(f.replied_ns - f.t_ns) / 1e6);
    if (f.made_ns > 0) make_times.push_back(double(f.made_ns) / 1e6);
  }
  int64_t received_bytes = 0;
  for (const auto& [index, f] : r.received) received_bytes += f.bytes;
  for (const auto& [index, d] : r.decoded) {
    if (d.damaged) ++s.frames_damaged;
    // Damaged frames are counted above but go no further, so a sent frame that only arrived
    // damaged ends up among the missing.
    if (d.counter < 0 || d.damaged) continue;
    ++s.frames_decoded;
    if (d.width == 1280 && d.height == 720) ++s.frames_full_size;
    decoded_counters.push_back(d.counter);
    auto sent = r.sent.find(d.counter);
    auto got = r.received.find(index);
    // Latency runs from sending to receipt, not to decoding, and needs both ends: the counter
    // finds the sent frame, the index the received one. Both times must come from the same clock.
    if (sent != r.sent.end() && sent->second.status == 0 && got != r.received.end()) {
      latencies.push_back(double(got->second.t_ns - sent->second.t_ns) / 1e6);
      if (got->second.held) ++s.frames_held_recovered;
    }
  }
  for (const auto& [index, f] : r.received) s.frames_held += f.held ? 1 : 0;
  if (!decoded_counters.empty()) {
    s.counter_first = decoded_counters.front();
    s.counter_last = decoded_counters.back();
  }
  // Counts breaks, not lost frames: 5, 6, 9, 10 is one gap. A repeated or backward counter is a
  // break too.
  for (size_t i = 1; i < decoded_counters.size(); ++i)
    if (decoded_counters[i] != decoded_counters[i - 1] + 1) ++s.counter_gaps;
  s.decoded_equals_sent = decoded_counters == sent_counters;
  const std::set<int64_t> seen(decoded_counters.begin(), decoded_counters.end());
  for (const int64_t counter : sent_counters) {  // in ascending order: r.sent is a map
    if (seen.count(counter) != 0) continue;
    ++s.frames_missing;
    // Neighbouring counters merge into one range. With 1 to 6 sent and 1, 4 and 6 decoded, this
    // gives 2..3 and 5..5, and frames_missing is 3.
    if (!s.missing.empty() && s.missing.back().second + 1 == counter)
      s.missing.back().second = counter;
    else
      s.missing.emplace_back(counter, counter);
  }
  // Differences of totals, held at zero because the viewer's tables can hold more entries than
  // were counted as sent or decoded.
  s.frames_not_received = std::max<int64_t>(0, s.frames_sent - s.frames_received);
  s.frames_not_decoded = std::max<int64_t>(0, s.frames_received - s.frames_decoded);

  s.audio_blocks_sent = r.audio_blocks_sent;
  s.audio_frames_received = r.audio_frames;
  // At 48000 samples a second, 96000 samples make 2 seconds.
  s.audio_seconds_received = double(r.audio_samples) / 48000.0;
  s.data_sent = r.data_sent;
  s.data_received = r.data_received;
  s.latency_median_ms = percentile(latencies, 50);
  s.latency_p99_ms = percentile(latencies, 99);
  // Rank 100 % is the last value, so this is the maximum; with no latencies all three stay empty.
  s.latency_max_ms = percentile(latencies, 100);
  s.op8_median_ms = percentile(round_trips, 50);
  s.op8_p99_ms = percentile(round_trips, 99);
  s.make_median_ms = percentile(make_times, 50);
  if (streamed_seconds > 0) s.received_mbit_s = double(received_bytes) * 8 / 1e6 / streamed_seconds;
  return s;
}

// Ranges 3..3, 7..9, 12..12 and 15..16 with most 2 give "3, 7..9 ... and 2 more ranges".
std::string describe_ranges(const std::vector<std::pair<int64_t, int64_t>>& ranges, size_t most) {
  std::string out;
  for (size_t i = 0; i < ranges.size() && i < most; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ranges[i].first);
    if (ranges[i].second != ranges[i].first) out += ".." + std::to_string(ranges[i].second);
  }
  if (ranges.size() > most) out += " ... and " + std::to_string(ranges.size() - most) + " more ranges";
  return out;
}

// The key ends at the first space and the value keeps any later ones. Lines without a space are
// skipped, a repeated key keeps its last value, and a file that can't be opened gives an empty
// map.
std::map<std::string, std::string> read_summary_file(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
  }
  return values;
}

}  // namespace tkrtc_demo_run
