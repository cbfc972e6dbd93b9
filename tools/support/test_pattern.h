// The demo's moving test pattern: scrolling colour bars, a luma ramp and a checkerboard that
// move every frame, a bouncing box, the frame counter in large digits for people, and the same
// counter as a row of black and white blocks for programs. The blocks carry 24 counter bits
// and an 8-bit check, each block 32 pixels wide, so the counter reads back exactly from a
// decoded picture even after lossy compression, and a damaged picture reads as nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "picture.h"

namespace tkrtc_demo {

inline constexpr int kPatternWidth = 1280;
inline constexpr int kPatternHeight = 720;
inline constexpr uint32_t kMaxFrameCounter = (1u << 24) - 1;

// Draws frame `counter` (taken modulo 2^24) into a picture of kPatternWidth x kPatternHeight.
// False for a picture of another size.
bool draw_test_pattern(Picture& picture, uint32_t counter);

// The counter drawn into a picture of the pattern's size, or nothing when the picture is of
// another size, a block is neither clearly black nor clearly white, or the check fails.
std::optional<uint32_t> read_frame_counter(const PictureView& picture);

}  // namespace tkrtc_demo
