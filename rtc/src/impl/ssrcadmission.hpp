// Which synchronisation sources of the peer may get receive state (an SRTP stream context,
// a routing entry). Every new SSRC costs memory in libsrtp and a longer stream lookup for every
// later packet, so an authenticated peer that keeps inventing SSRCs must not be able to grow
// that state without bound.
//
// Admitted: the SSRCs the remote description announces (a=ssrc), and at most
// kMaxUnannounced others. An unannounced RTP SSRC is considered only for a payload type of a
// remote section that announces no SSRC (peers that send without a=ssrc lines, simulcast by
// rid); an unannounced RTCP sender SSRC is always considered, because receive-only ends
// report from SSRCs they never announce. A candidate takes one of the bounded places only once
// its packet has authenticated, so forged packets cannot fill them.
//
// Thread-safe: the remote description updates it, the network thread asks per packet.
#pragma once

#include "common.hpp"

#include <mutex>
#include <set>
#include <unordered_set>

namespace rtc::impl {

class SsrcAdmission {
public:
  static constexpr size_t kMaxUnannounced = 16;

  // The remote description's announced SSRCs and the payload types of its sections that
  // announce none. Places already taken by unannounced SSRCs are kept.
  void update(const std::set<SSRC> &announced, const std::set<int> &openPayloadTypes);

  // Before authentication: may a packet from `ssrc` (with payload type `pt` for RTP) be
  // unprotected?
  bool mayAdmit(SSRC ssrc, bool rtcp, int pt) const;
  // After authentication: the SSRC holds state from now on.
  void admitted(SSRC ssrc);

  bool isAdmitted(SSRC ssrc) const;
  size_t unannouncedCount() const;

private:
  mutable std::mutex mMutex;
  std::unordered_set<SSRC> mAnnounced;
  std::set<int> mOpenPayloadTypes;
  std::unordered_set<SSRC> mUnannounced;
};

} // namespace rtc::impl
