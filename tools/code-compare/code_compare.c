/*
 * Pairs two ends with the code comparison of the exported interface: the host shows a new
 * six-digit code, the viewer types it, and both bind the exchange to the same 32-byte value
 * (in relayed signaling, the short-authentication input of the handshake). Then it shows
 * that a mistyped code is caught. Only the exported header is used.
 */
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include "tavik_webrtc.h"
#include "tkrtc_usage.h"

enum { HOST_SHOWS = 0, VIEWER_TYPES = 1 };

/* One comparison between the shown and the typed code. Returns 1 when both ends verified,
 * 0 when the ends detected a mismatch, -1 on any other failure. */
static int compare_codes(const char *shown, const char *typed, const uint8_t binding[32]) {
  uint8_t share_host[65], share_viewer[65], mac_host[32], mac_viewer[32];
  tkrtc_pake *host = tkrtc_pake_start(HOST_SHOWS, shown, binding, share_host);
  tkrtc_pake *viewer = tkrtc_pake_start(VIEWER_TYPES, typed, binding, share_viewer);
  int result = -1;
  if (host == NULL || viewer == NULL) {
    fprintf(stderr, "could not start the exchange\n");
    goto done;
  }
  /* Each end sends its share; each turns the other's share into its confirmation. */
  int fh = tkrtc_pake_finish(host, share_viewer, mac_host);
  int fv = tkrtc_pake_finish(viewer, share_host, mac_viewer);
  if (fh != TKRTC_OK || fv != TKRTC_OK) {
    fprintf(stderr, "finish failed: host %d, viewer %d\n", fh, fv);
    goto done;
  }
  /* Each end checks the other's confirmation. */
  int vh = tkrtc_pake_verify(host, mac_viewer);
  int vv = tkrtc_pake_verify(viewer, mac_host);
  printf("  host verify: %d, viewer verify: %d\n", vh, vv);
  if (vh == TKRTC_OK && vv == TKRTC_OK)
    result = 1;
  else if (vh == TKRTC_ERR_MISMATCH && vv == TKRTC_ERR_MISMATCH)
    result = 0;
done:
  tkrtc_pake_free(host);
  tkrtc_pake_free(viewer);
  return result;
}

static const char usage[] =
    "usage: tkrtc-code-compare [--help]\n"
    "  Pairs two ends through the library's six-digit code comparison (tkrtc_pake_*): the host\n"
    "  shows a new code, the viewer types it and both ends verify; then a mistyped code shows\n"
    "  that both ends detect the mismatch. Prints the code and each outcome; exit 0 when both\n"
    "  comparisons came out as they should.\n";

int main(int argc, char **argv) {
  if (argc > 1) {
    if (tkrtc_is_help(argv[1])) tkrtc_usage_help(usage);
    tkrtc_unknown_option("tkrtc-code-compare", argv[1], usage);
  }
  uint8_t binding[32];
  if (getrandom(binding, sizeof binding, 0) != (ssize_t)sizeof binding) {
    fprintf(stderr, "no random binding value\n");
    return 1;
  }

  char code[7];
  if (tkrtc_pake_new_code(code) != TKRTC_OK) {
    fprintf(stderr, "could not make a code\n");
    return 1;
  }
  printf("tkrtc-code-compare: pairing two ends by code comparison\n");
  printf("Host shows the code: %s\n", code);

  printf("Viewer types: %s\n", code);
  int same = compare_codes(code, code, binding);
  printf("Result: %s\n", same == 1 ? "codes match, both ends verified" : "FAILED");

  char wrong[7];
  memcpy(wrong, code, sizeof wrong);
  wrong[5] = (char)('0' + (wrong[5] - '0' + 1) % 10);
  printf("Viewer mistypes: %s\n", wrong);
  int other = compare_codes(code, wrong, binding);
  printf("Result: %s\n", other == 0 ? "mismatch detected by both ends" : "FAILED");

  memset(code, 0, sizeof code);
  memset(wrong, 0, sizeof wrong);
  return (same == 1 && other == 0) ? 0 : 1;
}
