#!/usr/bin/python3
"""Independent WebRTC peer for the interoperability test, built on aiortc.

Speaks the test's line protocol on stdin/stdout: "<tag> <field> <percent-encoded text>".
  D <type> <sdp>   a session description (either way)
  L label <label>  a data channel opened (printed by us)
  M <b|t> <data>   a data-channel message received by us (hex for binary)
  X - -            done: close and exit
Role "offer": we create the data channel "meta" and offer. Role "answer": we answer and take
the channel the other side opened. Every message received is echoed back on its channel.
aiortc gathers all candidates before producing a description, so no trickle is needed.
"""
import asyncio
import binascii
import os
import sys

from aioice import ice

# Only the address the test names (aioice would skip loopback, and must not wander onto any
# other interface): the test's namespace gives both peers a veth address.
HOST_ADDRESS = os.environ.get("TKRTC_HOST_ADDRESS", "127.0.0.1")
ice.get_host_addresses = lambda use_ipv4, use_ipv6: [HOST_ADDRESS]

from aiortc import RTCPeerConnection  # noqa: E402
from aiortc_lines import emit, send_local, serve  # noqa: E402


async def main(role):
    pc = RTCPeerConnection()

    def watch(channel):
        @channel.on("open")
        def on_open():
            emit("L", "label", channel.label)

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                emit("M", "t", message)
            else:
                emit("M", "b", binascii.hexlify(message).decode())
            channel.send(message)

    @pc.on("datachannel")
    def on_datachannel(channel):
        watch(channel)
        if channel.readyState == "open":
            emit("L", "label", channel.label)

    if role == "offer":
        channel = pc.createDataChannel("meta")
        watch(channel)
        await pc.setLocalDescription(await pc.createOffer())
        send_local(pc)

    await serve(pc)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "answer"))
