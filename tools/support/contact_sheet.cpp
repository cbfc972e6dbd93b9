/*
 * Pictures passed to ContactSheet::add are scaled straight away to RGB tiles of one fixed size, so
 * the full pictures need not be kept. write_png later picks some of those tiles, copies them into
 * one large RGB canvas and hands that to encode_png, which uses the PNG encoder of libavcodec in
 * memory. Only then is the output file opened, so a failed encoding leaves an existing file
 * untouched. The tiles stay in place, and write_png can be called again with another layout.
 */
#include "contact_sheet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace tkrtc_demo {

struct ContactSheet::Scaler {
  SwsContext* ctx = nullptr;
  // sws_freeContext accepts null, so a sheet that never scaled a picture is destroyed without a
  // special case.
  ~Scaler() { sws_freeContext(ctx); }
};

ContactSheet::ContactSheet(int tile_width, int tile_height)
    : tile_width_(tile_width), tile_height_(tile_height), scaler_(std::make_unique<Scaler>()) {}

// Defaulted here rather than in the header because unique_ptr needs the complete Scaler type to
// delete it.
ContactSheet::~ContactSheet() = default;

bool ContactSheet::add(const PictureView& v) {
  if (v.width <= 0 || v.height <= 0 || v.plane[0] == nullptr || tile_width_ <= 0 || tile_height_ <= 0) return false;
  // The context is reused while the picture size stays the same and replaced when it changes. The
  // old pointer may be freed by this call, so the result must be stored back at once.
  scaler_->ctx = sws_getCachedContext(scaler_->ctx, v.width, v.height, AV_PIX_FMT_YUV420P, tile_width_, tile_height_,
                                      AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
  if (scaler_->ctx == nullptr) return false;
  std::vector<uint8_t> rgb(size_t(tile_width_) * size_t(tile_height_) * 3);
  uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {tile_width_ * 3, 0, 0, 0};
  // sws_scale returns the number of rows written; anything but a full tile is dropped before it
  // reaches tiles_.
  if (sws_scale(scaler_->ctx, v.plane, v.stride, 0, v.height, dst, dst_stride) != tile_height_) return false;
  tiles_.push_back(std::move(rgb));
  return true;
}

bool ContactSheet::write_png(const std::string& path, int columns, size_t max_tiles, std::string* error) const {
  if (tiles_.empty() || columns <= 0 || max_tiles == 0) {
    if (error) *error = "no pictures for the contact sheet";
    return false;
  }
  std::vector<size_t> chosen;
  const size_t n = std::min(max_tiles, tiles_.size());
  // Spreads n picks over the tiles with both ends included: 10 tiles and n = 4 give 0, 3, 6, 9. A
  // single pick takes tile 0, which also avoids dividing by zero.
  for (size_t i = 0; i < n; ++i) chosen.push_back(n == 1 ? 0 : i * (tiles_.size() - 1) / (n - 1));

  constexpr int kBorder = 4;
  const int cols = std::min(columns, int(n));
  // Rounds up, so 10 tiles in 4 columns make 3 rows; unfilled cells keep the canvas colour.
  const int rows = int((n + size_t(cols) - 1) / size_t(cols));
  const int width = cols * (tile_width_ + kBorder) + kBorder;
  const int height = rows * (tile_height_ + kBorder) + kBorder;
  std::vector<uint8_t> canvas(size_t(width) * size_t(height) * 3, 24);
  for (size_t i = 0; i < n; ++i) {
    const int x0 = kBorder + int(i % size_t(cols)) * (tile_width_ + kBorder);
    const int y0 = kBorder + int(i / size_t(cols)) * (tile_height_ + kBorder);
    const std::vector<uint8_t>& tile = tiles_[chosen[i]];
    for (int y = 0; y < tile_height_; ++y)
      std::memcpy(&canvas[(size_t(y0 + y) * size_t(width) + size_t(x0)) * 3],
                  &tile[size_t(y) * size_t(tile_width_) * 3], size_t(tile_width_) * 3);
  }
  const std::vector<uint8_t> png = encode_png(canvas.data(), width, height);
  if (png.empty()) {
    if (error) *error = "PNG encoding failed";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose comes first in the test so that the file is closed even after a short write; it also
  // flushes buffered bytes, so its failure counts as a failed write.
  if (std::fclose(f) != 0 || !written) {
    if (error) *error = path + ": write failed";
    return false;
  }
  return true;
}

std::vector<uint8_t> encode_png(const uint8_t* rgb, int width, int height) {
  std::vector<uint8_t> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr || rgb == nullptr || width <= 0 || height <= 0) return out;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (c != nullptr && f != nullptr && pkt != nullptr) {
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_RGB24;
    c->time_base = AVRational{1, 1};
    f->format = AV_PIX_FMT_RGB24;
    f->width = width;
    f->height = height;
    if (avcodec_open2(c, codec, nullptr) == 0 && av_frame_get_buffer(f, 0) == 0) {
      // Copied row by row because linesize may include padding, while the source rows are packed.
      for (int y = 0; y < height; ++y)
        std::memcpy(f->data[0] + size_t(y) * size_t(f->linesize[0]), rgb + size_t(y) * size_t(width) * 3,
                    size_t(width) * 3);
      if (avcodec_send_frame(c, f) == 0 && avcodec_receive_packet(c, pkt) == 0)
        out.assign(pkt->data, pkt->data + pkt->size);
    }
  }
  // These free functions accept null objects, so this one exit serves every failure above.
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

}  // namespace tkrtc_demo
