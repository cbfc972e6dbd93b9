// The small text files the demo's host application and viewer hand each other, standing in for
// the code the glasses scan: the host's public key, where to reach it, the video codec and, for
// enrollment over the LAN, the one-time enrollment secret. In relayed signaling the viewer's
// public key goes the other way in a file of its own.
//
// Format: a first line naming the kind of file, then one "name value" line per field; keys
// and secrets are 64 hexadecimal digits. Files holding a secret are written with mode 0600 and
// appear whole (written aside, then renamed into place).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "video_codec.h"

namespace tkrtc_demo {

using Key32 = std::array<uint8_t, 32>;

enum class SignalingMode { lan, relay };

struct Pairing {
  SignalingMode mode = SignalingMode::lan;
  Codec codec = Codec::h264;
  Key32 host_key{};
  // LAN signaling only.
  std::string address;
  uint16_t port = 0;
  std::optional<Key32> secret;
};

std::string format_pairing(const Pairing& pairing);
std::optional<Pairing> parse_pairing(std::string_view text, std::string* error);

std::string format_viewer_key(const Key32& key);
std::optional<Key32> parse_viewer_key(std::string_view text, std::string* error);

std::string to_hex(const uint8_t* bytes, size_t size);
std::optional<Key32> key_from_hex(std::string_view hex);

// Writes the file with mode 0600 under a temporary name beside it, then renames it into place.
bool write_private_file(const std::string& path, const std::string& text, std::string* error);
// Reads a small file (at most 64 KiB).
std::optional<std::string> read_small_file(const std::string& path, std::string* error);

}  // namespace tkrtc_demo
