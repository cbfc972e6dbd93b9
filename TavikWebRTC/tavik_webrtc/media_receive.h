// Trampolines of received frames: installed by build_pc and on_track_tramp with
// rtcSetFrameCallback on every receiving video, host-audio and microphone track, with the
// session as the track's user pointer. Defined by the media receive path (media_receive.cpp).
#ifndef TKRTC_MEDIA_RECEIVE_H
#define TKRTC_MEDIA_RECEIVE_H

#include <rtc/rtc.h>

namespace tkrtc_internal {

void on_video_frame_tramp(int tr, const char *data, int size, const rtcFrameInfo *info, void *ptr);
void on_audio_frame_tramp(int tr, const char *data, int size, const rtcFrameInfo *info, void *ptr);
void on_mic_frame_tramp(int tr, const char *data, int size, const rtcFrameInfo *info, void *ptr);

}  // namespace tkrtc_internal

#endif  // TKRTC_MEDIA_RECEIVE_H
