// Every fixed protocol label the library mixes into a key derivation, a MAC or the Noise
// prologue. Both ends of a pairing must hold byte-identical values, so they live here and
// nowhere else. The lengths are part of the wire protocol; the static_asserts keep an edit
// from changing one by accident. None of them is NUL-terminated on the wire: use the
// *LabelLen / *Len constants, never strlen or sizeof. The three whose wire field has a length
// of its own (prologue, cookie, refusal tag) are named *LabelLen so the two never mix.
#ifndef TKRTC_PROTOCOL_LABELS_H
#define TKRTC_PROTOCOL_LABELS_H

#include <cstddef>

namespace tkrtc_labels {

namespace detail {
template <std::size_t N>
constexpr std::size_t text_len(const char (&)[N]) {
  return N - 1;  // drop the literal's terminator
}
}  // namespace detail

// Noise prologue label of the built-in signaling (followed by the clear header of message 1).
inline constexpr char kPrologue[] = "tkrtc-signaling-v01";
inline constexpr std::size_t kPrologueLabelLen = detail::text_len(kPrologue);
static_assert(kPrologueLabelLen == 19, "prologue label is 19 bytes");

// HKDF info of the host's address cookies.
inline constexpr char kCookie[] = "tkrtc-lan-address-cookie-1";
inline constexpr std::size_t kCookieLabelLen = detail::text_len(kCookie);
static_assert(kCookieLabelLen == 26, "cookie label is 26 bytes");

// HKDF info of the tags that authenticate a refusal; both ends derive the same key.
inline constexpr char kRefusalTag[] = "tkrtc-lan-refusal-tag-key-1";
inline constexpr std::size_t kRefusalTagLabelLen = detail::text_len(kRefusalTag);
static_assert(kRefusalTagLabelLen == 27, "refusal-tag label is 27 bytes");

// HKDF info that turns a short-authentication input into the six-digit code.
inline constexpr char kSasCode[] = "tkrtc-sas-digit";
inline constexpr std::size_t kSasCodeLen = detail::text_len(kSasCode);
static_assert(kSasCodeLen == 15, "SAS-code label is 15 bytes");

// HKDF info with which the signaling derives the short-authentication input itself.
inline constexpr char kSasInput[] = "tkrtc-sas-input";
inline constexpr std::size_t kSasInputLen = detail::text_len(kSasInput);
static_assert(kSasInputLen == 15, "SAS-input label is 15 bytes");

// HKDF info of the viewer's commitment to its short-authentication nonce.
inline constexpr char kSasCommitment[] = "tkrtc-sas-commitment-1";
inline constexpr std::size_t kSasCommitmentLen = detail::text_len(kSasCommitment);
static_assert(kSasCommitmentLen == 22, "SAS-commitment label is 22 bytes");

// Opens the associated data of every code comparison, ahead of the 32-byte binding value.
inline constexpr char kSpake2AadPrefix[] = "tkrtc-spake2-aad";
inline constexpr std::size_t kSpake2AadPrefixLen = detail::text_len(kSpake2AadPrefix);
static_assert(kSpake2AadPrefixLen == 16, "SPAKE2 AAD prefix is 16 bytes");

// HKDF salt that stretches a six-digit code into the SPAKE2 password scalar.
inline constexpr char kSpake2WSalt[] = "tkrtc-spake2-wsalt";
inline constexpr std::size_t kSpake2WSaltLen = detail::text_len(kSpake2WSalt);
static_assert(kSpake2WSaltLen == 18, "SPAKE2 w-salt label is 18 bytes");

}  // namespace tkrtc_labels

#endif  // TKRTC_PROTOCOL_LABELS_H
