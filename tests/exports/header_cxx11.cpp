// The exported header as a C++11 program sees it (built with -std=c++11 -Wall -Wextra
// -pedantic -Werror): it compiles warning-free, declares C linkage, and its version macro
// agrees with the library that is loaded.
#include <cstdio>
#include <cstring>

#include "tavik_webrtc.h"

static_assert(TKRTC_VERSION == TKRTC_VERSION_MAJOR * 10000 + TKRTC_VERSION_MINOR * 100 + TKRTC_VERSION_PATCH,
              "TKRTC_VERSION does not match its parts");

int main() {
  // A pointer of the exact C type: a mangled declaration would not link against the library.
  const char *(*version)(void) = &tkrtc_version_string;
  if (std::strcmp(version(), TKRTC_VERSION_STRING) != 0) {
    std::fprintf(stderr, "library %s, header %s\n", version(), TKRTC_VERSION_STRING);
    return 1;
  }
  return 0;
}
