// CPU cost of the pairing cryptography: a whole IK / IKpsk1 handshake with both sides in one
// thread, ChaCha20-Poly1305 records of signaling sizes, and a full code comparison.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "noise/noise.h"
#include "spake2/spake2.h"
#include "tavik_webrtc.h"

namespace tn = tkrtc_noise;

namespace {

// Static key pairs for both sides and a fixed pre-shared key. The handshake benchmarks build this
// before their timed loop, so its key generation is not part of the result.
struct Keys {
  std::uint8_t i_priv[32], i_pub[32], r_priv[32], r_pub[32], psk[32];
  Keys() {
    tn::generate_keypair(i_priv, i_pub);
    tn::generate_keypair(r_priv, r_pub);
    std::memset(psk, 0x42, sizeof psk);
  }
};

// Both sides: set-up, message 1 and 2 (each with a fresh ephemeral key pair), split.
bool one_handshake(tn::Pattern pattern, const Keys &k, bool fresh_statics) {
  std::uint8_t i_priv[32], i_pub[32], r_priv[32], r_pub[32];
  if (fresh_statics) {
    if (!tn::generate_keypair(i_priv, i_pub) || !tn::generate_keypair(r_priv, r_pub)) return false;
  } else {
    // The initiator's public key is not copied, because the handshake below takes only its private
    // key and the responder's public one.
    std::memcpy(i_priv, k.i_priv, 32);
    std::memcpy(r_priv, k.r_priv, 32);
    std::memcpy(r_pub, k.r_pub, 32);
  }
  // Both sides must pass the same prologue, since Noise hashes it into the transcript and a
  // difference would make message 1 fail to decrypt.
  static const std::uint8_t prologue[40] = {};
  tn::Handshake ini, res;
  std::vector<std::uint8_t> m1, m2, payload;
  tn::CipherState is, ir, rs, rr;
  const std::uint8_t body[40] = {};
  // The && chain fixes the order and stops at the first failure: message 1 is read before the
  // responder writes message 2, and each side splits only after both messages. The psk is passed
  // for either pattern, though plain IK has no psk token in Noise.
  return ini.initiate(pattern, prologue, sizeof prologue, i_priv, r_pub, k.psk, nullptr) &&
         res.respond(pattern, prologue, sizeof prologue, r_priv, k.psk, nullptr) &&
         ini.write_message(body, sizeof body, m1) && res.read_message(m1.data(), m1.size(), payload) &&
         res.write_message(body, sizeof body, m2) && ini.read_message(m2.data(), m2.size(), payload) &&
         ini.split(is, ir) && res.split(rs, rr);
}

void BM_NoiseIK_Handshake(benchmark::State &state) {
  Keys k;
  for (auto _ : state) {
    if (!one_handshake(tn::IK, k, false)) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_NoiseIK_Handshake);

// Differs from the benchmark above only in drawing two new static key pairs per iteration, so the
// gap between the two results is the cost of that generation.
void BM_NoiseIK_HandshakeWithStaticKeygen(benchmark::State &state) {
  Keys k;
  for (auto _ : state) {
    if (!one_handshake(tn::IK, k, true)) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_NoiseIK_HandshakeWithStaticKeygen);

void BM_NoiseIKpsk1_Handshake(benchmark::State &state) {
  Keys k;
  for (auto _ : state) {
    if (!one_handshake(tn::IKpsk1, k, false)) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_NoiseIKpsk1_Handshake);

void BM_X25519_Agreement(benchmark::State &state) {
  Keys k;
  std::uint8_t out[32];
  // DoNotOptimize keeps the compiler from discarding the otherwise unused result.
  for (auto _ : state) benchmark::DoNotOptimize(tn::dh(k.i_priv, k.r_pub, out));
}
BENCHMARK(BM_X25519_Agreement);

void BM_X25519_PublicKey(benchmark::State &state) {
  Keys k;
  std::uint8_t out[32];
  for (auto _ : state) benchmark::DoNotOptimize(tn::public_key(k.i_priv, out));
}
BENCHMARK(BM_X25519_PublicKey);

void BM_X25519_GenerateKeypair(benchmark::State &state) {
  std::uint8_t priv[32], pub[32];
  for (auto _ : state) benchmark::DoNotOptimize(tn::generate_keypair(priv, pub));
}
BENCHMARK(BM_X25519_GenerateKeypair);

void BM_CipherState_Seal(benchmark::State &state) {
  std::uint8_t key[32] = {1};
  tn::CipherState cs;
  cs.initialize(key);
  std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0xAB), out;
  const std::uint8_t ad[13] = {};
  for (auto _ : state) {
    // Passing the position 7 explicitly lets each iteration seal the same input at the same place,
    // so the work does not vary.
    if (!cs.encrypt_at(7, ad, sizeof ad, in.data(), in.size(), out)) state.SkipWithError("seal failed");
  }
  // Counts plaintext only: 1000 iterations at 1200 bytes give 1,200,000 bytes, without the tag or
  // the 13 bytes of associated data.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CipherState_Seal)->Arg(64)->Arg(1200);

void BM_CipherState_Open(benchmark::State &state) {
  std::uint8_t key[32] = {1};
  tn::CipherState cs;
  cs.initialize(key);
  std::vector<std::uint8_t> in(static_cast<std::size_t>(state.range(0)), 0xAB), sealed, out;
  const std::uint8_t ad[13] = {};
  // Sealed once outside the loop so that only opening is timed. The key, position and associated
  // data must match those in decrypt_at, or authentication fails.
  cs.encrypt_at(7, ad, sizeof ad, in.data(), in.size(), sealed);
  for (auto _ : state) {
    if (!cs.decrypt_at(7, ad, sizeof ad, sealed.data(), sealed.size(), out)) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CipherState_Open)->Arg(64)->Arg(1200);

// Both ends through the exported functions: start, finish, verify, free.
void BM_Spake2_Exchange(benchmark::State &state) {
  std::uint8_t binding[32] = {9};
  for (auto _ : state) {
    std::uint8_t sa[65], sb[65], ma[32], mb[32];
    tkrtc_pake *a = tkrtc_pake_start(0, "482913", binding, sa);
    tkrtc_pake *b = tkrtc_pake_start(1, "482913", binding, sb);
    // Each side finishes with the other's share and then verifies the other's confirmation, so
    // both finish calls must come before either verify.
    const bool ok = a && b && tkrtc_pake_finish(a, sb, ma) == 0 && tkrtc_pake_finish(b, sa, mb) == 0 &&
                    tkrtc_pake_verify(a, mb) == 0 && tkrtc_pake_verify(b, ma) == 0;
    // Freed before the result is checked, so a failed exchange releases its states too; the cost
    // counts towards the timing.
    tkrtc_pake_free(a);
    tkrtc_pake_free(b);
    if (!ok) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_Spake2_Exchange);

}  // namespace

BENCHMARK_MAIN();
