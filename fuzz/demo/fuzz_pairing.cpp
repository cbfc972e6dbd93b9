// Arbitrary bytes as the pairing file and the viewer-key file the demo's viewer and host
// application read: no crash, and whatever parses formats back to a file that parses the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto p = tkrtc_demo::parse_pairing(text, &error)) {
    auto again = tkrtc_demo::parse_pairing(tkrtc_demo::format_pairing(*p), &error);
    if (!again || again->mode != p->mode || again->codec != p->codec || again->host_key != p->host_key ||
        again->address != p->address || again->port != p->port || again->secret != p->secret)
      std::abort();
  }
  if (auto k = tkrtc_demo::parse_viewer_key(text, &error)) {
    if (tkrtc_demo::parse_viewer_key(tkrtc_demo::format_viewer_key(*k), &error) != k) std::abort();
  }
  return 0;
}
