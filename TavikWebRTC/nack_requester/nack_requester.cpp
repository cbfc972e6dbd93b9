#include "nack_requester.h"

#include <rtc/rtp.hpp>

#include <algorithm>
#include <utility>

#include "base/byte_order.h"

namespace tkrtc_nack {

namespace {

// The RTP fixed header (RFC 3550) is 12 bytes; only its sequence number, timestamp and SSRC are
// read, all big-endian.
constexpr size_t kRtpHeaderSize = 12;

uint16_t seqOf(const rtc::Message &m) { return tkrtc::get16(m.data() + 2); }
uint32_t timestampOf(const rtc::Message &m) { return tkrtc::get32(m.data() + 4); }
uint32_t ssrcOf(const rtc::Message &m) { return tkrtc::get32(m.data() + 8); }

// seq is behind `next` when their 16-bit difference has bit 15 set.
bool isBehind(uint16_t seq, uint16_t next) { return uint16_t(seq - next) >= 0x8000; }

int64_t nanos(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

NackRequester::NackRequester(uint32_t holdMs, uint32_t nackIntervalMs, uint32_t maxNacks, ClockFunction clock)
    : mHoldLimit(int64_t(holdMs) * 1000000),
      mNackInterval(int64_t(nackIntervalMs) * 1000000),
      mMaxNacks(maxNacks),
      mClock(std::move(clock)) {}

NackRequester::~NackRequester() = default;

void NackRequester::incoming(rtc::message_vector &messages, const rtc::message_callback &send) {
  if (passStraightOn(messages)) return;

  // One reading of the clock for the whole call: every time stored or compared below is this one.
  const TimePoint now = mClock ? mClock() : std::chrono::steady_clock::now();

  rtc::message_vector &out = mOut;
  out.clear();
  out.reserve(messages.size());
  mNackList.clear();

  for (auto &message : messages) {
    if (!message || message->type == rtc::Message::Control || message->size() < kRtpHeaderSize) {
      out.push_back(std::move(message));
      continue;
    }

    const uint16_t seq = seqOf(*message);
    mSsrc = ssrcOf(*message);

    if (!mStarted) {
      mStarted = true;
      mNextSeq = seq;
      mHighestSeq = uint16_t(seq - 1);
    }

    if (isBehind(seq, mNextSeq)) {
      const uint16_t back = uint16_t(mNextSeq - seq);
      if (back <= kMaxGap) {
        // An ordinary late packet or a resend that lost the race: it breaks any far-behind run.
        mFarBehindCount = 0;
        mLastFarBehindSeq = seq;
      } else if (mFarBehindCount != 0 && seq == uint16_t(mLastFarBehindSeq + 1)) {
        ++mFarBehindCount;
        mLastFarBehindSeq = seq;
        if (mFarBehindCount >= kRestartRun) {
          // A long consecutive run far behind is a sender that started over: forget the old
          // stream so that the next packet anchors a new one.
          mStarted = false;
          mFarBehindCount = 0;
          mHeld.clear();
          mHeldBytes = 0;
          mMissing.clear();
        }
      } else {
        mFarBehindCount = 1;
        mLastFarBehindSeq = seq;
      }
      message.reset();
      continue;
    }

    mFarBehindCount = 0;

    const uint16_t ahead = uint16_t(seq - mHighestSeq);
    if (ahead >= 1 && ahead <= 0x8000) {
      if (uint16_t(ahead - 1) > kMaxGap) {
        // Too many numbers skipped to be loss: re-anchor the stream at this packet.
        flush(out);
        mMissing.clear();
        mNextSeq = seq;
        mHighestSeq = seq;
        buffer(seq, message, now, false);
        continue;
      }
      for (uint16_t s = uint16_t(mHighestSeq + 1); s != seq; ++s) {
        if (mHeld.count(s) != 0) continue;
        if (mMissing.size() >= kMaxMissing) continue;
        mMissing.insert_or_assign(s, Missing{now, now, 0});
        mNackList.push_back(s);
        if (mMaxNacks != 0) mNextRepeatDue = std::min(mNextRepeatDue, now + std::chrono::nanoseconds(mNackInterval));
      }
      mHighestSeq = seq;
    }

    bool wasMissing = false;
    if (auto it = mMissing.find(seq); it != mMissing.end()) {
      mMissing.erase(it);
      wasMissing = true;
    }
    buffer(seq, message, now, wasMissing);
  }

  deliver(out, now);

  // Repeat requests for numbers still missing, at most mMaxNacks times each, mNackInterval apart.
  if (!mMissing.empty() && now >= mNextRepeatDue) {
    mNextRepeatDue = TimePoint::max();
    for (auto &[seq, missing] : mMissing) {
      if (missing.nackCount < mMaxNacks && nanos(now - missing.lastNack) >= mNackInterval) {
        missing.lastNack = now;
        ++missing.nackCount;
        mNackList.push_back(seq);
      }
      if (missing.nackCount < mMaxNacks)
        mNextRepeatDue = std::min(mNextRepeatDue, missing.lastNack + std::chrono::nanoseconds(mNackInterval));
    }
  }

  if (!mNackList.empty()) sendNack(mNackList, send);

  // Hand the output over and keep the old vector's storage for the next call.
  messages.swap(out);
  out.clear();
}

bool NackRequester::passStraightOn(rtc::message_vector &messages) {
  // The common case, one packet per call and the stream in order with nothing buffered or
  // missing: the full algorithm would buffer the packet and pass it on at once in the same call,
  // unlogged (it neither was missing nor waited), with nothing to request. Doing just that
  // skips the buffer and the clock, whose reading nothing would use.
  if (messages.size() != 1 || !mStarted || !mHeld.empty() || !mMissing.empty()) return false;
  const rtc::message_ptr &message = messages.front();
  if (!message || message->type == rtc::Message::Control || message->size() < kRtpHeaderSize) return false;
  const uint16_t seq = seqOf(*message);
  if (seq != mNextSeq || uint16_t(seq - mHighestSeq) != 1) return false;
  mSsrc = ssrcOf(*message);
  mFarBehindCount = 0;
  mHighestSeq = seq;
  mLastDeliveredTs = timestampOf(*message);
  ++mNextSeq;
  return true;
}

void NackRequester::buffer(uint16_t seq, rtc::message_ptr &message, TimePoint now, bool wasMissing) {
  auto [it, inserted] = mHeld.try_emplace(seq);
  if (!inserted) {
    // A duplicate: the copy already buffered stays.
    message.reset();
    return;
  }
  mHeldBytes += message->size();
  it->second = Held{std::move(message), now, wasMissing};
}

void NackRequester::deliver(rtc::message_vector &out, TimePoint now) {
  while (!mHeld.empty() || !mMissing.empty()) {
    if (auto it = mHeld.find(mNextSeq); it != mHeld.end()) {
      Held &held = it->second;
      const uint32_t ts = timestampOf(*held.message);
      // It waited when it answers a NACK (or came late) or when an earlier call buffered it.
      if (held.wasMissing || held.arrival < now) markHeld(ts);
      mLastDeliveredTs = ts;
      mHeldBytes -= held.message->size();
      out.push_back(std::move(held.message));
      mHeld.erase(it);
      ++mNextSeq;
    } else if (auto mit = mMissing.find(mNextSeq); mit != mMissing.end()) {
      const bool expired = nanos(now - mit->second.firstDetected) >= mHoldLimit;
      if (!expired && mHeld.size() <= kMaxHeldPackets && mHeldBytes <= kMaxHeldBytes)
        break;  // keep waiting for it until a later call
      mMissing.erase(mit);
      // The frame delivered just before the hole is the one that lost a packet.
      if (mLastDeliveredTs) markHeld(*mLastDeliveredTs);
      ++mNextSeq;
    } else if (!mHeld.empty()) {
      // Neither buffered nor tracked (the missing table was full): nothing to wait for.
      ++mNextSeq;
    } else {
      break;
    }
  }
}

void NackRequester::flush(rtc::message_vector &out) {
  std::vector<std::pair<uint16_t, rtc::message_ptr>> pending;
  pending.reserve(mHeld.size());
  for (auto &[seq, held] : mHeld) pending.emplace_back(uint16_t(seq - mNextSeq), std::move(held.message));
  std::sort(pending.begin(), pending.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

  if (mLastDeliveredTs) markHeld(*mLastDeliveredTs);
  for (auto &entry : pending) {
    const uint32_t ts = timestampOf(*entry.second);
    markHeld(ts);
    mLastDeliveredTs = ts;
    out.push_back(std::move(entry.second));
  }
  mHeld.clear();
  mHeldBytes = 0;
}

void NackRequester::markHeld(uint32_t rtpTimestamp) {
  std::lock_guard lock(mMutex);
  // Every packet of a frame carries the frame's timestamp: log a frame once.
  if (!mHeldFrames.empty() && mHeldFrames.back() == rtpTimestamp) return;
  mHeldFrames.push_back(rtpTimestamp);
  if (mHeldFrames.size() > kHeldFrameLogSize) mHeldFrames.pop_front();
}

bool NackRequester::isHeld(uint32_t rtpTimestamp) const {
  std::lock_guard lock(mMutex);
  return std::find(mHeldFrames.begin(), mHeldFrames.end(), rtpTimestamp) != mHeldFrames.end();
}

std::vector<uint32_t> NackRequester::heldFrames() const {
  std::lock_guard lock(mMutex);
  return {mHeldFrames.begin(), mHeldFrames.end()};
}

void NackRequester::sendNack(std::vector<uint16_t> seqs, const rtc::message_callback &send) {
  // Serial order (a before b when their 16-bit difference is negative) is a proper ordering only
  // while the numbers fit in half the sequence space, and a restart inside one batch can mix
  // numbers of two streams. Sorting with the serial comparison itself would then be undefined,
  // so sort by plain value and rotate the circle at its widest gap: whenever the numbers fit in
  // half the space that start is the serial first, and otherwise the order is still well defined.
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  if (seqs.size() > 1) {
    size_t start = 0;
    unsigned widest = unsigned(seqs.front()) + 0x10000u - unsigned(seqs.back());  // gap across the wrap
    for (size_t i = 1; i < seqs.size(); ++i) {
      const unsigned gap = unsigned(seqs[i]) - unsigned(seqs[i - 1]);
      if (gap > widest) {
        widest = gap;
        start = i;
      }
    }
    std::rotate(seqs.begin(), seqs.begin() + ptrdiff_t(start), seqs.end());
  }

  // FCI entries: a lost number (PID) and a bitmask of the 16 numbers after it (BLP).
  std::vector<std::pair<uint16_t, uint16_t>> entries;
  for (uint16_t s : seqs) {
    if (!entries.empty()) {
      const uint16_t d = uint16_t(s - entries.back().first);
      if (d >= 1 && d <= 16) {
        entries.back().second = uint16_t(entries.back().second | (1u << (d - 1)));
        continue;
      }
    }
    entries.emplace_back(s, uint16_t(0));
  }

  const size_t total = std::min(entries.size(), kMaxEntriesPerNack * kMaxNackPacketsPerCall);
  for (size_t first = 0; first < total; first += kMaxEntriesPerNack) {
    const unsigned n = unsigned(std::min(kMaxEntriesPerNack, total - first));
    auto message = rtc::make_message(rtc::RtcpNack::Size(n), rtc::Message::Control, 0, nullptr);
    auto *nack = reinterpret_cast<rtc::RtcpNack *>(message->data());
    nack->preparePacket(mSsrc, n);
    nack->header.setPacketSenderSSRC(1);
    // The FCI entries follow the 12-byte feedback header, four bytes each.
    auto *parts = reinterpret_cast<rtc::RtcpNackPart *>(message->data() + sizeof(rtc::RtcpFbHeader));
    for (unsigned i = 0; i < n; ++i) {
      parts[i].setPid(entries[first + i].first);
      parts[i].setBlp(entries[first + i].second);
    }
    send(std::move(message));
  }
}

}  // namespace tkrtc_nack
