// X25519, HKDF-SHA256, the HMAC step and the constant-time comparison against their RFCs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "json_reader.h"
#include "noise/noise.h"
#include "noise/noise_internal.h"

using tkrtc_test::hex;
using tkrtc_test::unhex;
namespace tn = tkrtc_noise;

namespace {

// Runs the primitives below the handshake on published vectors, on edge cases such as null
// pointers and length limits, and against OpenSSL's own HMAC. Each test builds its inputs itself
// and shares no state with the others, so their order does not matter. The HKDF cases form a table
// that one loop feeds to hkdf_sha256, with range_bytes filling in the inputs that count upwards.
// Its upper end is excluded, so 0xf0 to 0xfa gives ten bytes, and the bounds are int because an
// end of 0x100 does not fit in a byte.
std::vector<std::uint8_t> range_bytes(int from, int to) {
  std::vector<std::uint8_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

struct HkdfCase {
  const char *name;
  // The table rows are filled by position, with ikm before salt, while hkdf_sha256 takes the salt
  // first. Swapping two fields here would still compile.
  std::vector<std::uint8_t> ikm, salt, info;
  std::size_t len;
  const char *okm;
};

}  // namespace

TEST(Hkdf, Rfc5869Sha256Cases) {
  const std::vector<HkdfCase> cases = {
      {"case1", std::vector<std::uint8_t>(22, 0x0b), range_bytes(0x00, 0x0d), range_bytes(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case2", range_bytes(0x00, 0x50), range_bytes(0x60, 0xb0), range_bytes(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
       "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case3",
       std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The lengths 42 and 82 are not multiples of the 32-byte hash, so the last block is cut: 42 =
    // 32 + 10 and 82 = 2 * 32 + 18.
    std::vector<std::uint8_t> out(c.len);
    // Empty inputs go in as a null pointer with length 0, which is how case3 leaves out salt and
    // info.
    ASSERT_TRUE(tn::hkdf_sha256(c.salt.empty() ? nullptr : c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(),
                                c.info.empty() ? nullptr : c.info.data(), c.info.size(), out.data(), out.size()));
    EXPECT_EQ(hex(out), c.okm);
  }
}

TEST(Hkdf, AbsentEmptyAndZeroSaltAgree) {
  const std::uint8_t ikm[5] = {1, 2, 3, 4, 5};
  const std::uint8_t info[3] = {9, 8, 7};
  // HMAC pads a short key with zeros to its 64-byte block, so no salt, an empty one and 32 zero
  // bytes all yield the same key.
  const std::uint8_t zero_salt[32] = {};
  // Gives a pointer that is not null but has length 0; the byte behind it must not matter.
  const std::uint8_t some = 0;
  std::uint8_t a[64], b[64], c[64];
  ASSERT_TRUE(tn::hkdf_sha256(nullptr, 0, ikm, sizeof ikm, info, sizeof info, a, sizeof a));
  ASSERT_TRUE(tn::hkdf_sha256(&some, 0, ikm, sizeof ikm, info, sizeof info, b, sizeof b));
  ASSERT_TRUE(tn::hkdf_sha256(zero_salt, sizeof zero_salt, ikm, sizeof ikm, info, sizeof info, c, sizeof c));
  EXPECT_EQ(hex(a, 64), hex(b, 64));
  EXPECT_EQ(hex(a, 64), hex(c, 64));
}

TEST(Hkdf, OutputLengthsAndNullInputs) {
  const std::uint8_t ikm[4] = {1, 2, 3, 4};
  // 255 blocks of 32 bytes are 8160, the most that the one-byte block counter allows.
  std::vector<std::uint8_t> big(8161, 0xA5);
  // 255 blocks is the RFC's ceiling; one byte more is refused without touching the output.
  EXPECT_TRUE(tn::hkdf_sha256(nullptr, 0, ikm, sizeof ikm, nullptr, 0, big.data(), 8160));
  std::vector<std::uint8_t> untouched(8161, 0xA5);
  EXPECT_FALSE(tn::hkdf_sha256(nullptr, 0, ikm, sizeof ikm, nullptr, 0, untouched.data(), 8161));
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(8161, 0xA5));

  // A 40-byte output is the first block whole plus 8 bytes of the second.
  std::uint8_t out40[40], out64[64];
  ASSERT_TRUE(tn::hkdf_sha256(nullptr, 0, ikm, sizeof ikm, nullptr, 0, out40, sizeof out40));
  ASSERT_TRUE(tn::hkdf_sha256(nullptr, 0, ikm, sizeof ikm, nullptr, 0, out64, sizeof out64));
  // HKDF does not mix the requested length into the output, so a shorter result is a prefix of a
  // longer one.
  EXPECT_EQ(hex(out40, 40), hex(out64, 40));
  EXPECT_EQ(0, std::memcmp(out64, big.data(), 64));

  std::uint8_t o[32];
  // A null pointer is accepted when its length is 0 and refused when a length is claimed for it.
  // Asking for zero bytes of output succeeds.
  EXPECT_TRUE(tn::hkdf_sha256(nullptr, 0, nullptr, 0, nullptr, 0, o, sizeof o));
  EXPECT_FALSE(tn::hkdf_sha256(nullptr, 0, nullptr, 1, nullptr, 0, o, sizeof o));
  EXPECT_FALSE(tn::hkdf_sha256(nullptr, 0, ikm, sizeof ikm, nullptr, 1, o, sizeof o));
  EXPECT_TRUE(tn::hkdf_sha256(nullptr, 0, ikm, sizeof ikm, nullptr, 0, o, 0));
}

TEST(X25519, Rfc7748FunctionVectors) {
  struct V {
    const char *scalar, *u, *out;
  };
  // These inputs also exercise the bit masking of X25519. The first scalar is not clamped: its
  // first byte a5 counts as a0 and its last byte c4 as 44. The second u ends in 93, whose top bit
  // is ignored, so it counts as 13.
  const V vs[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto &v : vs) {
    auto k = unhex(v.scalar), u = unhex(v.u);
    std::uint8_t out[32];
    ASSERT_TRUE(tn::dh(k.data(), u.data(), out));
    EXPECT_EQ(hex(out, 32), v.out);
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto a_priv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b_priv = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::uint8_t a_pub[32], b_pub[32], k1[32], k2[32];
  // The public keys are derived first and checked on their own, so a fault there is told apart
  // from one in the exchange.
  ASSERT_TRUE(tn::public_key(a_priv.data(), a_pub));
  ASSERT_TRUE(tn::public_key(b_priv.data(), b_pub));
  EXPECT_EQ(hex(a_pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(b_pub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(tn::dh(a_priv.data(), b_pub, k1));
  ASSERT_TRUE(tn::dh(b_priv.data(), a_pub, k2));
  EXPECT_EQ(hex(k1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(k2, 32), hex(k1, 32));
}

TEST(X25519, LowOrderPublicKeysAreRefused) {
  // Points of small order (and their non-canonical encodings) force the all-zero secret.
  const char *low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // Clamping makes a private key a multiple of 8, which sends points of small order to the neutral
  // element. The outcome is therefore the same for any key, and a random one will do.
  std::uint8_t priv[32], pub[32];
  ASSERT_TRUE(tn::generate_keypair(priv, pub));
  for (const char *p : low_order) {
    SCOPED_TRACE(p);
    auto u = unhex(p);
    std::uint8_t out[32];
    std::memset(out, 0x5A, sizeof out);
    EXPECT_FALSE(tn::dh(priv, u.data(), out));
    // Both entry points must report the failure, not just dh().
    EXPECT_FALSE(tn::x25519(priv, u.data(), out));
  }
}

TEST(X25519, GeneratedPairsAgree) {
  std::uint8_t a_priv[32], a_pub[32], b_priv[32], b_pub[32], derived[32], k1[32], k2[32];
  ASSERT_TRUE(tn::generate_keypair(a_priv, a_pub));
  ASSERT_TRUE(tn::generate_keypair(b_priv, b_pub));
  EXPECT_NE(hex(a_priv, 32), hex(b_priv, 32));
  // Deriving the public key again checks that the two halves of a generated pair belong together.
  ASSERT_TRUE(tn::public_key(a_priv, derived));
  EXPECT_EQ(hex(derived, 32), hex(a_pub, 32));
  ASSERT_TRUE(tn::dh(a_priv, b_pub, k1));
  ASSERT_TRUE(tn::dh(b_priv, a_pub, k2));
  EXPECT_EQ(hex(k1, 32), hex(k2, 32));
}

TEST(Equal, ComparesEveryByte) {
  std::uint8_t a[32] = {}, b[32] = {};
  EXPECT_TRUE(tn::equal(a, b, 32));
  EXPECT_TRUE(tn::equal(nullptr, nullptr, 0));
  // First, middle and last byte. Each is reset afterwards, so exactly one byte differs at a time.
  for (std::size_t pos : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
    b[pos] = 1;
    EXPECT_FALSE(tn::equal(a, b, 32)) << pos;
    b[pos] = 0;
  }
}

TEST(HmacStep, MatchesPlainHmacWithOptionalSuffix) {
  std::uint8_t key[32];
  // The largest value is 31 * 7 = 217, so no byte wraps and all 32 differ.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  const std::uint8_t with_suffix[6] = {'h', 'e', 'l', 'l', 'o', 0x02};
  const std::uint8_t two = 0x02;
  std::uint8_t ours[32], ref[32];
  unsigned len = 0;

  // The suffix pointer is valid but its length is 0, so the byte must stay out of the result.
  tn::hmac(key, data, sizeof data, &two, 0, ours);
  HMAC(EVP_sha256(), key, 32, data, sizeof data, ref, &len);
  EXPECT_EQ(hex(ours, 32), hex(ref, 32));

  // With length 1 the byte is hashed after the data, as HKDF does with its block counter. The
  // reference takes a single buffer, so with_suffix holds the two joined.
  tn::hmac(key, data, sizeof data, &two, 1, ours);
  HMAC(EVP_sha256(), key, 32, with_suffix, sizeof with_suffix, ref, &len);
  EXPECT_EQ(hex(ours, 32), hex(ref, 32));
}
