#!/usr/bin/python3
"""Independent media peer for the interoperability test, built on aiortc.

Line protocol on stdin/stdout: "<tag> <field> <percent-encoded text>".
  D <type> <sdp>      a session description (either way)
  F <kind> <n> <ts>   we decoded the n-th frame of kind "video" or "audio" (video: "WxH" in
                      field), whose RTP timestamp was ts (-1 when the decoder kept none)
  X - -               done: close and exit
Roles:
  receive             answer the other side's offer and decode what its tracks send
  send-h264           offer one H.264 video track (aiortc's own encoder) and send
  generate <dir>      write test media for the other side: h264-<i>.au (Annex B access units)
                      and opus-<i>.pkt (Opus packets), then exit
"""
import asyncio
import fractions
import os
import sys

from aioice import ice

HOST_ADDRESS = os.environ.get("TKRTC_HOST_ADDRESS", "127.0.0.1")
ice.get_host_addresses = lambda use_ipv4, use_ipv6: [HOST_ADDRESS]

import av  # noqa: E402
import numpy  # noqa: E402
from aiortc import RTCPeerConnection, RTCRtpSender, VideoStreamTrack  # noqa: E402
from aiortc.mediastreams import MediaStreamError  # noqa: E402
from aiortc_lines import emit, send_local, serve  # noqa: E402


def generate(directory):
    # 30 frames of a moving pattern, H.264 constrained baseline, Annex B, small enough for
    # aiortc's jitter buffer.
    codec = av.CodecContext.create("libx264", "w")
    codec.width, codec.height = 640, 480
    codec.pix_fmt = "yuv420p"
    codec.time_base = fractions.Fraction(1, 30)
    codec.options = {"profile": "baseline", "tune": "zerolatency", "preset": "ultrafast", "g": "10"}
    index = 0
    for i in range(30):
        img = numpy.zeros((480, 640, 3), dtype=numpy.uint8)
        img[:, :, 0] = (numpy.arange(640) + i * 8) % 256
        img[:, :, 1] = 128
        frame = av.VideoFrame.from_ndarray(img, format="rgb24").reformat(format="yuv420p")
        frame.pts = i
        for packet in codec.encode(frame):
            with open(os.path.join(directory, "h264-%d.au" % index), "wb") as f:
                f.write(bytes(packet))
            index += 1
    for packet in codec.encode(None):
        with open(os.path.join(directory, "h264-%d.au" % index), "wb") as f:
            f.write(bytes(packet))
        index += 1

    audio = av.CodecContext.create("libopus", "w")
    audio.sample_rate = 48000
    audio.layout = "stereo"
    audio.format = "s16"
    index = 0
    for i in range(50):
        samples = (numpy.sin(numpy.arange(960) * 0.05 + i) * 8000).astype(numpy.int16)
        frame = av.AudioFrame.from_ndarray(numpy.repeat(samples, 2).reshape(1, -1), format="s16", layout="stereo")
        frame.sample_rate = 48000
        frame.pts = i * 960
        for packet in audio.encode(frame):
            with open(os.path.join(directory, "opus-%d.pkt" % index), "wb") as f:
                f.write(bytes(packet))
            index += 1


async def main(role):
    pc = RTCPeerConnection()

    async def consume(track):
        count = 0
        while True:
            try:
                frame = await track.recv()
            except MediaStreamError:
                return
            count += 1
            field = "%dx%d" % (frame.width, frame.height) if track.kind == "video" else track.kind
            emit("F", field, "%s %d %d" % (track.kind, count, -1 if frame.pts is None else frame.pts))

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track))

    if role == "send-h264":
        transceiver = pc.addTransceiver(VideoStreamTrack(), direction="sendonly")
        codecs = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"]
        transceiver.setCodecPreferences(codecs)
        await pc.setLocalDescription(await pc.createOffer())
        send_local(pc)

    await serve(pc)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "generate":
        generate(sys.argv[2])
    else:
        asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "receive"))
