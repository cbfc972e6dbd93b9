// H.264 and H.265 through FFmpeg's libavcodec: an encoder (libx264 or libx265) that turns
// pictures into Annex-B access units for live streaming, and a decoder that turns received
// access units back into pictures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "picture.h"

namespace tkrtc_demo {

enum class Codec { h264, h265 };

// The demo's video runs at this rate, whatever the codec.
inline constexpr int kFps = 30;

const char* codec_name(Codec codec);  // "H.264" or "H.265"

struct EncoderSettings {
  Codec codec = Codec::h264;
  int width = 1280;
  int height = 720;
  int fps = 30;
  int bitrate_kbps = 4000;
  int keyframe_interval = 60;  // frames: 2 s at 30 fps
};

struct EncodedFrame {
  int64_t index = 0;           // the number of the picture it encodes
  std::vector<uint8_t> bytes;  // one access unit, Annex-B start codes, parameter sets before keyframes
  bool keyframe = false;
};

class VideoEncoder {
 public:
  // Nothing, with the reason in *error, when the encoder is missing or refuses the settings.
  static std::unique_ptr<VideoEncoder> open(const EncoderSettings& settings, std::string* error);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Encodes picture number `index`; with force_keyframe it becomes an IDR picture. Appends the
  // access units the encoder finished to `out`, in picture order. The encoder runs without
  // look-ahead or B-frames: H.264 gives every picture back at once, H.265 (which encodes a few
  // pictures side by side to keep up) a few calls later.
  bool encode(const Picture& picture, int64_t index, bool force_keyframe, std::vector<EncodedFrame>& out,
              std::string* error);
  // Appends the access units still inside the encoder; no picture may follow.
  bool flush(std::vector<EncodedFrame>& out, std::string* error);

 private:
  struct Impl;
  explicit VideoEncoder(std::unique_ptr<Impl> impl);
  bool drain(std::vector<EncodedFrame>& out, std::string* error);
  std::unique_ptr<Impl> impl_;
};

struct DecodedPicture {
  int64_t tag = 0;       // the tag of the access unit the picture came from
  bool damaged = false;  // the decoder reported errors in it
  PictureView view;      // valid during the callback only
};

class VideoDecoder {
 public:
  using Sink = std::function<void(const DecodedPicture&)>;

  static std::unique_ptr<VideoDecoder> open(Codec codec, std::string* error);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Decodes one access unit, tagged so its picture can be told apart, and hands every picture
  // it completes to sink. False when the decoder refused the data (the picture is lost; later
  // ones may still decode).
  bool decode(const uint8_t* data, size_t size, int64_t tag, const Sink& sink);
  // Hands over the pictures still inside the decoder.
  void flush(const Sink& sink);

 private:
  struct Impl;
  explicit VideoDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tkrtc_demo
