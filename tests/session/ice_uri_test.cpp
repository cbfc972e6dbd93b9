// TURN URIs with percent-encoded credentials.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "session.h"
#include "tavik_webrtc.h"

namespace {

// The result code leaves through rc, because the returned string is empty after a refusal and only
// holds the URI when the call gave 0.
std::string build(const char *uri, const char *user, const char *pass, int *rc) {
  char out[2048];
  *rc = tkrtc_ice_server_uri(uri, user, pass, out, sizeof out);
  return *rc == 0 ? std::string(out) : std::string();
}

TEST(IceUri, BuildsUriWithEncodedCredentials) {
  struct Case {
    const char *uri, *user, *pass, *want;
  };
  const Case cases[] = {
      {"turn:turn.example.org:3478?transport=udp", "alice", "secret",
       "turn:alice:secret@turn.example.org:3478?transport=udp"},
      {"turns:turn.example.org:5349", "a b", "p:w@d/x", "turns:a%20b:p%3Aw%40d%2Fx@turn.example.org:5349"},
      {"turn:h", "-._~", "AZaz09", "turn:-._~:AZaz09@h"},
      {"turn:h", "", "", "turn::@h"},
      {"turn:h", "\xC3\xA9", "\x7F", "turn:%C3%A9:%7F@h"},
  };
  for (const Case &k : cases) {
    int rc = -99;
    EXPECT_EQ(build(k.uri, k.user, k.pass, &rc), k.want) << k.uri;
    EXPECT_EQ(rc, 0);
  }
}

// Every byte from 1 to 255: the unreserved set of RFC 3986 passes, everything else becomes
// %XX with upper-case digits.
TEST(IceUri, EncodesEveryReservedByte) {
  for (int b = 1; b < 256; ++b) {
    // A one-byte C string; the loop starts at 1 because byte 0 would be the terminator and leave
    // nothing to encode.
    const char text[2] = {static_cast<char>(b), 0};
    std::string out;
    tkrtc_internal::percent_encode(out, text);
    const bool unreserved = std::isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~';
    // isalnum() follows the C locale in force, so the 0x80 bound keeps high bytes such as 0xE9 on
    // the escaped side whatever it answers.
    if (unreserved && b < 0x80) {
      EXPECT_EQ(out, std::string(text)) << b;
    } else {
      char want[4];
      // The doubled percent sign prints one, so byte 10 becomes %0A; four chars hold the escape
      // and its terminator.
      std::snprintf(want, sizeof want, "%%%02X", b);
      EXPECT_EQ(out, want) << b;
    }
  }
}

TEST(IceUri, RefusesUnusableArguments) {
  char out[256];
  // The fill makes a stray write visible: the loop at the end demands that not one refused call
  // touched the buffer.
  std::memset(out, 'x', sizeof out);
  struct Case {
    const char *uri, *user, *pass;
    char *out;
    size_t cap;
  };
  // Besides null pointers and a zero capacity, the rows cover a scheme without a host, a scheme in
  // capitals, another scheme, a leading space and a URI that already carries an @.
  const Case cases[] = {
      {nullptr, "u", "p", out, sizeof out},
      {"turn:h", nullptr, "p", out, sizeof out},
      {"turn:h", "u", nullptr, out, sizeof out},
      {"turn:h", "u", "p", nullptr, sizeof out},
      {"turn:h", "u", "p", out, 0},
      {"turn:", "u", "p", out, sizeof out},
      {"turns:", "u", "p", out, sizeof out},
      {"stun:h", "u", "p", out, sizeof out},
      {"TURN:h", "u", "p", out, sizeof out},
      {"", "u", "p", out, sizeof out},
      {"turn:x@h", "u", "p", out, sizeof out},
      {"turnsx:h", "u", "p", out, sizeof out},
      {" turn:h", "u", "p", out, sizeof out},
  };
  for (const Case &k : cases) EXPECT_EQ(tkrtc_ice_server_uri(k.uri, k.user, k.pass, k.out, k.cap), TKRTC_ERR_INVALID);
  for (char c : out) ASSERT_EQ(c, 'x');
}

TEST(IceUri, OutputCapacityBoundary) {
  // The text is 16 characters long, since the blank grows to three. A capacity of 16 therefore
  // fails for want of room for the terminator, and 17 is just enough.
  const std::string want = "turn:u%20v:p@h:1";
  char out[64];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(tkrtc_ice_server_uri("turn:h:1", "u v", "p", out, want.size()), TKRTC_ERR_NOMEM);
  for (char c : out) ASSERT_EQ(c, 'x');  // untouched
  EXPECT_EQ(tkrtc_ice_server_uri("turn:h:1", "u v", "p", out, want.size() + 1), TKRTC_OK);
  EXPECT_EQ(std::string(out), want);
}

}  // namespace
