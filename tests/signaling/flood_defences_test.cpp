// The host's load defences on their own: the fair handshake budget against many junk sources
// and a trickle of relayed junk (on a clock the test moves), the lane of trusted addresses
// ahead of them, the forgetting of sources, the limits on cookie answers, the batched receive
// over a real socket, the pre-hashed HMAC key under the cookies, and the keyed hash under the
// host's tables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "signaling/cookie_jar.h"
#include "signaling/datagram_batch.h"
#include "signaling/handshake_budget.h"
#include "signaling/hmac_key.h"
#include "signaling/keyed_hash.h"
#include "signaling/rate_limiter.h"

namespace {

using tkrtc_lan::HandshakeBudget;
using tkrtc_lan::RateLimiter;

constexpr uint32_t kViewer = 0x0a0000fe;

const uint8_t kM1[53] = {9};

// Drives a budget on a millisecond clock: every source asks once per `period_ms` (each at its
// own phase), the host takes what may run after every step, and the test learns when each
// source first ran and how many attempts ran in any window.
struct Sim {
  explicit Sim(const HandshakeBudget::Limits& l) : budget(l) {}

  struct Asker {
    uint32_t ip;
    int64_t start_ms;
    int64_t period_ms;
    int64_t first_run_ms = -1;
    int runs = 0;
  };

  void run_until(int64_t end_ms) {
    for (; now < end_ms; now += 10) {
      for (Asker& a : askers) {
        if (now >= a.start_ms && (now - a.start_ms) % a.period_ms == 0) {
          sockaddr_in from{};
          from.sin_addr.s_addr = a.ip;
          budget.enqueue(a.ip, now, kM1, sizeof kM1, from, 0);
        }
      }
      HandshakeBudget::Attempt out;
      while (budget.next(now, out)) {
        ran.push_back(now);
        for (Asker& a : askers) {
          if (a.ip != out.from.sin_addr.s_addr) continue;
          if (a.first_run_ms < 0) a.first_run_ms = now;
          ++a.runs;
        }
      }
    }
  }
  size_t most_in_any_window(int64_t window_ms) const {
    size_t most = 0;
    for (size_t i = 0, j = 0; j < ran.size(); ++j) {
      while (ran[j] - ran[i] >= window_ms) ++i;
      most = std::max(most, j - i + 1);
    }
    return most;
  }

  HandshakeBudget budget;
  std::vector<Asker> askers;
  std::vector<int64_t> ran;
  int64_t now = 0;
};

TEST(HandshakeBudget, ManyJunkSourcesNeitherLockOutANewViewerNorRaiseTheBound) {
  // 100 addresses, 2 attempts a second each (200/s, every one past the cookie check), under
  // way for a few seconds to a minute before the viewer's first dial. (A viewer that starts
  // within the same second as the flood looks like one more of its sources.)
  for (int64_t viewer_start : {int64_t{2000}, int64_t{3000}, int64_t{20000}, int64_t{61000}}) {
    SCOPED_TRACE(viewer_start);
    Sim sim(HandshakeBudget::kLan);
    for (uint32_t i = 0; i < 100; ++i) sim.askers.push_back({0x0a000100 + i, static_cast<int64_t>(i * 10 % 500), 500});
    sim.askers.push_back({kViewer, viewer_start, 500});
    sim.run_until(viewer_start + 30000);
    const Sim::Asker& viewer = sim.askers.back();
    ASSERT_GE(viewer.first_run_ms, 0);
    // The viewer ran at the first free place: far within its 4 s dial.
    EXPECT_LE(viewer.first_run_ms - viewer_start, 1000);
    // The work stays bounded: a burst of 32 and 3.2 a second, as a count of 32 per 10 s.
    EXPECT_LE(sim.most_in_any_window(10000), 2 * HandshakeBudget::kLan.total);
    EXPECT_LE(sim.ran.size(), HandshakeBudget::kLan.total + static_cast<size_t>(sim.now / 10000.0 * 32) + 1);
  }
}

TEST(HandshakeBudget, OneSourceKeepsItsOwnLimitAndWaitingAttemptsExpire) {
  HandshakeBudget b(HandshakeBudget::kLan);
  sockaddr_in from{};
  HandshakeBudget::Attempt out;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(b.enqueue(kViewer, 0, kM1, sizeof kM1, from, static_cast<uint32_t>(i)));
    ASSERT_TRUE(b.next(0, out));
    EXPECT_EQ(out.conn_id, static_cast<uint32_t>(i));
  }
  EXPECT_FALSE(b.enqueue(kViewer, 10, kM1, sizeof kM1, from, 4)) << "the fifth within 10 s";
  EXPECT_TRUE(b.enqueue(kViewer, 10000, kM1, sizeof kM1, from, 5));
  ASSERT_TRUE(b.next(10000, out));

  // Fill the total from other sources; a waiting attempt is replaced by its source's newer
  // copy and dropped once it has waited a second.
  for (uint32_t i = 0; i < 31; ++i) ASSERT_TRUE(b.allow(0x0a010000 + i, 10000));
  EXPECT_EQ(b.room(10000), 0u);
  const uint32_t waiting_ip = 0x0a0003ff;
  ASSERT_TRUE(b.enqueue(waiting_ip, 10000, kM1, sizeof kM1, from, 7));
  ASSERT_TRUE(b.enqueue(waiting_ip, 10100, kM1, sizeof kM1, from, 8));
  EXPECT_EQ(b.waiting(), 1u);
  EXPECT_FALSE(b.next(10200, out));
  EXPECT_EQ(b.take_dropped(), 0u);
  EXPECT_FALSE(b.next(11100, out)) << "waited a second: dropped before the room came back";
  EXPECT_EQ(b.waiting(), 0u);
  EXPECT_EQ(b.take_dropped(), 1u);
}

TEST(HandshakeBudget, TrustedSourcesRunWhileTheTotalIsFull) {
  HandshakeBudget b(HandshakeBudget::kLan);
  sockaddr_in from{};
  for (uint32_t i = 0; i < 32; ++i) ASSERT_TRUE(b.allow(0x0a010000 + i, 0));
  EXPECT_FALSE(b.allow(0x0a020000, 0));
  b.trust(kViewer, 0);
  HandshakeBudget::Attempt out;
  ASSERT_TRUE(b.enqueue(kViewer, 1, kM1, sizeof kM1, from, 1));
  EXPECT_TRUE(b.next(1, out));
  EXPECT_EQ(b.room(1), 0u) << "a trusted attempt takes no room of the others";
}

TEST(HandshakeBudget, ATrustedSourceRunsAtOnceWhateverWaitsAhead) {
  // The returning viewer was served before (its earlier handshake), which ranks it behind
  // every stranger that never was; trust must put it ahead of all of them regardless.
  struct Case {
    const char* name;
    bool total_used_up;  // the strangers' bucket is empty
    size_t strangers;    // strangers waiting
  } cases[] = {
      {"64 strangers waiting, total used up", true, 64},
      {"64 strangers waiting, total with room", false, 64},
      {"nobody waiting, total used up", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeBudget b(HandshakeBudget::kLan);
    sockaddr_in from{};
    HandshakeBudget::Attempt out;
    int64_t now = 0;
    // The viewer's earlier handshake, after which it became trusted.
    ASSERT_TRUE(b.allow(kViewer, now));
    b.trust(kViewer, now);
    now = 2000;
    if (c.total_used_up) {
      while (b.allow(0x0a010000 + static_cast<uint32_t>(b.room(now)), now)) {}
      ASSERT_EQ(b.room(now), 0u);
    }
    for (uint32_t i = 0; i < c.strangers; ++i) ASSERT_TRUE(b.enqueue(0x0a020000 + i, now, kM1, sizeof kM1, from, i));
    ASSERT_EQ(b.waiting(), c.strangers);
    from.sin_port = 7;
    for (uint32_t dial = 0; dial < 3; ++dial) {
      now += 3000;
      ASSERT_TRUE(b.enqueue(kViewer, now, kM1, sizeof kM1, from, 1000 + dial)) << "dial " << dial;
      ASSERT_TRUE(b.next(now, out)) << "dial " << dial;
      EXPECT_EQ(out.conn_id, 1000 + dial) << "the viewer's attempt runs first";
      EXPECT_EQ(out.from.sin_port, 7);
      // The strangers wait on: they keep their places (unless they expired).
      for (uint32_t i = 0; i < c.strangers; ++i) b.enqueue(0x0a020000 + i, now, kM1, sizeof kM1, from, i);
    }
    // Trust does not lift the viewer's own limit of 4 attempts in 10 s: the dials at 5, 8 and
    // 11 s and this one (the handshake at 0 has left the window), then no more.
    now += 1;
    ASSERT_TRUE(b.enqueue(kViewer, now, kM1, sizeof kM1, from, 2000));
    ASSERT_TRUE(b.next(now, out));
    EXPECT_EQ(out.conn_id, 2000u);
    EXPECT_FALSE(b.enqueue(kViewer, now + 1, kM1, sizeof kM1, from, 2001)) << "the fifth within 10 s";
  }
}

TEST(HandshakeBudget, AReturningViewerIsNotHeldBackByFloodsFromManyAddresses) {
  // Strangers ask twice a second each (message 1s under valid cookies); the viewer, trusted
  // since its handshake before the flood began, dials every 3 s. Each dial must run within
  // one step of the simulation, and the strangers' work stays within its bound.
  for (uint32_t strangers : {100u, 250u, 400u}) {
    SCOPED_TRACE(strangers);
    Sim sim(HandshakeBudget::kLan);
    sim.budget.allow(kViewer, 0);
    sim.budget.trust(kViewer, 0);
    for (uint32_t i = 0; i < strangers; ++i)
      sim.askers.push_back({0x0a000100 + i, static_cast<int64_t>(i * 10 % 500), 500});
    sim.run_until(20000);  // the flood under way, every waiting place taken
    EXPECT_GT(sim.budget.waiting(), 60u);
    const size_t stranger_runs = sim.ran.size();
    for (int dial = 0; dial < 5; ++dial) {
      sim.askers.push_back({kViewer, sim.now, 1'000'000});
      const int64_t asked = sim.now;
      sim.run_until(sim.now + 3000);
      const Sim::Asker viewer = sim.askers.back();
      sim.askers.pop_back();
      EXPECT_EQ(viewer.first_run_ms, asked) << "dial " << dial;
    }
    EXPECT_LE(sim.ran.size() - stranger_runs, 5 + static_cast<size_t>(15000 / 10000.0 * 32) + 1);
  }
}

TEST(HandshakeBudget, ForgetsTheSourceHeardFromLongestAgoThatHasNothingWaiting) {
  // Four sources remembered, each allowed one attempt per window; the total never in the way.
  const HandshakeBudget::Limits small{10000, 1, 100000, 4, 0, 4, 1000};
  HandshakeBudget b(small);
  sockaddr_in from{};
  const uint32_t a = 1, bb = 2, c = 3, d = 4;
  for (uint32_t ip : {a, bb, c, d}) ASSERT_TRUE(b.allow(ip, ip));
  EXPECT_FALSE(b.allow(a, 5)) << "a used its attempt, and is heard from again";
  // A new source takes the place of the one heard from longest ago: b.
  ASSERT_TRUE(b.allow(5, 6));
  EXPECT_EQ(b.sources(), 4u);
  EXPECT_TRUE(b.allow(bb, 7)) << "b was forgotten, so its attempt counts afresh (and c goes)";
  EXPECT_FALSE(b.allow(a, 8)) << "a is still remembered";
  EXPECT_FALSE(b.allow(d, 9)) << "so is d";
  // A source with an attempt waiting is never forgotten, however long ago it was heard.
  const HandshakeBudget::Limits two{10000, 2, 100000, 4, 0, 4, 100000};
  HandshakeBudget w(two);
  ASSERT_TRUE(w.allow(10, 0));
  ASSERT_TRUE(w.enqueue(10, 1, kM1, sizeof kM1, from, 77));  // waits: nobody asks for it yet
  for (uint32_t ip = 11; ip < 40; ++ip) ASSERT_TRUE(w.allow(ip, ip));
  EXPECT_LE(w.sources(), 5u) << "four, and the one that waits";
  HandshakeBudget::Attempt out;
  ASSERT_TRUE(w.next(50, out));
  EXPECT_EQ(out.conn_id, 77u);
  EXPECT_FALSE(w.allow(10, 51)) << "its two attempts (the first and the one that waited) were kept";
}

TEST(HandshakeBudget, RelayedJunkAtFourASecondLeavesTheViewerItsDial) {
  // Relayed signaling has one source. Junk arrives 4 times a second; the viewer sends its
  // message 1 every 0.5 s. Both go through the same budget.
  Sim sim(HandshakeBudget::kRelayed);
  sim.askers.push_back({0, 0, 250});
  sim.run_until(30000);
  const size_t junk_runs = sim.ran.size();
  EXPECT_GT(junk_runs, 100u);
  EXPECT_LE(sim.most_in_any_window(10000), HandshakeBudget::kRelayed.total);
  // Every attempt ran as it came: the budget never filled, so a viewer's dial runs at once.
  EXPECT_EQ(sim.budget.take_dropped(), 0u);
  HandshakeBudget::Attempt out;
  sockaddr_in from{};
  from.sin_port = 1;
  ASSERT_TRUE(sim.budget.enqueue(0, sim.now, kM1, sizeof kM1, from, 42));
  ASSERT_TRUE(sim.budget.next(sim.now, out));
  EXPECT_EQ(out.conn_id, 42u);
}

TEST(RateLimiter, PerSourceBurstAndRateTotalCeilingIdleSourcesForgotten) {
  RateLimiter r(RateLimiter::Limits{10, 10, 1000, 1000, 4096});
  int a = 0, b = 0;
  for (int i = 0; i < 20; ++i) a += r.allow(1, 0) ? 1 : 0;
  EXPECT_EQ(a, 10) << "the burst, then nothing within the same millisecond";
  EXPECT_FALSE(r.allow(1, 50));
  EXPECT_TRUE(r.allow(1, 100)) << "one more after 100 ms at 10 per second";
  for (int i = 0; i < 20; ++i) b += r.allow(2, 100) ? 1 : 0;
  EXPECT_EQ(b, 10) << "another address has a bucket of its own";
  EXPECT_EQ(r.tracked(), 2u);
  r.allow(99, 10000);
  EXPECT_EQ(r.tracked(), 1u) << "full buckets are forgotten";

  RateLimiter total(RateLimiter::Limits{10, 10, 25, 25, 4096});
  int c = 0;
  for (uint32_t ip = 0; ip < 40; ++ip) c += total.allow(ip, 0) ? 1 : 0;
  EXPECT_EQ(c, 25) << "the ceiling of all sources together";
}

// Drives a limiter on a millisecond clock: `busy` addresses ask `rate` times a second each, at
// their own phases; in between, a first-time address and a trusted one ask twice a second.
struct AnswerSim {
  RateLimiter limiter{RateLimiter::kCookieAnswers};
  std::vector<int64_t> answered;  // times of answers to untrusted addresses
  int newcomer_asked = 0, newcomer_answered = 0;
  int trusted_asked = 0, trusted_answered = 0;

  void run(uint32_t busy, int64_t period_ms, int64_t end_ms) {
    const uint32_t trusted = 0x0a0000fd;
    uint32_t newcomer = 0x0b000000;
    for (int64_t now = 0; now < end_ms; ++now) {
      for (uint32_t i = 0; i < busy; ++i) {
        if ((now + i) % period_ms == 0 && limiter.allow(0x0a010000 + i, now)) answered.push_back(now);
      }
      if (now >= 2000 && now % 500 == 0) {
        // Every dial of a viewer that has not been heard from before.
        ++newcomer_asked;
        if (limiter.allow(++newcomer, now)) {
          ++newcomer_answered;
          answered.push_back(now);
        }
        ++trusted_asked;
        trusted_answered += limiter.allow(trusted, now, true) ? 1 : 0;
      }
    }
  }
  size_t most_in_any_second() const {
    size_t most = 0;
    for (size_t i = 0, j = 0; j < answered.size(); ++j) {
      while (answered[j] - answered[i] >= 1000) ++i;
      most = std::max(most, j - i + 1);
    }
    return most;
  }
};

TEST(RateLimiter, AnAddressWithRoomOfItsOwnGetsItsAnswerWhileBusyAddressesUseUpTheCeiling) {
  const struct {
    const char* name;
    uint32_t busy;
    int64_t period_ms;
    bool ceiling_reached;
  } cases[] = {
      {"1000 addresses at 10 a second", 1000, 100, true},
      {"4000 addresses at 2 a second", 4000, 500, true},
      {"100 addresses at 10 a second", 100, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerSim sim;
    sim.run(c.busy, c.period_ms, 6000);
    EXPECT_EQ(sim.newcomer_answered, sim.newcomer_asked);
    EXPECT_EQ(sim.trusted_answered, sim.trusted_asked);
    // The ceiling still bounds every answer to an untrusted address: its burst, then its rate.
    const auto& l = RateLimiter::kCookieAnswers;
    EXPECT_LE(static_cast<double>(sim.answered.size()), l.total_burst + l.total_rate * 6);
    EXPECT_LE(static_cast<double>(sim.most_in_any_second()), l.total_burst + l.total_rate);
    if (c.ceiling_reached) {
      EXPECT_GE(static_cast<double>(sim.answered.size()), l.total_rate * 5);
    }
  }
}

TEST(RateLimiter, TrustedAddressesKeepTheirOwnLimitAndCheckingHasNoCeiling) {
  RateLimiter r(RateLimiter::kCookieAnswers);
  // Beyond the ceiling: 3000 first contacts in one instant, 2500 answered.
  int first = 0;
  for (uint32_t ip = 0; ip < 3000; ++ip) first += r.allow(0x0a100000 + ip, 0) ? 1 : 0;
  EXPECT_EQ(first, 2500);
  EXPECT_FALSE(r.allow(0x0b000001, 0)) << "an untrusted newcomer waits for the ceiling";
  int trusted = 0;
  for (int i = 0; i < 20; ++i) trusted += r.allow(0x0a0000fd, 0, true) ? 1 : 0;
  EXPECT_EQ(trusted, 10) << "a trusted address: its own burst, no more";
  EXPECT_TRUE(r.allow(0x0a0000fd, 100, true)) << "and its own rate";

  // The cookie checks have no ceiling in all: 4096 addresses and more, each at its own limit.
  RateLimiter checks(RateLimiter::kCookieChecks);
  size_t allowed = 0;
  for (int64_t now = 0; now < 1000; now += 5) {
    for (uint32_t ip = 0; ip < 5000; ++ip) allowed += checks.allow(0x0a200000 + ip, now) ? 1 : 0;
  }
  EXPECT_EQ(allowed, size_t{5000} * 200) << "every address once every 5 ms: within 200 a second";
  int over = 0;
  for (int i = 0; i < 400; ++i) over += checks.allow(0x0a200000, 1000) ? 1 : 0;
  EXPECT_LE(over, 200) << "one address beyond its own rate is still held back";
}

TEST(DatagramBatch, OneCallTakesEverythingWaitingUpToItsSlots) {
  const auto open = [](sockaddr_in& addr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
  };
  sockaddr_in a{}, b{};
  const int fa = open(a), fb = open(b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  tkrtc_signaling::DatagramBatch batch(8);
  EXPECT_EQ(batch.fill_from_socket(fb, 20), 0) << "nothing waiting";
  for (uint8_t i = 0; i < 11; ++i) {
    std::vector<uint8_t> d(1 + i, i);
    ASSERT_EQ(::sendto(fa, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&b), sizeof b),
              static_cast<ssize_t>(d.size()));
  }
  ASSERT_EQ(batch.fill_from_socket(fb, 2000), 8);
  for (size_t i = 0; i < batch.count(); ++i) {
    EXPECT_EQ(batch.length(i), i + 1);
    EXPECT_EQ(batch.data(i)[0], i);
    EXPECT_EQ(batch.from(i).sin_port, a.sin_port);
  }
  ASSERT_EQ(batch.fill_from_socket(fb, 2000), 3);
  EXPECT_EQ(batch.length(2), 11u);
  ::close(fa);
  ::close(fb);
  EXPECT_EQ(batch.fill_from_socket(fb, 20), -1) << "a closed socket ends reading";
}

TEST(HmacKey, MatchesOneShotHmacForKeysAndMessagesOfEverySize) {
  for (size_t key_len : {size_t{0}, size_t{4}, size_t{32}, size_t{64}}) {
    for (size_t msg_len : {size_t{0}, size_t{14}, size_t{55}, size_t{56}, size_t{64}, size_t{200}}) {
      // One spare byte each, so that an empty key or message still has an address.
      std::vector<uint8_t> key(key_len + 1), msg(msg_len + 1);
      RAND_bytes(key.data(), static_cast<int>(key.size()));
      RAND_bytes(msg.data(), static_cast<int>(msg.size()));
      tkrtc_lan::HmacKey k;
      uint8_t got[32], split[32], want[32];
      unsigned int n = 0;
      ASSERT_TRUE(k.set(key.data(), key_len));
      ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key_len), msg.data(), msg_len, want, &n), nullptr);
      ASSERT_TRUE(k.mac(msg.data(), msg_len, got));
      ASSERT_TRUE(k.mac2(msg.data(), msg_len / 2, msg.data() + msg_len / 2, msg_len - msg_len / 2, split));
      EXPECT_EQ(0, std::memcmp(got, want, 32)) << key_len << "/" << msg_len;
      EXPECT_EQ(0, std::memcmp(split, want, 32)) << key_len << "/" << msg_len;
    }
  }
  tkrtc_lan::HmacKey too_long;
  const std::vector<uint8_t> key(65, 1);
  EXPECT_FALSE(too_long.set(key.data(), key.size()));
  uint8_t out[32];
  EXPECT_FALSE(too_long.mac(key.data(), 1, out));
}

TEST(KeyedHash, IsSipHash24UnderItsKeyAndDiffersFromKeyToKey) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  for (size_t len = 0; len <= 40; ++len) {
    uint8_t key[16], msg[41];
    RAND_bytes(key, sizeof key);
    RAND_bytes(msg, sizeof msg);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    size_t size = 8;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    uint8_t want[8];
    size_t out_len = 0;
    ASSERT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    ASSERT_EQ(EVP_MAC_update(ctx, msg, len), 1);
    ASSERT_EQ(EVP_MAC_final(ctx, want, &out_len, sizeof want), 1);
    EVP_MAC_CTX_free(ctx);
    ASSERT_EQ(out_len, 8u);
    uint64_t expect = 0;
    for (int i = 7; i >= 0; --i) expect = (expect << 8) | want[i];
    EXPECT_EQ(tkrtc_lan::KeyedHash(key)(msg, len), expect) << len;
  }
  EVP_MAC_free(mac);
  // Each table draws a key of its own: the same input lands elsewhere.
  const uint8_t input[4] = {10, 0, 0, 1};
  EXPECT_NE(tkrtc_lan::KeyedHash()(input, 4), tkrtc_lan::KeyedHash()(input, 4));
}

TEST(CookieJar, TheRefutingCheckHandsOutTheCurrentCookie) {
  tkrtc_lan::CookieJar jar;
  uint8_t secret[32];
  RAND_bytes(secret, sizeof secret);
  jar.set_secret(secret);
  const uint32_t ip = htonl(0xc0a80114);
  const uint16_t port = htons(50000);
  uint8_t current[16], previous[16], fresh[16];
  ASSERT_TRUE(jar.make_at(ip, port, 100, current));
  ASSERT_TRUE(jar.make_at(ip, port, 99, previous));
  const uint8_t junk[16] = {1};
  const struct {
    const uint8_t* cookie;
    bool valid;
  } cases[] = {{current, true}, {previous, true}, {junk, false}};
  for (const auto& c : cases) {
    bool fresh_ok = false;
    EXPECT_EQ(jar.check(ip, port, 100 * 30 + 7, c.cookie, fresh, fresh_ok), c.valid);
    EXPECT_TRUE(fresh_ok);
    EXPECT_EQ(0, std::memcmp(fresh, current, 16));
  }
}

}  // namespace
