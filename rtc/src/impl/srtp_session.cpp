/*
 * Turns one block of exported keying material into two libsrtp sessions and runs packets through
 * them. The constructor splits the material by DTLS role, so the keys one side sends with are the
 * ones the other receives with. Both protect calls allocate a buffer and go through protectInto
 * under mOutboundMutex, while the unprotect calls work in the caller's buffer under mInboundMutex.
 * Keying trouble surfaces as an exception from the constructor; a packet libsrtp refuses only
 * yields nullopt, 0 or false.
 */
#include "srtp_session.hpp"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace rtc::impl {

namespace {

void initLibrary() {
  static std::once_flag once;
  // If srtp_init fails, the exception leaves the flag unset, so the next session constructed tries
  // again.
  std::call_once(once, [] {
    // Never shut down: sessions may outlive static destruction order.
    if (srtp_err_status_t err = srtp_init(); err != srtp_err_status_ok)
      throw std::runtime_error("srtp_init failed: " + std::to_string(int(err)));
  });
}

// A new profile needs a case here and a look at KeyLength and SaltLength, whose fallbacks are 16
// and 12 bytes.
void setPolicy(SrtpSession::Profile profile, srtp_crypto_policy_t *rtp, srtp_crypto_policy_t *rtcp) {
  switch (profile) {
  case SrtpSession::Profile::Aes128CmSha1_80:
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtcp);
    break;
  case SrtpSession::Profile::AeadAes128Gcm:
    srtp_crypto_policy_set_aes_gcm_128_16_auth(rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(rtcp);
    break;
  case SrtpSession::Profile::AeadAes256Gcm:
    srtp_crypto_policy_set_aes_gcm_256_16_auth(rtp);
    srtp_crypto_policy_set_aes_gcm_256_16_auth(rtcp);
    break;
  }
}

} // namespace

struct SrtpSession::Context {
  srtp_t session = nullptr;
  // Master key followed by master salt, the layout libsrtp reads; wiped on destruction.
  std::vector<uint8_t> key;
  ~Context() {
    if (session)
      srtp_dealloc(session);
    OPENSSL_cleanse(key.data(), key.size());
  }
};

std::optional<SrtpSession::Profile> SrtpSession::ProfileFromName(std::string_view name) {
  if (name == "SRTP_AES128_CM_SHA1_80")
    return Profile::Aes128CmSha1_80;
  if (name == "SRTP_AEAD_AES_128_GCM")
    return Profile::AeadAes128Gcm;
  if (name == "SRTP_AEAD_AES_256_GCM")
    return Profile::AeadAes256Gcm;
  return std::nullopt;
}

size_t SrtpSession::KeyLength(Profile profile) { return profile == Profile::AeadAes256Gcm ? 32 : 16; }

size_t SrtpSession::SaltLength(Profile profile) { return profile == Profile::Aes128CmSha1_80 ? 14 : 12; }

SrtpSession::SrtpSession(Profile profile, const uint8_t *material, size_t size, bool isClient) : mProfile(profile) {
  const size_t keyLen = KeyLength(profile), saltLen = SaltLength(profile);
  if (!material || size < MaterialLength(profile))
    throw std::invalid_argument("SRTP keying material too short");
  initLibrary();
  // For Aes128CmSha1_80 the keys start at 0 and 16 and the salts at 32 and 46, ending at 60; bytes
  // beyond MaterialLength are ignored.
  const uint8_t *clientKey = material;
  const uint8_t *serverKey = material + keyLen;
  const uint8_t *clientSalt = material + 2 * keyLen;
  const uint8_t *serverSalt = clientSalt + saltLen;

  auto make = [&](const uint8_t *key, const uint8_t *salt, srtp_ssrc_type_t type) {
    auto ctx = std::make_unique<Context>();
    ctx->key.assign(key, key + keyLen);
    ctx->key.insert(ctx->key.end(), salt, salt + saltLen);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    setPolicy(profile, &policy.rtp, &policy.rtcp);
    policy.ssrc.type = type;
    // Taken only after the salt is appended, since growing the vector can move its storage.
    policy.key = ctx->key.data();
    policy.window_size = ReplayWindow;
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;
    if (srtp_err_status_t err = srtp_create(&ctx->session, &policy); err != srtp_err_status_ok) {
      // Keeps ~Context from handing srtp_dealloc a session that was never created.
      ctx->session = nullptr;
      throw std::runtime_error("srtp_create failed: " + std::to_string(int(err)));
    }
    return ctx;
  };
  mOutbound = make(isClient ? clientKey : serverKey, isClient ? clientSalt : serverSalt, ssrc_any_outbound);
  mInbound = make(isClient ? serverKey : clientKey, isClient ? serverSalt : clientSalt, ssrc_any_inbound);
}

// Defaulted here because unique_ptr needs the complete Context to delete it.
SrtpSession::~SrtpSession() = default;

std::optional<binary> SrtpSession::protectRtp(const byte *packet, size_t size) {
  // protectInto requires this room for RTP too: a 1200-byte packet gets 1348 bytes, then is cut to
  // 1210 with the 10-byte tag of Aes128CmSha1_80.
  binary out(size + MaxRtcpExpansion);
  const size_t len = protectInto(packet, size, false, reinterpret_cast<uint8_t *>(out.data()));
  if (len == 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<binary> SrtpSession::protectRtcp(const byte *packet, size_t size) {
  binary out(size + MaxRtcpExpansion);
  const size_t len = protectInto(packet, size, true, reinterpret_cast<uint8_t *>(out.data()));
  if (len == 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

size_t SrtpSession::protectInto(const byte *packet, size_t size, bool rtcp, uint8_t *out) {
  // The minimum is the fixed RTP header, or for RTCP the common header plus the sender's SSRC.
  // Only a non-zero return means that out holds a protected packet.
  if (!packet || size < (rtcp ? 8u : 12u) || size > 0xFFFF)
    return 0;
  std::memcpy(out, packet, size);
  int len = int(size);
  std::lock_guard lock(mOutboundMutex);
  const srtp_err_status_t err =
      rtcp ? srtp_protect_rtcp(mOutbound->session, out, &len) : srtp_protect(mOutbound->session, out, &len);
  return err == srtp_err_status_ok ? size_t(len) : 0;
}

bool SrtpSession::unprotectRtp(binary &packet) {
  if (packet.size() < 12 || packet.size() > 0xFFFF)
    return false;
  int len = int(packet.size());
  std::lock_guard lock(mInboundMutex);
  if (srtp_unprotect(mInbound->session, packet.data(), &len) != srtp_err_status_ok)
    return false;
  packet.resize(size_t(len));
  return true;
}

bool SrtpSession::unprotectRtcp(binary &packet) {
  if (packet.size() < 8 || packet.size() > 0xFFFF)
    return false;
  // A 100-byte compound under Aes128CmSha1_80 arrives as 114 bytes, with a 4-byte index and a
  // 10-byte tag, and len comes back as 100.
  int len = int(packet.size());
  std::lock_guard lock(mInboundMutex);
  if (srtp_unprotect_rtcp(mInbound->session, packet.data(), &len) != srtp_err_status_ok)
    return false;
  packet.resize(size_t(len));
  return true;
}

} // namespace rtc::impl
