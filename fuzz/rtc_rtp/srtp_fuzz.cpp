// SRTP/SRTCP unprotect on arbitrary datagrams: forged, truncated or replayed input is refused
// without reading outside the buffer. The first byte picks RTP or RTCP.
#include "impl/srtp_session.hpp"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using rtc::impl::SrtpSession;
  static SrtpSession *sessions[2] = {
      [] {
        std::vector<uint8_t> m(SrtpSession::MaterialLength(SrtpSession::Profile::Aes128CmSha1_80), 3);
        return new SrtpSession(SrtpSession::Profile::Aes128CmSha1_80, m.data(), m.size(), false);
      }(),
      [] {
        std::vector<uint8_t> m(SrtpSession::MaterialLength(SrtpSession::Profile::AeadAes128Gcm), 5);
        return new SrtpSession(SrtpSession::Profile::AeadAes128Gcm, m.data(), m.size(), false);
      }(),
  };
  if (size < 1)
    return 0;
  const bool rtcp = data[0] & 1;
  SrtpSession *session = sessions[(data[0] >> 1) & 1];
  rtc::binary packet(reinterpret_cast<const rtc::byte *>(data + 1), reinterpret_cast<const rtc::byte *>(data + size));
  if (rtcp)
    session->unprotectRtcp(packet);
  else
    session->unprotectRtp(packet);
  return 0;
}
