// The Noise cipher state: the RFC 8439 AEAD under the Noise nonce layout, nonce rules,
// moves and tamper detection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "json_reader.h"
#include "noise/noise.h"
#include "noise/noise_internal.h"

using tkrtc_test::hex;
using tkrtc_test::unhex;
namespace tn = tkrtc_noise;

namespace tkrtc_noise {
// The key and the counter, which only tests may look at or set.
struct CipherStateInspector {
  // Points into cs itself, so it shows the key bytes as they stand after a clear or a move.
  static const std::uint8_t *key(const CipherState &cs) { return cs.k_; }
  // Lets a test reach the end of the counter range without sealing that many messages.
  static void set_nonce(CipherState &cs, std::uint64_t n) { cs.n_ = n; }
};
}  // namespace tkrtc_noise

namespace {

using Inspector = tn::CipherStateInspector;

// RFC 8439 appendix A.5: its 12-byte nonce starts with four zero bytes, so it is the Noise
// layout with the 64-bit counter 0x0807060504030201 in little-endian order.
const char *kA5Key = "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0";
// The low byte goes first, so the full nonce is 00 00 00 00 01 02 03 04 05 06 07 08.
constexpr std::uint64_t kA5Counter = 0x0807060504030201ULL;
const char *kA5Aad = "f33388860000000000004e91";
// Each curly quote is three UTF-8 bytes, and the expected length counts bytes. A hex escape
// swallows all hex digits that follow it, so the w may stand right after \x9c only because it is
// not one.
const char *kA5Plain =
    "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
    "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference material "
    "or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d";
// Ciphertext with the 16-byte tag at its end: 265 + 16 = 281 bytes, or 562 hex digits.
const char *kA5Sealed =
    "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
    "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
    "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
    "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
    "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
    "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709beead9d67890cbb22392336fea1851f38";

// Each test gets a new fixture, so cs_ starts with the same key and counter 0. Tests that need the
// other end of the channel initialize a second state from key_.
class CipherStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bytes run from 0x40 to 0x5f. None is zero, so a wiped key cannot be mistaken for this
    // one.
    for (int i = 0; i < 32; ++i) key_[i] = static_cast<std::uint8_t>(0x40 + i);
    cs_.initialize(key_);
  }
  std::uint8_t key_[32];
  tn::CipherState cs_;
  const std::uint8_t ad_[4] = {1, 2, 3, 4};
  const std::uint8_t msg_[11] = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
};

}  // namespace

TEST(ChaChaPoly, Rfc8439AeadVectorWithNoiseNonce) {
  auto key = unhex(kA5Key), aad = unhex(kA5Aad), sealed = unhex(kA5Sealed);
  const std::string plain(kA5Plain);
  // Checks the typed-in text first, so a slip there is not taken for a cipher error.
  ASSERT_EQ(plain.size(), 265u);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(tn::chachapoly(true, key.data(), kA5Counter, aad.data(), aad.size(),
                             reinterpret_cast<const std::uint8_t *>(plain.data()), plain.size(), out));
  // One side is a std::string, so this compares the characters and not the pointer kA5Sealed.
  EXPECT_EQ(hex(out), kA5Sealed);
  // The first argument selects sealing or opening. out still holds the 281 sealed bytes here, and
  // the next check passes only if opening replaces them with the 265 plain ones.
  ASSERT_TRUE(tn::chachapoly(false, key.data(), kA5Counter, aad.data(), aad.size(), sealed.data(), sealed.size(), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);

  // The same through the cipher state's explicit-nonce calls.
  tn::CipherState cs;
  cs.initialize(key.data());
  ASSERT_TRUE(cs.decrypt_at(kA5Counter, aad.data(), aad.size(), sealed.data(), sealed.size(), out));
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  EXPECT_EQ(cs.nonce(), 0u);
}

TEST_F(CipherStateTest, EmptyPlaintextIsJustTheTag) {
  // opened starts with two bytes so that the last check proves a successful open empties it.
  std::vector<std::uint8_t> sealed, opened{9, 9};
  ASSERT_TRUE(cs_.encrypt(nullptr, 0, nullptr, 0, sealed));
  EXPECT_EQ(sealed.size(), 16u);
  tn::CipherState rx;
  rx.initialize(key_);
  ASSERT_TRUE(rx.decrypt(nullptr, 0, sealed.data(), sealed.size(), opened));
  EXPECT_TRUE(opened.empty());
}

TEST_F(CipherStateTest, ShortOrForgedInputLeavesOutputAndCounter) {
  const std::vector<std::uint8_t> before{7, 7, 7};
  std::vector<std::uint8_t> out = before;
  // One byte short of a tag, so there is nothing to authenticate.
  std::uint8_t fifteen[15] = {};
  EXPECT_FALSE(cs_.decrypt(nullptr, 0, fifteen, sizeof fifteen, out));
  // Exactly one tag long: a well-formed empty message whose tag is wrong. It takes the path of a
  // forgery, not that of a short input.
  std::uint8_t sixteen[16] = {};
  EXPECT_FALSE(cs_.decrypt(nullptr, 0, sixteen, sizeof sixteen, out));
  EXPECT_EQ(out, before);
  EXPECT_EQ(cs_.nonce(), 0u);
}

TEST_F(CipherStateTest, AnyFlippedBitIsRejectedAndCostsNoNonce) {
  // A separate sender keeps the counter of cs_ at 0, where it must be to open the first message.
  tn::CipherState tx;
  tx.initialize(key_);
  std::vector<std::uint8_t> sealed, out;
  ASSERT_TRUE(tx.encrypt(ad_, sizeof ad_, msg_, sizeof msg_, sealed));

  // Every region: associated data, ciphertext body, tag.
  for (std::size_t bit = 0; bit < 8 * sizeof ad_; bit += 5) {
    std::uint8_t ad[4];
    std::memcpy(ad, ad_, 4);
    // Bit 10, for example, is bit 2 of byte 1. Steps of 5 over 32 bits touch all four bytes.
    ad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(cs_.decrypt(ad, sizeof ad, sealed.data(), sealed.size(), out)) << "ad bit " << bit;
  }
  // 11 bytes of text and 16 of tag make 216 bits. A step of 3 cannot skip a byte, and the 72
  // probes cover both regions; bit 90 is the third bit of the first tag byte.
  for (std::size_t bit = 0; bit < 8 * sealed.size(); bit += 3) {
    auto bad = sealed;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(cs_.decrypt(ad_, sizeof ad_, bad.data(), bad.size(), out)) << "sealed bit " << bit;
  }
  EXPECT_EQ(cs_.nonce(), 0u);
  // The genuine message still opens with the nonce that the forgeries did not consume.
  ASSERT_TRUE(cs_.decrypt(ad_, sizeof ad_, sealed.data(), sealed.size(), out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(msg_, msg_ + sizeof msg_));
  EXPECT_EQ(cs_.nonce(), 1u);
}

TEST_F(CipherStateTest, ReservedNonceIsNeverUsed) {
  std::vector<std::uint8_t> out;
  // The last counter value that may still be used. Sealing with it moves the counter to kMaxNonce,
  // where both directions refuse and the counter neither wraps nor moves.
  Inspector::set_nonce(cs_, tn::kMaxNonce - 1);
  EXPECT_TRUE(cs_.encrypt(nullptr, 0, msg_, sizeof msg_, out));
  EXPECT_EQ(cs_.nonce(), tn::kMaxNonce);
  EXPECT_FALSE(cs_.encrypt(nullptr, 0, msg_, sizeof msg_, out));
  EXPECT_FALSE(cs_.decrypt(nullptr, 0, out.data(), out.size(), out));
  EXPECT_EQ(cs_.nonce(), tn::kMaxNonce);

  // The explicit calls must refuse the reserved value themselves, because they take the nonce from
  // the caller and not from the counter.
  EXPECT_FALSE(cs_.encrypt_at(tn::kMaxNonce, nullptr, 0, msg_, sizeof msg_, out));
  EXPECT_FALSE(cs_.decrypt_at(tn::kMaxNonce, nullptr, 0, out.data(), out.size(), out));
}

TEST_F(CipherStateTest, ExplicitNoncesIgnoreTheCounter) {
  Inspector::set_nonce(cs_, 5);
  std::vector<std::uint8_t> s7, s9, out;
  ASSERT_TRUE(cs_.encrypt_at(7, ad_, sizeof ad_, msg_, sizeof msg_, s7));
  ASSERT_TRUE(cs_.encrypt_at(9, ad_, sizeof ad_, msg_, sizeof msg_, s9));
  // Key, associated data and text are the same, so only the nonce can make the two differ.
  EXPECT_NE(s7, s9);
  // Opened out of order, and with the matching counter-driven call too.
  ASSERT_TRUE(cs_.decrypt_at(9, ad_, sizeof ad_, s9.data(), s9.size(), out));
  ASSERT_TRUE(cs_.decrypt_at(7, ad_, sizeof ad_, s7.data(), s7.size(), out));
  // The nonce is not sent with the message; a wrong one shows up only as a tag failure.
  EXPECT_FALSE(cs_.decrypt_at(8, ad_, sizeof ad_, s7.data(), s7.size(), out));
  EXPECT_EQ(cs_.nonce(), 5u);
  tn::CipherState rx;
  rx.initialize(key_);
  // A receiver whose counter stands at 7 opens what encrypt_at(7) sealed, so both kinds of call
  // build the nonce in the same way.
  Inspector::set_nonce(rx, 7);
  ASSERT_TRUE(rx.decrypt(ad_, sizeof ad_, s7.data(), s7.size(), out));
  EXPECT_EQ(rx.nonce(), 8u);
}

TEST_F(CipherStateTest, NoKeyMeansNoCipher) {
  std::vector<std::uint8_t> out;
  tn::CipherState fresh;
  EXPECT_FALSE(fresh.encrypt(nullptr, 0, msg_, sizeof msg_, out));
  EXPECT_FALSE(fresh.encrypt_at(0, nullptr, 0, msg_, sizeof msg_, out));
  cs_.clear();
  EXPECT_FALSE(cs_.has_key());
  EXPECT_EQ(cs_.nonce(), 0u);
  // has_key() alone would not show whether the key bytes were wiped, so they are read directly.
  EXPECT_EQ(hex(Inspector::key(cs_), 32), hex(tn::zeros, 32));
  EXPECT_FALSE(cs_.encrypt(nullptr, 0, msg_, sizeof msg_, out));
}

TEST_F(CipherStateTest, MoveWipesTheSourceAndCopyKeepsIt) {
  // A counter other than 0 makes it visible whether copying and moving carry it along; the 4 at
  // the end is this 3 plus one message.
  Inspector::set_nonce(cs_, 3);
  tn::CipherState reference;
  reference.copy_from(cs_);
  EXPECT_TRUE(cs_.has_key());

  tn::CipherState moved(std::move(cs_));
  EXPECT_FALSE(cs_.has_key());
  EXPECT_EQ(cs_.nonce(), 0u);
  EXPECT_EQ(hex(Inspector::key(cs_), 32), hex(tn::zeros, 32));

  tn::CipherState assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.has_key());  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
  // Moving through a reference avoids the compiler warning for a plain self-move.
  tn::CipherState &alias = assigned;
  assigned = std::move(alias);  // self-move changes nothing
  EXPECT_TRUE(assigned.has_key());

  // Sealing is deterministic, so equal output means that key and counter came through the copy,
  // the move and the assignment unchanged.
  std::vector<std::uint8_t> a, b;
  ASSERT_TRUE(assigned.encrypt(nullptr, 0, msg_, sizeof msg_, a));
  ASSERT_TRUE(reference.encrypt(nullptr, 0, msg_, sizeof msg_, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(assigned.nonce(), 4u);
}
