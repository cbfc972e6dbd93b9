// The C++ side of the stack that the library uses: messages, descriptions, tracks, media
// handlers and the RTP/RTCP helpers.
#pragma once

#include "rtc.h"

#include "common.hpp"
#include "description.hpp"
#include "flatcall.hpp"
#include "frameinfo.hpp"
#include "mediahandler.hpp"
#include "rtp.hpp"
#include "nalunit.hpp"
#include "rtppacketizationconfig.hpp"
#include "rtppacketizer.hpp"
#include "rtpdepacketizer.hpp"
#include "rtcpsrreporter.hpp"
#include "rtcpnackresponder.hpp"
#include "plihandler.hpp"
#include "rtcpreceivingsession.hpp"
#include "message.hpp"
#include "track.hpp"
