#include "platform/frame.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tkrtc_platform {
namespace {

// A frame is encoded by one walk over its value, made twice: first into a counter, to learn its
// exact size, then into a buffer reserved for exactly that size. A buffer grown by appending
// would hold up to twice its bytes, and send queues are counted by what they hold.
class SizeSink {
 public:
  void u8(uint8_t) { ++size_; }
  void u32(uint32_t) { size_ += 4; }
  void u64(uint64_t) { size_ += 8; }
  void bytes(const void*, size_t n) { size_ += n; }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

class WriteSink {
 public:
  explicit WriteSink(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void u64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
  }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

template <class Sink>
bool put_bytes(Sink& out, const void* p, size_t n) {
  if (n > UINT32_MAX) return false;
  out.u32(static_cast<uint32_t>(n));
  out.bytes(p, n);
  return true;
}

struct EncodeState {
  size_t limit;
  size_t values = 0;
};

template <class Sink>
bool encode_value(Sink& out, const Value& v, int depth, EncodeState& st) {
  if (depth > kMaxNesting || out.size() > st.limit || ++st.values > kMaxValues) return false;
  out.u8(static_cast<uint8_t>(v.type()));
  switch (v.type()) {
    case Type::int64:
      out.u64(static_cast<uint64_t>(v.int64_value()));
      return true;
    case Type::uint64:
      out.u64(v.uint64_value());
      return true;
    case Type::boolean:
      out.u8(v.bool_value() ? 1 : 0);
      return true;
    case Type::string:
      return put_bytes(out, v.string_value().data(), v.string_value().size());
    case Type::data:
      return put_bytes(out, v.data_value().data(), v.data_value().size());
    case Type::array:
      if (v.items().size() > kMaxValues) return false;
      out.u32(static_cast<uint32_t>(v.items().size()));
      for (const Value& item : v.items()) {
        if (!encode_value(out, item, depth + 1, st)) return false;
      }
      return true;
    case Type::dictionary:
      if (v.keys().size() > kMaxValues) return false;
      out.u32(static_cast<uint32_t>(v.keys().size()));
      for (const std::string& key : v.keys()) {
        if (key.size() > kMaxKeyLength || !put_bytes(out, key.data(), key.size())) return false;
        if (!encode_value(out, *v.get(key), depth + 1, st)) return false;
      }
      return true;
    case Type::error:
      return false;  // local only
  }
  return false;
}

// The whole frame: length prefix, kind, serial, body. The counting walk does not know the
// length yet; it only needs the prefix's four bytes.
template <class Sink>
bool encode_whole(Sink& out, uint32_t length, FrameKind kind, uint64_t serial, const Value& body,
                  uint32_t max_payload) {
  out.u32(length);
  out.u8(static_cast<uint8_t>(kind));
  if (kind != FrameKind::message) out.u64(serial);
  EncodeState st{static_cast<size_t>(max_payload) + 4};
  return encode_value(out, body, 0, st);
}

// Reads a payload that may arrive as several pieces; values are copied out of it, so no
// decoded value points into the pieces.
class Reader {
 public:
  explicit Reader(std::span<const std::span<const uint8_t>> pieces) : pieces_(pieces) {
    for (const auto& p : pieces_) left_ += p.size();
    skip_empty();
  }
  size_t left() const { return left_; }
  bool copy(void* out, size_t n) {
    if (left_ < n) return false;
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      const std::span<const uint8_t>& piece = pieces_[index_];
      const size_t take = std::min(n, piece.size() - offset_);
      std::memcpy(dst, piece.data() + offset_, take);
      dst += take;
      n -= take;
      offset_ += take;
      left_ -= take;
      skip_empty();
    }
    return true;
  }
  bool u8(uint8_t& v) { return copy(&v, 1); }
  bool u32(uint32_t& v) {
    uint8_t b[4];
    if (!copy(b, 4)) return false;
    v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    return true;
  }
  bool u64(uint64_t& v) {
    uint8_t b[8];
    if (!copy(b, 8)) return false;
    v = 0;
    for (uint8_t byte : b) v = (v << 8) | byte;
    return true;
  }

 private:
  void skip_empty() {
    while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }
  std::span<const std::span<const uint8_t>> pieces_;
  size_t index_ = 0;
  size_t offset_ = 0;
  size_t left_ = 0;
};

// Per dictionary entry: the key's string object and its place in the set of keys seen.
constexpr size_t kKeyCost = sizeof(std::string) + 48;

class Decoder {
 public:
  Decoder(Reader& r, DecodeBudget* budget) : r_(r), budget_(budget) {}

  bool value(Value& out, int depth) {
    if (depth > kMaxNesting || ++values_ > kMaxValues) return false;
    uint8_t tag = 0;
    if (!r_.u8(tag)) return false;
    switch (static_cast<Type>(tag)) {
      case Type::int64: {
        uint64_t v = 0;
        if (!r_.u64(v) || !take(0)) return false;
        out = Value::int64(static_cast<int64_t>(v));
        return true;
      }
      case Type::uint64: {
        uint64_t v = 0;
        if (!r_.u64(v) || !take(0)) return false;
        out = Value::uint64(v);
        return true;
      }
      case Type::boolean: {
        uint8_t v = 0;
        if (!r_.u8(v) || v > 1 || !take(0)) return false;
        out = Value::boolean(v == 1);
        return true;
      }
      case Type::string: {
        uint32_t n = 0;
        if (!r_.u32(n) || n > r_.left() || !take(n)) return false;
        std::string text(n, '\0');
        if (!r_.copy(text.data(), n)) return false;
        out = Value::string(std::move(text));
        return true;
      }
      case Type::data: {
        uint32_t n = 0;
        if (!r_.u32(n) || n > r_.left() || !take(n)) return false;
        std::vector<uint8_t> bytes(n);
        if (!r_.copy(bytes.data(), n)) return false;
        out = Value::data(std::move(bytes));
        return true;
      }
      case Type::array: {
        uint32_t count = 0;
        // Every item takes at least one byte, so a count beyond the rest is a lie.
        // The items' places are made (and paid for) before the items are read.
        if (!r_.u32(count) || count > r_.left() || count > kMaxValues || !take(size_t{count} * sizeof(Value))) {
          return false;
        }
        Value array = Value::array();
        array.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          Value item;
          if (!value(item, depth + 1)) return false;
          array.append(std::move(item));
        }
        out = std::move(array);
        return true;
      }
      case Type::dictionary: {
        uint32_t count = 0;
        // The entries' places, their keys and the set of keys seen are this container's to pay for.
        if (!r_.u32(count) || count > r_.left() || count > kMaxValues ||
            !take(size_t{count} * (sizeof(Value) + kKeyCost))) {
          return false;
        }
        Value dict = Value::dictionary();
        // Room for every entry up front, so the keys never move and the views below stay valid.
        dict.reserve(count);
        std::unordered_set<std::string_view> seen;
        seen.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t klen = 0;
          if (!r_.u32(klen) || klen > kMaxKeyLength || (budget_ != nullptr && !budget_->take(klen))) return false;
          std::string key(klen, '\0');
          if (!r_.copy(key.data(), klen)) return false;
          Value item;
          if (!value(item, depth + 1)) return false;
          dict.append_entry(std::move(key), std::move(item));
          // A repeated key would make the message mean different things to different readers.
          if (!seen.insert(dict.keys().back()).second) return false;
        }
        out = std::move(dict);
        return true;
      }
      case Type::error:
      default:
        return false;
    }
  }

 private:
  bool take(size_t bytes) { return budget_ == nullptr || budget_->take(kDecodedValueCost + bytes); }

  Reader& r_;
  DecodeBudget* budget_;
  size_t values_ = 0;
};

}  // namespace

std::vector<uint8_t> encode_frame(const Frame& frame, uint32_t max_payload) {
  return encode_frame(frame.kind, frame.serial, frame.body, max_payload);
}

std::vector<uint8_t> encode_frame(FrameKind kind, uint64_t serial, const Value& body, uint32_t max_payload) {
  if (body.type() != Type::dictionary) return {};
  SizeSink counted;
  if (!encode_whole(counted, 0, kind, serial, body, max_payload)) return {};
  const size_t payload = counted.size() - 4;
  if (payload > max_payload) return {};
  std::vector<uint8_t> out;
  out.reserve(counted.size());
  WriteSink writer(out);
  // The same walk over the same value: it cannot refuse now what it accepted when counting.
  if (!encode_whole(writer, static_cast<uint32_t>(payload), kind, serial, body, max_payload)) return {};
  return out;
}

std::optional<Frame> decode_payload(const uint8_t* data, size_t size, DecodeBudget* budget) {
  const std::span<const uint8_t> whole(data, size);
  return decode_payload(std::span<const std::span<const uint8_t>>(&whole, 1), budget);
}

std::optional<Frame> decode_payload(std::span<const std::span<const uint8_t>> pieces, DecodeBudget* budget) {
  Reader r(pieces);
  uint8_t kind = 0;
  if (!r.u8(kind) || kind > static_cast<uint8_t>(FrameKind::reply)) return std::nullopt;
  Frame frame;
  frame.kind = static_cast<FrameKind>(kind);
  if (frame.kind != FrameKind::message) {
    if (!r.u64(frame.serial) || frame.serial == 0) return std::nullopt;
  }
  Decoder decoder(r, budget);
  if (!decoder.value(frame.body, 0)) return std::nullopt;
  if (frame.body.type() != Type::dictionary || r.left() != 0) return std::nullopt;
  if (frame.kind == FrameKind::request) frame.body.mark_expects_reply(frame.serial);
  if (frame.kind == FrameKind::reply) frame.body.mark_reply_to(frame.serial);
  return frame;
}

}  // namespace tkrtc_platform
