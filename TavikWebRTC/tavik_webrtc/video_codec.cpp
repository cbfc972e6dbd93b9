// Whether the two ends of an offer/answer share a video codec. The WebRTC stack rejects a video
// section whose codecs the two ends do not share and delivers nothing on it; this is where the
// application hears why its video does not flow, with both ends' codecs named.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <rtc/rtc.h>

#include "session.h"

namespace tkrtc_internal {

namespace {

// Encoding names that go into a report: the peer writes them, so only short plain tokens are
// taken, and only a few.
constexpr size_t kMaxNameLength = 32;
constexpr size_t kMaxNames = 8;

bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

VideoSection video_section(std::string_view sdp) {
  VideoSection found;
  VideoSection current;
  bool in_media = false;
  bool is_video = false;
  auto close_section = [&] {
    if (in_media && is_video && !found.present) {
      found = current;
      found.present = true;
    }
  };
  while (!sdp.empty()) {
    const size_t end = sdp.find('\n');
    const std::string_view line = trim(sdp.substr(0, end));
    sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
    if (line.substr(0, 2) == "m=") {
      close_section();
      in_media = true;
      is_video = false;
      current = VideoSection{};
      // "m=<type> <port>[/<count>] <proto> <formats>": port 0 rejects the section.
      const std::string_view rest = line.substr(2);
      const size_t space = rest.find(' ');
      const std::string_view port = space == std::string_view::npos ? std::string_view() : trim(rest.substr(space + 1));
      current.rejected = port.substr(0, 2) == "0 " || port == "0" || port.substr(0, 2) == "0/";
    } else if (in_media && line.substr(0, 6) == "a=mid:") {
      is_video = trim(line.substr(6)) == "video";
    } else if (in_media && line.substr(0, 9) == "a=rtpmap:") {
      // "a=rtpmap:<pt> <name>/<clock>[/<params>]"
      const std::string_view value = line.substr(9);
      const size_t space = value.find(' ');
      if (space == std::string_view::npos) continue;
      const std::string_view encoding = trim(value.substr(space + 1));
      const std::string name = upper(encoding.substr(0, encoding.find('/')));
      if (!plain_name(name) || current.codecs.size() >= kMaxNames) continue;
      bool seen = false;
      for (const std::string &c : current.codecs) seen = seen || c == name;
      if (!seen) current.codecs.push_back(name);
    }
  }
  close_section();
  return found;
}

namespace {

// "H.264" for what descriptions write as H264; other names as they are.
std::string display(const std::string &name) {
  if (name == "H264") return "H.264";
  if (name == "H265") return "H.265";
  return name;
}

std::string display_list(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "" : ", ") + display(n);
  return out;
}

bool shared(const VideoSection &offer, const VideoSection &answer) {
  if (answer.rejected) return false;
  for (const std::string &a : answer.codecs)
    for (const std::string &o : offer.codecs)
      if (a == o) return true;
  return false;
}

std::string local_description(int pc) {
  const int size = rtcGetLocalDescription(pc, nullptr, 0);
  if (size <= 1) return {};
  std::string text(size_t(size), '\0');
  if (rtcGetLocalDescription(pc, text.data(), size) != size) return {};
  text.resize(size_t(size) - 1);
  return text;
}

void check_or_throw(tkrtc_session *s, bool answered, const char *remote_sdp) {
  const int pc = s->ids.pc.load();
  if (pc < 0 || remote_sdp == nullptr) return;
  const std::string local = local_description(pc);
  const VideoSection ours = video_section(local);
  const VideoSection theirs = video_section(remote_sdp);
  const VideoSection &offer = answered ? theirs : ours;
  const VideoSection &answer = answered ? ours : theirs;
  // Nothing to tell when either end has no video, the offer itself turns video down, or a
  // section names no codec at all.
  if (!offer.present || !answer.present || offer.rejected || offer.codecs.empty()) return;
  if (!answer.rejected && answer.codecs.empty()) return;
  if (shared(offer, answer)) return;

  s->video_refused.store(true);
  const bool h265 = s->config.video_codec == TKRTC_CODEC_H265;
  const std::string mine = h265 ? "H.265" : "H.264";
  const bool host = s->config.role == TKRTC_ROLE_HOST;
  const std::string peer = host ? "the viewer" : "the host";
  std::string text =
      "video codec mismatch: this end " + std::string(s->send_video ? "sends " : "receives ") + mine + ", " + peer;
  if (answered) {
    text += " offers only " + display_list(theirs.codecs);
  } else if (answer.rejected) {
    // The answer names only what the offer named, so it cannot say which codec the other end
    // has; an end of this library that turns one of the two codecs down is set to the other.
    text += " turned " + mine + " down (it is set to " + (h265 ? "H.264" : "H.265") + ")";
  } else {
    text += " answered with only " + display_list(theirs.codecs);
  }
  text += "; no video will flow";
  report_error(s, TKRTC_ERR_SIGNALING, text.c_str());
}

}  // namespace

void check_video_codecs(tkrtc_session *s, bool answered, const char *remote_sdp) noexcept {
  try {
    check_or_throw(s, answered, remote_sdp);
  } catch (...) {
    // Out of memory: only the report is lost; the stack still keeps the video off.
  }
}

}  // namespace tkrtc_internal
