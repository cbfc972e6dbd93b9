#include "video_codec.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#if defined(__SANITIZE_ADDRESS__)
// Debian's libx265 3.5 keeps some buffers of its frame threads (FrameFilter::init) past
// x265_encoder_close. The leak is inside the library and ends with the process; the
// sanitizer builds are told so, and still report every leak of this project's own code.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
#endif

namespace tkrtc_demo {

namespace {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// FFmpeg's own log would report every encoder's statistics on standard error; failures reach
// the caller through the results instead.
void quiet_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

std::string av_error_text(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(rc, text, sizeof text);
  return text;
}

void set_error(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// What an encoder and a decoder each hold: the codec's context, a frame and a packet.
struct CodecState {
  CodecContextPtr ctx;
  FramePtr frame;
  PacketPtr packet;

  bool allocate(const AVCodec* codec, std::string* error) {
    ctx.reset(avcodec_alloc_context3(codec));
    frame.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    if (!ctx || !frame || !packet) {
      set_error(error, "out of memory");
      return false;
    }
    return true;
  }
};

}  // namespace

const char* codec_name(Codec codec) { return codec == Codec::h265 ? "H.265" : "H.264"; }

// ---- Encoder ----------------------------------------------------------------------------

struct VideoEncoder::Impl : CodecState {};

VideoEncoder::VideoEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoEncoder::~VideoEncoder() = default;

std::unique_ptr<VideoEncoder> VideoEncoder::open(const EncoderSettings& s, std::string* error) {
  quiet_ffmpeg_log();
  const char* name = s.codec == Codec::h265 ? "libx265" : "libx264";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) {
    set_error(error, std::string("FFmpeg has no ") + name + " encoder");
    return nullptr;
  }
  if (s.width <= 0 || s.height <= 0 || s.fps <= 0 || s.bitrate_kbps <= 0 || s.keyframe_interval <= 0) {
    set_error(error, "bad encoder settings");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  if (!impl->allocate(codec, error)) return nullptr;
  AVCodecContext* c = impl->ctx.get();
  c->width = s.width;
  c->height = s.height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->time_base = AVRational{1, s.fps};
  c->framerate = AVRational{s.fps, 1};
  c->gop_size = s.keyframe_interval;
  c->keyint_min = s.keyframe_interval;
  c->max_b_frames = 0;
  // A steady rate: the stream is sized like a screen cast, not like the few bits a synthetic
  // picture needs, so the network carries what a real cast would.
  const int64_t bps = int64_t(s.bitrate_kbps) * 1000;
  c->bit_rate = bps;
  c->rc_max_rate = bps;
  c->rc_min_rate = bps;
  c->rc_buffer_size = int(bps / 2);
  c->thread_count = 4;
  // No global header: parameter sets travel in front of every keyframe, so a viewer can start
  // decoding at any of them.
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
  const std::string kbps = std::to_string(s.bitrate_kbps);
  if (s.codec == Codec::h264) {
    // Filler data keeps the rate constant; no scene cuts keeps the keyframes on the interval.
    av_opt_set(c->priv_data, "x264-params", "nal-hrd=cbr:force-cfr=1:scenecut=0", 0);
  } else {
    // No look-ahead; three pictures encoded side by side keep a busy machine at 30 fps, for
    // two pictures of delay.
    const std::string params =
        "log-level=error:frame-threads=3:rc-lookahead=0:bframes=0:scenecut=0:repeat-headers=1:keyint=" +
        std::to_string(s.keyframe_interval) + ":min-keyint=" + std::to_string(s.keyframe_interval) +
        ":vbv-maxrate=" + kbps + ":vbv-bufsize=" + std::to_string(s.bitrate_kbps / 2) + ":strict-cbr=1";
    av_opt_set(c->priv_data, "x265-params", params.c_str(), 0);
  }
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    set_error(error, std::string("cannot open ") + name + ": " + av_error_text(rc));
    return nullptr;
  }
  AVFrame* f = impl->frame.get();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = s.width;
  f->height = s.height;
  rc = av_frame_get_buffer(f, 0);
  if (rc < 0) {
    set_error(error, "cannot allocate a frame: " + av_error_text(rc));
    return nullptr;
  }
  return std::unique_ptr<VideoEncoder>(new VideoEncoder(std::move(impl)));
}

bool VideoEncoder::encode(const Picture& picture, int64_t index, bool force_keyframe, std::vector<EncodedFrame>& out,
                          std::string* error) {
  AVCodecContext* c = impl_->ctx.get();
  AVFrame* f = impl_->frame.get();
  if (picture.width() != c->width || picture.height() != c->height) {
    set_error(error, "picture size differs from the encoder's");
    return false;
  }
  int rc = av_frame_make_writable(f);
  if (rc < 0) {
    set_error(error, "frame not writable: " + av_error_text(rc));
    return false;
  }
  const PictureView v = picture.view();
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? v.height : (v.height + 1) / 2;
    const int bytes = p == 0 ? v.width : (v.width + 1) / 2;
    for (int row = 0; row < rows; ++row)
      std::memcpy(f->data[p] + size_t(row) * size_t(f->linesize[p]), v.plane[p] + size_t(row) * size_t(v.stride[p]),
                  size_t(bytes));
  }
  f->pts = index;
  f->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  rc = avcodec_send_frame(c, f);
  if (rc < 0) {
    set_error(error, "encoder refused the picture: " + av_error_text(rc));
    return false;
  }
  return drain(out, error);
}

bool VideoEncoder::flush(std::vector<EncodedFrame>& out, std::string* error) {
  const int rc = avcodec_send_frame(impl_->ctx.get(), nullptr);
  if (rc < 0 && rc != AVERROR_EOF) {
    set_error(error, "encoder refused to finish: " + av_error_text(rc));
    return false;
  }
  return drain(out, error);
}

bool VideoEncoder::drain(std::vector<EncodedFrame>& out, std::string* error) {
  AVPacket* pkt = impl_->packet.get();
  for (;;) {
    const int rc = avcodec_receive_packet(impl_->ctx.get(), pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) {
      set_error(error, "encoder failed: " + av_error_text(rc));
      return false;
    }
    EncodedFrame frame;
    frame.index = pkt->pts;
    frame.bytes.assign(pkt->data, pkt->data + pkt->size);
    frame.keyframe = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    out.push_back(std::move(frame));
    av_packet_unref(pkt);
  }
}

// ---- Decoder ----------------------------------------------------------------------------

struct VideoDecoder::Impl : CodecState {
  void drain(const Sink& sink) {
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      DecodedPicture out;
      out.tag = frame->pts;
      out.damaged = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
      out.view.width = frame->width;
      out.view.height = frame->height;
      for (int p = 0; p < 3; ++p) {
        out.view.plane[p] = frame->data[p];
        out.view.stride[p] = frame->linesize[p];
      }
      if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) sink(out);
      av_frame_unref(frame.get());
    }
  }
};

VideoDecoder::VideoDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoDecoder::~VideoDecoder() = default;

std::unique_ptr<VideoDecoder> VideoDecoder::open(Codec codec_id, std::string* error) {
  quiet_ffmpeg_log();
  const AVCodec* codec = avcodec_find_decoder(codec_id == Codec::h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (codec == nullptr) {
    set_error(error, std::string("FFmpeg has no ") + codec_name(codec_id) + " decoder");
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  if (!impl->allocate(codec, error)) return nullptr;
  // Slice threads only: frame threads would hold pictures back by one frame per thread.
  impl->ctx->thread_count = 2;
  impl->ctx->thread_type = FF_THREAD_SLICE;
  impl->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  const int rc = avcodec_open2(impl->ctx.get(), codec, nullptr);
  if (rc < 0) {
    set_error(error, std::string("cannot open the ") + codec_name(codec_id) + " decoder: " + av_error_text(rc));
    return nullptr;
  }
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(impl)));
}

bool VideoDecoder::decode(const uint8_t* data, size_t size, int64_t tag, const Sink& sink) {
  if (data == nullptr || size == 0 || size > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
  AVPacket* pkt = impl_->packet.get();
  // The decoder reads a little past the end: a padded copy of its own.
  if (av_new_packet(pkt, int(size)) < 0) return false;
  std::memcpy(pkt->data, data, size);
  pkt->pts = tag;
  const int rc = avcodec_send_packet(impl_->ctx.get(), pkt);
  av_packet_unref(pkt);
  impl_->drain(sink);
  return rc >= 0;
}

void VideoDecoder::flush(const Sink& sink) {
  if (avcodec_send_packet(impl_->ctx.get(), nullptr) >= 0) impl_->drain(sink);
}

}  // namespace tkrtc_demo
