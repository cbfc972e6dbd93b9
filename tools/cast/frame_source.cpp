/*
 * Runs a video encoder on a worker thread and passes its output to the caller through a bounded
 * queue. The worker waits for room, draws and encodes one picture without holding the mutex, then
 * queues the results; next() takes one and wakes it. Queue, error and stop flag share one mutex
 * and one condition variable.
 */
#include "frame_source.h"

#include "test_pattern.h"

namespace tkrtc_cast {

FrameSource::FrameSource(tkrtc_demo::Codec codec, int total) : total_(total) {
  tkrtc_demo::EncoderSettings settings;
  settings.codec = codec;
  encoder_ = tkrtc_demo::VideoEncoder::open(settings, &error_);
  if (encoder_) worker_ = std::thread([this] { run(); });
}

FrameSource::~FrameSource() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

std::optional<tkrtc_demo::EncodedFrame> FrameSource::next(std::string* error) {
  std::unique_lock<std::mutex> lock(m_);
  // Frames already queued go out before a failure is reported, since the error path needs an empty
  // queue.
  cv_.wait(lock, [&] { return !ready_.empty() || failed_ || !encoder_; });
  if (ready_.empty()) {
    *error = encoder_ ? error_ : "no encoder: " + error_;
    return std::nullopt;
  }
  tkrtc_demo::EncodedFrame f = std::move(ready_.front());
  ready_.pop_front();
  cv_.notify_all();
  return f;
}

void FrameSource::run() {
  tkrtc_demo::Picture picture(tkrtc_demo::kPatternWidth, tkrtc_demo::kPatternHeight);
  std::vector<tkrtc_demo::EncodedFrame> done;
  std::string error;
  // The extra pass flushes the encoder: with total_ 3, passes 0 to 2 encode and pass 3 flushes.
  for (int counter = 0; counter <= total_; ++counter) {
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
      if (stop_) return;
    }
    done.clear();
    bool ok;
    if (counter < total_) {
      tkrtc_demo::draw_test_pattern(picture, uint32_t(counter));
      // The exchange clears the request as it reads it, so one request marks one picture.
      ok = encoder_->encode(picture, counter, keyframe_wanted_.exchange(false), done, &error);
    } else {
      ok = encoder_->flush(done, &error);
    }
    std::lock_guard<std::mutex> lock(m_);
    if (!ok) {
      error_ = "encoding frame " + std::to_string(counter) + ": " + error;
      failed_ = true;
      cv_.notify_all();
      return;
    }
    for (tkrtc_demo::EncodedFrame& f : done) ready_.push_back(std::move(f));
    cv_.notify_all();
  }
}

}  // namespace tkrtc_cast
