// Decoding of request dictionaries: every key's type, range and order rule, the limits, the
// text rules and the refusal's text form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wire.h"

namespace WebRTCHelperWire {
// GoogleTest finds PrintTo through argument-dependent lookup, so it has to stand in WireError's
// own namespace. Failed comparisons then show the refusal's text form.
void PrintTo(const WireError& e, std::ostream* os) { *os << e.text(); }
}  // namespace WebRTCHelperWire

namespace {

using tkrtc_platform::Value;
using namespace WebRTCHelperWire;

// The parentheses ask for n copies of v; with braces the two numbers would be taken as the bytes
// themselves. Callers pass different fill values so that one field cannot pass for another in a
// comparison.
Bytes filled(size_t n, uint8_t v = 0xAB) { return Bytes(n, v); }

// A request of each op that decodes.
Value valid(int64_t op) {
  Value d = Value::dictionary();
  d.set_int64("op", op);
  // The four session keys that ops 1 and 2 share. The lambda writes into d by reference, so it
  // must run before d is returned.
  auto config = [&] {
    d.set_uint64("kbps", 4000);
    d.set_uint64("fps", 60);
    d.set_bool("h265", true);
    d.set_bool("audio", false);
  };
  switch (op) {
    case 1:
      config();
      d.set_string("bind", "192.168.1.20");
      d.set_uint64("port", 7000);
      d.set_data("hkey", filled(32, 1));
      // Keys travel as one run of 32-byte pieces: 64 bytes here are two keys, and the 96 bytes of
      // op 6 are three.
      d.set_data("keys", filled(64, 2));
      break;
    case 2:
      config();
      d.set("ice", Value::array({Value::string("stun:stun.example.org"), Value::string("turns:t.example.org")}));
      d.set_data("hkey", filled(32, 1));
      d.set_data("peer", filled(32, 3));
      break;
    case 3:
      d.set_data("b", filled(100));
      break;
    case 4:
      d.set_data("code", filled(32, 4));
      // The expiry is a signed integer and may be negative; the decode test expects -5 back
      // unchanged.
      d.set_int64("exp", -5);
      break;
    case 6:
      d.set_data("keys", filled(96, 5));
      break;
    case 7:
      d.set_bool("allow", true);
      break;
    case 8:
      d.set_data("b", filled(1000));
      // The largest unsigned value shows that a timestamp passes through without being narrowed or
      // read as signed.
      d.set_uint64("pts", UINT64_MAX);
      d.set_bool("kf", true);
      break;
    case 9:
      // The byte count must match n: 2 frames of two 16-bit samples are 2 * 4 = 8 bytes. The
      // sample pairs are 1, -1 and the two ends of the 16-bit range, so a swapped byte order or a
      // lost sign shows up in the decoded values.
      d.set_int64("n", 2);
      d.set_uint64("rate", 48000);
      d.set_data("b", Bytes{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F});
      d.set_uint64("pts", 7);
      break;
    case 10:
      d.set_data("b", filled(10));
      break;
    case 12:
      d.set_int64("role", 1);
      d.set_string("pc", "012345");
      d.set_data("sas", filled(32, 6));
      break;
    case 13:
      d.set_data("b", filled(65));
      break;
    case 14:
      d.set_data("b", filled(32));
      break;
    // Ops 5 and 11 land here because "op" is all they need. A number outside 1 to 14 also gets
    // here and yields a dictionary that the decoder refuses.
    default:
      break;
  }
  return d;
}

// Turns the decoder's exception into a value the tests can compare: empty means the message
// decoded, otherwise it is a copy of the refusal. Only WireError is caught, so an exception of
// another type still fails the test that called this.
std::optional<WireError> refusal(const Value& message) {
  try {
    decodeRequest(message);
    return std::nullopt;
  } catch (const WireError& e) {
    return e;
  }
}

TEST(WireDecode, EveryOpDecodesIntoItsCase) {
  for (int64_t op = 1; op <= 14; ++op) {
    SCOPED_TRACE(op);
    HelperRequest r = decodeRequest(valid(op));
    // The variant's alternatives stand in op order, so op 1 gives index 0 and op 14 gives index
    // 13. Reordering or inserting an alternative without renumbering the ops breaks this.
    EXPECT_EQ(r.value.index(), static_cast<size_t>(op - 1));
  }
  // The decoded request keeps a name here because l is a reference into it and must not outlive
  // it.
  HelperRequest listen = decodeRequest(valid(1));
  const auto& l = std::get<HelperRequest::listen>(listen.value);
  // The two flags differ in the sample request, so exchanging h265 and audio would be noticed.
  EXPECT_EQ(l.config, (HelperSessionConfig{true, false, 4000, 60}));
  EXPECT_EQ(l.bindAddress, "192.168.1.20");
  EXPECT_EQ(l.port, 7000);
  EXPECT_EQ(l.hostKey.bytes(), filled(32, 1));
  // Stops the test if the 64 bytes were not split into two keys, since the next line indexes the
  // second one.
  ASSERT_EQ(l.enrolled.size(), 2u);
  EXPECT_EQ(l.enrolled[1], filled(32, 2));

  // Taken by value on purpose: the request is a temporary that is gone at the end of this
  // statement, and a reference into it would dangle. The audio and pake values below are copied
  // out for the same reason.
  const auto ext = std::get<HelperRequest::connectExternal>(decodeRequest(valid(2)).value);
  EXPECT_EQ(ext.iceServers, (std::vector<std::string>{"stun:stun.example.org", "turns:t.example.org"}));
  EXPECT_EQ(ext.peerKey, filled(32, 3));

  const auto audio = std::get<HelperRequest::audio>(decodeRequest(valid(9)).value);
  EXPECT_EQ(audio.samples, (std::vector<int16_t>{1, -1, -32768, 32767}));  // little-endian pairs
  EXPECT_EQ(audio.frames, 2);
  EXPECT_EQ(audio.sampleRate, 48000u);

  const auto pake = std::get<HelperRequest::pakeStart>(decodeRequest(valid(12)).value);
  EXPECT_EQ(pake.role, HelperRequest::PakeRole::typesCode);
  // The comparison covers the length too, so a terminating NUL kept in the code's bytes would fail
  // here.
  EXPECT_EQ(std::string(pake.code.bytes().begin(), pake.code.bytes().end()), "012345");

  EXPECT_EQ(std::get<HelperRequest::video>(decodeRequest(valid(8)).value).ptsUs, UINT64_MAX);
  EXPECT_EQ(std::get<HelperRequest::setEnrollment>(decodeRequest(valid(4)).value).expiresUnix, -5);
}

TEST(WireDecode, OpsWithoutArgumentsNeedNothingButOp) {
  for (int64_t op : {5, 11}) {
    Value d = Value::dictionary();
    d.set_int64("op", op);
    EXPECT_FALSE(refusal(d)) << op;
  }
}

TEST(WireDecode, OpRules) {
  // Both neighbours of the range 1 to 14 and both ends of the 64-bit range. The refusal carries
  // the number as it was sent, so it must not be narrowed on the way.
  for (int64_t op : {int64_t{0}, int64_t{15}, int64_t{-1}, INT64_MIN, INT64_MAX}) {
    Value d = Value::dictionary();
    d.set_int64("op", op);
    EXPECT_EQ(refusal(d), WireError::unknownKind(op)) << op;
  }
  Value asUnsigned = Value::dictionary();
  // Op 3 exists, but the number must be a signed integer. A wrong type and a missing key both
  // refuse the key "op" itself; unknownKind is kept for numbers that could be read.
  asUnsigned.set_uint64("op", 3);
  EXPECT_EQ(refusal(asUnsigned), WireError::invalid("op"));
  EXPECT_EQ(refusal(Value::dictionary()), WireError::invalid("op"));
  EXPECT_EQ(refusal(Value::int64(1)), WireError::notADictionary());
  EXPECT_EQ(refusal(Value::array()), WireError::notADictionary());
}

TEST(WireDecode, RequestIndex) {
  EXPECT_EQ(requestIndex(1), 0u);
  EXPECT_EQ(requestIndex(14), 13u);
  // 14 is one past the last valid index and stands for an unknown op, whether it is too small or
  // too large. A plain op - 1 would not do: for 0 it would wrap to a huge unsigned index.
  EXPECT_EQ(requestIndex(0), 14u);
  EXPECT_EQ(requestIndex(15), 14u);
  EXPECT_EQ(requestIndex(-1), 14u);
}

// One deviation from valid(op). As the other keys stay acceptable, a refusal can be traced to the
// change alone.
struct KeyCase {
  const char* name;
  int64_t op;
  std::function<void(Value&)> change;
  const char* refusedKey;  // null: decodes
};

Value stringArray(std::vector<std::string> texts) {
  Value a = Value::array();
  for (auto& t : texts) a.append(Value::string(std::move(t)));
  return a;
}

// Limits come in pairs, the last accepted value and the first refused one: 1024 keys are 32768
// bytes and pass, 1025 are 32800 and do not. Some cases guard against a particular shortcut. "kbps
// wraps" would become 100, a permitted value, if it were cut to 32 bits before the range check.
// The Arabic-Indic digits of "pc" are three characters in six bytes, so a byte count of six is not
// enough to accept them.
const std::vector<KeyCase>& keyCases() {
  static const std::vector<KeyCase> cases = {
      // Session configuration, ops 1 and 2.
      {"kbps max", 1, [](Value& d) { d.set_uint64("kbps", 200000); }, nullptr},
      {"kbps over", 1, [](Value& d) { d.set_uint64("kbps", 200001); }, "kbps"},
      {"kbps zero", 2, [](Value& d) { d.set_uint64("kbps", 0); }, "kbps"},
      {"kbps signed", 1, [](Value& d) { d.set_int64("kbps", 100); }, "kbps"},
      {"kbps wraps", 1, [](Value& d) { d.set_uint64("kbps", (uint64_t{1} << 32) + 100); }, "kbps"},
      {"fps max", 2, [](Value& d) { d.set_uint64("fps", 240); }, nullptr},
      {"fps over", 1, [](Value& d) { d.set_uint64("fps", 241); }, "fps"},
      {"fps zero", 1, [](Value& d) { d.set_uint64("fps", 0); }, "fps"},
      {"h265 integer", 1, [](Value& d) { d.set_int64("h265", 1); }, "h265"},
      {"audio missing", 2,
       [](Value& d) {
         // Leaves out one key by copying the others into a new dictionary. d is replaced only
         // after the lambda has returned, so the loop never reads a dictionary that is being
         // changed.
         d = [&] {
           Value c = Value::dictionary();
           for (auto& k : d.keys())
             if (k != "audio") c.set(k, *d.get(k));
           return c;
         }();
       },
       "audio"},
      // Listen.
      {"bind any", 1, [](Value& d) { d.set_string("bind", "0.0.0.0"); }, nullptr},
      {"bind host name", 1, [](Value& d) { d.set_string("bind", "localhost"); }, "bind"},
      {"bind ipv6", 1, [](Value& d) { d.set_string("bind", "::1"); }, "bind"},
      {"bind empty", 1, [](Value& d) { d.set_string("bind", ""); }, "bind"},
      {"bind 65 bytes", 1, [](Value& d) { d.set_string("bind", std::string(65, '1')); }, "bind"},
      {"bind NUL", 1, [](Value& d) { d.set_string("bind", std::string("10.0.0.1\0", 9)); }, "bind"},
      {"bind data", 1, [](Value& d) { d.set_data("bind", Bytes{'1'}); }, "bind"},
      {"port max", 1, [](Value& d) { d.set_uint64("port", 65535); }, nullptr},
      {"port zero", 1, [](Value& d) { d.set_uint64("port", 0); }, "port"},
      {"port over", 1, [](Value& d) { d.set_uint64("port", 65536); }, "port"},
      {"port signed", 1, [](Value& d) { d.set_int64("port", 80); }, "port"},
      {"hkey short", 1, [](Value& d) { d.set_data("hkey", filled(31)); }, "hkey"},
      {"hkey long", 2, [](Value& d) { d.set_data("hkey", filled(33)); }, "hkey"},
      {"keys empty", 1, [](Value& d) { d.set_data("keys", Bytes{}); }, nullptr},
      {"keys 1024", 1, [](Value& d) { d.set_data("keys", filled(32768)); }, nullptr},
      {"keys 33 bytes", 1, [](Value& d) { d.set_data("keys", filled(33)); }, "keys"},
      {"keys 1025", 6, [](Value& d) { d.set_data("keys", filled(32800)); }, "keys"},
      {"keys string", 6, [](Value& d) { d.set_string("keys", "x"); }, "keys"},
      // ICE servers.
      {"ice empty", 2, [](Value& d) { d.set("ice", Value::array()); }, nullptr},
      {"ice 32", 2, [](Value& d) { d.set("ice", stringArray(std::vector<std::string>(32, "stun:a"))); }, nullptr},
      {"ice 33", 2, [](Value& d) { d.set("ice", stringArray(std::vector<std::string>(33, "stun:a"))); }, "ice"},
      {"ice 1023 bytes", 2, [](Value& d) { d.set("ice", stringArray({"turn:" + std::string(1018, 'a')})); }, nullptr},
      {"ice 1024 bytes", 2, [](Value& d) { d.set("ice", stringArray({"turn:" + std::string(1019, 'a')})); }, "ice"},
      {"ice entry not string", 2,
       [](Value& d) {
         // The first entry is good, so this shows that later entries are checked too and that one
         // bad entry refuses the whole array.
         d.set("ice", Value::array({Value::string("stun:a"), Value::int64(1)}));
       },
       "ice"},
      {"ice bare stun", 2, [](Value& d) { d.set("ice", stringArray({"stun:"})); }, "ice"},
      {"ice bare turns", 2, [](Value& d) { d.set("ice", stringArray({"turns:"})); }, "ice"},
      {"ice upper case", 2, [](Value& d) { d.set("ice", stringArray({"STUN:a"})); }, "ice"},
      {"ice combining mark", 2,
       [](Value& d) {
         // The literal is split because a hex escape takes in as many hex digits as follow, and
         // the letter a is one. The text itself is refused because the combining mark attaches to
         // the colon, even though another character comes after it.
         d.set("ice", stringArray({"stun:\xCC\x81"
                                   "a"}));
       },
       "ice"},
      {"ice one char", 2, [](Value& d) { d.set("ice", stringArray({"turn:x"})); }, nullptr},
      {"ice ill-formed", 2, [](Value& d) { d.set("ice", stringArray({"stun:\xC0\x80"})); }, "ice"},
      {"ice not array", 2, [](Value& d) { d.set_string("ice", "stun:a"); }, "ice"},
      {"peer short", 2, [](Value& d) { d.set_data("peer", filled(0)); }, "peer"},
      // Byte payloads.
      {"signal empty", 3, [](Value& d) { d.set_data("b", Bytes{}); }, nullptr},
      {"signal max", 3, [](Value& d) { d.set_data("b", filled(8192)); }, nullptr},
      {"signal over", 3, [](Value& d) { d.set_data("b", filled(8193)); }, "b"},
      {"signal string", 3, [](Value& d) { d.set_string("b", "x"); }, "b"},
      {"video empty", 8, [](Value& d) { d.set_data("b", Bytes{}); }, nullptr},
      {"video max", 8, [](Value& d) { d.set_data("b", filled(8388608)); }, nullptr},
      {"video over", 8, [](Value& d) { d.set_data("b", filled(8388609)); }, "b"},
      {"video kf integer", 8, [](Value& d) { d.set_int64("kf", 1); }, "kf"},
      {"video pts signed", 8, [](Value& d) { d.set_int64("pts", 1); }, "pts"},
      {"data empty", 10, [](Value& d) { d.set_data("b", Bytes{}); }, nullptr},
      {"data max", 10, [](Value& d) { d.set_data("b", filled(262144)); }, nullptr},
      {"data over", 10, [](Value& d) { d.set_data("b", filled(262145)); }, "b"},
      {"enrollment code short", 4, [](Value& d) { d.set_data("code", filled(31)); }, "code"},
      {"enrollment exp unsigned", 4, [](Value& d) { d.set_uint64("exp", 1); }, "exp"},
      {"enrollment exp min", 4, [](Value& d) { d.set_int64("exp", INT64_MIN); }, nullptr},
      {"allow integer", 7, [](Value& d) { d.set_int64("allow", 1); }, "allow"},
      // Audio.
      {"audio max", 9,
       [](Value& d) {
         // The three keys change together because the byte count depends on n: 48000 frames * 4
         // bytes = 192000. That the highest rate is the same number is a coincidence.
         d.set_int64("n", 48000);
         d.set_uint64("rate", 192000);
         d.set_data("b", filled(192000));
       },
       nullptr},
      {"audio n zero", 9, [](Value& d) { d.set_int64("n", 0); }, "n"},
      {"audio n negative", 9, [](Value& d) { d.set_int64("n", -2); }, "n"},
      {"audio n over", 9, [](Value& d) { d.set_int64("n", 48001); }, "n"},
      {"audio rate low", 9, [](Value& d) { d.set_uint64("rate", 7999); }, "rate"},
      {"audio rate high", 9, [](Value& d) { d.set_uint64("rate", 192001); }, "rate"},
      {"audio bytes short", 9, [](Value& d) { d.set_data("b", filled(7)); }, "b"},
      {"audio bytes long", 9, [](Value& d) { d.set_data("b", filled(9)); }, "b"},
      // Code comparison.
      {"role 2", 12, [](Value& d) { d.set_int64("role", 2); }, "role"},
      {"role -1", 12, [](Value& d) { d.set_int64("role", -1); }, "role"},
      {"role zero", 12, [](Value& d) { d.set_int64("role", 0); }, nullptr},
      {"pc five", 12, [](Value& d) { d.set_string("pc", "12345"); }, "pc"},
      {"pc seven", 12, [](Value& d) { d.set_string("pc", "1234567"); }, "pc"},
      {"pc letter", 12, [](Value& d) { d.set_string("pc", "12a456"); }, "pc"},
      {"pc arabic-indic digits", 12, [](Value& d) { d.set_string("pc", "\xD9\xA1\xD9\xA2\xD9\xA3"); }, "pc"},
      {"sas short", 12, [](Value& d) { d.set_data("sas", filled(16)); }, "sas"},
      {"share 64", 13, [](Value& d) { d.set_data("b", filled(64)); }, "b"},
      {"share 66", 13, [](Value& d) { d.set_data("b", filled(66)); }, "b"},
      {"confirm 31", 14, [](Value& d) { d.set_data("b", filled(31)); }, "b"},
      // Unused keys are ignored, whatever they hold.
      {"extra keys", 11,
       [](Value& d) {
         // Op 11 does not read "kbps", so its wrong type must not matter here, although ops 1 and
         // 2 would refuse it.
         d.set_string("kbps", "x");
         d.set("z", Value::array());
       },
       nullptr},
  };
  return cases;
}

TEST(WireDecode, KeyTable) {
  for (const KeyCase& c : keyCases()) {
    SCOPED_TRACE(c.name);
    Value d = valid(c.op);
    c.change(d);
    std::optional<WireError> got = refusal(d);
    if (c.refusedKey == nullptr) {
      EXPECT_FALSE(got) << (got ? got->text() : "");
    } else {
      // Guards the dereference below. A failure here also ends the test, so the cases after it do
      // not run.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, WireError::invalid(c.refusedKey)) << got->text();
    }
  }
}

TEST(WireDecode, FirstFailingKeyInOrderIsNamed) {
  // The keys of one op in the order the decoder must check them; changing that order changes which
  // key a sender is told about.
  struct Order {
    int64_t op;
    std::vector<const char*> keys;
  };
  const std::vector<Order> orders = {
      {1, {"kbps", "fps", "h265", "audio", "bind", "port", "hkey", "keys"}},
      {2, {"kbps", "fps", "h265", "audio", "ice", "hkey", "peer"}},
      {4, {"code", "exp"}},
      {8, {"b", "pts", "kf"}},
      {9, {"n", "rate", "b", "pts"}},
      {12, {"role", "pc", "sas"}},
  };
  for (const Order& o : orders) {
    // Spoil every key; the refusal must name the first, then the next once it is repaired.
    for (size_t first = 0; first < o.keys.size(); ++first) {
      Value good = valid(o.op);
      Value d = Value::dictionary();
      // The request is built afresh in each pass, so keys spoiled in the previous pass are good
      // again. For op 4 the first pass spoils "code" and "exp" and expects "code"; the second
      // spoils only "exp" and expects that.
      for (const std::string& k : good.keys()) d.set(k, *good.get(k));
      for (size_t i = first; i < o.keys.size(); ++i) d.set(o.keys[i], Value::dictionary());  // no key takes one
      SCOPED_TRACE(std::to_string(o.op) + " " + o.keys[first]);
      EXPECT_EQ(refusal(d), WireError::invalid(o.keys[first]));
    }
  }
  // The same order holds when the types are right and only the values are bad: a range error in
  // "kbps" is reported before a malformed "bind".
  Value both = valid(1);
  both.set_uint64("kbps", 0);
  both.set_string("bind", "nope");
  EXPECT_EQ(refusal(both), WireError::invalid("kbps"));
}

TEST(WireDecode, NothingOfTheMessageIsSharedWithTheRequest) {
  Value d = valid(3);
  HelperRequest r = decodeRequest(d);
  // Replaces the payload after decoding. A request that only pointed into the message would no
  // longer hold its 100 original bytes.
  d.set_data("b", filled(3, 9));
  EXPECT_EQ(std::get<HelperRequest::feedSignal>(r.value).bytes, filled(100));
}

TEST(WireText, Forms) {
  EXPECT_EQ(WireError::invalid("kbps").text(), "invalid(\"kbps\")");
  EXPECT_EQ(WireError::unknownKind(15).text(), "unknownKind(15)");
  EXPECT_EQ(WireError::unknownKind(-3).text(), "unknownKind(-3)");
  EXPECT_EQ(WireError::notADictionary().text(), "notADictionary");
}

TEST(WireText, WellFormedUtf8) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The refused sequences sit at the edges of the encoding: E0 80 AF spells U+002F in three bytes
  // instead of one, ED A0 80 is U+D800, the first surrogate, and F4 90 80 80 is U+110000, one past
  // the last code point.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xEF\xBF\xBF", true},       // U+FFFF, a noncharacter but well-formed
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xE2\x82", false},          // cut short
      {"\xFF", false},
  };
  // A failure reports the length, since the bytes themselves may not be printable.
  for (const Case& c : cases) EXPECT_EQ(isWellFormedUtf8(c.text), c.ok) << c.text.size();
}

TEST(WireText, IceServerPrefixes) {
  EXPECT_TRUE(isValidIceServer("stun:a"));
  EXPECT_TRUE(isValidIceServer("turn:a"));
  EXPECT_TRUE(isValidIceServer("turns:a"));
  EXPECT_TRUE(isValidIceServer("turn:\xF0\x9F\x98\x80"));  // the next cluster may be anything whole
  EXPECT_FALSE(isValidIceServer("stun:"));
  EXPECT_FALSE(isValidIceServer("turns:"));
  EXPECT_FALSE(isValidIceServer("Stun:a"));
  EXPECT_FALSE(isValidIceServer("http:a"));
  EXPECT_FALSE(isValidIceServer("stun:\xCC\x81"));       // combining acute after the colon
  EXPECT_FALSE(isValidIceServer("turns:\xE2\x80\x8D"));  // zero-width joiner extends the colon
  // The explicit length of 7 keeps the NUL in the string; without it the text would end at
  // "stun:a", which is valid.
  EXPECT_FALSE(isValidIceServer(std::string("stun:a\0", 7)));
  // An empty text passes, so this check says nothing about length; the six-digit rule for "pc"
  // needs a length check of its own.
  EXPECT_TRUE(isAllDigits(""));
  EXPECT_TRUE(isAllDigits("0123456789"));
  EXPECT_FALSE(isAllDigits("12 3"));
}

TEST(WireWrite, SetDataWritesExactlyTheBytesAndKeepsEmptyKeys) {
  Value d = Value::dictionary();
  const Bytes bytes = {1, 2, 3};
  setData(d, "a", std::span<const uint8_t>(bytes));
  // An empty span must still create the key, with empty data, rather than leave it out; the checks
  // below tell the two apart by the pointer.
  setData(d, "e", std::span<const uint8_t>());
  // The two pointers form a half-open range: from index 1 up to but not including index 3, which
  // gives the bytes 2 and 3.
  setData(d, "r", bytes.data() + 1, bytes.data() + 3);
  setData(d, "s", SecretBytes(Bytes{9}));
  ASSERT_NE(d.get_data("a"), nullptr);
  EXPECT_EQ(*d.get_data("a"), bytes);
  ASSERT_NE(d.get_data("e"), nullptr);
  EXPECT_TRUE(d.get_data("e")->empty());
  EXPECT_EQ(*d.get_data("r"), (Bytes{2, 3}));
  EXPECT_EQ(*d.get_data("s"), (Bytes{9}));
}

}  // namespace
