// Fuzz target for the SDP parser (remote descriptions are outside input): parsing must never
// crash, and whatever parses must survive building and parsing again. The same bytes also go
// through the candidate parser and the data-channel OPEN parser.
#include "description.hpp"
#include "impl/datachannel.hpp"
#include "sdp/sdputil.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  std::string built = parsed->generateSdp();
  try {
    rtc::Description again(built, rtc::Description::Type::Offer);
    if (again.entryCount() != parsed->entryCount()) std::abort();
  } catch (const std::invalid_argument &) {
    std::abort();  // our own output must always parse
  }
  return 0;
}
