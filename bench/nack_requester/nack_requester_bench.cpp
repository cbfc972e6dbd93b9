// NackRequester throughput on one core: packets per second through incoming(), one packet per
// call as the stack delivers them, in order and with 5% loss.
#include "nack_requester.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using tkrtc_nack::NackRequester;

// One message per sequence number, made once: the requester keeps shared pointers and never
// copies bytes, so the bench measures the requester and not packet creation.
std::vector<rtc::message_ptr> makePackets() {
  std::vector<rtc::message_ptr> packets(65536);
  for (uint32_t seq = 0; seq < 65536; ++seq) {
    auto m = std::make_shared<rtc::Message>(1200, rtc::Message::Binary);
    auto *b = reinterpret_cast<uint8_t *>(m->data());
    b[0] = 0x80;
    b[1] = 96;
    b[2] = uint8_t(seq >> 8);
    b[3] = uint8_t(seq);
    const uint32_t ts = (seq / 8) * 3000;  // frames of eight packets
    b[4] = uint8_t(ts >> 24);
    b[5] = uint8_t(ts >> 16);
    b[6] = uint8_t(ts >> 8);
    b[7] = uint8_t(ts);
    b[11] = 1;
    packets[seq] = std::move(m);
  }
  return packets;
}

// Arrival order of a stream where 5% of the packets are lost. With `resend`, each lost packet
// arrives 20 packets late (the answer to its NACK); otherwise it never arrives.
std::vector<uint16_t> lossyOrder(size_t count, bool resend) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pct(0, 99);
  std::vector<uint16_t> order;
  std::vector<std::pair<size_t, uint16_t>> late;
  for (size_t i = 0; i < count; ++i) {
    while (!late.empty() && late.front().first <= i) {
      order.push_back(late.front().second);
      late.erase(late.begin());
    }
    if (pct(rng) < 5) {
      if (resend) late.emplace_back(i + 20, uint16_t(i));
      continue;
    }
    order.push_back(uint16_t(i));
  }
  return order;
}

void run(benchmark::State &state, const std::vector<uint16_t> *order, bool simulatedClock) {
  static const auto packets = makePackets();
  // A simulated stream of 10,000 packets per second: each call moves the clock 100 us.
  NackRequester::TimePoint now{};
  NackRequester::ClockFunction clock;
  if (simulatedClock) clock = [&now] { return now; };
  auto requester = std::make_shared<NackRequester>(150, 30, 4, clock);
  rtc::message_vector batch;
  batch.reserve(16);
  size_t nacks = 0;
  const rtc::message_callback send = [&nacks](rtc::message_ptr) { ++nacks; };
  size_t i = 0;
  uint16_t seq = 0;
  for (auto _ : state) {
    batch.clear();
    batch.push_back(packets[order ? (*order)[i] : seq]);
    now += std::chrono::microseconds(100);
    requester->incoming(batch, send);
    benchmark::DoNotOptimize(batch.data());
    if (order) {
      if (++i == order->size()) i = 0;
    } else {
      ++seq;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["nacks"] = double(nacks);
}

void BM_InOrder(benchmark::State &state) { run(state, nullptr, false); }
void BM_InOrderSimulatedClock(benchmark::State &state) { run(state, nullptr, true); }

void BM_Loss5PercentWithResend(benchmark::State &state) {
  // Multiple of 65536 packets, so the order wraps cleanly with the sequence numbers.
  static const auto order = lossyOrder(65536 * 4, true);
  run(state, &order, true);
}

void BM_Loss5PercentNoResend(benchmark::State &state) {
  static const auto order = lossyOrder(65536 * 4, false);
  run(state, &order, true);
}

}  // namespace

BENCHMARK(BM_InOrder);
BENCHMARK(BM_InOrderSimulatedClock);
BENCHMARK(BM_Loss5PercentWithResend);
BENCHMARK(BM_Loss5PercentNoResend);
BENCHMARK_MAIN();
