#include "platform/frame.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tkrtc_platform {
namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

bool put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  if (n > UINT32_MAX) return false;
  put_u32(out, static_cast<uint32_t>(n));
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
  return true;
}

bool encode_value(std::vector<uint8_t>& out, const Value& v, int depth, size_t limit) {
  if (depth > kMaxNesting || out.size() > limit) return false;
  out.push_back(static_cast<uint8_t>(v.type()));
  switch (v.type()) {
    case Type::int64: put_u64(out, static_cast<uint64_t>(v.int64_value())); return true;
    case Type::uint64: put_u64(out, v.uint64_value()); return true;
    case Type::boolean: out.push_back(v.bool_value() ? 1 : 0); return true;
    case Type::string: return put_bytes(out, v.string_value().data(), v.string_value().size());
    case Type::data: return put_bytes(out, v.data_value().data(), v.data_value().size());
    case Type::array:
      if (v.items().size() > UINT32_MAX) return false;
      put_u32(out, static_cast<uint32_t>(v.items().size()));
      for (const Value& item : v.items()) {
        if (!encode_value(out, item, depth + 1, limit)) return false;
      }
      return true;
    case Type::dictionary:
      if (v.keys().size() > UINT32_MAX) return false;
      put_u32(out, static_cast<uint32_t>(v.keys().size()));
      for (const std::string& key : v.keys()) {
        if (!put_bytes(out, key.data(), key.size())) return false;
        if (!encode_value(out, *v.get(key), depth + 1, limit)) return false;
      }
      return true;
    case Type::error: return false;  // local only
  }
  return false;
}

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t left() const { return n_ - pos_; }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = p_[pos_++];
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p_[pos_++];
    return true;
  }
  bool u64(uint64_t& v) {
    if (left() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p_[pos_++];
    return true;
  }
  bool bytes(uint32_t n, const uint8_t*& out) {
    if (left() < n) return false;
    out = p_ + pos_;
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

bool decode_value(Reader& r, Value& out, int depth) {
  if (depth > kMaxNesting) return false;
  uint8_t tag = 0;
  if (!r.u8(tag)) return false;
  switch (static_cast<Type>(tag)) {
    case Type::int64: {
      uint64_t v = 0;
      if (!r.u64(v)) return false;
      out = Value::int64(static_cast<int64_t>(v));
      return true;
    }
    case Type::uint64: {
      uint64_t v = 0;
      if (!r.u64(v)) return false;
      out = Value::uint64(v);
      return true;
    }
    case Type::boolean: {
      uint8_t v = 0;
      if (!r.u8(v) || v > 1) return false;
      out = Value::boolean(v == 1);
      return true;
    }
    case Type::string: {
      uint32_t n = 0;
      const uint8_t* p = nullptr;
      if (!r.u32(n) || !r.bytes(n, p)) return false;
      out = Value::string(std::string(reinterpret_cast<const char*>(p), n));
      return true;
    }
    case Type::data: {
      uint32_t n = 0;
      const uint8_t* p = nullptr;
      if (!r.u32(n) || !r.bytes(n, p)) return false;
      out = Value::data(p, p + n);
      return true;
    }
    case Type::array: {
      uint32_t count = 0;
      // Every item takes at least one byte, so a count beyond the rest is a lie.
      if (!r.u32(count) || count > r.left()) return false;
      std::vector<Value> items;
      items.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        Value item;
        if (!decode_value(r, item, depth + 1)) return false;
        items.push_back(std::move(item));
      }
      out = Value::array(std::move(items));
      return true;
    }
    case Type::dictionary: {
      uint32_t count = 0;
      if (!r.u32(count) || count > r.left()) return false;
      Value dict = Value::dictionary();
      // Keys point into the payload, which outlives this call; hashing keeps a frame of
      // millions of keys linear.
      std::unordered_set<std::string_view> seen;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t klen = 0;
        const uint8_t* k = nullptr;
        if (!r.u32(klen) || !r.bytes(klen, k)) return false;
        std::string_view key(reinterpret_cast<const char*>(k), klen);
        // A repeated key would make the message mean different things to different readers.
        if (!seen.insert(key).second) return false;
        Value item;
        if (!decode_value(r, item, depth + 1)) return false;
        dict.append_entry(std::string(key), std::move(item));
      }
      out = std::move(dict);
      return true;
    }
    case Type::error:
    default:
      return false;
  }
}

}  // namespace

std::vector<uint8_t> encode_frame(const Frame& frame, uint32_t max_payload) {
  return encode_frame(frame.kind, frame.serial, frame.body, max_payload);
}

std::vector<uint8_t> encode_frame(FrameKind kind, uint64_t serial, const Value& body, uint32_t max_payload) {
  if (body.type() != Type::dictionary) return {};
  std::vector<uint8_t> out;
  out.resize(4);
  out.push_back(static_cast<uint8_t>(kind));
  if (kind != FrameKind::message) put_u64(out, serial);
  if (!encode_value(out, body, 0, static_cast<size_t>(max_payload) + 4)) return {};
  const size_t payload = out.size() - 4;
  if (payload > max_payload) return {};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(payload >> (24 - 8 * i));
  return out;
}

std::optional<Frame> decode_payload(const uint8_t* data, size_t size) {
  Reader r(data, size);
  uint8_t kind = 0;
  if (!r.u8(kind) || kind > static_cast<uint8_t>(FrameKind::reply)) return std::nullopt;
  Frame frame;
  frame.kind = static_cast<FrameKind>(kind);
  if (frame.kind != FrameKind::message) {
    if (!r.u64(frame.serial) || frame.serial == 0) return std::nullopt;
  }
  if (!decode_value(r, frame.body, 0)) return std::nullopt;
  if (frame.body.type() != Type::dictionary || r.left() != 0) return std::nullopt;
  if (frame.kind == FrameKind::request) frame.body.mark_expects_reply(frame.serial);
  if (frame.kind == FrameKind::reply) frame.body.mark_reply_to(frame.serial);
  return frame;
}

}  // namespace tkrtc_platform
