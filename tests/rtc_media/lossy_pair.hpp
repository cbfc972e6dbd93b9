// Two of our peer connections under random loss, for the loss test and the loss benchmark:
// nftables, in a network namespace the process makes for itself, drops a share of the UDP
// datagrams each end receives. The offerer sends H.264 frames and Opus packets to the answerer,
// both ends exchange data-channel messages, and the pair records every state either end
// reports and when each frame and message arrives.
#pragma once

#include "../media_paths/netns_util.h"
#include "media_harness.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace lossy {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Arrival times of one kind of thing, in seconds since the pair started streaming.
struct Arrivals {
  std::mutex mutex;
  std::vector<double> at;
  size_t wholeSize = 0;  // when set, only frames of exactly this size count (others were damaged)
  size_t damaged = 0;
  std::atomic<Clock::time_point> origin{Clock::now()};
  // Starts counting afresh from now.
  void restart() {
    std::lock_guard lock(mutex);
    at.clear();
    damaged = 0;
    origin = Clock::now();
  }
  void arrived(size_t size) {
    if (wholeSize && size != wholeSize) {
      std::lock_guard lock(mutex);
      ++damaged;
      return;
    }
    const double t = std::chrono::duration<double>(Clock::now() - origin.load()).count();
    std::lock_guard lock(mutex);
    at.push_back(t);
  }
  // How many arrived in each window of `width` seconds over `total` seconds.
  std::vector<size_t> perWindow(double width, double total) {
    std::lock_guard lock(mutex);
    std::vector<size_t> counts(size_t(total / width), 0);
    for (double t : at)
      if (size_t i = size_t(t / width); i < counts.size()) ++counts[i];
    return counts;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return at.size();
  }
};

class Pair {
 public:
  // Video frames of three NAL units (about 3 KB, three packets), 30 per second; Opus packets of
  // 120 bytes, 50 per second; a data-channel message each way 10 times per second.
  static constexpr int kFps = 30;
  static constexpr int kAudioPerSecond = 50;
  static constexpr int kMessagesPerSecond = 10;

  Pair() {
    videoFrames.wholeSize = accessUnit(0).size();  // every access unit has the same size
    harness::connect(a, b);
    rtcTrackInit video = media::trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_H264, 96, 0xB0000001, "video", "lossy");
    rtcTrackInit audio = media::trackInit(RTC_DIRECTION_SENDONLY, RTC_CODEC_OPUS, 111, 0xB0000002, "audio", "lossy");
    videoTrack = rtcAddTrackEx(a.pc, &video);
    audioTrack = rtcAddTrackEx(a.pc, &audio);
    auto vi = media::packetizerInit(0xB0000001, "lossy", 96, 90000, 1);
    auto ai = media::packetizerInit(0xB0000002, "lossy", 111, 48000, 1);
    rtcSetH264Packetizer(videoTrack, &vi);
    rtcChainRtcpSrReporter(videoTrack);
    rtcChainRtcpNackResponder(videoTrack, RTC_DEFAULT_MAX_STORED_PACKET_COUNT);
    rtcSetOpusPacketizer(audioTrack, &ai);
    senderVideo.attach(videoTrack, false);
    senderAudio.attach(audioTrack, false);
    media::onRemoteTrack(b.pc, [this](int tr) { remoteTrack(tr); });
  }
  ~Pair() {
    media_e2e::stop_dropping();
    for (int tr : {videoTrack, audioTrack, remoteVideo.load(), remoteAudio.load()})
      if (tr > 0) rtcDeleteTrack(tr);
  }

  // Negotiates and waits for the tracks and the channel to open on both ends.
  bool open() {
    dc = rtcCreateDataChannel(a.pc, "meta");
    {
      std::lock_guard lock(a.mutex);
      a.localChannels.push_back(dc);
    }
    a.watch(dc);
    if (rtcSetLocalDescription(a.pc, "offer") != 0) return false;
    auto openNow = [](int tr) { return tr > 0 && rtcIsOpen(tr); };
    for (int i = 0; i < 2000; ++i) {
      if (openNow(videoTrack) && openNow(remoteVideo) && openNow(audioTrack) && openNow(remoteAudio) && rtcIsOpen(dc) &&
          remoteDc() > 0 && rtcIsOpen(remoteDc()))
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Drops `percent` % of what each end receives from now on (replacing an earlier rate).
  bool setLoss(int percent) {
    media_e2e::stop_dropping();
    if (percent <= 0) return true;
    std::set<int> ports;
    for (harness::Peer *p : {&a, &b}) {
      std::lock_guard lock(p->mutex);
      auto own = media_e2e::candidate_ports(p->candidates);
      ports.insert(own.begin(), own.end());
    }
    if (percent < 100) return media_e2e::drop_received(ports, percent);
    // Everything: the same table, without the random share. The blackout begins with the
    // drop rule, not with the table and chain before it (nft may take a second each on a
    // loaded machine).
    std::string set;
    for (int p : ports) set += (set.empty() ? "" : ", ") + std::to_string(p);
    const std::string table =
        "nft add table inet tkrtc_loss && "
        "nft add chain inet tkrtc_loss input '{ type filter hook input priority 0; }'";
    const std::string rule = "nft add rule inet tkrtc_loss input udp dport '{ " + set + " }' counter drop";
    if (ports.empty() || std::system(table.c_str()) != 0) return false;
    blackoutFrom = Clock::now();
    return std::system(rule.c_str()) == 0;
  }

  // Streams for `duration`, or until an end leaves CONNECTED when `untilFailure` is set.
  // Arrivals, counts and failedAfter start afresh.
  void stream(std::chrono::seconds duration, bool untilFailure = false) {
    videoFrames.restart();
    audioFrames.restart();
    videoSent = audioSent = messagesSent = 0;
    const size_t messagesBefore = countMessages();
    failedAfter = -1;
    const auto start = Clock::now();
    streamStart = start;
    const auto end = start + duration;
    int &frame = mFrame, &packet = mPacket, &message = mMessage;
    auto nextVideo = start, nextAudio = start, nextMessage = start;
    while (Clock::now() < end) {
      const auto now = Clock::now();
      if (now >= nextVideo) {
        rtcSetTrackRtpTimestamp(videoTrack, uint32_t(frame) * (90000 / kFps));
        auto au = accessUnit(frame);
        if (rtcSendMessage(videoTrack, au.data(), int(au.size())) == 0) ++videoSent;
        ++frame;
        nextVideo += std::chrono::microseconds(1000000 / kFps);
      }
      if (now >= nextAudio) {
        rtcSetTrackRtpTimestamp(audioTrack, uint32_t(packet) * 960);
        auto opus = media::nal(120, {0x78}, unsigned(packet));
        if (rtcSendMessage(audioTrack, opus.data(), int(opus.size())) == 0) ++audioSent;
        ++packet;
        nextAudio += std::chrono::microseconds(1000000 / kAudioPerSecond);
      }
      if (now >= nextMessage) {
        const std::string text = "m" + std::to_string(message++);
        if (rtcSendMessage(dc, text.c_str(), -1) == 0 && rtcSendMessage(remoteDc(), text.c_str(), -1) == 0)
          messagesSent += 2;
        nextMessage += std::chrono::microseconds(1000000 / kMessagesPerSecond);
      }
      if (failedAfter < 0 && anyFailure()) {
        failedAfter = std::chrono::duration<double>(Clock::now() - start).count();
        if (untilFailure) break;
      }
      std::this_thread::sleep_until(std::min({nextVideo, nextAudio, nextMessage}));
    }
    messagesReceived = countMessages() - messagesBefore;
  }

  // Data-channel messages received by both ends so far.
  size_t countMessages() {
    size_t n = 0;
    for (harness::Peer *p : {&a, &b}) {
      std::lock_guard lock(p->mutex);
      n += p->messages.size();
    }
    return n;
  }

  // Whether either end left CONNECTED.
  bool anyFailure() {
    for (harness::Peer *p : {&a, &b}) {
      std::lock_guard lock(p->mutex);
      for (auto s : p->states)
        if (s == RTC_FAILED || s == RTC_DISCONNECTED || s == RTC_CLOSED) return true;
    }
    return false;
  }

  int remoteDc() {
    std::lock_guard lock(b.mutex);
    return b.remoteChannels.empty() ? 0 : b.remoteChannels.front();
  }

  harness::Peer a, b;
  int videoTrack = 0, audioTrack = 0, dc = 0;
  std::atomic<int> remoteVideo{0}, remoteAudio{0};
  media::Sink senderVideo, senderAudio;
  Arrivals videoFrames, audioFrames;
  size_t videoSent = 0, audioSent = 0, messagesSent = 0, messagesReceived = 0;
  double failedAfter = -1;           // seconds into the stream when an end first left CONNECTED
  Clock::time_point streamStart{};   // when the last stream() began
  Clock::time_point blackoutFrom{};  // the earliest the last setLoss(100) could have cut the path

  // Seconds from the start of the last total blackout to the first end leaving CONNECTED.
  double failedAfterBlackout() const {
    return failedAfter + std::chrono::duration<double>(streamStart - blackoutFrom).count();
  }

 private:
  // SPS, PPS and a 3000-byte slice (three packets), a keyframe once a second.
  static std::string accessUnit(int frame) {
    return media::annexB({media::nal(20, {0x67}, 1), media::nal(5, {0x68}, 2),
                          media::nal(3000, {frame % kFps == 0 ? 0x65 : 0x41}, unsigned(frame))},
                         {4});
  }

  int mFrame = 0, mPacket = 0, mMessage = 0;  // counted across stream() calls

  void remoteTrack(int tr) {
    char mid[16] = {0};
    rtcGetTrackMid(tr, mid, sizeof mid);
    const bool video = std::string(mid) == "video";
    if (video) {
      rtcSetH264Depacketizer(tr, RTC_NAL_SEPARATOR_LONG_START_SEQUENCE);
      remoteVideo = tr;
    } else {
      rtcSetOpusDepacketizer(tr);
      remoteAudio = tr;
    }
    rtcChainRtcpReceivingSession(tr);
    rtcSetUserPointer(tr, video ? &videoFrames : &audioFrames);
    rtcSetFrameCallback(tr, [](int, const char *, int size, const rtcFrameInfo *, void *p) {
      static_cast<Arrivals *>(p)->arrived(size_t(size));
    });
  }
};

}  // namespace lossy
