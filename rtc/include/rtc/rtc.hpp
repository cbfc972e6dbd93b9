// The C++ side of the stack that the library uses: messages, descriptions, tracks, media
// handlers and the RTP/RTCP helpers.
#pragma once

#include "rtc.h"

#include "common.hpp"
#include "description.hpp"
#include "frameinfo.hpp"
#include "mediahandler.hpp"
#include "rtp.hpp"
#include "message.hpp"
#include "track.hpp"
