// The SRTP receive path of one connection, fed packets that really were protected with its keys:
// a sending and a receiving DtlsSrtpTransport share one set of keying material, so what the
// input describes authenticates unless the input also tampers with it. Every input drives a
// fresh pair through a sequence of packets, reaching the SSRC admission (announced sources,
// sources that take one of the bounded places, sources refused), authentication, replay and
// decryption of RTP and RTCP, and the refusal of forged, cut or raw datagrams.
//
// Input: one byte for the profile, then records of
//   flags (1 byte) | ssrc choice (1) | payload type (1) | sequence and timestamp (4) |
//   body length (1) | body | tamper position (1) | tamper value (1)
// flags: bit 0 RTCP, bit 1 flip a bit of the protected packet, bit 2 cut its tail,
//        bit 3 send the previous protected packet again, bit 4 send the record's bytes raw.
#include "impl/dtlssrtptransport.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using rtc::impl::DtlsSrtpKeys;
using rtc::impl::DtlsSrtpTransport;
using rtc::impl::SrtpSession;
using rtc::impl::SsrcAdmission;

// The SSRCs the remote description announces, and a few it does not.
constexpr uint32_t kSsrcs[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
constexpr int kOpenPayloadType = 96;

struct Profile {
  const char *name;
  SrtpSession::Profile profile;
};
constexpr Profile kProfiles[] = {
    {"SRTP_AES128_CM_SHA1_80", SrtpSession::Profile::Aes128CmSha1_80},
    {"SRTP_AEAD_AES_128_GCM", SrtpSession::Profile::AeadAes128Gcm},
    {"SRTP_AEAD_AES_256_GCM", SrtpSession::Profile::AeadAes256Gcm},
};

DtlsSrtpKeys keys(const Profile &p, bool client) {
  DtlsSrtpKeys k;
  k.profile = p.name;
  k.keyLength = SrtpSession::KeyLength(p.profile);
  k.saltLength = SrtpSession::SaltLength(p.profile);
  k.material.resize(SrtpSession::MaterialLength(p.profile));
  for (size_t i = 0; i < k.material.size(); ++i) k.material[i] = uint8_t(i * 37 + 11);
  k.isClient = client;
  return k;
}

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : mData(data), mLeft(size) {}
  bool empty() const { return mLeft == 0; }
  uint8_t byte() {
    if (mLeft == 0) return 0;
    --mLeft;
    return *mData++;
  }
  const uint8_t *take(size_t &n) {
    n = std::min(n, mLeft);
    const uint8_t *p = mData;
    mData += n;
    mLeft -= n;
    return p;
  }

 private:
  const uint8_t *mData;
  size_t mLeft;
};

// A plain RTP packet or RTCP compound from one record.
rtc::binary plainPacket(bool rtcp, uint32_t ssrc, uint8_t pt, uint32_t sequence, const uint8_t *body, size_t n) {
  std::vector<uint8_t> p;
  if (rtcp) {
    // One report (sender report, receiver report, SDES, BYE, feedback...) whose length field
    // covers the body, rounded down to whole words.
    const size_t words = n / 4;
    p = {0x80,
         uint8_t(200 + pt % 7),
         uint8_t((words + 1) >> 8),
         uint8_t(words + 1),
         uint8_t(ssrc >> 24),
         uint8_t(ssrc >> 16),
         uint8_t(ssrc >> 8),
         uint8_t(ssrc)};
    p.insert(p.end(), body, body + words * 4);
  } else {
    p = {0x80,
         uint8_t(pt & 0x7F),
         uint8_t(sequence >> 8),
         uint8_t(sequence),
         uint8_t(sequence >> 24),
         uint8_t(sequence >> 16),
         0,
         0,
         uint8_t(ssrc >> 24),
         uint8_t(ssrc >> 16),
         uint8_t(ssrc >> 8),
         uint8_t(ssrc)};
    p.insert(p.end(), body, body + n);
  }
  const auto *b = reinterpret_cast<const rtc::byte *>(p.data());
  return rtc::binary(b, b + p.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in(data, size);
  const Profile &profile = kProfiles[in.byte() % 3];
  auto admission = std::make_shared<SsrcAdmission>();
  admission->update({kSsrcs[0], kSsrcs[1]}, {kOpenPayloadType});
  std::vector<uint8_t> wire, previous;  // the last protected datagram, and the one before
  DtlsSrtpTransport sender(keys(profile, true), std::make_shared<SsrcAdmission>(),
                           {[&wire](const rtc::impl::Datagram *d, size_t count) {
                              if (count > 0) wire.assign(d[count - 1].data, d[count - 1].data + d[count - 1].size);
                              return true;
                            },
                            nullptr});
  size_t delivered = 0;
  DtlsSrtpTransport receiver(keys(profile, false), admission,
                             {nullptr, [&delivered](rtc::message_ptr m) { delivered += m ? 1 : 0; }});

  while (!in.empty()) {
    const uint8_t flags = in.byte();
    const uint8_t choice = in.byte();
    // Mostly the four known SSRCs; otherwise a fresh one, which competes for the bounded places.
    const uint32_t ssrc = choice < 192 ? kSsrcs[choice % 4] : 0x50000000u + choice;
    const uint8_t pt = in.byte();
    uint32_t sequence = 0;
    for (int i = 0; i < 4; ++i) sequence = sequence << 8 | in.byte();
    size_t n = in.byte();
    const uint8_t *body = in.take(n);
    const uint8_t position = in.byte();
    const uint8_t value = in.byte();

    if (flags & 0x10) {  // raw bytes, never protected
      receiver.incoming(body, n);
      continue;
    }
    if (flags & 0x08) {  // a replay
      if (!previous.empty()) receiver.incoming(previous.data(), previous.size());
      continue;
    }
    const bool rtcp = flags & 0x01;
    const uint8_t type = rtcp ? pt : uint8_t(pt % 2 ? kOpenPayloadType : pt & 0x7F);
    wire.clear();
    sender.send(rtc::make_message(plainPacket(rtcp, ssrc, type, sequence, body, n)));
    if (wire.empty()) continue;
    previous = wire;
    if (flags & 0x02) wire[position % wire.size()] ^= uint8_t(1u << (value % 8));
    if ((flags & 0x04) && wire.size() > 1) wire.resize(wire.size() - 1 - value % wire.size());
    receiver.incoming(wire.data(), wire.size());
  }
  // Never more unannounced sources than the bound, however many authenticated.
  if (admission->unannouncedCount() > SsrcAdmission::kMaxUnannounced) __builtin_trap();
  (void)delivered;
  return 0;
}
