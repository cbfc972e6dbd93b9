// The frame codec: every value type round-trips, and every kind of malformed payload is
// refused rather than half-read.
#include <gtest/gtest.h>

#include <functional>

#include "platform/frame.h"

namespace {

using namespace tkrtc_platform;

Value sample() {
  Value inner = Value::dictionary();
  inner.set_bool("t", true);
  Value d = Value::dictionary();
  d.set_int64("i", INT64_MIN);
  d.set_uint64("u", UINT64_MAX);
  d.set_bool("f", false);
  d.set_string("s", std::string("a\0b", 3));
  d.set_data("d", std::vector<uint8_t>{0, 1, 255});
  d.set_data("empty", std::vector<uint8_t>{});
  d.set("a", Value::array({Value::string("x"), Value::int64(-1), inner}));
  d.set("nested", inner);
  return d;
}

// Dictionaries inside one another, `depth` of them.
Value nested_dictionaries(int depth) {
  Value v = Value::dictionary();
  for (int i = 0; i < depth; ++i) {
    Value outer = Value::dictionary();
    outer.set("x", v);
    v = outer;
  }
  return v;
}

std::vector<uint8_t> payload_of(const Frame& f) {
  std::vector<uint8_t> bytes = encode_frame(f);
  return std::vector<uint8_t>(bytes.begin() + 4, bytes.end());
}

TEST(Frame, RoundTripsEveryTypeAndKind) {
  for (FrameKind kind : {FrameKind::message, FrameKind::request, FrameKind::reply}) {
    Frame f;
    f.kind = kind;
    f.serial = kind == FrameKind::message ? 0 : 0x0102030405060708ull;
    f.body = sample();
    std::vector<uint8_t> bytes = encode_frame(f);
    ASSERT_GE(bytes.size(), 5u);
    const uint32_t length = (uint32_t{bytes[0]} << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    EXPECT_EQ(length, bytes.size() - 4);
    std::optional<Frame> back = decode_payload(bytes.data() + 4, bytes.size() - 4);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, kind);
    EXPECT_EQ(back->serial, f.serial);
    EXPECT_TRUE(back->body == sample());
    EXPECT_EQ(back->body.expects_reply(), kind == FrameKind::request);
    EXPECT_EQ(back->body.is_reply(), kind == FrameKind::reply);
  }
}

TEST(Frame, TypedLookupsTreatOtherTypesAsMissing) {
  Value d = sample();
  EXPECT_FALSE(d.get_uint64("i"));
  EXPECT_FALSE(d.get_int64("u"));
  EXPECT_FALSE(d.get_bool("i"));
  EXPECT_EQ(d.get_string("d"), nullptr);
  EXPECT_EQ(d.get_data("s"), nullptr);
  EXPECT_EQ(d.get_array("nested"), nullptr);
  EXPECT_EQ(d.get("absent"), nullptr);
  EXPECT_EQ(*d.get_int64("i"), INT64_MIN);
}

TEST(Frame, EncoderRefusesWhatCannotTravel) {
  Frame f;
  f.body = Value::int64(1);
  EXPECT_TRUE(encode_frame(f).empty());  // not a dictionary
  f.body = Value::dictionary();
  f.body.set("e", Value::error(ConnectionError::invalid));
  EXPECT_TRUE(encode_frame(f).empty());  // errors are local
  f.body = Value::dictionary();
  f.body.set_data("big", std::vector<uint8_t>(1000));
  EXPECT_TRUE(encode_frame(f, 500).empty());
  EXPECT_FALSE(encode_frame(f, 2000).empty());
}

// Refusals deep inside a value refuse the whole frame, wherever in the value they are found.
TEST(Frame, EncoderRefusesWhatTheDecoderWouldWhereverItIs) {
  auto in_array = [](Value v) {
    Value d = Value::dictionary();
    d.set_data("b", std::vector<uint8_t>(300, 1));  // found before the refusal
    d.set("a", Value::array({Value::int64(1), std::move(v)}));
    return d;
  };
  Value long_key = Value::dictionary();
  long_key.set_bool(std::string(kMaxKeyLength + 1, 'k'), true);
  // The dictionary and its two arrays are values too: 4096 in all.
  Value many = Value::dictionary();
  many.set("x", Value::array(std::vector<Value>(kMaxValues / 2, Value::boolean(true))));
  many.set("y", Value::array(std::vector<Value>(kMaxValues / 2 - 3, Value::boolean(true))));
  Value too_many = many;
  too_many.set("z", Value::boolean(true));
  struct Case {
    const char* name;
    Value body;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"an error in an array", in_array(Value::error(ConnectionError::interrupted)), true},
      {"a long key in an array", in_array(long_key), true},
      {"nesting at the limit", nested_dictionaries(kMaxNesting), false},
      {"nesting past the limit", nested_dictionaries(kMaxNesting + 1), true},
      {"values at the limit", many, false},
      {"values past the limit", too_many, true},
      {"a non-dictionary body", Value::array(), true},
  };
  for (const Case& c : cases) {
    for (FrameKind kind : {FrameKind::message, FrameKind::request}) {
      EXPECT_EQ(encode_frame(kind, 1, c.body).empty(), c.refused) << c.name;
    }
  }
}

// Send queues are counted by what their frames hold, so a frame must hold its own bytes and no
// more, whatever its shape: the largest request, the helper's replies and events, deep values.
TEST(Frame, EncodedFramesHoldExactlyTheirBytesAndDecodeToTheSameValue) {
  auto with = [](std::initializer_list<std::pair<const char*, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto& [key, value] : entries) d.set(key, value);
    return d;
  };
  auto bytes = [](size_t n) { return Value::data(std::vector<uint8_t>(n, 0x5A)); };
  // Arrays in dictionaries down to the nesting limit: the leaf array's items are at depth 32.
  Value deep = with({{"leaf", Value::array({Value::int64(1), Value::string("s")})}});
  for (int i = 0; i < (kMaxNesting - 2) / 2; ++i) {
    deep = with({{"a", Value::array({deep, Value::boolean(i % 2 == 0)})}, {"n", Value::uint64(i)}});
  }
  const Value video =
      with({{"op", Value::int64(8)}, {"b", bytes(8u << 20)}, {"pts", Value::uint64(1)}, {"kf", Value::boolean(true)}});
  struct Case {
    const char* name;
    FrameKind kind;
    Value body;
  };
  const std::vector<Case> cases = {
      {"video request of 8 MiB", FrameKind::request, video},
      {"data event of 256 KiB", FrameKind::message, with({{"ev", Value::int64(3)}, {"b", bytes(262144)}})},
      {"signaling event of 8 KiB", FrameKind::message, with({{"ev", Value::int64(6)}, {"b", bytes(8192)}})},
      {"state event", FrameKind::message, with({{"ev", Value::int64(1)}, {"st", Value::int64(2)}})},
      {"reply", FrameKind::reply, with({{"r", Value::int64(0)}})},
      {"reply with a key", FrameKind::reply, with({{"r", Value::int64(0)}, {"b", bytes(65)}})},
      {"empty dictionary", FrameKind::message, Value::dictionary()},
      {"every type", FrameKind::request, sample()},
      {"arrays and dictionaries to the nesting limit", FrameKind::message, deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t serial = c.kind == FrameKind::message ? 0 : 42;
    const std::vector<uint8_t> frame = encode_frame(c.kind, serial, c.body);
    ASSERT_GE(frame.size(), 5u);
    EXPECT_EQ(frame.capacity(), frame.size());
    const uint32_t length = (uint32_t{frame[0]} << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
    EXPECT_EQ(length, frame.size() - 4);
    std::optional<Frame> back = decode_payload(frame.data() + 4, frame.size() - 4);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, c.kind);
    EXPECT_EQ(back->serial, serial);
    EXPECT_TRUE(back->body == c.body);
  }
  // A frame whose payload is exactly the limit is made, and holds exactly its bytes too.
  const Value body = with({{"b", bytes(1000)}});
  const size_t payload = encode_frame(FrameKind::message, 0, body).size() - 4;
  const std::vector<uint8_t> at_limit = encode_frame(FrameKind::message, 0, body, static_cast<uint32_t>(payload));
  EXPECT_EQ(at_limit.size(), payload + 4);
  EXPECT_EQ(at_limit.capacity(), at_limit.size());
  EXPECT_TRUE(encode_frame(FrameKind::message, 0, body, static_cast<uint32_t>(payload - 1)).empty());
}

// Peers decode these bytes; the layout is fixed by what they already understand.
TEST(Frame, EncodingIsTheFixedWireLayout) {
  Value inner = Value::dictionary();
  inner.set_bool("t", true);
  Value body = Value::dictionary();
  body.set_int64("i", -2);
  body.set_uint64("u", 0x0102030405060708ull);
  body.set_string("s", "hi");
  body.set_data("d", std::vector<uint8_t>{0xAB});
  body.set("a", Value::array({Value::boolean(false), inner}));
  // clang-format off
  const std::vector<uint8_t> expected = {
      0, 0, 0, 89,                                                        // payload length
      1, 0, 0, 0, 0, 0, 0, 0, 9,                                          // request, serial 9
      1, 0, 0, 0, 5,                                                      // dictionary of five
      0, 0, 0, 1, 'i', 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, // int64 -2
      0, 0, 0, 1, 'u', 3, 1, 2, 3, 4, 5, 6, 7, 8,                         // uint64
      0, 0, 0, 1, 's', 5, 0, 0, 0, 2, 'h', 'i',                           // string
      0, 0, 0, 1, 'd', 6, 0, 0, 0, 1, 0xAB,                               // data
      0, 0, 0, 1, 'a', 7, 0, 0, 0, 2,                                     // array of two
      4, 0,                                                               // false
      1, 0, 0, 0, 1, 0, 0, 0, 1, 't', 4, 1,                               // {"t": true}
  };
  // clang-format on
  EXPECT_EQ(encode_frame(FrameKind::request, 9, body), expected);
}

TEST(Frame, MalformedPayloadsAreRefused) {
  Frame plain;
  plain.body = Value::dictionary();
  plain.body.set_bool("k", true);
  const std::vector<uint8_t> good = payload_of(plain);
  ASSERT_TRUE(decode_payload(good.data(), good.size()));

  // Encoded by hand because the encoder itself stops at the nesting limit.
  std::vector<uint8_t> deep = {0};
  for (int i = 0; i < 40; ++i) {
    deep.insert(deep.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1, 'x'});
  }
  deep.insert(deep.end(), {1, 0, 0, 0, 0});
  Frame ok_depth;
  ok_depth.body = nested_dictionaries(kMaxNesting);
  EXPECT_FALSE(encode_frame(ok_depth).empty());

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"unknown kind", {3, 1, 0, 0, 0, 0}},
      {"request without serial", {1, 1, 0, 0, 0, 0}},
      {"request with serial 0", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"top level not a dictionary", {0, 2, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"unknown type", {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 9}},
      {"error type on the wire", {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 8}},
      {"bool 2", {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 4, 2}},
      {"string longer than payload", {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 5, 0, 0, 0, 9, 'a'}},
      {"data length lies", {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 6, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"count lies", {0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"array count lies", {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 7, 0, 0, 1, 0}},
      {"duplicate key", {0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 'k', 4, 1, 0, 0, 0, 1, 'k', 4, 0}},
      {"cut integer", {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 2, 0, 0, 0}},
      {"trailing byte", {0, 1, 0, 0, 0, 0, 0}},
      {"nested too deep", deep},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_payload(c.bytes.data(), c.bytes.size())) << c.name;
  }
}

}  // namespace

namespace {

// Refuses once more than limit bytes have been asked for.
class Budget final : public DecodeBudget {
 public:
  explicit Budget(size_t limit) : limit_(limit) {}
  bool take(size_t bytes) override {
    if (bytes > limit_ - used) return false;
    used += bytes;
    return true;
  }
  size_t used = 0;

 private:
  size_t limit_;
};

// A message whose dictionary holds one array of n booleans, encoded by hand because the
// encoder refuses what the decoder would.
std::vector<uint8_t> booleans(uint32_t n) {
  std::vector<uint8_t> p = {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 7};
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(n >> s));
  for (uint32_t i = 0; i < n; ++i) p.insert(p.end(), {4, 1});
  return p;
}

TEST(Frame, DecodedSizeIsBoundedAndPaidForBeforeItIsMade) {
  // The dictionary and its array are values too.
  const uint32_t fits = kMaxValues - 2;
  std::vector<uint8_t> payload = booleans(fits);
  Budget unlimited(SIZE_MAX);
  std::optional<Frame> f = decode_payload(payload.data(), payload.size(), &unlimited);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body.get_array("x")->count(), fits);
  // What the decoder asked for covers what it made.
  EXPECT_GE(unlimited.used, size_t{kMaxValues} * sizeof(Value));

  payload = booleans(fits + 1);
  EXPECT_FALSE(decode_payload(payload.data(), payload.size()));
  // The encoder will not make what the decoder refuses.
  Frame many;
  many.body.set("x", Value::array(std::vector<Value>(fits + 1, Value::boolean(true))));
  EXPECT_TRUE(encode_frame(many).empty());
  many.body.set("x", Value::array(std::vector<Value>(fits, Value::boolean(true))));
  EXPECT_FALSE(encode_frame(many).empty());

  // Keys beyond the limit are refused both ways.
  Frame long_key;
  long_key.body.set_bool(std::string(kMaxKeyLength + 1, 'k'), true);
  EXPECT_TRUE(encode_frame(long_key).empty());
  long_key.body = Value::dictionary();
  long_key.body.set_bool(std::string(kMaxKeyLength, 'k'), true);
  std::vector<uint8_t> key_bytes = payload_of(long_key);
  EXPECT_TRUE(decode_payload(key_bytes.data(), key_bytes.size()));
  // Kind, dictionary tag and count take the first six bytes; the key's length follows. One
  // more letter, and a length that counts it, make a well-formed payload the limit refuses.
  ASSERT_EQ(key_bytes[8], 1);
  key_bytes[9] = 1;
  key_bytes.insert(key_bytes.begin() + 10, 'k');
  EXPECT_FALSE(decode_payload(key_bytes.data(), key_bytes.size()));

  // A budget that runs out refuses the frame: data is paid for by its length.
  Frame data;
  data.body.set_data("d", std::vector<uint8_t>(100000, 1));
  const std::vector<uint8_t> data_bytes = payload_of(data);
  Budget tight(100000);
  EXPECT_FALSE(decode_payload(data_bytes.data(), data_bytes.size(), &tight));
  Budget enough(100000 + 4 * kDecodedValueCost);
  EXPECT_TRUE(decode_payload(data_bytes.data(), data_bytes.size(), &enough));
}

TEST(Frame, APayloadInPiecesDecodesAsTheWhole) {
  Frame f;
  f.kind = FrameKind::request;
  f.serial = 7;
  f.body = sample();
  const std::vector<uint8_t> whole = payload_of(f);
  for (size_t cut : {size_t{1}, size_t{3}, size_t{9}, whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::span<const uint8_t> pieces[] = {{whole.data(), cut}, {}, {whole.data() + cut, whole.size() - cut}};
    std::optional<Frame> back = decode_payload(std::span<const std::span<const uint8_t>>(pieces));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->serial, 7u);
    EXPECT_TRUE(back->body == sample());
    // A cut that loses the last byte is refused like a short payload.
    const std::span<const uint8_t> short_pieces[] = {{whole.data(), cut}, {whole.data() + cut, whole.size() - cut - 1}};
    EXPECT_FALSE(decode_payload(std::span<const std::span<const uint8_t>>(short_pieces)));
  }
}

}  // namespace
