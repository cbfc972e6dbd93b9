// The SPAKE2 exchange: RFC 9382 appendix B runs byte for byte, invalid shares, the state
// machine and derive_w.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "json_reader.h"
#include "protocol_labels.h"
#include "spake2/spake2.h"

using tkrtc_test::hex;
using tkrtc_test::Json;
using tkrtc_test::unhex;
namespace ts = tkrtc_spake2;
using Bytes = std::vector<std::uint8_t>;
using ts::Result;

namespace tkrtc_spake2 {
// The derived keys, which only tests may look at.
struct Spake2Inspector {
  static const std::uint8_t *ke(const Spake2 &s) { return s.ke_; }
  static const std::uint8_t *kca(const Spake2 &s) { return s.kca_; }
  static const std::uint8_t *kcb(const Spake2 &s) { return s.kcb_; }
};
}  // namespace tkrtc_spake2

namespace {

using Inspector = ts::Spake2Inspector;

// Parsed on the first call and kept in a function static, so references into it, such as the runs
// below, stay valid until the program ends.
const Json &rfc_vectors() {
  static const Json v = tkrtc_test::load_json(std::string(TKRTC_TEST_DATA) + "/spake2-rfc9382.json");
  return v;
}

Bytes ascii(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An empty x becomes a null pointer, which makes create draw its own scalar. A supplied x must
// hold 32 bytes, since create is given no length for it.
std::unique_ptr<ts::Spake2> make(ts::Role role, const Bytes &w, const Bytes &x, const Bytes &id_a, const Bytes &id_b,
                                 const Bytes &aad = {}) {
  return ts::Spake2::create(role, w.data(), w.size(), x.empty() ? nullptr : x.data(), id_a.data(), id_a.size(),
                            id_b.data(), id_b.size(), aad.data(), aad.size());
}

TEST(Spake2Rfc9382, ConstantsMatch) {
  EXPECT_EQ(hex(ts::kM, 33), rfc_vectors()["M"].str());
  EXPECT_EQ(hex(ts::kN, 33), rfc_vectors()["N"].str());
}

TEST(Spake2Rfc9382, AllFourRunsMatch) {
  const auto &runs = rfc_vectors()["vectors"].items;
  ASSERT_EQ(runs.size(), 4u);
  for (const Json &v : runs) {
    const Bytes id_a = ascii(v["A"].str()), id_b = ascii(v["B"].str());
    SCOPED_TRACE(v["A"].str() + "/" + v["B"].str());
    const Bytes w = unhex(v["w"].str());
    // The scalars come from the vectors instead of being drawn; without that the shares, MACs and
    // keys could not be compared with fixed values.
    auto a = make(ts::A, w, unhex(v["x"].str()), id_a, id_b);
    auto b = make(ts::B, w, unhex(v["y"].str()), id_a, id_b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex(a->share(), 65), v["pA"].str());
    EXPECT_EQ(hex(b->share(), 65), v["pB"].str());

    std::uint8_t mac_a[32], mac_b[32];
    ASSERT_EQ(a->finish(b->share(), mac_a), Result::Ok);
    ASSERT_EQ(b->finish(a->share(), mac_b), Result::Ok);
    EXPECT_EQ(hex(mac_a, 32), v["cA"].str());
    EXPECT_EQ(hex(mac_b, 32), v["cB"].str());
    EXPECT_EQ(hex(Inspector::ke(*a), 16), v["Ke"].str());
    EXPECT_EQ(hex(Inspector::ke(*b), 16), v["Ke"].str());
    EXPECT_EQ(hex(Inspector::kca(*a), 16), v["KcA"].str());
    EXPECT_EQ(hex(Inspector::kcb(*a), 16), v["KcB"].str());

    EXPECT_EQ(a->verify(mac_b), Result::Ok);
    EXPECT_EQ(b->verify(mac_a), Result::Ok);
    EXPECT_EQ(a->state(), ts::Spake2::Verified);
    EXPECT_EQ(b->state(), ts::Spake2::Verified);
  }
}

// Two ends with derived w and their own AADs.
class Spake2Test : public ::testing::Test {
 protected:
  // The check is an EXPECT because gtest's ASSERT macros return without a value and so cannot be
  // used in a function that returns Bytes.
  static Bytes w_of(const char *code) {
    Bytes w(ts::kWLen);
    EXPECT_TRUE(ts::derive_w(code, w.data()));
    return w;
  }
  // The defaults give a matching pair, so a test names only what should differ. Each call replaces
  // both ends, which is how a test gets a fresh pair after poisoning one.
  void start(const char *code_a = "123456", const char *code_b = "123456", const Bytes &aad_a = {1, 2},
             const Bytes &aad_b = {1, 2}) {
    a = make(ts::A, w_of(code_a), {}, {}, {}, aad_a);
    b = make(ts::B, w_of(code_b), {}, {}, {}, aad_b);
    ASSERT_TRUE(a && b);
  }
  std::unique_ptr<ts::Spake2> a, b;
  std::uint8_t mac_a[32], mac_b[32];
};

TEST_F(Spake2Test, SameCodeAndAadVerifyBothWays) {
  start();
  EXPECT_EQ(a->share()[0], 0x04);
  ASSERT_EQ(a->finish(b->share(), mac_a), Result::Ok);
  ASSERT_EQ(b->finish(a->share(), mac_b), Result::Ok);
  EXPECT_EQ(a->verify(mac_b), Result::Ok);
  EXPECT_EQ(b->verify(mac_a), Result::Ok);
}

TEST_F(Spake2Test, DifferentCodeOrAadIsAMismatch) {
  struct Case {
    const char *code_b;
    Bytes aad_b;
  };
  // In turn: a code that differs in its last digit, an AAD that differs in its last byte, and an
  // empty AAD against {1, 2}. Both finishes still succeed, and the difference surfaces at verify.
  for (const Case &c : {Case{"123457", {1, 2}}, Case{"123456", {1, 3}}, Case{"123456", {}}}) {
    start("123456", c.code_b, {1, 2}, c.aad_b);
    ASSERT_EQ(a->finish(b->share(), mac_a), Result::Ok);
    ASSERT_EQ(b->finish(a->share(), mac_b), Result::Ok);
    EXPECT_EQ(a->verify(mac_b), Result::Mismatch);
    EXPECT_EQ(b->verify(mac_a), Result::Mismatch);
    EXPECT_EQ(a->state(), ts::Spake2::Poisoned);
  }
}

TEST_F(Spake2Test, UnusableSharesAreBadInputAndPoison) {
  start();
  // Compressed forms of B's (valid) point, an off-curve point, the point at infinity.
  Bytes compressed(b->share(), b->share() + 65);
  // The compressed prefix carries the parity of y: 0x02 when its last byte is even, 0x03 when odd,
  // so a y ending in 0x7B gives 0x03. The buffer stays 65 bytes long because finish takes no
  // length.
  compressed[0] = 0x02 | (b->share()[64] & 1);
  Bytes other_parity = compressed;
  // The opposite parity names the negated point, which is on the curve as well, so neither form is
  // refused for being off it.
  other_parity[0] ^= 1;
  Bytes off_curve(b->share(), b->share() + 65);
  // For a given x only y and p - y lie on the curve, so flipping the low bit of y leaves it, bar a
  // negligible chance.
  off_curve[64] ^= 0x01;
  Bytes infinity(65, 0);
  Bytes hybrid(b->share(), b->share() + 65);
  // The hybrid form holds both coordinates, as the uncompressed one does, plus the parity of y in
  // its prefix. The parity is right here, so the form alone is the reason to refuse.
  hybrid[0] = 0x06 | (b->share()[64] & 1);
  for (const Bytes &share : {compressed, other_parity, off_curve, infinity, hybrid}) {
    SCOPED_TRACE(hex(share).substr(0, 4));
    // A new end for each share, since one refused finish would make the next share fail with
    // WrongState instead of BadInput.
    auto e = make(ts::A, w_of("000000"), {}, {}, {});
    ASSERT_TRUE(e);
    // The 0x77 fill makes the wipe visible: after a refused finish the MAC buffer must read as 32
    // zero bytes, not as its old content.
    std::memset(mac_a, 0x77, sizeof mac_a);
    EXPECT_EQ(e->finish(share.data(), mac_a), Result::BadInput);
    EXPECT_EQ(e->state(), ts::Spake2::Poisoned);
    EXPECT_EQ(hex(mac_a, 32), std::string(64, '0'));
    // Poisoned for good: the genuine share now gets WrongState.
    EXPECT_EQ(e->finish(b->share(), mac_a), Result::WrongState);
    EXPECT_EQ(e->verify(mac_b), Result::WrongState);
  }
}

TEST_F(Spake2Test, ShareThatCancelsToIdentityIsRefused) {
  // As A, a peer share equal to w*N makes Q the identity.
  const Bytes w = w_of("424242");
  auto e = make(ts::A, w, {}, {}, {});
  ASSERT_TRUE(e);
  EC_GROUP *g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BN_CTX *ctx = BN_CTX_new();
  EC_POINT *n = EC_POINT_new(g), *wn = EC_POINT_new(g);
  BIGNUM *raw = BN_bin2bn(w.data(), static_cast<int>(w.size()), nullptr), *wr = BN_new();
  // w is longer than the 32-byte group order, so it is reduced first; the multiple of N stays the
  // same.
  ASSERT_EQ(BN_nnmod(wr, raw, EC_GROUP_get0_order(g), ctx), 1);
  ASSERT_EQ(EC_POINT_oct2point(g, n, ts::kN, 33, ctx), 1);
  ASSERT_EQ(EC_POINT_mul(g, wn, nullptr, n, wr, ctx), 1);
  std::uint8_t enc[65];
  ASSERT_EQ(EC_POINT_point2oct(g, wn, POINT_CONVERSION_UNCOMPRESSED, enc, sizeof enc, ctx), 65u);
  EC_POINT_free(n);
  EC_POINT_free(wn);
  BN_free(raw);
  BN_free(wr);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
  // enc is a well-formed uncompressed point on the curve, so decoding has no ground to refuse it;
  // only the identity that follows from it does.
  EXPECT_EQ(e->finish(enc, mac_a), Result::BadInput);
  EXPECT_EQ(e->state(), ts::Spake2::Poisoned);
}

TEST_F(Spake2Test, CallsOutOfOrder) {
  start();
  EXPECT_EQ(a->verify(mac_b), Result::WrongState);  // verify before finish poisons
  EXPECT_EQ(a->state(), ts::Spake2::Poisoned);
  EXPECT_EQ(a->finish(b->share(), mac_a), Result::WrongState);

  start();
  ASSERT_EQ(a->finish(b->share(), mac_a), Result::Ok);
  EXPECT_EQ(a->finish(b->share(), mac_a), Result::WrongState);  // second finish poisons
  EXPECT_EQ(a->verify(mac_b), Result::WrongState);

  start();
  ASSERT_EQ(a->finish(b->share(), mac_a), Result::Ok);
  ASSERT_EQ(b->finish(a->share(), mac_b), Result::Ok);
  // A null MAC uses up the end's single verify and poisons a, while b keeps its own state and
  // still verifies.
  EXPECT_EQ(a->verify(nullptr), Result::BadInput);
  EXPECT_EQ(a->state(), ts::Spake2::Poisoned);
  EXPECT_EQ(b->verify(mac_a), Result::Ok);
  EXPECT_EQ(b->verify(mac_a), Result::WrongState);  // second verify

  start();
  EXPECT_EQ(a->finish(nullptr, mac_a), Result::BadInput);
  // b is still fresh at this point, so the null output buffer is what gets refused, and that
  // poisons it too.
  EXPECT_EQ(b->finish(a->share(), nullptr), Result::BadInput);
  EXPECT_EQ(b->state(), ts::Spake2::Poisoned);
}

TEST_F(Spake2Test, ScalarsAreGoneAfterTheFirstFinish) {
  start();
  Bytes bad(65, 0);
  // Even a failed finish discards the scalars, so the same secret cannot be run against a second
  // share.
  EXPECT_EQ(a->finish(bad.data(), mac_a), Result::BadInput);
  EXPECT_FALSE(a->holds_scalars());
  EXPECT_TRUE(b->holds_scalars());
  // The share of a remains readable after a is poisoned, and b can still finish with it.
  ASSERT_EQ(b->finish(a->share(), mac_b), Result::Ok);
  EXPECT_FALSE(b->holds_scalars());
}

TEST(Spake2Create, RefusesBadArguments) {
  // A scalar must lie between 1 and the group order minus 1: zero falls below that range, and 32
  // bytes of 0xff lie above the P-256 order.
  Bytes w(48, 9), zero(32, 0), too_big(32, 0xff);
  const std::uint8_t id = 'a';
  EXPECT_FALSE(
      ts::Spake2::create(static_cast<ts::Role>(2), w.data(), w.size(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(ts::Spake2::create(ts::A, w.data(), 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(ts::Spake2::create(ts::A, nullptr, 48, nullptr, nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(ts::Spake2::create(ts::A, w.data(), w.size(), zero.data(), nullptr, 0, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(ts::Spake2::create(ts::A, w.data(), w.size(), too_big.data(), nullptr, 0, nullptr, 0, nullptr, 0));
  // A null pointer is refused when its length is not zero, here for the first identity and next
  // for the AAD. Null with length 0 means empty and is accepted, as the last case shows.
  EXPECT_FALSE(ts::Spake2::create(ts::A, w.data(), w.size(), nullptr, nullptr, 1, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(ts::Spake2::create(ts::A, w.data(), w.size(), nullptr, &id, 1, nullptr, 0, nullptr, 3));
  EXPECT_TRUE(ts::Spake2::create(ts::B, w.data(), w.size(), nullptr, &id, 1, nullptr, 0, nullptr, 0));
}

TEST(Spake2Create, SuppliedScalarIsDeterministic) {
  Bytes w(48, 3), x(32, 5);
  auto one = ts::Spake2::create(ts::A, w.data(), w.size(), x.data(), nullptr, 0, nullptr, 0, nullptr, 0);
  auto two = ts::Spake2::create(ts::A, w.data(), w.size(), x.data(), nullptr, 0, nullptr, 0, nullptr, 0);
  auto drawn = ts::Spake2::create(ts::A, w.data(), w.size(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0);
  ASSERT_TRUE(one && two && drawn);
  EXPECT_EQ(hex(one->share(), 65), hex(two->share(), 65));
  EXPECT_NE(hex(one->share(), 65), hex(drawn->share(), 65));
}

TEST(Spake2DeriveW, AcceptsExactlySixDigits) {
  std::uint8_t w1[48], w2[48];
  EXPECT_TRUE(ts::derive_w("000000", w1));
  EXPECT_TRUE(ts::derive_w("999999", w2));
  EXPECT_NE(hex(w1, 48), hex(w2, 48));
  // Its first six characters are a valid code, so a check that stops after six would accept it.
  const char seven_with_nul_later[] = {'1', '2', '3', '4', '5', '6', '7', '\0'};
  for (const char *bad : {"12345", seven_with_nul_later, "12a456", " 12345", "", "12345\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ts::derive_w(bad, w1));
  }
  EXPECT_FALSE(ts::derive_w(nullptr, w1));
}

TEST(Spake2Aad, PrefixThenBinding) {
  std::uint8_t binding[32];
  for (int i = 0; i < 32; ++i) binding[i] = static_cast<std::uint8_t>(i);
  Bytes aad = ts::aad_for(binding);
  // 16 bytes of prefix and 32 of binding. As binding[i] is i, a shifted or reordered copy would
  // show: aad[21] must be 5.
  ASSERT_EQ(aad.size(), 48u);
  EXPECT_EQ(0, std::memcmp(aad.data(), tkrtc_labels::kSpake2AadPrefix, 16));
  EXPECT_EQ(0, std::memcmp(aad.data() + 16, binding, 32));
}

}  // namespace
