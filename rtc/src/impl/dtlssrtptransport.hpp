// Media over DTLS-SRTP (RFC 5764): the layer between the DTLS handshake, which provides its
// keys, and the tracks. It protects what the tracks send (SRTP and SRTCP, one batch of packets
// per call so a frame leaves in as few system calls as the path allows) and authenticates and
// decrypts what arrives from ICE before the connection routes it to a track.
//
// The peer connection creates it when the handshake completes and owns it; tracks hold a weak
// reference for sending. Nothing here is process-wide: the libsrtp sessions, their locks and
// the SSRC admission all belong to this connection.
//
// Threads: send() from any thread (a track's sender); incoming() on the network thread.
#pragma once

#include "datagram.hpp"
#include "message.hpp"
#include "srtp_session.hpp"
#include "ssrcadmission.hpp"

#include <functional>
#include <memory>

namespace rtc::impl {

class DtlsSrtpTransport {
public:
  struct Callbacks {
    DatagramSender send;                      // protected datagrams to ICE; any thread
    std::function<void(message_ptr)> receive; // an authenticated RTP packet (Binary) or RTCP compound (Control)
  };
  // Shown every plain RTP packet before protection; true drops it as if the network lost it.
  // A test hook, fixed for the life of the transport.
  using SendFilter = std::function<bool(const binary &packet)>;

  // Throws std::invalid_argument for a profile or keying material libsrtp cannot use.
  DtlsSrtpTransport(const DtlsSrtpKeys &keys, std::shared_ptr<SsrcAdmission> admission, Callbacks callbacks,
                    SendFilter filter = nullptr);
  ~DtlsSrtpTransport();
  DtlsSrtpTransport(const DtlsSrtpTransport &) = delete;
  DtlsSrtpTransport &operator=(const DtlsSrtpTransport &) = delete;

  // Protects and sends RTP packets and RTCP compounds (told apart by their payload type
  // byte), in order, as one batch. False when one of them could not be protected or sent.
  bool send(const message_ptr *packets, size_t count);
  bool send(const message_ptr &packet) { return send(&packet, 1); }

  // One datagram from ICE whose first byte says RTP or RTCP (RFC 7983). Network thread.
  void incoming(const uint8_t *data, size_t size);

  SrtpSession::Profile profile() const { return mSrtp.profile(); }

private:
  SrtpSession mSrtp;
  const std::shared_ptr<SsrcAdmission> mAdmission;
  const Callbacks mCallbacks;
  const SendFilter mFilter;
};

} // namespace rtc::impl
