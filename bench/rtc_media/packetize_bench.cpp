// Packetize + protect throughput for 100 KB H.264 access units on one core: the sender's work
// per frame before the datagrams reach the socket.
#include "impl/srtp_session.hpp"
#include "rtc.hpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace rtc;

// Builds one NAL unit: a four-byte start code, the IDR header 0x65, then filler from 1 to 255.
// With no zero byte in the filler, no second start code can appear and split the unit. The fixed
// seed gives every benchmark the same bytes.
binary accessUnit(size_t size) {
  binary au = {byte(0), byte(0), byte(0), byte(1), byte(0x65)};
  std::mt19937 rng(1);
  while (au.size() < size) au.push_back(byte(1 + rng() % 255));
  return au;
}

void PacketizeProtect(benchmark::State &state) {
  // The argument is the enum value registered with Arg below, so one function measures both
  // profiles.
  const auto profile = impl::SrtpSession::Profile(state.range(0));
  // Key and salt lengths depend on the profile, so the buffer is sized from it. The contents are a
  // constant fill, enough for a benchmark.
  std::vector<uint8_t> material(impl::SrtpSession::MaterialLength(profile), 7);
  impl::SrtpSession srtp(profile, material.data(), material.size(), true);
  auto config = std::make_shared<RtpPacketizationConfig>(0xF0000001, "bench", 96, 90000);
  H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, config);
  const binary au = accessUnit(100 * 1024);
  size_t packets = 0;
  for (auto _ : state) {
    // The chain rewrites the vector in place, so each iteration needs a fresh copy of the access
    // unit. That copy is inside the timed region.
    message_vector msgs{make_message(binary(au))};
    packetizer.outgoingChain(msgs, nullptr);
    // After outgoingChain the vector holds RTP packets instead of the access unit, and each one is
    // protected separately.
    for (auto &m : msgs) {
      auto wire = srtp.protectRtp(m->data(), m->size());
      benchmark::DoNotOptimize(wire);
    }
    packets += msgs.size();
    // 3000 ticks at 90 kHz are one frame at 30 fps.
    config->setTimestamp(config->timestamp + 3000);
  }
  // Counts access unit bytes, not wire bytes, so RTP headers and authentication tags do not
  // inflate the throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
  state.counters["packets/AU"] = double(packets) / double(state.iterations());
}

// The same work as PacketizeProtect without SRTP, so the gap between the two is roughly the cost
// of protection.
void PacketizeOnly(benchmark::State &state) {
  auto config = std::make_shared<RtpPacketizationConfig>(0xF0000001, "bench", 96, 90000);
  H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, config);
  const binary au = accessUnit(100 * 1024);
  for (auto _ : state) {
    message_vector msgs{make_message(binary(au))};
    packetizer.outgoingChain(msgs, nullptr);
    benchmark::DoNotOptimize(msgs);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
}

// Times the receiving side. The tx and rx sessions share the same key material, and differ in the
// direction flag, so rx can open what tx protects.
void DepacketizeUnprotect(benchmark::State &state) {
  const auto profile = impl::SrtpSession::Profile::Aes128CmSha1_80;
  std::vector<uint8_t> material(impl::SrtpSession::MaterialLength(profile), 7);
  impl::SrtpSession tx(profile, material.data(), material.size(), true);
  impl::SrtpSession rx(profile, material.data(), material.size(), false);
  auto config = std::make_shared<RtpPacketizationConfig>(0xF0000001, "bench", 96, 90000);
  H264RtpPacketizer packetizer(NalUnit::Separator::StartSequence, config);
  H264RtpDepacketizer depacketizer;
  const binary au = accessUnit(100 * 1024);
  for (auto _ : state) {
    // Packets are built anew with the timer stopped. Replaying one prepared set would not work,
    // since SRTP receivers reject repeated packet indexes and the loop below consumes the buffers.
    state.PauseTiming();
    message_vector msgs{make_message(binary(au))};
    packetizer.outgoingChain(msgs, nullptr);
    std::vector<binary> wire;
    for (auto &m : msgs) wire.push_back(*tx.protectRtp(m->data(), m->size()));
    config->setTimestamp(config->timestamp + 3000);
    state.ResumeTiming();
    message_vector in;
    for (auto &w : wire) {
      // Decrypts the buffer in place, so it has to come before the move that hands the bytes to
      // the message.
      rx.unprotectRtp(w);
      in.push_back(make_message(std::move(w)));
    }
    depacketizer.incomingChain(in, nullptr);
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
}

}  // namespace

BENCHMARK(PacketizeProtect)
    ->Arg(int(rtc::impl::SrtpSession::Profile::Aes128CmSha1_80))
    ->Arg(int(rtc::impl::SrtpSession::Profile::AeadAes128Gcm))
    ->ArgName("profile");
BENCHMARK(PacketizeOnly);
BENCHMARK(DepacketizeUnprotect);

namespace {
// Leaves SRTP out of the receive path, so comparing it with DepacketizeUnprotect shows what
// decryption adds.
void DepacketizeOnly(benchmark::State &state) {
  auto config = std::make_shared<rtc::RtpPacketizationConfig>(0xF0000001, "bench", 96, 90000);
  rtc::H264RtpPacketizer packetizer(rtc::NalUnit::Separator::StartSequence, config);
  rtc::H264RtpDepacketizer depacketizer;
  const rtc::binary au = accessUnit(100 * 1024);
  for (auto _ : state) {
    state.PauseTiming();
    rtc::message_vector msgs{rtc::make_message(rtc::binary(au))};
    packetizer.outgoingChain(msgs, nullptr);
    // Moves the timestamp on for the next access unit, so that successive frames stay distinct to
    // the depacketizer, which lives across iterations.
    config->setTimestamp(config->timestamp + 3000);
    state.ResumeTiming();
    depacketizer.incomingChain(msgs, nullptr);
    benchmark::DoNotOptimize(msgs);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
}
}  // namespace
BENCHMARK(DepacketizeOnly);
