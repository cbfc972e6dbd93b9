/* The exported header as a C99 program sees it (built with -std=c99 -Wall -Wextra -pedantic
 * -Werror): it compiles warning-free, and its version macros agree with each other and with
 * the library that is loaded. */
#include <stdio.h>
#include <string.h>

#include "tavik_webrtc.h"

#if TKRTC_VERSION != TKRTC_VERSION_MAJOR * 10000 + TKRTC_VERSION_MINOR * 100 + TKRTC_VERSION_PATCH
#error "TKRTC_VERSION does not match its parts"
#endif

int main(void) {
  char parts[32];
  int failures = 0;
  snprintf(parts, sizeof parts, "%d.%d.%d", TKRTC_VERSION_MAJOR, TKRTC_VERSION_MINOR, TKRTC_VERSION_PATCH);
  if (strcmp(parts, TKRTC_VERSION_STRING) != 0) {
    fprintf(stderr, "TKRTC_VERSION_STRING %s differs from its parts %s\n", TKRTC_VERSION_STRING, parts);
    ++failures;
  }
  if (strcmp(tkrtc_version_string(), TKRTC_VERSION_STRING) != 0) {
    fprintf(stderr, "library %s, header %s\n", tkrtc_version_string(), TKRTC_VERSION_STRING);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
