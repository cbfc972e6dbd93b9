// SPAKE2 (RFC 9382, suite P256-SHA256-HKDF-HMAC) used as a code comparison: two ends that
// hold the same six-digit code and the same binding value end with matching confirmation
// MACs. The shared key Ke is derived but never handed out.
#ifndef TKRTC_SPAKE2_SPAKE2_H
#define TKRTC_SPAKE2_SPAKE2_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tkrtc_spake2 {

enum Role : std::int32_t { A = 0, B = 1 };

enum class Result : std::uint32_t { Ok = 0, WrongState = 1, BadInput = 2, Mismatch = 3, Internal = 4 };

inline constexpr std::size_t kShareLen = 65;  // uncompressed P-256 point
inline constexpr std::size_t kMacLen = 32;
inline constexpr std::size_t kWLen = 48;  // derive_w output: 128 bits above the group order
inline constexpr std::size_t kBindingLen = 32;
inline constexpr std::size_t kAadLen = 48;  // AAD prefix label + binding

// RFC 9382's fixed points for P-256, compressed as the RFC prints them.
extern const std::uint8_t kM[33];
extern const std::uint8_t kN[33];

// Stretches a code of exactly six ASCII digits (then NUL) into 48 bytes of password material.
bool derive_w(const char *code, std::uint8_t w_out[kWLen]);
// The associated data of the exported exchange: the AAD prefix label, then the binding.
std::vector<std::uint8_t> aad_for(const std::uint8_t binding[kBindingLen]);

// One exchange of one end. Any failure or call out of order poisons it for good.
class Spake2 {
 public:
  enum State : std::int32_t { Started = 0, Finished = 1, Verified = 2, Poisoned = 3 };

  // x: this end's secret scalar as 32 big-endian bytes (tests only), or null to draw one.
  static std::unique_ptr<Spake2> create(Role role, const std::uint8_t *w, std::size_t w_len, const std::uint8_t *x,
                                        const std::uint8_t *id_a, std::size_t id_a_len, const std::uint8_t *id_b,
                                        std::size_t id_b_len, const std::uint8_t *aad, std::size_t aad_len);

  // Takes the other end's 65-byte share and writes this end's 32-byte confirmation MAC.
  Result finish(const std::uint8_t *peer_share, std::uint8_t *mac_out);
  // Checks the other end's 32-byte confirmation MAC.
  Result verify(const std::uint8_t *mac);
  void poison();
  // True while the password and secret scalars are still held (only before finish).
  bool holds_scalars() const;

  Spake2();
  ~Spake2();
  Spake2(const Spake2 &) = delete;
  Spake2 &operator=(const Spake2 &) = delete;

  State state() const { return state_; }
  Role role() const { return role_; }
  // This end's share, sent to the other end in the clear.
  const std::uint8_t (&share() const)[kShareLen] { return share_; }

 private:
  friend struct Spake2Inspector;  // lets tests compare the derived keys with published vectors
  struct Impl;

  State state_ = Started;
  Role role_ = A;
  std::unique_ptr<Impl> impl_;
  std::uint8_t share_[kShareLen] = {};
  std::uint8_t ke_[16] = {};
  std::uint8_t kca_[16] = {};
  std::uint8_t kcb_[16] = {};
  std::uint8_t peer_mac_[kMacLen] = {};
};

}  // namespace tkrtc_spake2

// The exported handle: owns one exchange.
struct tkrtc_pake {
  std::unique_ptr<tkrtc_spake2::Spake2> run;
};

namespace tkrtc_spake2 {
// The exchange held by a handle, or null for a null handle.
Spake2 *run_of(const tkrtc_pake *handle);
}  // namespace tkrtc_spake2

#endif  // TKRTC_SPAKE2_SPAKE2_H
