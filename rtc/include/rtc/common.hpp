// Basic types shared by the C++ side of the WebRTC stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using std::byte;
using binary = std::vector<byte>;
using message_variant = std::variant<binary, std::string>;
using SSRC = uint32_t;

} // namespace rtc
