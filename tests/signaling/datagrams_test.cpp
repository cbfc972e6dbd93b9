// Clear datagram formats: every length boundary of every parser, round trips, and the real
// sizes of messages 1 and 2 as the Noise handshake produces them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "base/byte_order.h"
#include "noise/noise.h"
#include "protocol_labels.h"
#include "signaling/datagrams.h"
#include "signaling/limits.h"
#include "signaling/refusal_tag.h"

namespace {

using namespace tkrtc_signaling;

// Makes n bytes of 0xab with the type in byte 0; n = 0 gives an empty datagram. The filler is
// deliberately not zero, so a format accepted in this form does not depend on its remaining bytes:
// a cookie request passes even though its padding is not zero.
Bytes filled(size_t n, uint8_t type) {
  Bytes d(n, 0xab);
  if (n > 0) d[0] = type;
  return d;
}

// One length to try. `type` is both the first byte of the datagram and the choice of parser in
// parses(); 0 and 0xff stand for the prefix and the decrypted message 1 payload, which have no
// datagram type of their own. `relay` matters only to message 2 and to that payload.
struct LenCase {
  const char* what;
  uint8_t type;
  size_t len;
  bool relay;
  bool ok;
};

// Gives the parser's verdict alone. The outputs are thrown away, so they start uninitialized and
// must not be read here. A type without a case counts as refused.
bool parses(const LenCase& c) {
  const Bytes d = filled(c.len, c.type);
  uint32_t id;
  uint64_t seq;
  uint8_t cookie[kCookieLen];
  const uint8_t* noise;
  size_t noise_len;
  M1View m1;
  RefusalView rv;
  DatagramPrefix pre;
  uint64_t ms;
  switch (c.type) {
    case 0:
      return parse_prefix(d.data(), d.size(), pre);
    case kDgCookieRequest:
      return parse_cookie_request(d.data(), d.size(), id);
    case kDgCookie:
      return parse_cookie(d.data(), d.size(), id, cookie);
    case kDgM1:
    case kDgM1Psk:
      return parse_m1(d.data(), d.size(), m1);
    case kDgM2:
      return parse_m2(d.data(), d.size(), c.relay, id, noise, noise_len);
    case kDgRefusal:
      return parse_refusal(d.data(), d.size(), rv);
    case kDgData:
      return parse_data_header(d.data(), d.size(), id, seq);
    case 0xff:
      // The payload begins with its timestamp, not with a type, so the 0xff written by filled() is
      // just the timestamp's top byte. The null last argument means the caller does not want the
      // commitment; a relay payload must still be exactly 40 bytes.
      return parse_m1_payload(d.data(), d.size(), c.relay, ms, nullptr);
  }
  return false;
}

TEST(Datagrams, EveryLengthBoundary) {
  // Lengths just below, at and just above each limit. Message 1 needs at least the 21-byte header
  // and a 32-byte ephemeral key, 53 in all, and may carry up to 1024 bytes after the header. A
  // refusal has two valid lengths and none between: 6 without a tag, 22 with its 16 bytes. Data
  // needs 16 bytes after its 13-byte header, hence 29.
  const LenCase cases[] = {
      {"prefix", 0, 4, false, false},
      {"prefix", 0, 5, false, true},
      {"cookie request", kDgCookieRequest, 20, false, false},
      {"cookie request", kDgCookieRequest, 21, false, true},
      {"cookie request", kDgCookieRequest, 22, false, false},
      {"cookie", kDgCookie, 20, false, false},
      {"cookie", kDgCookie, 21, false, true},
      {"cookie", kDgCookie, 22, false, false},
      {"m1", kDgM1, 52, false, false},
      {"m1", kDgM1, 53, false, true},
      {"m1", kDgM1, 125, false, true},
      {"m1", kDgM1, 157, false, true},
      {"m1", kDgM1, 1045, false, true},
      {"m1", kDgM1, 1046, false, false},
      {"m1 psk", kDgM1Psk, 52, false, false},
      {"m1 psk", kDgM1Psk, 53, false, true},
      {"m1 psk", kDgM1Psk, 1045, false, true},
      {"m1 psk", kDgM1Psk, 1046, false, false},
      {"m1 payload lan", 0xff, 7, false, false},
      {"m1 payload lan", 0xff, 8, false, true},
      {"m1 payload lan", 0xff, 9, false, false},
      {"m1 payload lan", 0xff, 40, false, false},
      {"m1 payload relay", 0xff, 8, true, false},
      {"m1 payload relay", 0xff, 39, true, false},
      {"m1 payload relay", 0xff, 40, true, true},
      {"m1 payload relay", 0xff, 41, true, false},
      {"m2 lan", kDgM2, 52, false, false},
      {"m2 lan", kDgM2, 53, false, true},
      {"m2 lan", kDgM2, 54, false, false},
      {"m2 lan", kDgM2, 85, false, false},
      {"m2 relay", kDgM2, 53, true, false},
      {"m2 relay", kDgM2, 84, true, false},
      {"m2 relay", kDgM2, 85, true, true},
      {"m2 relay", kDgM2, 86, true, false},
      {"refusal", kDgRefusal, 5, false, false},
      {"refusal", kDgRefusal, 6, false, true},
      {"refusal", kDgRefusal, 7, false, false},
      {"refusal", kDgRefusal, 21, false, false},
      {"refusal", kDgRefusal, 22, false, true},
      {"refusal", kDgRefusal, 23, false, false},
      {"data", kDgData, 28, false, false},
      {"data", kDgData, 29, false, true},
      {"data", kDgData, 7629, false, true},
  };
  for (const LenCase& c : cases) {
    EXPECT_EQ(parses(c), c.ok) << c.what << " of " << c.len << " bytes";
  }
  EXPECT_FALSE(legacy_answer_due(100));
  EXPECT_TRUE(legacy_answer_due(101));
}

TEST(Datagrams, ParsersRefuseEveryOtherTypeByte) {
  for (int t = 0; t < 256; ++t) {
    const auto type = static_cast<uint8_t>(t);
    uint32_t id;
    uint64_t seq;
    uint8_t cookie[kCookieLen];
    const uint8_t* noise;
    size_t nl;
    M1View m1;
    RefusalView rv;
    // Each length is one that its parser accepts, so the type byte alone decides the result.
    // Cookie request and cookie share the length 21 and can be told apart only by type.
    Bytes d21 = filled(21, type), d53 = filled(53, type), d22 = filled(22, type), d29 = filled(29, type),
          d85 = filled(85, type);
    EXPECT_EQ(parse_cookie_request(d21.data(), 21, id), type == kDgCookieRequest);
    EXPECT_EQ(parse_cookie(d21.data(), 21, id, cookie), type == kDgCookie);
    EXPECT_EQ(parse_m1(d53.data(), 53, m1), type == kDgM1 || type == kDgM1Psk);
    EXPECT_EQ(parse_m2(d53.data(), 53, false, id, noise, nl), type == kDgM2);
    EXPECT_EQ(parse_m2(d85.data(), 85, true, id, noise, nl), type == kDgM2);
    EXPECT_EQ(parse_refusal(d22.data(), 22, rv), type == kDgRefusal);
    EXPECT_EQ(parse_data_header(d29.data(), 29, id, seq), type == kDgData);
  }
  uint32_t id;
  // A null pointer is refused even when the length beside it is valid.
  EXPECT_FALSE(parse_cookie_request(nullptr, 21, id));
}

TEST(Datagrams, BuildersAndParsersRoundTrip) {
  // Four different bytes, so that a wrong byte order shows: the expected datagrams below hold 1,
  // 2, 3, 4, most significant first.
  const uint32_t id = 0x01020304;
  uint8_t cookie[kCookieLen];
  for (size_t i = 0; i < kCookieLen; ++i) cookie[i] = static_cast<uint8_t>(0xc0 + i);

  Bytes req = build_cookie_request(id);
  // Type, connection id, then 16 zero bytes, which bring the request to the same 21 bytes as the
  // cookie that answers it.
  EXPECT_EQ(req, (Bytes{6, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  uint32_t got = 0;
  ASSERT_TRUE(parse_cookie_request(req.data(), req.size(), got));
  EXPECT_EQ(got, id);

  Bytes ck = build_cookie(id, cookie);
  ASSERT_EQ(ck.size(), 21u);
  uint8_t back[kCookieLen] = {};
  ASSERT_TRUE(parse_cookie(ck.data(), ck.size(), got, back));
  EXPECT_EQ(got, id);
  EXPECT_EQ(0, memcmp(back, cookie, kCookieLen));

  M1Header h = build_m1_header(kDgM1Psk, id, cookie);
  EXPECT_EQ(h[0], kDgM1Psk);
  EXPECT_EQ(tkrtc::get32(&h[1]), id);
  EXPECT_EQ(0, memcmp(&h[5], cookie, kCookieLen));
  // Without a cookie the 16-byte field stays in place as zeros, so the Noise message begins at
  // offset 21 in both modes.
  M1Header relay_h = build_m1_header(kDgM1, id, nullptr);
  for (size_t i = 5; i < 21; ++i) EXPECT_EQ(relay_h[i], 0);

  // The size of a LAN first message: 32 for the ephemeral key, 48 for the encrypted static key, 8
  // for the timestamp and 16 for the payload's tag.
  Bytes noise(104);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i);
  Bytes m1 = build_m1(h, noise.data(), noise.size());
  M1View v;
  ASSERT_TRUE(parse_m1(m1.data(), m1.size(), v));
  EXPECT_EQ(v.type, kDgM1Psk);
  EXPECT_EQ(v.conn_id, id);
  // The view points into m1 instead of copying it, so the buffer must outlive the view. The
  // ephemeral key is the start of the Noise message, and noise_len counts it too.
  EXPECT_EQ(v.header, m1.data());
  EXPECT_EQ(0, memcmp(v.cookie, cookie, kCookieLen));
  EXPECT_EQ(v.e, m1.data() + 21);
  EXPECT_EQ(v.noise_len, noise.size());

  uint8_t commit[32];
  for (int i = 0; i < 32; ++i) commit[i] = static_cast<uint8_t>(100 + i);
  // Without a commitment the payload is only the timestamp, 8 bytes, big-endian. With one, its 32
  // bytes follow and make 40.
  Bytes lan_p = build_m1_payload(0x0102030405060708ull, nullptr);
  EXPECT_EQ(lan_p, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  Bytes relay_p = build_m1_payload(1700000000000ull, commit);
  uint64_t ms = 0;
  uint8_t commit_back[32] = {};
  ASSERT_TRUE(parse_m1_payload(relay_p.data(), relay_p.size(), true, ms, commit_back));
  EXPECT_EQ(ms, 1700000000000ull);
  EXPECT_EQ(0, memcmp(commit, commit_back, 32));

  // 48 bytes are a 32-byte ephemeral key and the 16-byte tag of an empty payload; with the 5-byte
  // prefix this is the 53 that LAN mode demands.
  Bytes m2 = build_m2(id, noise.data(), 48);
  const uint8_t* n = nullptr;
  size_t nl = 0;
  ASSERT_TRUE(parse_m2(m2.data(), m2.size(), false, got, n, nl));
  EXPECT_EQ(got, id);
  EXPECT_EQ(nl, 48u);

  uint8_t tag[16];
  for (int i = 0; i < 16; ++i) tag[i] = static_cast<uint8_t>(i);
  Bytes r = build_refusal(id, kRefuseClock, tag);
  RefusalView rv;
  ASSERT_TRUE(parse_refusal(r.data(), r.size(), rv));
  EXPECT_EQ(rv.conn_id, id);
  EXPECT_EQ(rv.reason, kRefuseClock);
  ASSERT_NE(rv.tag, nullptr);
  EXPECT_EQ(0, memcmp(rv.tag, tag, 16));
  Bytes u = build_untagged_refusal(id);
  EXPECT_EQ(u, (Bytes{4, 1, 2, 3, 4, 3}));
  // rv still holds the tag pointer of the refusal parsed before, so the null below also shows that
  // the parser resets it for the short form.
  ASSERT_TRUE(parse_refusal(u.data(), u.size(), rv));
  EXPECT_EQ(rv.tag, nullptr);
  EXPECT_EQ(rv.reason, kRefuseUnknown);

  uint8_t dh[kDataHeaderLen];
  write_data_header(dh, id, 0x1122334455667788ull);
  EXPECT_EQ(Bytes(dh, dh + 13), (Bytes{5, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

// Both ends mix the prologue into the handshake, so it has to be built from exactly the header
// bytes sent: 19 of label and 21 of header. A single differing byte makes the handshake fail.
TEST(Datagrams, PrologueIsTheLabelThenTheHeaderAsSent) {
  M1Header h = build_m1_header(kDgM1, 0xdeadbeef, nullptr);
  auto p = prologue(h.data());
  ASSERT_EQ(p.size(), 40u);
  EXPECT_EQ(0, memcmp(p.data(), tkrtc_labels::kPrologue, 19));
  EXPECT_EQ(0, memcmp(p.data() + 19, h.data(), 21));
}

TEST(Datagrams, LanSourceFilter) {
  struct Case {
    const char* ip;
    bool lan;
  } cases[] = {{"10.0.0.1", true},    {"10.255.255.255", true},  {"9.255.255.255", false},  {"11.0.0.0", false},
               {"172.16.0.0", true},  {"172.31.255.255", true},  {"172.15.255.255", false}, {"172.32.0.0", false},
               {"169.254.1.1", true}, {"169.253.1.1", false},    {"192.168.0.1", true},     {"192.169.0.1", false},
               {"127.0.0.1", true},   {"127.255.0.9", true},     {"128.0.0.1", false},      {"8.8.8.8", false},
               {"0.0.0.0", false},    {"255.255.255.255", false}};
  for (const Case& c : cases) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, c.ip, &a), 1);
    EXPECT_EQ(is_lan_source(a.s_addr), c.lan) << c.ip;
  }
}

// The sizes the limits header states are those of real handshake messages, and the refusal
// tag a host makes with dh(s, e) is the one a viewer checks with initiator_es.
TEST(Datagrams, RealHandshakeMessageSizesAndRefusalTags) {
  using namespace tkrtc_noise;
  // hs_ is the host's static key pair and vs_ the viewer's. Below, vi is the viewer's handshake,
  // the initiator, and ho is the host's, the responder.
  uint8_t hs_priv[32], hs_pub[32], vs_priv[32], vs_pub[32], psk[32];
  ASSERT_TRUE(generate_keypair(hs_priv, hs_pub));
  ASSERT_TRUE(generate_keypair(vs_priv, vs_pub));
  memset(psk, 7, sizeof(psk));
  uint8_t commit[32] = {1};
  uint8_t nonce[32] = {2};
  for (bool relay : {false, true}) {
    for (uint8_t type : {kDgM1, kDgM1Psk}) {
      // The preshared-key form is exercised on the LAN only, which leaves three runs: LAN with IK,
      // LAN with IKpsk1, and relay with IK.
      if (relay && type == kDgM1Psk) continue;
      const Pattern pat = type == kDgM1 ? IK : IKpsk1;
      uint8_t cookie[16] = {9, 9};
      M1Header h = build_m1_header(type, 77, relay ? nullptr : cookie);
      auto pro = prologue(h.data());
      Handshake vi, ho;
      ASSERT_TRUE(vi.initiate(pat, pro.data(), pro.size(), vs_priv, hs_pub, psk, nullptr));
      Bytes payload = build_m1_payload(123456, relay ? commit : nullptr);
      Bytes msg;
      ASSERT_TRUE(vi.write_message(payload.data(), payload.size(), msg));
      Bytes m1 = build_m1(h, msg.data(), msg.size());
      // 21 of header, 32 + 48 of keys, the payload and a 16-byte tag: 125 with the 8-byte LAN
      // payload, 157 with the 40-byte relay one. The preshared key adds no bytes, so both LAN
      // types have one size.
      EXPECT_EQ(m1.size(), relay ? kM1RelayLen : kM1LanLen);

      M1View v;
      ASSERT_TRUE(parse_m1(m1.data(), m1.size(), v));
      // The host takes the prologue from the header it received, not from values of its own, so a
      // header changed on the way would make read_message fail.
      auto hpro = prologue(v.header);
      ASSERT_TRUE(ho.respond(pat, hpro.data(), hpro.size(), hs_priv, psk, nullptr));
      Bytes got_payload;
      ASSERT_TRUE(ho.read_message(v.noise, v.noise_len, got_payload));
      uint64_t ms;
      ASSERT_TRUE(parse_m1_payload(got_payload.data(), got_payload.size(), relay, ms, nullptr));
      EXPECT_EQ(ms, 123456u);

      // Refusal: the host's es is dh(s, e); the viewer's is initiator_es.
      uint8_t host_es[32], viewer_es[32];
      // The host needs only its private key and the ephemeral key, which travels in clear. The
      // viewer reaches the same secret from its ephemeral private key and the host's public key.
      ASSERT_TRUE(dh(hs_priv, v.e, host_es));
      ASSERT_TRUE(vi.initiator_es(viewer_es));
      Bytes refusal;
      ASSERT_TRUE(tkrtc_lan::make_refusal(host_es, kRefuseUnknown, m1.data(), m1.size(), refusal));
      EXPECT_EQ(refusal.size(), kRefusalLen);
      // The viewer checks against the header it sent itself, which ties the refusal to this one
      // message 1.
      EXPECT_TRUE(tkrtc_lan::check_refusal(viewer_es, refusal.data(), refusal.size(), h.data(), m1.data() + 21));

      Bytes reply;
      // Making and checking the refusal has left both handshakes usable: they go on to message 2
      // here. Its payload is empty on the LAN and the 32-byte nonce in relay mode, so the totals
      // are 5 + 32 + 16 = 53 and 85.
      ASSERT_TRUE(ho.write_message(relay ? nonce : nullptr, m2_payload_len(relay), reply));
      Bytes m2 = build_m2(77, reply.data(), reply.size());
      EXPECT_EQ(m2.size(), relay ? kM2RelayLen : kM2LanLen);
      uint32_t id;
      const uint8_t* n;
      size_t nl;
      ASSERT_TRUE(parse_m2(m2.data(), m2.size(), relay, id, n, nl));
      Bytes p2;
      ASSERT_TRUE(vi.read_message(n, nl, p2));
      EXPECT_EQ(p2.size(), m2_payload_len(relay));
    }
  }
}

}  // namespace
