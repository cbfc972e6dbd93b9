// The exported tkrtc_pake_* functions: argument checks, status mapping and a full exchange.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "tavik_webrtc.h"

namespace {

// Drives the exported exchange functions through a fixture that owns two handles, role 0 in a and
// role 1 in b. start() fills both shares; each finish takes the other end's share and writes a
// MAC, and each verify takes the other end's MAC. Tests bend one step of that path, such as a
// code, a binding, a share or the call order, and check the returned status.
struct PakeFree {
  void operator()(tkrtc_pake *p) const { tkrtc_pake_free(p); }
};
using Pake = std::unique_ptr<tkrtc_pake, PakeFree>;

class PakeApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 32; ++i) binding[i] = static_cast<uint8_t>(0xA0 + i);
  }
  void start(const char *code_a, const char *code_b) {
    a.reset(tkrtc_pake_start(0, code_a, binding, share_a));
    b.reset(tkrtc_pake_start(1, code_b, binding, share_b));
    ASSERT_TRUE(a && b);
  }
  uint8_t binding[32];
  uint8_t share_a[65], share_b[65], mac_a[32], mac_b[32];
  Pake a, b;
};

TEST(PakeNewCode, SixDigitsThenNulWithEveryLeadingDigit) {
  char out[8];
  std::set<char> leading;
  for (int i = 0; i < 400; ++i) {
    // Refilled each round, so a NUL from the round before cannot pass for one just written.
    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(tkrtc_pake_new_code(out), TKRTC_OK);
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(out[k]))) << out;
    ASSERT_EQ(out[6], '\0');
    ASSERT_EQ(out[7], 'x');  // exactly 7 bytes written
    leading.insert(out[0]);
  }
  // With evenly drawn digits, 400 codes would all miss a leading zero with probability 0.9^400,
  // about 5e-19, so a failure here points to lost zeros and not to bad luck.
  EXPECT_TRUE(leading.count('0'));  // leading zeros are kept
  EXPECT_EQ(tkrtc_pake_new_code(nullptr), TKRTC_ERR_INVALID);
}

TEST_F(PakeApiTest, StartRefusesBadArgumentsWithoutWriting) {
  uint8_t share[65];
  std::memset(share, 0x5C, sizeof share);
  const char seven[] = "1234567";
  // Each case spoils one argument and keeps the others valid, so no refusal can be owed to a
  // second fault.
  struct Case {
    int role;
    const char *code;
    const uint8_t *binding;
  };
  for (const Case &c :
       {Case{2, "123456", binding}, Case{-1, "123456", binding}, Case{0, "123456", nullptr}, Case{0, "12345", binding},
        Case{1, "12x456", binding}, Case{0, seven, binding}, Case{0, nullptr, binding}}) {
    EXPECT_EQ(tkrtc_pake_start(c.role, c.code, c.binding, share), nullptr);
  }
  EXPECT_EQ(tkrtc_pake_start(0, "123456", binding, nullptr), nullptr);
  for (uint8_t byte : share) ASSERT_EQ(byte, 0x5C);
}

TEST_F(PakeApiTest, SameCodeAndBindingVerifyFourTimesZero) {
  start("314159", "314159");
  EXPECT_EQ(share_a[0], 0x04);
  EXPECT_EQ(tkrtc_pake_finish(a.get(), share_b, mac_a), TKRTC_OK);
  EXPECT_EQ(tkrtc_pake_finish(b.get(), share_a, mac_b), TKRTC_OK);
  EXPECT_EQ(tkrtc_pake_verify(a.get(), mac_b), TKRTC_OK);
  EXPECT_EQ(tkrtc_pake_verify(b.get(), mac_a), TKRTC_OK);
  // A second verify is out of order.
  EXPECT_EQ(tkrtc_pake_verify(a.get(), mac_b), TKRTC_ERR_STATE);
}

TEST_F(PakeApiTest, DifferentCodesOrBindingsAreMismatches) {
  start("314159", "314158");
  EXPECT_EQ(tkrtc_pake_finish(a.get(), share_b, mac_a), TKRTC_OK);
  EXPECT_EQ(tkrtc_pake_finish(b.get(), share_a, mac_b), TKRTC_OK);
  // Finish cannot tell that the codes differ; the disagreement shows up only when the MACs are
  // compared.
  EXPECT_EQ(tkrtc_pake_verify(a.get(), mac_b), TKRTC_ERR_MISMATCH);
  EXPECT_EQ(tkrtc_pake_verify(b.get(), mac_a), TKRTC_ERR_MISMATCH);

  uint8_t other_binding[32];
  std::memcpy(other_binding, binding, 32);
  // Only the last byte changes, 0xBF to 0xBE, so the test also shows that the binding counts to
  // its end.
  other_binding[31] ^= 1;
  a.reset(tkrtc_pake_start(0, "000001", binding, share_a));
  b.reset(tkrtc_pake_start(1, "000001", other_binding, share_b));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tkrtc_pake_finish(a.get(), share_b, mac_a), TKRTC_OK);
  EXPECT_EQ(tkrtc_pake_finish(b.get(), share_a, mac_b), TKRTC_OK);
  EXPECT_EQ(tkrtc_pake_verify(a.get(), mac_b), TKRTC_ERR_MISMATCH);
  EXPECT_EQ(tkrtc_pake_verify(b.get(), mac_a), TKRTC_ERR_MISMATCH);
}

TEST_F(PakeApiTest, BadShareThenEverythingIsOutOfOrder) {
  start("271828", "271828");
  uint8_t bad[65];
  std::memcpy(bad, share_b, 65);
  // 0x03 is the prefix of a compressed point, while a share must be uncompressed and begin with
  // 0x04.
  bad[0] = 0x03;
  EXPECT_EQ(tkrtc_pake_finish(a.get(), bad, mac_a), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_pake_verify(a.get(), mac_b), TKRTC_ERR_STATE);
  EXPECT_EQ(tkrtc_pake_finish(a.get(), share_b, mac_a), TKRTC_ERR_STATE);
}

TEST_F(PakeApiTest, FinishTwiceAndNullArguments) {
  start("271828", "271828");
  EXPECT_EQ(tkrtc_pake_finish(a.get(), share_b, mac_a), TKRTC_OK);
  EXPECT_EQ(tkrtc_pake_finish(a.get(), share_b, mac_a), TKRTC_ERR_STATE);
  // b has not finished yet, so the null share gives INVALID here and not STATE.
  EXPECT_EQ(tkrtc_pake_finish(b.get(), nullptr, mac_b), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_pake_finish(nullptr, share_a, mac_b), TKRTC_ERR_INVALID);
  EXPECT_EQ(tkrtc_pake_verify(nullptr, mac_a), TKRTC_ERR_INVALID);
  tkrtc_pake_free(nullptr);
}

TEST_F(PakeApiTest, VerifyBeforeFinishIsOutOfOrder) {
  start("111111", "111111");
  EXPECT_EQ(tkrtc_pake_verify(a.get(), mac_b), TKRTC_ERR_STATE);
  // The early verify has ended the handle, so a genuine share comes too late.
  EXPECT_EQ(tkrtc_pake_finish(a.get(), share_b, mac_a), TKRTC_ERR_STATE);
}

}  // namespace
