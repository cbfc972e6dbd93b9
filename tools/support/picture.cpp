/*
 * Keeps a YUV 4:2:0 picture in three tightly packed planes and paints clipped rectangles into
 * them. Chroma dimensions round up, so an odd last column or row still has a sample.
 */
#include "picture.h"

#include <algorithm>
#include <cstring>

namespace tkrtc_demo {

Picture::Picture(int width, int height)
    : width_(width),
      height_(height),
      y_(size_t(width) * size_t(height), 16),
      u_(size_t((width + 1) / 2) * size_t((height + 1) / 2), 128),
      v_(size_t((width + 1) / 2) * size_t((height + 1) / 2), 128) {}

PictureView Picture::view() const {
  PictureView v;
  v.width = width_;
  v.height = height_;
  v.plane[0] = y_.data();
  v.plane[1] = u_.data();
  v.plane[2] = v_.data();
  v.stride[0] = width_;
  v.stride[1] = v.stride[2] = (width_ + 1) / 2;
  return v;
}

void Picture::fill(int x, int y, int w, int h, uint8_t luma, uint8_t cb, uint8_t cr) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
  if (x0 >= x1 || y0 >= y1) return;
  for (int row = y0; row < y1; ++row) std::memset(&y_[size_t(row) * size_t(width_)] + x0, luma, size_t(x1 - x0));
  const int cw = (width_ + 1) / 2;
  // The start rounds down and the end rounds up, so a partly covered block takes the new chroma
  // too: x0 = 3 and x1 = 6 give chroma columns 1 and 2.
  const int cx0 = x0 / 2, cx1 = (x1 + 1) / 2, cy0 = y0 / 2, cy1 = (y1 + 1) / 2;
  for (int row = cy0; row < cy1; ++row) {
    std::memset(&u_[size_t(row) * size_t(cw)] + cx0, cb, size_t(cx1 - cx0));
    std::memset(&v_[size_t(row) * size_t(cw)] + cx0, cr, size_t(cx1 - cx0));
  }
}

}  // namespace tkrtc_demo
