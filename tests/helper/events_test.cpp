// Library callbacks into event messages, against a real connection whose far end records
// what arrives: each callback's event with its keys, the drop rules, the text rules of the
// error message (replacement of ill-formed UTF-8, cut on grapheme cluster boundaries), and
// callbacks from several threads at once.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events.h"
#include "in_process.h"

namespace {

using namespace WebRTCHelper;
using helper_in_process::ConnectionPair;
using helper_in_process::kWait;
using tkrtc_platform::Type;
using tkrtc_platform::Value;
using Bytes = std::vector<uint8_t>;

// Renders a Value for failure messages. Strings, data and arrays show only their size, so a
// failing 262144-byte event stays readable, and a uint64 carries a "u" because it differs from an
// int64 of the same number. Dictionaries recurse, so nested values are shown too.
std::string describe(const Value& v) {
  std::ostringstream out;
  switch (v.type()) {
    case Type::dictionary:
      out << "{";
      for (const std::string& k : v.keys()) out << k << ": " << describe(*v.get(k)) << ", ";
      out << "}";
      break;
    case Type::int64:
      out << v.int64_value();
      break;
    case Type::uint64:
      out << v.uint64_value() << "u";
      break;
    case Type::boolean:
      out << (v.bool_value() ? "true" : "false");
      break;
    case Type::string:
      out << "string(" << v.string_value().size() << " bytes)";
      break;
    case Type::data:
      out << "data(" << v.data_value().size() << " bytes)";
      break;
    case Type::array:
      out << "array(" << v.items().size() << ")";
      break;
    case Type::error:
      out << "error";
      break;
  }
  return out.str();
}

// Builds an expected message: "ev" first, then whatever keys adds. An empty std::function tests
// false, so event(4) is a dictionary with "ev" alone.
Value event(int64_t ev, const std::function<void(Value&)>& keys = {}) {
  Value d = Value::dictionary();
  d.set_int64("ev", ev);
  if (keys) keys(d);
  return d;
}

// The lambda captures by reference and moves msg out; that works because event() runs it before
// this function returns.
Value errorEvent(int64_t code, std::string msg) {
  return event(2, [&](Value& d) {
    d.set_int64("code", code);
    d.set_string("msg", std::move(msg));
  });
}

// Events 3 and 6 both carry their bytes under "b", so they share this builder.
Value bytesEvent(int64_t ev, const Bytes& bytes) {
  return event(ev, [&](Value& d) { d.set_data("b", bytes); });
}

// Each letter is one byte and one grapheme cluster, so whatever is appended to ascii(n) starts
// exactly at byte n. The letters cycle rather than repeat one value, so text taken from the wrong
// offset does not compare equal.
std::string ascii(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// One callback invocation and its outcome. fire receives the raw pointer that the library would
// hand back as its user data, which lets the same table run with a sink and with null.
struct Case {
  const char* name;
  std::function<void(void* sink)> fire;
  std::optional<Value> expected;  // nothing: no event
};

// The two values have the same length but different fill bytes, so an event with "peer" and "sas"
// exchanged fails the comparison.
const Bytes kKey = Bytes(32, 0x4B);
const Bytes kSas = Bytes(32, 0x5A);

// Builds the table anew on each call. The lambdas capture these locals by value because they run
// after this function has returned.
std::vector<Case> cases() {
  const std::string long1500 = ascii(1500);
  // 1022 ASCII bytes, then "e" with a combining acute accent: the cluster straddles byte 1024.
  const std::string combining = ascii(1022) + "e\xCC\x81";
  // A family emoji joined with zero-width joiners (18 bytes) from byte 1020: one cluster.
  const std::string family = ascii(1020) + "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  // The standard's example of maximal subparts: a F1 80 80 | E1 80 | C2 | b 80 | c 80 | BF | d.
  const std::string illFormed =
      "a\xF1\x80\x80\xE1\x80\xC2"
      "b\x80"
      "c\x80\xBF"
      "d";
  // Six replacement characters of three bytes each: three after "a" (F1 80 80, E1 80, C2), one
  // after "b", two after "c". The literals are split before b, c and d because a hex escape takes
  // in every hex digit that follows it, and those letters are hex digits.
  const std::string replaced =
      "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
      "b\xEF\xBF\xBD"
      "c\xEF\xBF\xBD\xEF\xBF\xBD"
      "d";
  // Each pair holds the largest size that is delivered and the first one that is dropped.
  const Bytes data262144(262144, 0xD1), data262145(262145, 0xD1), signal8192(8192, 0x51), signal8193(8193, 0x51);
  return {
      {"state 0", [](void* s) { stateCallback(nullptr, 0, s); }, event(1, [](Value& d) { d.set_int64("st", 0); })},
      {"state 2", [](void* s) { stateCallback(nullptr, 2, s); }, event(1, [](Value& d) { d.set_int64("st", 2); })},
      {"state 5", [](void* s) { stateCallback(nullptr, 5, s); }, event(1, [](Value& d) { d.set_int64("st", 5); })},
      {"state 6", [](void* s) { stateCallback(nullptr, 6, s); }, std::nullopt},
      {"state -1", [](void* s) { stateCallback(nullptr, -1, s); }, std::nullopt},
      {"error without message", [](void* s) { errorCallback(nullptr, -8, nullptr, s); }, errorEvent(-8, "")},
      {"error", [](void* s) { errorCallback(nullptr, -4, "socket bind failed", s); },
       errorEvent(-4, "socket bind failed")},
      {"error of 1500 ASCII bytes", [long1500](void* s) { errorCallback(nullptr, -4, long1500.c_str(), s); },
       errorEvent(-4, long1500.substr(0, 1024))},
      {"error of 1023 ASCII bytes and a two-byte character",
       [](void* s) { errorCallback(nullptr, -4, (ascii(1023) + "\xC3\xA9").c_str(), s); }, errorEvent(-4, ascii(1023))},
      {"error whose last cluster straddles the limit",
       [combining](void* s) { errorCallback(nullptr, -4, combining.c_str(), s); }, errorEvent(-4, ascii(1022))},
      {"error with an emoji sequence at the limit",
       [family](void* s) { errorCallback(nullptr, -4, family.c_str(), s); }, errorEvent(-4, ascii(1020))},
      {"error with ill-formed UTF-8", [illFormed](void* s) { errorCallback(nullptr, -1, illFormed.c_str(), s); },
       errorEvent(-1, replaced)},
      {"error whose replacement character crosses the limit",
       [](void* s) { errorCallback(nullptr, -1, (ascii(1023) + "\xFF").c_str(), s); }, errorEvent(-1, ascii(1023))},
      {"data of 262144 bytes", [data262144](void* s) { dataCallback(nullptr, data262144.data(), 262144, s); },
       bytesEvent(3, data262144)},
      {"data of 1 byte",
       [](void* s) {
         // This byte is gone when the lambda returns, while the test reads the event later, so
         // dataCallback must have taken its own copy by then.
         const uint8_t b = 7;
         dataCallback(nullptr, &b, 1, s);
       },
       bytesEvent(3, {7})},
      {"data of 262145 bytes", [data262145](void* s) { dataCallback(nullptr, data262145.data(), 262145, s); },
       std::nullopt},
      {"data of 0 bytes", [data262144](void* s) { dataCallback(nullptr, data262144.data(), 0, s); }, std::nullopt},
      {"data without bytes", [](void* s) { dataCallback(nullptr, nullptr, 5, s); }, std::nullopt},
      {"keyframe request", [](void* s) { keyframeRequestCallback(nullptr, s); }, event(4)},
      {"enrollment request", [](void* s) { enrollCallback(nullptr, kKey.data(), s); },
       event(5, [](Value& d) { d.set_data("peer", kKey); })},
      {"enrollment request without key", [](void* s) { enrollCallback(nullptr, nullptr, s); }, std::nullopt},
      {"signal of 8192 bytes", [signal8192](void* s) { signalCallback(nullptr, signal8192.data(), 8192, s); },
       bytesEvent(6, signal8192)},
      {"signal of 8193 bytes", [signal8193](void* s) { signalCallback(nullptr, signal8193.data(), 8193, s); },
       std::nullopt},
      {"signal of 0 bytes", [signal8192](void* s) { signalCallback(nullptr, signal8192.data(), 0, s); }, std::nullopt},
      {"short authentication", [](void* s) { sasCallback(nullptr, kKey.data(), kSas.data(), s); },
       event(7,
             [](Value& d) {
               d.set_data("peer", kKey);
               d.set_data("sas", kSas);
             })},
      {"short authentication without key", [](void* s) { sasCallback(nullptr, nullptr, kSas.data(), s); },
       std::nullopt},
      {"short authentication without input", [](void* s) { sasCallback(nullptr, kKey.data(), nullptr, s); },
       std::nullopt},
      {"microphone frame",
       [](void* s) {
         // 960 frames of 2 channels make 1920 samples. The arguments are well formed, so the
         // missing event is down to the callback itself and not to bad input.
         const int16_t pcm[1920] = {};
         micFrameCallback(nullptr, pcm, 960, 2, 48000, 20000, s);
       },
       std::nullopt},
  };
}

// A marker the test sends itself after each case: the next message is either the case's event
// or the marker, so a missing event needs no waiting.
Value marker(int64_t n) {
  // The dictionary has no "ev" key, so a marker can never compare equal to an event.
  Value d = Value::dictionary();
  d.set_int64("marker", n);
  return d;
}

// Runs every case over one connection and one sink. An expected event must come first and the
// marker second; for a dropped callback the marker must come first, so an unwanted event shows up
// as a mismatch with the marker.
TEST(Events, EachCallbackSendsItsEventOrNothing) {
  ConnectionPair pair;
  // The callbacks get only the raw pointer, so this shared pointer has to live until the last case
  // has fired.
  auto sink = std::make_shared<EventSink>(pair.server());
  int64_t n = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    c.fire(sink.get());
    // Sent on the same connection after the callback has returned, so it queues behind the event.
    // The rising number keeps a marker left from an earlier case from passing for this one.
    pair.server()->send_message(marker(++n));
    std::optional<Value> got = pair.client().next_event(kWait);
    ASSERT_TRUE(got);
    if (c.expected) {
      EXPECT_EQ(*got, *c.expected) << describe(*got);
      got = pair.client().next_event(kWait);
      ASSERT_TRUE(got);
    }
    EXPECT_EQ(*got, marker(n)) << describe(*got);
  }
}

// Fires every case with null user data, including those that would otherwise send. One marker at
// the end is enough: anything sent before it would be read first.
TEST(Events, NoCallbackSendsAnythingWithoutItsSink) {
  ConnectionPair pair;
  for (const Case& c : cases()) c.fire(nullptr);
  pair.server()->send_message(marker(1));
  std::optional<Value> got = pair.client().next_event(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, marker(1)) << describe(*got);
}

// Compares the encoded dictionaries directly, without a connection or a callback between.
TEST(Events, EncodeEventWritesEveryKind) {
  struct Row {
    HelperEvent event;
    Value expected;
  };
  // The lowest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int. Its
  // 2000-letter message shows that encodeEvent cuts the text to 1024 bytes itself and does not
  // rely on errorCallback.
  const std::vector<Row> rows = {
      {{HelperEvent::state{3}}, event(1, [](Value& d) { d.set_int64("st", 3); })},
      {{HelperEvent::error{-2147483647 - 1, ascii(2000)}}, errorEvent(INT32_MIN, ascii(1024))},
      {{HelperEvent::data{Bytes{1, 2}}}, bytesEvent(3, {1, 2})},
      {{HelperEvent::keyframeRequest{}}, event(4)},
      {{HelperEvent::enroll{kKey}}, event(5, [](Value& d) { d.set_data("peer", kKey); })},
      {{HelperEvent::signal{Bytes{9}}}, bytesEvent(6, {9})},
      {{HelperEvent::sas{kKey, kSas}},
       event(7,
             [](Value& d) {
               d.set_data("peer", kKey);
               d.set_data("sas", kSas);
             })},
  };
  for (const Row& r : rows) {
    const Value got = encodeEvent(r.event);
    EXPECT_EQ(got, r.expected) << describe(got);
  }
}

TEST(Events, ClampTextKeepsWholeLeadingClusters) {
  struct Row {
    const char* name;
    std::string text;
    size_t length;  // of the result, a prefix of text
  };
  // The text has no cluster boundary before byte 1201, so nothing whole fits into 1024 bytes and
  // the result is empty.
  std::string marks = "e";
  for (int i = 0; i < 600; ++i) marks += "\xCC\x81";  // one cluster of 1201 bytes
  // The expected length is the last cluster boundary at or before 1024. For the flag, 1020 letters
  // and two four-byte indicators make 1028 bytes; a cut at 1024 would fall between code points but
  // split the flag, so the result ends at 1020.
  const std::vector<Row> rows = {
      {"empty", "", 0},
      {"exactly 1024", ascii(1024), 1024},
      {"1025", ascii(1025), 1024},
      {"CR LF is one cluster", ascii(1023) + "\r\n", 1023},
      {"Hangul jamo L V T are one cluster", ascii(1022) + "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1022},
      {"two regional indicators are one flag", ascii(1020) + "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1020},
      {"a first cluster longer than the limit", marks, 0},
      {"four-byte characters that fit",
       std::string(256 * 1, 'x') +
           [] {
             // 256 letters and 192 characters of four bytes fill 256 + 768 = 1024 bytes exactly;
             // the one appended after them is dropped whole.
             std::string s;
             for (int i = 0; i < 192; ++i) s += "\xF0\x9F\x98\x80";
             return s;
           }() +
           "\xF0\x9F\x98\x80",
       1024},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string got = clampText(r.text);
    EXPECT_EQ(got.size(), r.length);
    EXPECT_EQ(got, r.text.substr(0, r.length));
  }
}

TEST(Events, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
  // U+FFFD in UTF-8, three bytes long.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // The count follows from how far each sequence could still have been valid. After E0 the next
  // byte must be A0 to BF, so E0 80 AF breaks at once and gives three replacements. F0 9F 98 is a
  // correct beginning that lacks only its last byte, so it gives one.
  const std::vector<Row> rows = {
      {"well-formed passes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation bytes", "\x80\xBF", fffd + fffd},
      {"overlong two-byte form", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte form", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"bytes that start nothing", "\xF5\xFE\xFF", fffd + fffd + fffd},
      {"cut sequence then ASCII",
       "\xF0\x9F\x98"
       "A",
       fffd + "A"},
      {"cut sequence at the end", "x\xE2\x82", "x" + fffd},
      {"lead byte after a lead byte", "\xE2\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
  };
  for (const Row& r : rows) EXPECT_EQ(decodeUtf8Lossy(r.in), r.out) << r.name;
}

// Callbacks of several library threads at once: every event arrives, and each thread's
// events keep their order.
TEST(Events, CallbacksFromSeveralThreadsAllArriveInTheirThreadsOrder) {
  ConnectionPair pair;
  auto sink = std::make_shared<EventSink>(pair.server());
  constexpr int kThreads = 4;
  // More than 256 messages per thread, so the index needs both of its bytes.
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread number, then the index with its high byte first: index 300 is sent as 1, 44.
        const uint8_t message[3] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        dataCallback(nullptr, message, sizeof message, sink.get());
      }
    });
  }
  // Nothing reads until all threads have finished, so sending must not wait for the reader, or
  // this join would never return.
  for (auto& th : threads) th.join();
  // The index expected next from each thread. How the threads interleave is left open; only the
  // order within one thread is checked.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::optional<Value> got = pair.client().next_event(kWait);
    ASSERT_TRUE(got);
    const std::vector<uint8_t>* b = got->get_data("b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->size(), 3u);
    const int t = (*b)[0];
    // Checked before t is used as an index into next.
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(((*b)[1] << 8) | (*b)[2], next[t]++);
  }
  // The total alone could hide a lost event of one thread behind a repeated one of another.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

}  // namespace
