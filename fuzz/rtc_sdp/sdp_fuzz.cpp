// Fuzz target for the SDP parser (remote descriptions are outside input): parsing must never
// crash, whatever parses must survive building and parsing again, and any two of its media
// sections can be weighed for the codecs they share. The same bytes also go
// through the candidate parser and the data-channel OPEN parser.
#include "description.hpp"
#include "impl/datachannel.hpp"
#include "sdp/sdputil.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);

  (void)rtc::sdp::parseCandidate(text);
  (void)rtc::impl::DataChannel::parseOpen(
      rtc::binary(reinterpret_cast<const std::byte *>(data), reinterpret_cast<const std::byte *>(data) + size));

  std::optional<rtc::Description> parsed;
  try {
    parsed.emplace(text, rtc::Description::Type::Offer);
  } catch (const std::invalid_argument &) {
    return 0;
  }
  // Any two sections may be weighed against each other (ours against the peer's for one mid):
  // an agreement names only payload types one of the two lists.
  for (const auto &a : parsed->entries()) {
    auto ours = std::dynamic_pointer_cast<rtc::Description::Media>(a);
    if (!ours) continue;
    for (const auto &b : parsed->entries()) {
      auto theirs = std::dynamic_pointer_cast<rtc::Description::Media>(b);
      if (!theirs) continue;
      if (auto agreed = ours->agreement(*theirs))
        for (int pt : agreed->payloadTypes)
          if (!ours->hasPayloadType(pt) && !theirs->hasPayloadType(pt)) std::abort();
    }
  }
  std::string built = parsed->generateSdp();
  try {
    rtc::Description again(built, rtc::Description::Type::Offer);
    if (again.entryCount() != parsed->entryCount()) std::abort();
  } catch (const std::invalid_argument &) {
    std::abort();  // our own output must always parse
  }
  return 0;
}
