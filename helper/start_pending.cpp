// Stands in for the library's tkrtc_start while the library is built without its signaling:
// every start is refused as "the signaling could not start", which the helper reports as
// status 3 and cleans up after.
#include "tavik_webrtc.h"

extern "C" int tkrtc_start(tkrtc_session*) { return TKRTC_ERR_TRANSPORT; }
