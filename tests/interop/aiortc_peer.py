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
import urllib.parse

from aioice import ice

# Only the address the test names (aioice would skip loopback, and must not wander onto any
# other interface): the test's namespace gives both peers a veth address.
HOST_ADDRESS = os.environ.get("TKRTC_HOST_ADDRESS", "127.0.0.1")
ice.get_host_addresses = lambda use_ipv4, use_ipv6: [HOST_ADDRESS]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402


def enc(text):
    return urllib.parse.quote(text, safe="") or "%00"


def dec(text):
    return "" if text == "%00" else urllib.parse.unquote(text)


def emit(tag, field, text):
    sys.stdout.write("%s %s %s\n" % (tag, enc(field), enc(text)))
    sys.stdout.flush()


async def main(role):
    pc = RTCPeerConnection()
    loop = asyncio.get_running_loop()
    done = asyncio.Event()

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

    async def send_local():
        emit("D", pc.localDescription.type, pc.localDescription.sdp)

    if role == "offer":
        channel = pc.createDataChannel("meta")
        watch(channel)
        await pc.setLocalDescription(await pc.createOffer())
        await send_local()

    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while not done.is_set():
        line = await reader.readline()
        if not line:
            break
        parts = line.decode().rstrip("\n").split(" ")
        if len(parts) != 3:
            continue
        tag, field, text = parts[0], dec(parts[1]), dec(parts[2])
        if tag == "D":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=text, type=field))
            if field == "offer":
                await pc.setLocalDescription(await pc.createAnswer())
                await send_local()
        elif tag == "X":
            done.set()
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "answer"))
