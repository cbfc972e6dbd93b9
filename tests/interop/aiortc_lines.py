"""The line protocol as both aiortc peers speak it on stdin/stdout:
"<tag> <field> <percent-encoded text>", one item a line.

Import it after pinning aioice's host addresses, as it imports aiortc.
"""
import asyncio
import sys
import urllib.parse

from aiortc import RTCSessionDescription


def enc(text):
    return urllib.parse.quote(text, safe="") or "%00"


def dec(text):
    return "" if text == "%00" else urllib.parse.unquote(text)


def emit(tag, field, text):
    sys.stdout.write("%s %s %s\n" % (tag, enc(field), enc(text)))
    sys.stdout.flush()


def send_local(pc):
    emit("D", pc.localDescription.type, pc.localDescription.sdp)


async def serve(pc):
    """Takes descriptions from stdin (answering an offer) until "X" or end of input, then
    closes `pc`."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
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
                send_local(pc)
        elif tag == "X":
            break
    await pc.close()
