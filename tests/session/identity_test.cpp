// Identity and enrollment state: keys, the enrolled list and the connected viewer, the host's
// enrollment secret and its claim, the viewer's copy, the decision hand-off (also against a
// waiting thread) and the six-digit SAS code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "fake_rtc.h"
#include "fake_session.h"
#include "session.h"
#include "tavik_webrtc.h"

namespace {

using Key = std::array<uint8_t, 32>;

Key key_of(uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

// Every key of the session record wipes its bytes when it goes, copies and list entries alike.
TEST(SessionKeys, AKeyWipesItselfWhenItGoes) {
  alignas(Key32) unsigned char one[sizeof(Key32)];
  alignas(Key32) unsigned char copy[sizeof(Key32)];
  auto *k = new (one) Key32(key_of(0xA5));
  auto *c = new (copy) Key32(*k);
  EXPECT_EQ(Key(*c), key_of(0xA5));
  k->~Key32();
  c->~Key32();
  for (unsigned char b : one) EXPECT_EQ(b, 0);
  for (unsigned char b : copy) EXPECT_EQ(b, 0);
}

bool all_zero(const Key &k) {
  for (uint8_t b : k)
    if (b != 0) return false;
  return true;
}

class Identity : public FakeSession {
 protected:
  void SetUp() override {
    FakeSession::SetUp();
    config.role = TKRTC_ROLE_HOST;
    create();
  }

  // What the host's hand-over does when it takes a viewer.
  void connect_peer(const Key &k) {
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    s->identity.has_peer = true;
    s->identity.peer_key = k;
    s->identity.peer_removed = false;
  }
  // What the host's enrollment wait does when it parks a request.
  void park_request(const Key &k) {
    std::lock_guard<std::mutex> lock(s->decision.mutex);
    s->decision.pending = true;
    s->decision.value = 0;
    s->decision.key = k;
  }
  std::vector<Key> enrolled() {
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    return {s->identity.enrolled.begin(), s->identity.enrolled.end()};
  }
};

TEST_F(Identity, KeyPairs) {
  uint8_t priv[32], pub[32], pub2[32];
  ASSERT_EQ(tkrtc_generate_keypair(priv, pub), TKRTC_OK);
  ASSERT_EQ(tkrtc_public_key(priv, pub2), TKRTC_OK);
  EXPECT_EQ(std::memcmp(pub, pub2, 32), 0);
  EXPECT_EQ(tkrtc_generate_keypair(nullptr, pub), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_generate_keypair(priv, nullptr), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_public_key(nullptr, pub), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_public_key(priv, nullptr), TKRTC_ERR_INVALID);

  // RFC 7748 section 6.1: Alice's private key and public key.
  const uint8_t alice_priv[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                  0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                  0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  ASSERT_EQ(tkrtc_public_key(alice_priv, pub), TKRTC_OK);
  const uint8_t want[32] = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                            0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                            0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  EXPECT_EQ(std::memcmp(pub, want, 32), 0);
}

TEST_F(Identity, HostAndViewerIdentities) {
  uint8_t priv[32], pub[32];
  ASSERT_EQ(tkrtc_generate_keypair(priv, pub), TKRTC_OK);
  const Key host_pub = key_of(0x42);

  EXPECT_EQ(tkrtc_set_host_identity(nullptr, priv), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_host_identity(s, nullptr), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_viewer_identity(nullptr, priv, host_pub.data()), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_viewer_identity(s, nullptr, host_pub.data()), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_viewer_identity(s, priv, nullptr), TKRTC_ERR_INVALID);
  EXPECT_FALSE(s->identity.has_host_key);
  EXPECT_FALSE(s->identity.has_viewer_key);

  ASSERT_EQ(tkrtc_set_host_identity(s, priv), TKRTC_OK);
  EXPECT_TRUE(s->identity.has_host_key);
  EXPECT_EQ(std::memcmp(s->identity.host_key.data(), priv, 32), 0);
  uint8_t priv2[32], pub2[32];
  ASSERT_EQ(tkrtc_generate_keypair(priv2, pub2), TKRTC_OK);
  ASSERT_EQ(tkrtc_set_host_identity(s, priv2), TKRTC_OK);  // overwritten
  EXPECT_EQ(std::memcmp(s->identity.host_key.data(), priv2, 32), 0);

  ASSERT_EQ(tkrtc_set_viewer_identity(s, priv, host_pub.data()), TKRTC_OK);
  EXPECT_TRUE(s->identity.has_viewer_key);
  EXPECT_EQ(std::memcmp(s->identity.viewer_key.data(), priv, 32), 0);
  EXPECT_EQ(s->identity.host_public, host_pub);
}

TEST_F(Identity, EnrolledListAndTheConnectedViewer) {
  const Key a = key_of(1), b = key_of(2), c = key_of(3);
  const uint8_t two[2][32] = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}};
  EXPECT_EQ(tkrtc_set_enrolled(nullptr, two, 2), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_enrolled(s, two, 2), TKRTC_OK);
  EXPECT_EQ(enrolled(), (std::vector<Key>{a, b}));
  EXPECT_EQ(tkrtc_set_enrolled(s, nullptr, 1), TKRTC_ERR_INVALID);
  EXPECT_EQ(enrolled(), (std::vector<Key>{a, b}));  // unchanged
  EXPECT_FALSE(s->identity.peer_removed);           // nobody is connected

  connect_peer(b);
  struct Step {
    std::vector<Key> list;
    bool removed_after;
  };
  const Step steps[] = {
      {{a, b}, false},     // still there
      {{b, b, c}, false},  // duplicates are stored as they come
      {{a, c}, true},      // the connected viewer was removed
      {{a, b}, true},      // a flag already set is not cleared here
  };
  for (const Step &k : steps) {
    ASSERT_EQ(tkrtc_set_enrolled(s, reinterpret_cast<const uint8_t(*)[32]>(k.list.data()), k.list.size()), TKRTC_OK);
    EXPECT_EQ(enrolled(), k.list);
    EXPECT_EQ(s->identity.peer_removed.load(), k.removed_after);
  }

  connect_peer(a);
  EXPECT_EQ(tkrtc_set_enrolled(s, nullptr, 0), TKRTC_OK);  // empties the list
  EXPECT_TRUE(enrolled().empty());
  EXPECT_TRUE(s->identity.peer_removed);
}

TEST_F(Identity, EnrollmentSecretAndItsClaim) {
  const Key secret = key_of(0x5E), secret2 = key_of(0x6F), claimer = key_of(9);
  EXPECT_EQ(tkrtc_set_enrollment(nullptr, secret.data(), 100), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_set_enrollment(s, nullptr, 100), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_clear_enrollment(nullptr), TKRTC_ERR_INVALID);

  ASSERT_EQ(tkrtc_set_enrollment(s, secret.data(), 1700000000), TKRTC_OK);
  EXPECT_TRUE(s->identity.has_enrollment);
  EXPECT_EQ(s->identity.enrollment_psk, secret);
  EXPECT_EQ(s->identity.enrollment_expires, 1700000000);
  EXPECT_FALSE(s->identity.enrollment_claimed);

  // Unclaimed: clearing withdraws and wipes it.
  EXPECT_EQ(tkrtc_clear_enrollment(s), TKRTC_OK);
  EXPECT_FALSE(s->identity.has_enrollment);
  EXPECT_TRUE(all_zero(s->identity.enrollment_psk));

  // Claimed: clearing leaves the secret and the claim in place.
  ASSERT_EQ(tkrtc_set_enrollment(s, secret.data(), 1700000000), TKRTC_OK);
  {
    std::lock_guard<std::mutex> lock(s->identity.mutex);
    s->identity.enrollment_claimed = true;
    s->identity.enrollment_claimer = claimer;
  }
  EXPECT_EQ(tkrtc_clear_enrollment(s), TKRTC_OK);
  EXPECT_TRUE(s->identity.has_enrollment);
  EXPECT_TRUE(s->identity.enrollment_claimed);
  EXPECT_EQ(s->identity.enrollment_psk, secret);

  // A new secret replaces the claimed one and lifts the claim.
  ASSERT_EQ(tkrtc_set_enrollment(s, secret2.data(), -5), TKRTC_OK);
  EXPECT_EQ(s->identity.enrollment_psk, secret2);
  EXPECT_EQ(s->identity.enrollment_expires, -5);
  EXPECT_FALSE(s->identity.enrollment_claimed);
  EXPECT_TRUE(all_zero(s->identity.enrollment_claimer));
}

TEST_F(Identity, ViewerEnrollmentCode) {
  const Key code = key_of(0x33);
  EXPECT_EQ(tkrtc_is_enrolling(nullptr), 0);
  EXPECT_EQ(tkrtc_set_enrollment_code(nullptr, code.data()), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_is_enrolling(s), 0);
  ASSERT_EQ(tkrtc_set_enrollment_code(s, code.data()), TKRTC_OK);
  EXPECT_EQ(tkrtc_is_enrolling(s), 1);
  EXPECT_EQ(s->identity.enrollment_code, code);
  ASSERT_EQ(tkrtc_set_enrollment_code(s, nullptr), TKRTC_OK);
  EXPECT_EQ(tkrtc_is_enrolling(s), 0);
  EXPECT_TRUE(all_zero(s->identity.enrollment_code));
}

TEST_F(Identity, ResolvingAnEnrollmentRequest) {
  const Key a = key_of(1), b = key_of(2);
  EXPECT_EQ(tkrtc_resolve_enrollment(nullptr, 1), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_resolve_enrollment(s, 1), TKRTC_ERR_STATE);  // nothing pending
  EXPECT_TRUE(enrolled().empty());

  struct Case {
    Key key;
    int accept;
    int decision;
    std::vector<Key> enrolled_after;
  };
  const Case cases[] = {
      {a, 1, 1, {a}},
      {a, 7, 1, {a}},      // already enrolled: no second copy, still accepted
      {b, 0, -1, {a}},     // denied
      {b, -1, 1, {a, b}},  // any non-zero value accepts
  };
  for (const Case &k : cases) {
    park_request(k.key);
    ASSERT_EQ(tkrtc_resolve_enrollment(s, k.accept), TKRTC_OK);
    std::lock_guard<std::mutex> lock(s->decision.mutex);
    EXPECT_FALSE(s->decision.pending);
    EXPECT_EQ(s->decision.value, k.decision);
    EXPECT_EQ(enrolled(), k.enrolled_after);
  }
  // Answered: a second answer finds nothing pending and changes nothing.
  EXPECT_EQ(tkrtc_resolve_enrollment(s, 0), TKRTC_ERR_STATE);
  std::lock_guard<std::mutex> lock(s->decision.mutex);
  EXPECT_EQ(s->decision.value, 1);
}

// The host's decision thread waits on decision_cv while the application answers from another
// thread and replaces the enrolled list from a third.
TEST_F(Identity, ResolveRacesAWaitingThread) {
  for (int round = 0; round < 200; ++round) {
    const Key k = key_of(static_cast<uint8_t>(round));
    park_request(k);
    std::atomic<int> seen{0};
    std::thread waiter([&] {
      std::unique_lock<std::mutex> lock(s->decision.mutex);
      const bool answered =
          s->decision.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !s->decision.pending; });
      seen = answered ? s->decision.value : 99;
      // The waiting thread resets the slot and wipes the key.
      s->decision.value = 0;
      s->decision.key.fill(0);
    });
    std::thread lister([&] {
      const Key other = key_of(0xEE);
      tkrtc_set_enrolled(s, reinterpret_cast<const uint8_t(*)[32]>(other.data()), 1);
    });
    const int accept = round % 2;
    EXPECT_EQ(tkrtc_resolve_enrollment(s, accept), TKRTC_OK);
    waiter.join();
    lister.join();
    EXPECT_EQ(seen.load(), accept ? 1 : -1);
  }
}

TEST(SasCode, DigitsAndDerivation) {
  char out[7];
  struct Case {
    uint32_t v;
    const char *want;
  };
  for (const Case &k : {Case{1000000u, "000000"}, Case{4294967295u, "967295"}, Case{0u, "000000"},
                        Case{999999u, "999999"}, Case{1234567u, "234567"}, Case{42u, "000042"}}) {
    std::memset(out, 'x', sizeof out);
    tkrtc_internal::sas_digits(k.v, out);
    EXPECT_STREQ(out, k.want) << k.v;
  }

  EXPECT_EQ(tkrtc_sas_code(nullptr, out), TKRTC_ERR_INVALID);
  uint8_t input[32];
  EXPECT_EQ(tkrtc_sas_code(input, nullptr), TKRTC_ERR_INVALID);

  // Fixed codes worked out apart from the library: HKDF-SHA256 with a zero salt, the input as
  // key material and "tkrtc-sas-digit" as info, four bytes read big-endian, modulo 10^6,
  // written as six digits (round 5 shows the leading zero).
  const char *const kWant[8] = {"900543", "973678", "789987", "241917", "798643", "061513", "487890", "380751"};
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 32; ++i) input[i] = static_cast<uint8_t>(round * 31 + i * 7);
    ASSERT_EQ(tkrtc_sas_code(input, out), TKRTC_OK);
    EXPECT_STREQ(out, kWant[round]) << "round " << round;
  }
}

}  // namespace
