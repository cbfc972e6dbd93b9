// A stand-in for the WebRTC stack's flat functions that the media paths call: it records every
// call and answers as the test tells it, so the paths can be checked without a connection.
#ifndef TKRTC_TEST_FAKE_STACK_H
#define TKRTC_TEST_FAKE_STACK_H

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

struct FakeStack {
  struct Sent {
    int id;
    uint32_t rtp; // the track's RTP timestamp when the message was sent (0 for channels)
    std::vector<uint8_t> bytes;
  };

  std::map<int, uint32_t> rtp; // last timestamp set per track
  std::vector<Sent> sent;
  std::vector<int> keyframeRequests;
  std::vector<std::pair<int, unsigned>> bitrateRequests;
  std::vector<std::pair<int, uint32_t>> heldQueries;

  bool channelOpen = true;
  int sendResult = 0;
  int timestampResult = 0;
  int requestResult = 0;
  int heldResult = 0;
  uint32_t heldTimestamp = 0; // the query answers heldResult for this one, 0 for the others
  std::function<void()> afterSend;

  void clear() { *this = FakeStack{}; }
};

extern FakeStack g_stack;

#endif // TKRTC_TEST_FAKE_STACK_H
