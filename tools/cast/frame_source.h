// The host application's video: the moving test pattern drawn and encoded a little ahead of
// its turn on a thread of its own, so that a slow encoder (H.265 takes several times as long as
// H.264) does not hold the sending clock back. A keyframe asked for is made as soon as the
// encoder reaches the next picture, at most kAhead pictures after the request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "video_codec.h"

namespace tkrtc_cast {

class FrameSource {
 public:
  static constexpr size_t kAhead = 15;  // half a second at 30 fps

  // Pictures 0 to total - 1 of the pattern, encoded with `codec` at 1280x720, 30 fps, 4 Mbit/s.
  FrameSource(tkrtc_demo::Codec codec, int total);
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // The next picture in order, waiting for it if need be; nothing once the encoder failed (the
  // reason in *error).
  std::optional<tkrtc_demo::EncodedFrame> next(std::string* error);
  void want_keyframe() { keyframe_wanted_.store(true); }

 private:
  void run();

  const int total_;
  std::unique_ptr<tkrtc_demo::VideoEncoder> encoder_;
  std::atomic<bool> keyframe_wanted_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<tkrtc_demo::EncodedFrame> ready_;
  std::string error_;
  bool failed_ = false;
  bool stop_ = false;
  std::thread worker_;  // last: it starts once every member above exists
};

}  // namespace tkrtc_cast
