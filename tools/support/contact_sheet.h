// A contact sheet: small copies of decoded pictures laid out in a grid and saved as a PNG, so
// a person can see at a glance what came through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "picture.h"

namespace tkrtc_demo {

class ContactSheet {
 public:
  ContactSheet(int tile_width, int tile_height);
  ~ContactSheet();
  ContactSheet(const ContactSheet&) = delete;
  ContactSheet& operator=(const ContactSheet&) = delete;

  // Keeps a tile-sized RGB copy of the picture. False when it cannot be scaled.
  bool add(const PictureView& picture);
  size_t tiles() const { return tiles_.size(); }

  // Lays out at most max_tiles of the kept tiles, chosen evenly from first to last, `columns`
  // to a row with a thin dark border, and writes them as a PNG file.
  bool write_png(const std::string& path, int columns, size_t max_tiles, std::string* error) const;

 private:
  struct Scaler;
  int tile_width_, tile_height_;
  std::unique_ptr<Scaler> scaler_;
  std::vector<std::vector<uint8_t>> tiles_;  // RGB24, tile_width_ x tile_height_
};

// Encodes an RGB24 image as PNG bytes; empty on failure.
std::vector<uint8_t> encode_png(const uint8_t* rgb, int width, int height);

}  // namespace tkrtc_demo
