#include "dtlssrtptransport.hpp"

#include "log.hpp"
#include "rtp.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace rtc::impl {

namespace {

SrtpSession::Profile profileOf(const DtlsSrtpKeys &keys) {
  auto profile = SrtpSession::ProfileFromName(keys.profile);
  if (!profile)
    throw std::invalid_argument("unsupported SRTP profile " + keys.profile);
  return *profile;
}

// RTCP packet types 64..95 in the second byte (RFC 5761 section 4).
bool isRtcp(const uint8_t *data, size_t size) {
  if (size < 2)
    return false;
  const uint8_t pt = data[1] & 0x7F;
  return pt >= 64 && pt <= 95;
}

uint32_t readSsrc(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

// Where one thread protects a batch before handing it to ICE. Reused, so a steady stream of
// frames allocates nothing here.
struct Scratch {
  std::vector<uint8_t> bytes;
  std::vector<Datagram> datagrams;
};
thread_local Scratch tScratch;

} // namespace

DtlsSrtpTransport::DtlsSrtpTransport(const DtlsSrtpKeys &keys, std::shared_ptr<SsrcAdmission> admission,
                                     Callbacks callbacks, SendFilter filter)
    : mSrtp(profileOf(keys), keys.material.data(), keys.material.size(), keys.isClient),
      mAdmission(std::move(admission)), mCallbacks(std::move(callbacks)), mFilter(std::move(filter)) {
  if (!mAdmission)
    throw std::invalid_argument("no SSRC admission");
}

DtlsSrtpTransport::~DtlsSrtpTransport() = default;

bool DtlsSrtpTransport::send(const message_ptr *packets, size_t count) {
  auto &scratch = tScratch;
  size_t room = 0;
  for (size_t i = 0; i < count; ++i)
    if (packets[i])
      room += packets[i]->size() + SrtpSession::MaxRtcpExpansion;
  if (scratch.bytes.size() < room)
    scratch.bytes.resize(room);
  scratch.datagrams.clear();
  bool ok = true;
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto &packet = packets[i];
    if (!packet)
      continue;
    const auto *plain = reinterpret_cast<const uint8_t *>(packet->data());
    const bool rtcp = isRtcp(plain, packet->size());
    if (!rtcp && mFilter && mFilter(*packet))
      continue; // lost on the way, as far as anyone can tell
    uint8_t *out = scratch.bytes.data() + used;
    const size_t len = mSrtp.protectInto(packet->data(), packet->size(), rtcp, out);
    if (len == 0) {
      ok = false;
      continue;
    }
    scratch.datagrams.push_back({out, len});
    used += len;
  }
  if (scratch.datagrams.empty())
    return ok;
  return mCallbacks.send && mCallbacks.send(scratch.datagrams.data(), scratch.datagrams.size()) && ok;
}

void DtlsSrtpTransport::incoming(const uint8_t *data, size_t size) {
  const bool rtcp = isRtcp(data, size);
  // The SSRC is in the clear: refuse sources that may not hold state before libsrtp makes a
  // stream context for them.
  if (size < (rtcp ? 8u : 12u))
    return;
  const SSRC ssrc = readSsrc(data + (rtcp ? 4 : 8));
  const int pt = data[1] & 0x7F;
  if (!mAdmission->mayAdmit(ssrc, rtcp, pt)) {
    LOG_VERBOSE << "dropping packet from unadmitted SSRC " << ssrc;
    return;
  }
  binary packet(size);
  std::memcpy(packet.data(), data, size);
  // Anything that fails authentication, replay or size checks is dropped here.
  const bool authentic = rtcp ? mSrtp.unprotectRtcp(packet) : mSrtp.unprotectRtp(packet);
  if (!authentic)
    return;
  mAdmission->admitted(ssrc);
  if (mCallbacks.receive)
    mCallbacks.receive(make_message(std::move(packet), rtcp ? Message::Control : Message::Binary));
}

} // namespace rtc::impl
