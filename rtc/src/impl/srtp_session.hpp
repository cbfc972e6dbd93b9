// SRTP/SRTCP protection for one DTLS-SRTP association (RFC 5764), over libsrtp2.
//
// Two libsrtp sessions: outbound keyed with our side's master key, inbound with the peer's.
// Both accept any SSRC (BUNDLE puts every track on one association), use a 4096-packet replay
// window and allow repeated transmission of an identical packet, which is what a NACK resend
// is. libsrtp contexts are not thread-safe: each one has its own lock (send path and receive
// path never wait for each other).
#pragma once

#include "common.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

struct srtp_ctx_t_;

namespace rtc::impl {

// What the media side needs to key SRTP after the DTLS handshake.
struct DtlsSrtpKeys {
  std::string profile; // "SRTP_AES128_CM_SHA1_80" or "SRTP_AEAD_AES_128_GCM"
  unsigned long profileId = 0;
  size_t keyLength = 0;  // master key bytes per direction
  size_t saltLength = 0; // master salt bytes per direction
  // EXTRACTOR-dtls_srtp output: client key, server key, client salt, server salt.
  std::vector<uint8_t> material;
  bool isClient = false; // our DTLS role: the client's key protects what we send when true
};

class SrtpSession {
public:
  enum class Profile { Aes128CmSha1_80, AeadAes128Gcm, AeadAes256Gcm };

  // OpenSSL's profile names: "SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM",
  // "SRTP_AEAD_AES_256_GCM". nullopt for anything else.
  static std::optional<Profile> ProfileFromName(std::string_view name);
  static size_t KeyLength(Profile profile);
  static size_t SaltLength(Profile profile);
  // Bytes of keying material to export: two keys and two salts.
  static size_t MaterialLength(Profile profile) { return 2 * (KeyLength(profile) + SaltLength(profile)); }

  // How far behind the newest packet a packet may still be accepted. A resend is as old as the
  // gap it fills: when a large keyframe loses one of its first packets, the packets behind the
  // gap (up to a whole unit of a few thousand) arrive before the resend does, and a window
  // shorter than that rejects the resend as a replay, so the unit cannot be repaired.
  // libsrtp takes up to 32767; the window costs one bit per packet.
  static constexpr unsigned long ReplayWindow = 4096;
  // Room protect() may add after the packet (auth tag or GCM tag; no MKI).
  static constexpr size_t MaxTrailer = 16 + 128;
  // Room protect() may add to an RTCP compound: the trailer and the 4-byte SRTCP index.
  static constexpr size_t MaxRtcpExpansion = MaxTrailer + 4;

  // `material` is the EXTRACTOR-dtls_srtp output laid out as client key, server key, client
  // salt, server salt. The DTLS client sends with the client key. Throws std::invalid_argument
  // for a short buffer and std::runtime_error when libsrtp refuses the keys.
  SrtpSession(Profile profile, const uint8_t *material, size_t size, bool isClient);
  ~SrtpSession();
  SrtpSession(const SrtpSession &) = delete;
  SrtpSession &operator=(const SrtpSession &) = delete;

  Profile profile() const { return mProfile; }

  // Protect a copy of `packet`; nullopt when libsrtp refuses (malformed header, ...).
  std::optional<binary> protectRtp(const byte *packet, size_t size);
  std::optional<binary> protectRtcp(const byte *packet, size_t size);
  // Protect a copy of `packet` written to `out`, which has room for size + MaxRtcpExpansion
  // bytes; returns the protected length, 0 when libsrtp refuses.
  size_t protectInto(const byte *packet, size_t size, bool rtcp, uint8_t *out);
  // Authenticate and decrypt in place; false (and the buffer unspecified) when the packet is
  // forged, replayed, truncated or otherwise unusable.
  bool unprotectRtp(binary &packet);
  bool unprotectRtcp(binary &packet);

private:
  struct Context;
  const Profile mProfile;
  std::mutex mOutboundMutex;
  std::mutex mInboundMutex;
  std::unique_ptr<Context> mOutbound;
  std::unique_ptr<Context> mInbound;
};

} // namespace rtc::impl
