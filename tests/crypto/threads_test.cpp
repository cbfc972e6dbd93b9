// The primitives keep no shared state: handshakes and code comparisons on many threads at
// once all succeed and agree (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "noise/noise.h"
#include "tavik_webrtc.h"

namespace tn = tkrtc_noise;

namespace {

// Runs whole Noise handshakes and code exchanges on several threads at once. Each round makes its
// own keys, handles and buffers and reports a single bool, so the atomic failure counter is the
// only thing the threads write in common. It is read after all of them have been joined.
bool handshake_round(tn::Pattern pattern) {
  std::uint8_t i_priv[32], i_pub[32], r_priv[32], r_pub[32], psk[32];
  std::memset(psk, 0x17, sizeof psk);
  if (!tn::generate_keypair(i_priv, i_pub) || !tn::generate_keypair(r_priv, r_pub)) return false;
  tn::Handshake ini, res;
  std::vector<std::uint8_t> m1, m2, payload;
  tn::CipherState is, ir, rs, rr;
  // The order of the operands is the protocol: set up both ends, pass m1 across and m2 back,
  // compare hashes, then split. The first failure skips the rest.
  if (!ini.initiate(pattern, nullptr, 0, i_priv, r_pub, psk, nullptr) ||
      !res.respond(pattern, nullptr, 0, r_priv, psk, nullptr) || !ini.write_message(nullptr, 0, m1) ||
      !res.read_message(m1.data(), m1.size(), payload) || !res.write_message(nullptr, 0, m2) ||
      !ini.read_message(m2.data(), m2.size(), payload) || !tn::equal(ini.hash(), res.hash(), 32) ||
      !ini.split(is, ir) || !res.split(rs, rr)) {
    return false;
  }
  const std::uint8_t msg[3] = {1, 2, 3};
  std::vector<std::uint8_t> sealed, opened;
  // What the initiator seals with its first cipher state, the responder opens with its second.
  return is.encrypt(nullptr, 0, msg, 3, sealed) && rr.decrypt(nullptr, 0, sealed.data(), sealed.size(), opened) &&
         opened.size() == 3;
}

bool pake_round() {
  char code[7];
  std::uint8_t binding[32] = {5}, sa[65], sb[65], ma[32], mb[32];
  if (tkrtc_pake_new_code(code) != TKRTC_OK) return false;
  tkrtc_pake *a = tkrtc_pake_start(0, code, binding, sa);
  tkrtc_pake *b = tkrtc_pake_start(1, code, binding, sb);
  // Both finishes come before either verify, because each verify needs the MAC the other end's
  // finish writes.
  const bool ok = a && b && tkrtc_pake_finish(a, sb, ma) == 0 && tkrtc_pake_finish(b, sa, mb) == 0 &&
                  tkrtc_pake_verify(a, mb) == 0 && tkrtc_pake_verify(b, ma) == 0;
  tkrtc_pake_free(a);
  tkrtc_pake_free(b);
  return ok;
}

TEST(CryptoThreads, ParallelHandshakesAndExchangesAllSucceed) {
  constexpr int kThreads = 6, kRounds = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < kRounds; ++r) {
        // Threads 0, 2 and 4 do 24 handshakes, half of them with IKpsk1; threads 1, 3 and 5 do 24
        // exchanges.
        const bool ok = (t % 2 == 0) ? handshake_round((r % 2) ? tn::IKpsk1 : tn::IK) : pake_round();
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
