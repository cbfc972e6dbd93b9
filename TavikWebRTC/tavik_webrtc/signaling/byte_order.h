// The signaling's names for the library's big-endian helpers (base/byte_order.h): every
// multi-byte integer of the signaling wire is sent most significant byte first.
#ifndef TKRTC_SIGNALING_BYTE_ORDER_H
#define TKRTC_SIGNALING_BYTE_ORDER_H

#include "base/byte_order.h"

namespace tkrtc_signaling {

using tkrtc::get16;
using tkrtc::get32;
using tkrtc::get64;
using tkrtc::put16;
using tkrtc::put32;
using tkrtc::put64;
using tkrtc::store16;
using tkrtc::store32;
using tkrtc::store64;

}  // namespace tkrtc_signaling

#endif  // TKRTC_SIGNALING_BYTE_ORDER_H
