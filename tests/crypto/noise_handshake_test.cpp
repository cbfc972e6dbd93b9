// The IK and IKpsk1 handshakes: public vectors byte for byte, message sizes, tampering,
// wrong keys, calls out of order and the undo of try_read_message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "json_reader.h"
#include "noise/noise.h"

using tkrtc_test::hex;
using tkrtc_test::Json;
using tkrtc_test::unhex;
namespace tn = tkrtc_noise;
using Bytes = std::vector<std::uint8_t>;
using State = tn::Handshake::State;

namespace tkrtc_noise {
// The secret state, which only tests may look at.
struct HandshakeInspector {
  // Points at ck_ in place, so a test can see whether split() cleared it.
  static const std::uint8_t *ck(const Handshake &hs) { return hs.ck_; }
};
}  // namespace tkrtc_noise

namespace {

// The file is parsed on the first call and kept for the whole run, so references into the tree
// stay valid. If loading throws, the static stays uninitialized and the next call tries again.
const Json &noise_vectors() {
  static const Json v = tkrtc_test::load_json(std::string(TKRTC_TEST_DATA) + "/noise-vectors.json");
  return v;
}

TEST(NoiseVectors, IkAndIkpsk1MatchByteForByte) {
  // Counts the vectors that were really run. Other protocol names are skipped, so without the
  // check at the end a file lacking these two would pass without testing anything.
  int seen = 0;
  for (const Json &v : noise_vectors()["vectors"].items) {
    const std::string name = v["protocol_name"].str();
    SCOPED_TRACE(name);
    tn::Pattern pattern;
    if (name == "Noise_IK_25519_ChaChaPoly_SHA256")
      pattern = tn::IK;
    else if (name == "Noise_IKpsk1_25519_ChaChaPoly_SHA256")
      pattern = tn::IKpsk1;
    else
      continue;
    ++seen;

    // Each side takes its own values from the file, so a mismatch between the two shows up as a
    // failed read.
    Bytes i_pro = unhex(v["init_prologue"].str()), r_pro = unhex(v["resp_prologue"].str());
    Bytes i_s = unhex(v["init_static"].str()), i_e = unhex(v["init_ephemeral"].str());
    // The responder's public key, which an IK initiator must hold before the first message.
    Bytes i_rs = unhex(v["init_remote_static"].str());
    Bytes r_s = unhex(v["resp_static"].str()), r_e = unhex(v["resp_ephemeral"].str());
    Bytes i_psk, r_psk;
    // The psk lists are optional. A missing one leaves the vector empty, which is passed on as a
    // null pointer below. at(0) throws on an empty list instead of reading past it.
    if (v.has("init_psks")) i_psk = unhex(v["init_psks"].items.at(0).str());
    if (v.has("resp_psks")) r_psk = unhex(v["resp_psks"].items.at(0).str());

    tn::Handshake ini, res;
    // The ephemeral private key is fixed by the last argument; with a random one the ciphertext
    // could not be compared byte for byte.
    ASSERT_TRUE(ini.initiate(pattern, i_pro.data(), i_pro.size(), i_s.data(), i_rs.data(),
                             i_psk.empty() ? nullptr : i_psk.data(), i_e.data()));
    ASSERT_TRUE(res.respond(pattern, r_pro.data(), r_pro.size(), r_s.data(), r_psk.empty() ? nullptr : r_psk.data(),
                            r_e.data()));

    const auto &msgs = v["messages"].items;
    // Two handshake messages and at least four transport messages. Indexes 0 and 1 below rely on
    // this, and each direction gets a second transport message, which needs an advanced counter.
    ASSERT_GE(msgs.size(), 6u);
    Bytes wire, payload;
    Bytes p0 = unhex(msgs[0]["payload"].str());
    ASSERT_TRUE(ini.write_message(p0.data(), p0.size(), wire));
    EXPECT_EQ(hex(wire), msgs[0]["ciphertext"].str());
    ASSERT_TRUE(res.read_message(wire.data(), wire.size(), payload));
    EXPECT_EQ(payload, p0);
    // The file gives the initiator's static key as a private key, so its public half is derived
    // here to compare with what the responder read from message 1.
    Bytes i_s_pub(32);
    ASSERT_TRUE(tn::public_key(i_s.data(), i_s_pub.data()));
    EXPECT_EQ(hex(res.remote_static(), 32), hex(i_s_pub));

    Bytes p1 = unhex(msgs[1]["payload"].str());
    ASSERT_TRUE(res.write_message(p1.data(), p1.size(), wire));
    EXPECT_EQ(hex(wire), msgs[1]["ciphertext"].str());
    ASSERT_TRUE(ini.read_message(wire.data(), wire.size(), payload));
    EXPECT_EQ(payload, p1);

    // Both ends must reach the published hash, not merely agree with each other.
    EXPECT_EQ(hex(ini.hash(), 32), v["handshake_hash"].str());
    EXPECT_EQ(hex(res.hash(), 32), v["handshake_hash"].str());

    // split() gives the sending state first and the receiving state second, from the point of view
    // of the side that calls it. So i_send pairs with r_recv, and r_send with i_recv.
    tn::CipherState i_send, i_recv, r_send, r_recv;
    ASSERT_TRUE(ini.split(i_send, i_recv));
    ASSERT_TRUE(res.split(r_send, r_recv));
    // Transport messages alternate, starting with the initiator.
    for (std::size_t m = 2; m < msgs.size(); ++m) {
      SCOPED_TRACE(m);
      // m = 2 and 4 come from the initiator, m = 3 and 5 from the responder.
      const bool from_initiator = (m % 2) == 0;
      // These must be references: the counters have to carry over between rounds, so that message
      // 4 is sealed with nonce 1 of i_send.
      tn::CipherState &tx = from_initiator ? i_send : r_send;
      tn::CipherState &rx = from_initiator ? r_recv : i_recv;
      Bytes p = unhex(msgs[m]["payload"].str()), sealed, opened;
      ASSERT_TRUE(tx.encrypt(nullptr, 0, p.data(), p.size(), sealed));
      EXPECT_EQ(hex(sealed), msgs[m]["ciphertext"].str());
      ASSERT_TRUE(rx.decrypt(nullptr, 0, sealed.data(), sealed.size(), opened));
      EXPECT_EQ(opened, p);
    }
    // h stays readable after the split, the secrets do not.
    EXPECT_EQ(hex(ini.hash(), 32), v["handshake_hash"].str());
    EXPECT_EQ(hex(tn::HandshakeInspector::ck(ini), 32), hex(tn::zeros, 32));
    EXPECT_EQ(ini.state(), State::Split);
  }
  EXPECT_EQ(seen, 2);
}

// Two parties with fresh keys, for the behavioural cases.
class HandshakeTest : public ::testing::TestWithParam<tn::Pattern> {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on keys that were
  // not generated.
  void SetUp() override {
    ASSERT_TRUE(tn::generate_keypair(i_priv, i_pub));
    ASSERT_TRUE(tn::generate_keypair(r_priv, r_pub));
    std::memset(psk, 0x42, sizeof psk);
  }
  tn::Pattern pattern() const { return GetParam(); }
  // A null psk argument means the shared one, so by default both sides match. It can be called
  // again in any state, since initiate() and respond() start the same objects afresh. A failing
  // ASSERT leaves only this function and not the test that called it.
  void start(const std::uint8_t *i_psk = nullptr, const std::uint8_t *r_psk = nullptr) {
    if (!i_psk) i_psk = psk;
    if (!r_psk) r_psk = psk;
    ASSERT_TRUE(ini.initiate(pattern(), prologue, sizeof prologue, i_priv, r_pub, i_psk, nullptr));
    ASSERT_TRUE(res.respond(pattern(), prologue, sizeof prologue, r_priv, r_psk, nullptr));
  }
  // Uses EXPECT because ASSERT needs a function that returns void. The fill byte differs from the
  // one in msg2(), so the payloads of the two messages cannot be confused.
  Bytes msg1(std::size_t payload_len = 0) {
    Bytes p(payload_len, 0x11), out;
    EXPECT_TRUE(ini.write_message(p.data(), p.size(), out));
    return out;
  }
  Bytes msg2(std::size_t payload_len = 0) {
    Bytes p(payload_len, 0x22), out;
    EXPECT_TRUE(res.write_message(p.data(), p.size(), out));
    return out;
  }

  // A plain array without a terminating zero, so sizeof gives exactly the 5 bytes that are meant.
  const std::uint8_t prologue[5] = {'t', 'e', 's', 't', '!'};
  std::uint8_t i_priv[32], i_pub[32], r_priv[32], r_pub[32], psk[32];
  tn::Handshake ini, res;
  Bytes payload;
};

TEST_P(HandshakeTest, StatesFollowTheMessagesOnBothSides) {
  EXPECT_EQ(ini.state(), State::New);
  start();
  EXPECT_TRUE(ini.is_initiator());
  EXPECT_FALSE(res.is_initiator());
  EXPECT_EQ(ini.pattern(), pattern());
  // Captures by reference, so each call sees the current states of both sides.
  const auto both = [&](State i, State r) {
    EXPECT_EQ(ini.state(), i);
    EXPECT_EQ(res.state(), r);
  };
  both(State::Ready, State::Ready);
  // The initiator knows the responder's key from the start; the responder learns the other.
  EXPECT_EQ(hex(ini.remote_static(), 32), hex(r_pub, 32));
  // Until message 1 has been read, the responder's view of the peer key is all zeros.
  EXPECT_EQ(hex(res.remote_static(), 32), hex(tn::zeros, 32));
  // Writing advances only the writer; the other side stays where it is until it reads the message.
  Bytes m1 = msg1();
  both(State::Message1Done, State::Ready);
  ASSERT_TRUE(res.read_message(m1.data(), m1.size(), payload));
  both(State::Message1Done, State::Message1Done);
  Bytes m2 = msg2();
  both(State::Message1Done, State::Message2Done);
  ASSERT_TRUE(ini.read_message(m2.data(), m2.size(), payload));
  both(State::Message2Done, State::Message2Done);
  // The responder has learnt the initiator's key; both ends agree on the handshake hash.
  EXPECT_EQ(hex(res.remote_static(), 32), hex(i_pub, 32));
  EXPECT_EQ(hex(ini.hash(), 32), hex(res.hash(), 32));
  tn::CipherState a, b, c, d;
  ASSERT_TRUE(ini.split(a, b));
  ASSERT_TRUE(res.split(c, d));
  both(State::Split, State::Split);
  // fail() itself returns false and marks only this object dead; the other side keeps its state.
  EXPECT_FALSE(ini.fail());
  both(State::Dead, State::Split);
  // Setting up again brings back both a dead and a split object.
  start();
  both(State::Ready, State::Ready);
}

TEST_P(HandshakeTest, MessageSizesAndMatchingTransport) {
  start();
  Bytes m1 = msg1();
  // 32 bytes of ephemeral key, 32 + 16 for the sealed static key and 16 for the tag of the empty
  // payload.
  EXPECT_EQ(m1.size(), 96u);
  ASSERT_TRUE(res.read_message(m1.data(), m1.size(), payload));
  EXPECT_TRUE(payload.empty());
  Bytes m2 = msg2();
  // 32 bytes of ephemeral key and the 16-byte tag. No static key travels in this direction.
  EXPECT_EQ(m2.size(), 48u);
  ASSERT_TRUE(ini.read_message(m2.data(), m2.size(), payload));
  EXPECT_EQ(hex(ini.hash(), 32), hex(res.hash(), 32));
  EXPECT_EQ(hex(res.remote_static(), 32), hex(i_pub, 32));

  tn::CipherState is, ir, rs, rr;
  ASSERT_TRUE(ini.split(is, ir));
  ASSERT_TRUE(res.split(rs, rr));
  // The same text goes both ways, which proves that each sending state matches the receiving state
  // of the other side.
  Bytes pt{1, 2, 3}, ct, back;
  ASSERT_TRUE(is.encrypt(nullptr, 0, pt.data(), pt.size(), ct));
  ASSERT_TRUE(rr.decrypt(nullptr, 0, ct.data(), ct.size(), back));
  EXPECT_EQ(back, pt);
  ASSERT_TRUE(rs.encrypt(nullptr, 0, pt.data(), pt.size(), ct));
  ASSERT_TRUE(ir.decrypt(nullptr, 0, ct.data(), ct.size(), back));
  EXPECT_EQ(back, pt);
  // Nothing more after the split.
  Bytes out;
  EXPECT_FALSE(ini.write_message(nullptr, 0, out));
  EXPECT_FALSE(ini.read_message(ct.data(), ct.size(), out));
  EXPECT_FALSE(ini.split(is, ir));
}

TEST_P(HandshakeTest, PayloadsGrowTheMessages) {
  start();
  Bytes m1 = msg1(8);
  // The 96 bytes of an empty message 1 plus 8 of payload; the encryption adds no padding.
  EXPECT_EQ(m1.size(), 104u);
  ASSERT_TRUE(res.read_message(m1.data(), m1.size(), payload));
  EXPECT_EQ(payload, Bytes(8, 0x11));
  Bytes m2 = msg2(32);
  // 48 + 32.
  EXPECT_EQ(m2.size(), 80u);
  ASSERT_TRUE(ini.read_message(m2.data(), m2.size(), payload));
  EXPECT_EQ(payload, Bytes(32, 0x22));

  // ini has already written its message 1, so another size needs a new initiator.
  tn::Handshake other;
  ASSERT_TRUE(other.initiate(pattern(), prologue, sizeof prologue, i_priv, r_pub, psk, nullptr));
  Bytes p(40, 0), out;
  ASSERT_TRUE(other.write_message(p.data(), p.size(), out));
  // 96 + 40.
  EXPECT_EQ(out.size(), 136u);
}

TEST_P(HandshakeTest, FlippedBitInAnyRegionOfMessage1KillsTheResponder) {
  // Regions: clear ephemeral key, sealed static key, sealed payload (with its tag).
  const std::size_t probes[] = {0, 31, 32, 63, 79, 80, 87, 95, 103};
  tn::Handshake proto;
  ASSERT_TRUE(proto.initiate(pattern(), prologue, sizeof prologue, i_priv, r_pub, psk, nullptr));
  Bytes p(8, 0x33), m1;
  ASSERT_TRUE(proto.write_message(p.data(), p.size(), m1));
  for (std::size_t at : probes) {
    SCOPED_TRACE(at);
    Bytes bad = m1;
    bad[at] ^= 0x01;
    // A failed read is final, so each probe needs its own responder. One message serves them all,
    // because it depends only on the responder's static key.
    tn::Handshake r;
    ASSERT_TRUE(r.respond(pattern(), prologue, sizeof prologue, r_priv, psk, nullptr));
    EXPECT_FALSE(r.read_message(bad.data(), bad.size(), payload));
    EXPECT_EQ(r.state(), State::Dead);
    // Dead: even the genuine message is refused now.
    EXPECT_FALSE(r.read_message(m1.data(), m1.size(), payload));
  }
}

TEST_P(HandshakeTest, DamagedMessage2IsUndoneByTryRead) {
  start();
  Bytes m1 = msg1();
  ASSERT_TRUE(res.read_message(m1.data(), m1.size(), payload));
  // 32 + 4 + 16 = 52 bytes, so the payload lies at 32 to 35 and the tag at 36 to 51.
  Bytes m2 = msg2(4);
  const std::size_t probes[] = {0, 31, 32, 35, 36, 51};  // ephemeral key, payload, tag
  for (std::size_t at : probes) {
    SCOPED_TRACE(at);
    Bytes bad = m2;
    // At byte 31 this flips the top bit, which X25519 ignores, so the shared secret does not
    // change. The read still fails because the handshake hash covers the key bytes as they were
    // sent.
    bad[at] ^= 0x80;
    // A stale byte shows that a failed try empties the payload. CipherState::decrypt differs here:
    // it leaves its output as it was.
    payload = {9};
    EXPECT_FALSE(ini.try_read_message(bad.data(), bad.size(), payload));
    EXPECT_TRUE(payload.empty());
    EXPECT_EQ(ini.state(), State::Message1Done);
  }
  // 31 bytes cannot even hold the ephemeral key; this too must be undone.
  EXPECT_FALSE(ini.try_read_message(m2.data(), 31, payload));
  // Opens only if the failed tries restored the keys and the hash as well as the state, since each
  // of them feeds the tag check.
  ASSERT_TRUE(ini.try_read_message(m2.data(), m2.size(), payload));
  EXPECT_EQ(payload, Bytes(4, 0x22));
  EXPECT_EQ(hex(ini.hash(), 32), hex(res.hash(), 32));
}

TEST_P(HandshakeTest, DamagedMessage2WithPlainReadKillsTheInitiator) {
  start();
  Bytes m1 = msg1();
  ASSERT_TRUE(res.read_message(m1.data(), m1.size(), payload));
  Bytes m2 = msg2();
  Bytes bad = m2;
  // The last byte belongs to the tag.
  bad.back() ^= 0x01;
  EXPECT_FALSE(ini.read_message(bad.data(), bad.size(), payload));
  EXPECT_EQ(ini.state(), State::Dead);
  EXPECT_FALSE(ini.read_message(m2.data(), m2.size(), payload));
  // try_read_message() goes back to the state before its own call, so it cannot revive a handshake
  // that was already dead.
  EXPECT_FALSE(ini.try_read_message(m2.data(), m2.size(), payload));
}

TEST_P(HandshakeTest, ShortMessage1IsFatal) {
  start();
  Bytes m1 = msg1();
  // One byte less than the smallest possible message 1.
  EXPECT_FALSE(res.read_message(m1.data(), 95, payload));
  EXPECT_EQ(res.state(), State::Dead);
  // The first responder is dead by now, and reusing it would prove nothing about this length.
  tn::Handshake r2;
  ASSERT_TRUE(r2.respond(pattern(), prologue, sizeof prologue, r_priv, psk, nullptr));
  EXPECT_FALSE(r2.read_message(m1.data(), 31, payload));
  EXPECT_EQ(r2.state(), State::Dead);
}

TEST_P(HandshakeTest, WrongResponderStaticFailsAtTheStaticKey) {
  std::uint8_t other_priv[32], other_pub[32];
  ASSERT_TRUE(tn::generate_keypair(other_priv, other_pub));
  // Set up by hand instead of with start(), because the initiator has to aim at a key that the
  // responder does not own. The two sides then compute different secrets from the ephemeral key.
  ASSERT_TRUE(ini.initiate(pattern(), prologue, sizeof prologue, i_priv, other_pub, psk, nullptr));
  ASSERT_TRUE(res.respond(pattern(), prologue, sizeof prologue, r_priv, psk, nullptr));
  Bytes m1 = msg1();
  EXPECT_FALSE(res.read_message(m1.data(), m1.size(), payload));
  EXPECT_EQ(res.state(), State::Dead);
  EXPECT_EQ(hex(res.remote_static(), 32), hex(tn::zeros, 32));  // the static key never opened
}

TEST_P(HandshakeTest, DifferentProloguesDoNotMeet) {
  // Differs from the fixture's prologue in the last byte only. The prologue is never sent; it goes
  // into the handshake hash, so a difference appears when the first sealed field is opened.
  const std::uint8_t other[5] = {'t', 'e', 's', 't', '?'};
  ASSERT_TRUE(ini.initiate(pattern(), prologue, sizeof prologue, i_priv, r_pub, psk, nullptr));
  ASSERT_TRUE(res.respond(pattern(), other, sizeof other, r_priv, psk, nullptr));
  Bytes m1 = msg1();
  EXPECT_FALSE(res.read_message(m1.data(), m1.size(), payload));
}

TEST_P(HandshakeTest, LowOrderEphemeralIsRefused) {
  start();
  Bytes m1 = msg1();
  // The first 32 bytes are the ephemeral key, which travels in the clear.
  std::memset(m1.data(), 0, 32);
  EXPECT_FALSE(res.read_message(m1.data(), m1.size(), payload));
  EXPECT_EQ(res.state(), State::Dead);
}

TEST_P(HandshakeTest, CallsOutOfOrderKillTheHandshake) {
  start();
  Bytes out;
  // Responder writing first, initiator reading first.
  EXPECT_FALSE(res.write_message(nullptr, 0, out));
  EXPECT_EQ(res.state(), State::Dead);
  EXPECT_FALSE(ini.read_message(out.data(), out.size(), payload));
  EXPECT_EQ(ini.state(), State::Dead);

  // Both sides are dead here, and start() brings them back.
  start();
  msg1();
  EXPECT_FALSE(ini.write_message(nullptr, 0, out));  // second message 1
  EXPECT_EQ(ini.state(), State::Dead);

  // split before message 2 is refused without harm.
  start();
  Bytes m1 = msg1();
  tn::CipherState a, b;
  // Unlike a misplaced read or write, an early split() keeps the state and leaves the outputs
  // without keys. The rest of the handshake is run below to show that it still completes.
  EXPECT_FALSE(ini.split(a, b));
  EXPECT_EQ(ini.state(), State::Message1Done);
  EXPECT_FALSE(a.has_key());
  ASSERT_TRUE(res.read_message(m1.data(), m1.size(), payload));
  Bytes m2 = msg2();
  ASSERT_TRUE(ini.read_message(m2.data(), m2.size(), payload));

  // A new handshake object refuses everything before init.
  tn::Handshake fresh;
  EXPECT_FALSE(fresh.write_message(nullptr, 0, out));
  EXPECT_FALSE(fresh.read_message(m1.data(), m1.size(), payload));
}

TEST_P(HandshakeTest, SetUpRefusals) {
  // Without the responder's static key there is nothing to seal message 1 to, so the set-up itself
  // fails in both patterns.
  EXPECT_FALSE(ini.initiate(pattern(), prologue, sizeof prologue, i_priv, nullptr, psk, nullptr));
  EXPECT_EQ(ini.state(), State::Dead);
  // Only IKpsk1 needs a psk; IK accepts a null one.
  if (pattern() == tn::IKpsk1) {
    EXPECT_FALSE(ini.initiate(pattern(), prologue, sizeof prologue, i_priv, r_pub, nullptr, nullptr));
    EXPECT_EQ(ini.state(), State::Dead);
    EXPECT_FALSE(res.respond(pattern(), prologue, sizeof prologue, r_priv, nullptr, nullptr));
    EXPECT_EQ(res.state(), State::Dead);
  }
}

TEST_P(HandshakeTest, InitiatorEsMatchesTheResponderSide) {
  start();
  std::uint8_t es[32], expect[32];
  // The initiator's ephemeral key is not available yet, so there is no secret to report.
  EXPECT_FALSE(ini.initiator_es(es));  // before message 1
  Bytes m1 = msg1();
  ASSERT_TRUE(ini.initiator_es(es));
  // The same secret from the other end: the responder's static private key with the ephemeral
  // public key in the first 32 bytes of message 1.
  ASSERT_TRUE(tn::dh(r_priv, m1.data(), expect));
  EXPECT_EQ(hex(es, 32), hex(expect, 32));
  // Refused on the responder, whatever its state of progress here; the value is offered to the
  // initiator alone.
  EXPECT_FALSE(res.initiator_es(es));
  ASSERT_TRUE(res.read_message(m1.data(), m1.size(), payload));
  Bytes m2 = msg2();
  ASSERT_TRUE(ini.read_message(m2.data(), m2.size(), payload));
  // Still the value of message 1: reading message 2 must not replace it. It is gone after split().
  ASSERT_TRUE(ini.initiator_es(es));
  EXPECT_EQ(hex(es, 32), hex(expect, 32));
  tn::CipherState a, b;
  ASSERT_TRUE(ini.split(a, b));
  EXPECT_FALSE(ini.initiator_es(es));
}

// Runs each TEST_P once per pattern. The lambda supplies the suffix of the test name, which may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Patterns, HandshakeTest, ::testing::Values(tn::IK, tn::IKpsk1),
                         [](const auto &info) { return info.param == tn::IK ? "IK" : "IKpsk1"; });

TEST(HandshakePsk, WrongPskFailsAtThePayloadAfterTheStaticKeyOpened) {
  std::uint8_t i_priv[32], i_pub[32], r_priv[32], r_pub[32], psk_a[32], psk_b[32];
  ASSERT_TRUE(tn::generate_keypair(i_priv, i_pub));
  ASSERT_TRUE(tn::generate_keypair(r_priv, r_pub));
  // The two sides get different psks, while all their other inputs match.
  std::memset(psk_a, 1, 32);
  std::memset(psk_b, 2, 32);
  tn::Handshake ini, res;
  ASSERT_TRUE(ini.initiate(tn::IKpsk1, nullptr, 0, i_priv, r_pub, psk_a, nullptr));
  ASSERT_TRUE(res.respond(tn::IKpsk1, nullptr, 0, r_priv, psk_b, nullptr));
  Bytes m1, payload;
  ASSERT_TRUE(ini.write_message(nullptr, 0, m1));
  EXPECT_FALSE(res.read_message(m1.data(), m1.size(), payload));
  EXPECT_EQ(res.state(), State::Dead);
  // In IKpsk1 the psk is mixed in after the static key has been sealed, so that key opens and only
  // the payload fails. A filled remote_static() therefore does not prove that the handshake
  // succeeded.
  EXPECT_EQ(hex(res.remote_static(), 32), hex(i_pub, 32));
}

TEST(HandshakePsk, IkIgnoresAPsk) {
  std::uint8_t i_priv[32], i_pub[32], r_priv[32], r_pub[32], psk[32];
  ASSERT_TRUE(tn::generate_keypair(i_priv, i_pub));
  ASSERT_TRUE(tn::generate_keypair(r_priv, r_pub));
  std::memset(psk, 7, 32);
  tn::Handshake ini, res;
  ASSERT_TRUE(ini.initiate(tn::IK, nullptr, 0, i_priv, r_pub, psk, nullptr));
  // Only the initiator was given a psk. Equal hashes at the end show that it had no influence.
  ASSERT_TRUE(res.respond(tn::IK, nullptr, 0, r_priv, nullptr, nullptr));
  Bytes m1, m2, payload;
  ASSERT_TRUE(ini.write_message(nullptr, 0, m1));
  ASSERT_TRUE(res.read_message(m1.data(), m1.size(), payload));
  ASSERT_TRUE(res.write_message(nullptr, 0, m2));
  ASSERT_TRUE(ini.read_message(m2.data(), m2.size(), payload));
  EXPECT_EQ(hex(ini.hash(), 32), hex(res.hash(), 32));
}

TEST(HandshakePsk, PatternsDoNotInteroperate) {
  // Both sides get the same psk, so the pattern is the only difference. The protocol name goes
  // into the starting hash, and the first sealed field already fails.
  std::uint8_t i_priv[32], i_pub[32], r_priv[32], r_pub[32], psk[32] = {};
  ASSERT_TRUE(tn::generate_keypair(i_priv, i_pub));
  ASSERT_TRUE(tn::generate_keypair(r_priv, r_pub));
  tn::Handshake ini, res;
  ASSERT_TRUE(ini.initiate(tn::IKpsk1, nullptr, 0, i_priv, r_pub, psk, nullptr));
  ASSERT_TRUE(res.respond(tn::IK, nullptr, 0, r_priv, psk, nullptr));
  Bytes m1, payload;
  ASSERT_TRUE(ini.write_message(nullptr, 0, m1));
  EXPECT_FALSE(res.read_message(m1.data(), m1.size(), payload));
}

}  // namespace
