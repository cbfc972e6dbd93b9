// Planar 8-bit YUV 4:2:0 pictures: an owning picture for the test pattern and a view over
// planes owned by someone else (a decoder's output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tkrtc_demo {

struct PictureView {
  int width = 0;
  int height = 0;
  const uint8_t* plane[3] = {nullptr, nullptr, nullptr};  // Y, U, V
  int stride[3] = {0, 0, 0};
};

class Picture {
 public:
  Picture(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  uint8_t* y() { return y_.data(); }
  uint8_t* u() { return u_.data(); }
  uint8_t* v() { return v_.data(); }
  PictureView view() const;

  // Fills a rectangle (clipped to the picture) with one colour. Chroma covers the 2x2 blocks
  // the rectangle touches, so rectangles on even coordinates keep clean edges.
  void fill(int x, int y, int w, int h, uint8_t luma, uint8_t cb, uint8_t cr);

 private:
  int width_;
  int height_;
  std::vector<uint8_t> y_, u_, v_;
};

}  // namespace tkrtc_demo
