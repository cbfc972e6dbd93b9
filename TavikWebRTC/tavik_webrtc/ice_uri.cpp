// TURN server URIs with credentials: the stack reads a TURN server's user name and password
// from the URI's user-information part, percent-decoded, so both are percent-encoded here and
// any byte survives.
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "base/c_boundary.h"
#include "base/refusal.h"
#include "session.h"

namespace tkrtc_internal {

void percent_encode(std::string &out, const char *text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    const unsigned char c = *p;
    // RFC 3986's unreserved set passes unchanged; every other byte is escaped.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

namespace {

// Length of the scheme ("turns:" or "turn:") when the URI has one and something after it.
size_t turn_scheme_length(const char *uri) {
  const size_t len = std::strlen(uri);
  if (len > 6 && std::strncmp(uri, "turns:", 6) == 0) return 6;
  if (len > 5 && std::strncmp(uri, "turn:", 5) == 0) return 5;
  return 0;
}

}  // namespace
}  // namespace tkrtc_internal

extern "C" {

TKRTC_API int tkrtc_ice_server_uri(const char *turn_uri, const char *username, const char *password, char *out,
                                   size_t out_capacity) {
  return tkrtc::guarded([&]() -> int {
    constexpr const char *kName = "tkrtc_ice_server_uri";
    if (turn_uri == nullptr || username == nullptr || password == nullptr || out == nullptr)
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "an argument is null");
    if (out_capacity == 0) return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the output capacity is 0");
    const size_t scheme = tkrtc_internal::turn_scheme_length(turn_uri);
    if (scheme == 0)
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the URI does not start with \"turn:\" or \"turns:\" and a host");
    // A URI that already carries credentials cannot take a second set.
    if (std::strchr(turn_uri, '@') != nullptr)
      return tkrtc::refuse(kName, TKRTC_ERR_INVALID, "the URI already carries credentials ('@')");
    // The text holds the password: reserve the worst case up front (the only step that can
    // fail), so no copy is left behind by a reallocation, and wipe it before it is freed.
    std::string uri;
    uri.reserve(std::strlen(turn_uri) + 3 * (std::strlen(username) + std::strlen(password)) + 3);
    uri.assign(turn_uri, scheme);
    tkrtc_internal::percent_encode(uri, username);
    uri.push_back(':');
    tkrtc_internal::percent_encode(uri, password);
    uri.push_back('@');
    uri.append(turn_uri + scheme);
    const bool fits = out_capacity >= uri.size() + 1;
    if (fits) std::memcpy(out, uri.c_str(), uri.size() + 1);
    OPENSSL_cleanse(uri.data(), uri.size());
    return fits ? TKRTC_OK : TKRTC_ERR_NOMEM;
  });
}

}  // extern "C"
