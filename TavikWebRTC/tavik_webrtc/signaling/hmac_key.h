// HMAC-SHA256 under one key whose padded blocks are hashed once, when the key is set: each MAC
// then costs only the message's and the outer hash's blocks. The cookie secret changes only at
// start, while every message 1 and cookie request needs a MAC under it.
#ifndef TKRTC_SIGNALING_HMAC_KEY_H
#define TKRTC_SIGNALING_HMAC_KEY_H

#include <cstddef>
#include <cstdint>

namespace tkrtc_lan {

class HmacKey {
 public:
  static constexpr size_t kMacLen = 32;
  static constexpr size_t kBlockLen = 64;

  HmacKey() = default;
  ~HmacKey() { clear(); }
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  // Hashes the key's inner and outer pads. Keys longer than one block are not needed here and
  // are refused. False on an OpenSSL failure; the key is then unset.
  bool set(const uint8_t* key, size_t len);
  void clear();
  bool is_set() const { return set_; }

  // HMAC-SHA256(key, msg). Safe to call from several threads at once: the hashed pads are only
  // read, each call works on a context of its own.
  bool mac(const uint8_t* msg, size_t len, uint8_t out[kMacLen]) const;
  // The same over two pieces, as if they were joined.
  bool mac2(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, uint8_t out[kMacLen]) const;

 private:
  // SHA-256 midstates after (key ^ ipad) and (key ^ opad): a plain copy starts each MAC. The
  // state is kept as raw words so this header needs no OpenSSL type.
  struct State {
    alignas(8) uint8_t bytes[112];
  };
  State inner_{};
  State outer_{};
  bool set_ = false;
};

}  // namespace tkrtc_lan

#endif  // TKRTC_SIGNALING_HMAC_KEY_H
