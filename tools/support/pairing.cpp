/*
 * Converts a Pairing and a viewer key to text and back, and moves such text to and from small
 * files. Both formats are a magic first line followed by "name value" lines: parse_fields checks
 * that shape, then parse_pairing or parse_viewer_key checks the values it needs. The file
 * functions know nothing of the formats, so a caller joins the two halves itself. Failures come
 * back as false or nothing, with the reason passed through fail, and callers may give a null error
 * pointer when they do not want it.
 */
#include "pairing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "report.h"

namespace tkrtc_demo {

namespace {

constexpr std::string_view kPairingMagic = "tkrtc-pairing 1";
constexpr std::string_view kViewerKeyMagic = "tkrtc-viewer-key 1";
constexpr size_t kMaxFile = 64 * 1024;

void fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// The "name value" lines after the magic first line; nothing when the magic differs, a line
// has no value or a name repeats.
std::optional<std::map<std::string, std::string, std::less<>>> parse_fields(std::string_view text,
                                                                            std::string_view magic,
                                                                            std::string* error) {
  std::map<std::string, std::string, std::less<>> fields;
  bool first = true;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is accepted: find gives npos, substr takes the rest, and the
    // empty view ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (first) {
      if (line != magic) {
        fail(error, "not a file of this kind (first line should be \"" + std::string(magic) + "\")");
        return std::nullopt;
      }
      first = false;
      continue;
    }
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    // The first space splits the line, so a value may itself contain spaces. "port 5000" passes;
    // "port", " 5000" and "port " do not.
    if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) {
      fail(error, "malformed line \"" + std::string(line.substr(0, 40)) + "\"");
      return std::nullopt;
    }
    // emplace leaves an existing entry alone and reports false, so a repeated name is refused
    // instead of one value silently winning.
    if (!fields.emplace(std::string(line.substr(0, space)), std::string(line.substr(space + 1))).second) {
      fail(error, "field \"" + std::string(line.substr(0, space)) + "\" repeats");
      return std::nullopt;
    }
  }
  // Still set only when the text had no bytes at all; a lone newline already failed the magic
  // check.
  if (first) {
    fail(error, "empty file");
    return std::nullopt;
  }
  return fields;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Takes exactly 64 digits of either case, two per byte with the high half first: "a7" becomes 10 *
// 16 + 7 = 167. One bad digit rejects the whole key.
std::optional<Key32> key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key32 key{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = uint8_t(hi * 16 + lo);
  }
  return key;
}

// Writes the fields parse_pairing looks up, under the same names, so the two must change together.
// In lan mode p.address must not be empty, since parse_fields refuses a name without a value.
std::string format_pairing(const Pairing& p) {
  std::string out(kPairingMagic);
  out += "\nmode ";
  out += p.mode == SignalingMode::relay ? "relay" : "lan";
  out += "\ncodec ";
  out += p.codec == Codec::h265 ? "h265" : "h264";
  out += "\nhost_key " + to_hex(p.host_key.data(), p.host_key.size());
  if (p.mode == SignalingMode::lan) {
    out += "\naddress " + p.address;
    out += "\nport " + std::to_string(p.port);
    if (p.secret) out += "\nsecret " + to_hex(p.secret->data(), p.secret->size());
  }
  out += "\n";
  return out;
}

// Checks mode first because it decides which other fields are required. Names it does not look up
// are ignored, and so are address, port and secret in relay mode.
std::optional<Pairing> parse_pairing(std::string_view text, std::string* error) {
  auto fields = parse_fields(text, kPairingMagic, error);
  if (!fields) return std::nullopt;
  auto get = [&](std::string_view name) -> const std::string* {
    auto it = fields->find(name);
    return it == fields->end() ? nullptr : &it->second;
  };
  Pairing p;
  const std::string* mode = get("mode");
  if (mode == nullptr || (*mode != "lan" && *mode != "relay")) {
    fail(error, "mode must be lan or relay");
    return std::nullopt;
  }
  p.mode = *mode == "relay" ? SignalingMode::relay : SignalingMode::lan;
  const std::string* codec = get("codec");
  if (codec == nullptr || (*codec != "h264" && *codec != "h265")) {
    fail(error, "codec must be h264 or h265");
    return std::nullopt;
  }
  p.codec = *codec == "h265" ? Codec::h265 : Codec::h264;
  const std::string* host_key = get("host_key");
  std::optional<Key32> key = host_key ? key_from_hex(*host_key) : std::nullopt;
  if (!key) {
    fail(error, "host_key must be 64 hexadecimal digits");
    return std::nullopt;
  }
  p.host_key = *key;
  if (p.mode == SignalingMode::lan) {
    const std::string* address = get("address");
    const std::string* port = get("port");
    // Fifteen characters is the longest dotted IPv4 text: four numbers of three digits and three
    // dots.
    if (address == nullptr || address->size() > 15) {
      fail(error, "address must be an IPv4 address");
      return std::nullopt;
    }
    p.address = *address;
    unsigned value = 0;
    const auto [end, ec] = port ? std::from_chars(port->data(), port->data() + port->size(), value)
                                : std::from_chars_result{nullptr, std::errc::invalid_argument};
    // The end check refuses trailing text: "80x" parses as 80 but stops before the x. "70000" fits
    // in unsigned, so the upper limit is tested before the narrowing to 16 bits.
    if (port == nullptr || ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
      fail(error, "port must be 1 to 65535");
      return std::nullopt;
    }
    p.port = uint16_t(value);
    // The secret may be absent, which leaves p.secret empty, but one that is present and malformed
    // fails the whole pairing instead of being treated as absent.
    if (const std::string* secret = get("secret")) {
      p.secret = key_from_hex(*secret);
      if (!p.secret) {
        fail(error, "secret must be 64 hexadecimal digits");
        return std::nullopt;
      }
    }
  }
  return p;
}

std::string format_viewer_key(const Key32& key) {
  return std::string(kViewerKeyMagic) + "\nviewer_key " + to_hex(key.data(), key.size()) + "\n";
}

// A missing field and a badly written one give the same error, as both leave key empty.
std::optional<Key32> parse_viewer_key(std::string_view text, std::string* error) {
  auto fields = parse_fields(text, kViewerKeyMagic, error);
  if (!fields) return std::nullopt;
  auto it = fields->find("viewer_key");
  std::optional<Key32> key = it == fields->end() ? std::nullopt : key_from_hex(it->second);
  if (!key) fail(error, "viewer_key must be 64 hexadecimal digits");
  return key;
}

// Writes the text to a file beside the target and renames it over the target, so a reader of path
// finds either the old content or the complete new one. On failure the file at path stays as it
// was.
bool write_private_file(const std::string& path, const std::string& text, std::string* error) {
  const std::string aside = path + ".new";
  ::unlink(aside.c_str());
  // O_EXCL makes this call create the file itself, so mode 0600 applies from the start; an
  // existing file would keep its own mode. The unlink before it clears a leftover from an
  // interrupted run, which would otherwise make the open fail.
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail(error, aside + ": " + std::strerror(errno));
    return false;
  }
  // fsync comes before the rename so that the new name does not point to data that has not reached
  // the disk.
  const bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(aside.c_str(), path.c_str()) != 0) {
    fail(error, path + ": " + std::strerror(errno));
    ::unlink(aside.c_str());
    return false;
  }
  return true;
}

// Reads in blocks and gives up once the total passes kMaxFile, so a wrong path to a huge file
// cannot fill memory. An empty file gives an empty string, which parse_fields then reports.
std::optional<std::string> read_small_file(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(error, path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has transferred nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxFile) {
      ::close(fd);
      fail(error, path + ": too large");
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace tkrtc_demo
