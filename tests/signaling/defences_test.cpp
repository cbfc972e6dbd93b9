// The LAN defences against their numbers: cookie epochs and ports, per-source and global
// attempt budgets, trusted addresses, replay entries (also against the plain rule on a long
// random run), and refusal tags.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "base/byte_order.h"
#include "noise/noise.h"
#include "protocol_labels.h"
#include "signaling/cookie_jar.h"
#include "signaling/datagrams.h"
#include "signaling/refusal_tag.h"
#include "signaling/replay_guard.h"
#include "signaling/source_budget.h"

namespace {

using tkrtc_lan::CookieJar;
using tkrtc_lan::ReplayGuard;
using tkrtc_lan::SourceBudget;

uint32_t ip_of(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

struct Jar {
  CookieJar jar;
  Jar() {
    uint8_t s[32];
    RAND_bytes(s, sizeof(s));
    jar.set_secret(s);
  }
};

// ---- CookieJar ----------------------------------------------------------------------------

TEST(CookieJar, EpochIsFloorOfThirtySeconds) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 0},   {29, 0},   {30, 1},   {59, 1},   {60, 2},
                                               {-1, -1}, {-30, -1}, {-31, -2}, {-60, -2}, {-61, -3}};
  for (auto [s, e] : cases) EXPECT_EQ(CookieJar::epoch_of(s), e) << s;
}

TEST(CookieJar, ValidForTheEpochOfItsMakingAndTheNext) {
  Jar j;
  const uint32_t ip = ip_of("192.168.1.20");
  const uint16_t port = htons(40000);
  for (int64_t made : {int64_t{29}, int64_t{30}, int64_t{1000}, int64_t{-1}}) {
    uint8_t c[16];
    ASSERT_TRUE(j.jar.make_at(ip, port, CookieJar::epoch_of(made), c));
    const int64_t next_epoch_end = (CookieJar::epoch_of(made) + 2) * 30;  // first refused second
    EXPECT_TRUE(j.jar.check(ip, port, made, c));
    EXPECT_TRUE(j.jar.check(ip, port, next_epoch_end - 1, c)) << made;
    EXPECT_FALSE(j.jar.check(ip, port, next_epoch_end, c)) << made;
    EXPECT_FALSE(j.jar.check(ip, port, made - 30, c)) << "not before its epoch";
  }
  // The last second of an epoch: still good 30 s later, refused after two boundaries.
  uint8_t c[16];
  ASSERT_TRUE(j.jar.make_at(ip, port, CookieJar::epoch_of(29), c));
  EXPECT_TRUE(j.jar.check(ip, port, 59, c));
  EXPECT_FALSE(j.jar.check(ip, port, 60, c));
}

TEST(CookieJar, BoundToAddressPortAndSecret) {
  Jar j;
  const uint32_t ip = ip_of("10.1.2.3");
  const uint16_t port = htons(5000);
  uint8_t c[16];
  ASSERT_TRUE(j.jar.make_at(ip, port, 10, c));
  EXPECT_TRUE(j.jar.check(ip, port, 300, c));
  EXPECT_FALSE(j.jar.check(ip, htons(5001), 300, c)) << "another port";
  EXPECT_FALSE(j.jar.check(ip_of("10.1.2.4"), port, 300, c)) << "another address";
  for (int bit = 0; bit < 128; ++bit) {
    uint8_t d[16];
    memcpy(d, c, 16);
    d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(j.jar.check(ip, port, 300, d));
  }
  // A restart draws a new secret: every earlier cookie is refused.
  uint8_t s2[32];
  RAND_bytes(s2, sizeof(s2));
  j.jar.set_secret(s2);
  EXPECT_FALSE(j.jar.check(ip, port, 300, c));
}

TEST(CookieJar, DerivationLayout) {
  uint8_t secret[32];
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(i);
  CookieJar jar;
  jar.set_secret(secret);
  const uint32_t ip = ip_of("192.168.0.7");
  const uint16_t port = htons(0x1234);
  uint8_t c[16];
  ASSERT_TRUE(jar.make_at(ip, port, -2, c));
  const uint8_t ikm[14] = {192, 168, 0, 7, 0x12, 0x34, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
  uint8_t expect[16];
  ASSERT_TRUE(tkrtc_noise::hkdf_sha256(secret, 32, ikm, 14, reinterpret_cast<const uint8_t*>(tkrtc_labels::kCookie), 26,
                                       expect, 16));
  EXPECT_EQ(0, memcmp(c, expect, 16));
}

TEST(CookieJar, WithoutASecretNothingIsMadeOrAccepted) {
  CookieJar jar;
  uint8_t c[16] = {};
  EXPECT_FALSE(jar.make_at(1, 2, 3, c));
  EXPECT_FALSE(jar.check(1, 2, 90, c));
  Jar j;
  ASSERT_TRUE(j.jar.make_at(1, 2, 3, c));
  j.jar.clear();
  EXPECT_FALSE(j.jar.check(1, 2, 90, c));
}

// ---- SourceBudget -------------------------------------------------------------------------

TEST(SourceBudget, FourAttemptsPerSourceInTenSeconds) {
  SourceBudget b;
  const uint32_t a = ip_of("192.168.1.2");
  for (int64_t t : {0, 1000, 2000, 3000}) EXPECT_TRUE(b.allow(a, t));
  EXPECT_FALSE(b.allow(a, 4000));
  EXPECT_FALSE(b.allow(a, 9999)) << "the oldest is 9999 ms old";
  // Denied attempts recorded nothing: at 10000 the oldest has left the window.
  EXPECT_TRUE(b.allow(a, 10000));
  EXPECT_FALSE(b.allow(a, 10999));
  EXPECT_TRUE(b.allow(a, 11000));
  EXPECT_TRUE(b.allow(ip_of("192.168.1.3"), 11000)) << "other sources are unaffected";
}

TEST(SourceBudget, GlobalLimitOf32UntrustedAttemptsTrustedExempt) {
  SourceBudget b;
  const uint32_t trusted = ip_of("192.168.9.9");
  b.trust(trusted, 0);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_TRUE(b.allow(htonl(0x0a000001 + i), 100 + i)) << i;
  EXPECT_FALSE(b.allow(htonl(0x0a0000ff), 200)) << "the 33rd address";
  EXPECT_FALSE(b.allow(htonl(0x0a000001), 200)) << "a known untrusted one too";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.allow(trusted, 300 + i)) << "trusted, attempt " << i;
  EXPECT_FALSE(b.allow(trusted, 400)) << "the per-source limit still applies";
  EXPECT_EQ(b.recent_count(), 32u) << "trusted attempts do not count globally";
  // Once the first attempts age out, room returns.
  EXPECT_FALSE(b.allow(htonl(0x0a0000ff), 10099));
  EXPECT_TRUE(b.allow(htonl(0x0a0000ff), 10100));
}

TEST(SourceBudget, SeventeenthTrustedEvictsTheLeastRecent) {
  SourceBudget b;
  for (uint32_t i = 0; i < 16; ++i) b.trust(htonl(0xc0a80001 + i), 1000 + i);
  b.trust(htonl(0xc0a80001), 5000);  // refreshed: no longer the oldest
  b.trust(htonl(0xc0a80100), 6000);
  EXPECT_EQ(b.trusted_count(), 16u);
  EXPECT_TRUE(b.is_trusted(htonl(0xc0a80001)));
  EXPECT_FALSE(b.is_trusted(htonl(0xc0a80002)));
  EXPECT_TRUE(b.is_trusted(htonl(0xc0a80100)));
}

TEST(SourceBudget, AtMost64SourcesTheQuietestGoes) {
  SourceBudget b;
  // Trusted churn is the only way past 32 untrusted sources: 4 generations of 16.
  uint32_t next = 0x0a000001;
  int64_t t = 0;
  for (int gen = 0; gen < 4; ++gen) {
    for (int i = 0; i < 16; ++i) b.trust(htonl(next + i), t);
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(b.allow(htonl(next + i), ++t));
    next += 16;
  }
  EXPECT_EQ(b.source_count(), 64u);
  // Give the first source a second, later attempt so that the second is now the quietest.
  b.trust(htonl(0x0a000001), t);
  EXPECT_TRUE(b.allow(htonl(0x0a000001), ++t));
  EXPECT_TRUE(b.allow(htonl(0x0a000100), ++t));
  EXPECT_EQ(b.source_count(), 64u);
  // The evicted source starts afresh: 4 attempts allowed.
  b.trust(htonl(0x0a000002), t);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.allow(htonl(0x0a000002), ++t)) << i;
  EXPECT_FALSE(b.allow(htonl(0x0a000002), ++t));
}

// ---- ReplayGuard --------------------------------------------------------------------------

std::array<uint8_t, 32> key_n(uint32_t n) {
  std::array<uint8_t, 32> k{};
  memcpy(k.data(), &n, sizeof(n));
  k[31] = 0x5a;
  return k;
}

TEST(ReplayGuard, RemembersUntilFiveMinutesPastTheTimestamp) {
  ReplayGuard g;
  const int64_t now = 1'700'000'000'000;
  auto e = key_n(1);
  EXPECT_FALSE(g.seen(e.data(), now));
  g.remember(e.data(), now, now);
  EXPECT_TRUE(g.seen(e.data(), now + 300000));
  EXPECT_FALSE(g.seen(e.data(), now + 300001));
  // A timestamp 4 minutes ahead protects for 9 minutes of host time.
  auto f = key_n(2);
  g.remember(f.data(), now + 240000, now);
  EXPECT_TRUE(g.seen(f.data(), now + 540000));
  EXPECT_FALSE(g.seen(f.data(), now + 540001));
}

TEST(ReplayGuard, ExpiryFollowsTimestampsNotInsertionOrder) {
  ReplayGuard g;
  const int64_t now = 1'000'000;
  auto late = key_n(1), early = key_n(2);
  g.remember(late.data(), now + 100000, now);
  g.remember(early.data(), now - 100000, now);
  g.expire(now + 200001);
  EXPECT_EQ(g.size(), 1u);
  EXPECT_TRUE(g.seen(late.data(), now + 200001));
  EXPECT_FALSE(g.seen(early.data(), now + 200001));
}

TEST(ReplayGuard, The2049thKeyEvictsTheOldestInserted) {
  ReplayGuard g;
  const int64_t now = 5'000'000;
  for (uint32_t i = 0; i < 2048; ++i) g.remember(key_n(i).data(), now, now);
  EXPECT_EQ(g.size(), 2048u);
  EXPECT_TRUE(g.seen(key_n(0).data(), now));
  g.remember(key_n(2048).data(), now, now);
  EXPECT_EQ(g.size(), 2048u);
  EXPECT_FALSE(g.seen(key_n(0).data(), now));
  EXPECT_TRUE(g.seen(key_n(1).data(), now));
  EXPECT_TRUE(g.seen(key_n(2048).data(), now));
}

TEST(ReplayGuard, TheCapCountsLiveEntriesAndEachCopyOfAKeyLivesOnItsOwn) {
  ReplayGuard g;
  const int64_t now = 10'000'000;
  // Key 0 twice: first with a short life, then among the last inserted with a long one.
  g.remember(key_n(0).data(), now - 299'000, now);  // expires at now + 1000
  for (uint32_t i = 1; i < 1024; ++i) g.remember(key_n(i).data(), now + 200'000, now);
  for (uint32_t i = 1024; i < 2047; ++i) g.remember(key_n(i).data(), now - 299'500, now);  // now + 500
  g.remember(key_n(0).data(), now, now);
  EXPECT_EQ(g.size(), 2048u);
  // The short-lived ones (the first copy of key 0 among them) expire from the middle: the cap
  // counts only what is left, so nothing else is pushed out.
  for (uint32_t i = 3000; i < 4000; ++i) g.remember(key_n(i).data(), now, now + 1001);
  EXPECT_EQ(g.size(), 2024u);
  EXPECT_TRUE(g.seen(key_n(1).data(), now + 1001)) << "the oldest live entry is still there";
  EXPECT_TRUE(g.seen(key_n(0).data(), now + 1001)) << "the second copy outlives the first";
  // Now full again: each new key pushes out the oldest inserted live one.
  for (uint32_t i = 4000; i < 4024; ++i) g.remember(key_n(i).data(), now, now + 1001);
  EXPECT_EQ(g.size(), 2048u);
  g.remember(key_n(5000).data(), now, now + 1001);
  EXPECT_FALSE(g.seen(key_n(1).data(), now + 1001));
  EXPECT_TRUE(g.seen(key_n(2).data(), now + 1001));
  EXPECT_TRUE(g.seen(key_n(0).data(), now + 1001));
  EXPECT_FALSE(g.seen(key_n(0).data(), now + 300'001)) << "until its own expiry";
}

// The rule in its plainest form: one queue in order of insertion, scanned for each question.
class PlainReplayRule {
 public:
  void expire(int64_t now) {
    q_.erase(std::remove_if(q_.begin(), q_.end(), [now](const auto& x) { return x.second < now; }), q_.end());
  }
  bool seen(const std::array<uint8_t, 32>& e, int64_t now) {
    expire(now);
    return std::any_of(q_.begin(), q_.end(), [&](const auto& x) { return x.first == e; });
  }
  void remember(const std::array<uint8_t, 32>& e, int64_t ts, int64_t now) {
    expire(now);
    if (q_.size() >= ReplayGuard::kMaxEntries) q_.pop_front();
    const int64_t max = std::numeric_limits<int64_t>::max();
    q_.emplace_back(e, ts > max - ReplayGuard::kProtectMs ? max : ts + ReplayGuard::kProtectMs);
  }
  size_t size() const { return q_.size(); }

 private:
  std::deque<std::pair<std::array<uint8_t, 32>, int64_t>> q_;
};

TEST(ReplayGuard, AnswersAsThePlainRuleOverALongRandomRun) {
  // Timestamps anywhere in the accepted skew (so expiry runs out of insertion order), keys
  // drawn from a pool (so some are remembered twice), time moving in steps and in jumps, and
  // more live keys than the cap for long stretches.
  std::mt19937 rng(20240611);
  ReplayGuard g;
  PlainReplayRule rule;
  int64_t now = 1'700'000'000'000;
  size_t most = 0;
  for (int op = 0; op < 20000; ++op) {
    const auto e = key_n(static_cast<uint32_t>(rng() % 6000));
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        const int64_t ts = now + static_cast<int64_t>(rng() % 600001) - 300000;
        g.remember(e.data(), ts, now);
        rule.remember(e, ts, now);
        break;
      }
      case 5:
        g.expire(now);
        rule.expire(now);
        break;
      default:
        ASSERT_EQ(g.seen(e.data(), now), rule.seen(e, now)) << "operation " << op;
    }
    ASSERT_EQ(g.size(), rule.size()) << "operation " << op;
    most = std::max(most, rule.size());
    now += (op % 5000 == 4999) ? 400000 : static_cast<int64_t>(rng() % 20);
  }
  EXPECT_EQ(most, ReplayGuard::kMaxEntries) << "the run reached the cap";
}

TEST(ReplayGuard, ExtremeTimestampsDoNotOverflow) {
  ReplayGuard g;
  auto e = key_n(3);
  g.remember(e.data(), INT64_MAX - 5, 0);
  EXPECT_TRUE(g.seen(e.data(), INT64_MAX));
  g.remember(key_n(4).data(), INT64_MIN, 0);
  EXPECT_FALSE(g.seen(key_n(4).data(), 0));
}

// ---- Refusal tags -------------------------------------------------------------------------

struct RefusalInputs {
  uint8_t es[32];
  uint8_t refusal[6];
  uint8_t header[21];
  uint8_t e[32];
  RefusalInputs() {
    RAND_bytes(es, 32);
    RAND_bytes(header, 21);
    RAND_bytes(e, 32);
    auto h = tkrtc_signaling::build_refusal_header(0x01020304, 3);
    memcpy(refusal, h.data(), 6);
  }
  std::array<uint8_t, 16> tag() const {
    std::array<uint8_t, 16> t{};
    EXPECT_TRUE(tkrtc_lan::refusal_tag(es, refusal, header, 21, e, t.data()));
    return t;
  }
};

TEST(RefusalTag, AnyCoveredByteChangesTheTag) {
  RefusalInputs in;
  const auto base = in.tag();
  struct Field {
    const char* name;
    uint8_t* p;
    size_t n;
  } fields[] = {{"es", in.es, 32}, {"refusal", in.refusal, 6}, {"header", in.header, 21}, {"e", in.e, 32}};
  for (const Field& f : fields) {
    for (size_t i = 0; i < f.n; ++i) {
      f.p[i] ^= 0x80;
      EXPECT_NE(in.tag(), base) << f.name << " byte " << i;
      f.p[i] ^= 0x80;
    }
  }
  EXPECT_EQ(in.tag(), base);
  uint8_t out[16];
  EXPECT_FALSE(tkrtc_lan::refusal_tag(in.es, in.refusal, in.header, 20, in.e, out));
  EXPECT_FALSE(tkrtc_lan::refusal_tag(in.es, in.refusal, in.header, 22, in.e, out));
}

TEST(RefusalTag, ViewerCheckFailsOnAnyAlteredRefusalByte) {
  uint8_t es[32];
  RAND_bytes(es, 32);
  std::vector<uint8_t> m1(125);
  RAND_bytes(m1.data(), static_cast<int>(m1.size()));
  m1[0] = tkrtc_signaling::kDgM1;
  std::vector<uint8_t> r;
  ASSERT_TRUE(tkrtc_lan::make_refusal(es, tkrtc_signaling::kRefuseClock, m1.data(), m1.size(), r));
  ASSERT_EQ(r.size(), 22u);
  EXPECT_EQ(memcmp(r.data() + 1, m1.data() + 1, 4), 0) << "copies the connection id";
  EXPECT_TRUE(tkrtc_lan::check_refusal(es, r.data(), r.size(), m1.data(), m1.data() + 21));
  for (size_t i = 0; i < r.size(); ++i) {
    auto d = r;
    d[i] ^= 1;
    EXPECT_FALSE(tkrtc_lan::check_refusal(es, d.data(), d.size(), m1.data(), m1.data() + 21)) << i;
  }
  // Computed for another message 1: another ephemeral key or another cookie field.
  auto other = m1;
  other[30] ^= 1;
  EXPECT_FALSE(tkrtc_lan::check_refusal(es, r.data(), r.size(), other.data(), other.data() + 21));
  other = m1;
  other[10] ^= 1;
  EXPECT_FALSE(tkrtc_lan::check_refusal(es, r.data(), r.size(), other.data(), other.data() + 21));
  // The untagged form never checks.
  auto u = tkrtc_signaling::build_untagged_refusal(tkrtc::get32(m1.data() + 1));
  EXPECT_FALSE(tkrtc_lan::check_refusal(es, u.data(), u.size(), m1.data(), m1.data() + 21));
}

}  // namespace
