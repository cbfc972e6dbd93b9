#!/usr/bin/python3
"""Independent H.265 receiver for the interoperability test, built on GStreamer's webrtcbin.

Line protocol on stdin/stdout: "<tag> <field> <percent-encoded text>" (the same as the
aiortc peers use).
  D <type> <sdp>      a session description (either way)
  C <mline> <cand>    one of our ICE candidates, trickled; <mline> is its m-line index
  F <WxH> video <n>   we decoded the n-th video frame, of that size
  E - <text>          something failed here (reported, then we carry on or exit)
  K - -               (to us) ask the sender for a keyframe (PLI)
  Q - -               (to us) report the receiver's figures now, as
  S - <k=v ...>       packets received and lost, NACKs sent, jitter-buffer losses
  Z - <n>             (to us) once n access units have left the depayloader, drain the decoder
                      (end of stream): every frame it still holds comes out; then we answer
  Z - <a> <d>         drained: a access units left the depayloader, d frames were decoded
  X - -               done: close and exit
Roles:
  check               exit 0 when every GStreamer element the test needs is present, else 77
  receive [nack]      answer the other side's offer and decode the H.265 video it sends;
                      with "nack", ask for lost packets again (generic NACK)
  generate <dir> <n>  write n H.265 access units (Annex B, parameter sets before every
                      keyframe) of a 640x480 test pattern as h265-<i>.au, made by x265enc
"""
import os
import sys
import threading
import urllib.parse

MISSING = 77  # exit code of "check" when GStreamer or one of its parts is not installed

try:
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstSdp", "1.0")
    gi.require_version("GstWebRTC", "1.0")
    from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402
except (ImportError, ValueError) as missing:
    if sys.argv[1:2] == ["check"]:
        sys.stderr.write("GStreamer's Python bindings are missing: %s\n" % missing)
        sys.exit(MISSING)
    raise

NEEDED = ["webrtcbin", "nicesrc", "rtph265depay", "h265parse", "avdec_h265", "x265enc",
          "videotestsrc", "appsink", "videoconvert"]

out_lock = threading.Lock()


def enc(text):
    return urllib.parse.quote(text, safe="") or "%00"


def dec(text):
    return "" if text == "%00" else urllib.parse.unquote(text)


def emit(tag, field, text):
    with out_lock:
        sys.stdout.write("%s %s %s\n" % (tag, enc(field), enc(text)))
        sys.stdout.flush()


def check():
    missing = [name for name in NEEDED if Gst.ElementFactory.find(name) is None]
    if missing:
        sys.stderr.write("missing GStreamer elements: %s\n" % " ".join(missing))
        return MISSING
    return 0


def generate(directory, count):
    # A keyframe every 10 frames with VPS/SPS/PPS in front of each one (h265parse
    # config-interval=-1), one access unit per buffer.
    pipeline = Gst.parse_launch(
        "videotestsrc pattern=smpte horizontal-speed=4 num-buffers=%d ! "
        "video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! "
        "x265enc speed-preset=ultrafast tune=zerolatency key-int-max=10 bitrate=1500 ! "
        "h265parse config-interval=-1 ! "
        "video/x-h265,stream-format=byte-stream,alignment=au ! "
        "appsink name=sink sync=false emit-signals=false" % count)
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)
    index = 0
    while True:
        sample = sink.emit("pull-sample")
        if sample is None:
            break
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        if not ok:
            break
        with open(os.path.join(directory, "h265-%d.au" % index), "wb") as f:
            f.write(bytes(info.data))
        buf.unmap(info)
        index += 1
    pipeline.set_state(Gst.State.NULL)
    return 0 if index == count else 1


class Receiver:
    def __init__(self, loop, nack):
        self.loop = loop
        self.nack = nack
        self.frames = 0
        self.depay = None
        self.chain = None
        # Access units out of the depayloader (counted on the streaming thread) and the count
        # after which the decoder is drained; guarded by `count_lock`.
        self.count_lock = threading.Lock()
        self.depayloaded = 0
        self.drain_after = None
        self.draining = False
        self.pipeline = Gst.Pipeline.new("receiver")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        if nack:
            # Room in the jitter buffer for a NACK, its answer and a second try.
            self.webrtc.set_property("latency", 500)
        self.pipeline.add(self.webrtc)
        self.webrtc.connect("pad-added", self.on_pad_added)
        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("on-new-transceiver", self.on_new_transceiver)
        bus = self.pipeline.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_error)
        self.pipeline.set_state(Gst.State.PLAYING)

    def on_error(self, _bus, message):
        err, debug = message.parse_error()
        emit("E", "-", "%s: %s" % (err.message, debug))

    def on_ice_candidate(self, _webrtc, mline, candidate):
        # Our candidates reach the other side as they come; it needs no end marker.
        if candidate:
            emit("C", str(mline), candidate)

    def on_new_transceiver(self, _webrtc, transceiver):
        transceiver.set_property("do-nack", self.nack)

    def on_pad_added(self, _webrtc, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        caps = pad.get_current_caps()
        name = caps.get_structure(0).get_string("encoding-name") if caps else None
        if name != "H265":
            emit("E", "-", "unexpected stream %s" % (caps.to_string() if caps else "without caps"))
            return
        chain = Gst.parse_bin_from_description(
            "queue ! rtph265depay name=depay ! h265parse ! avdec_h265 ! videoconvert ! "
            "video/x-raw,format=I420 ! appsink name=frames emit-signals=true sync=false", True)
        self.pipeline.add(chain)
        frames = chain.get_by_name("frames")
        frames.connect("new-sample", self.on_frame)
        frames.connect("eos", self.on_drained)
        self.depay = chain.get_by_name("depay")
        self.depay.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self.on_access_unit)
        self.chain = chain
        chain.sync_state_with_parent()
        pad.link(chain.get_static_pad("sink"))

    def on_access_unit(self, _pad, _info):
        # Streaming thread: the access unit is on its way to the decoder.
        with self.count_lock:
            self.depayloaded += 1
            due = self.drain_after is not None and self.depayloaded >= self.drain_after
        if due:
            GLib.idle_add(self.drain)
        return Gst.PadProbeReturn.OK

    # Main loop: an end of stream behind the last access unit makes the parser and the decoder
    # hand on every frame they hold.
    def drain(self):
        with self.count_lock:
            if self.draining or self.chain is None:
                return False
            self.draining = True
        self.chain.get_static_pad("sink").send_event(Gst.Event.new_eos())
        return False

    def on_drained(self, _sink):
        with self.count_lock:
            depayloaded = self.depayloaded
        emit("Z", "-", "%d %d" % (depayloaded, self.frames))

    def on_frame(self, sink):
        sample = sink.emit("pull-sample")
        if sample is None:
            return Gst.FlowReturn.OK
        s = sample.get_caps().get_structure(0)
        self.frames += 1
        emit("F", "%dx%d" % (s.get_value("width"), s.get_value("height")), "video %d" % self.frames)
        return Gst.FlowReturn.OK

    # Called on the GLib main loop for each line from the other side.
    def on_line(self, tag, field, text):
        if tag == "D" and field == "offer":
            ok, sdp = GstSdp.SDPMessage.new_from_text(text)
            if ok != GstSdp.SDPResult.OK:
                emit("E", "-", "unparsable offer")
                return
            offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
            promise = Gst.Promise.new_with_change_func(self.on_offer_set, None)
            self.webrtc.emit("set-remote-description", offer, promise)
        elif tag == "C":
            self.webrtc.emit("add-ice-candidate", int(field), text)
        elif tag == "K" and self.depay is not None:
            # A keyframe request travels upstream into webrtcbin's RTP session, which turns
            # it into a PLI to the sender.
            request = Gst.Structure.new_from_string("GstForceKeyUnit, all-headers=(boolean)true")
            self.depay.get_static_pad("sink").push_event(
                Gst.Event.new_custom(Gst.EventType.CUSTOM_UPSTREAM, request))
        elif tag == "Q":
            promise = Gst.Promise.new_with_change_func(self.on_stats, None)
            self.webrtc.emit("get-stats", None, promise)
        elif tag == "Z":
            with self.count_lock:
                self.drain_after = int(text)
                due = self.depayloaded >= self.drain_after
            if due:
                self.drain()
        elif tag == "X":
            self.loop.quit()

    def on_stats(self, promise, _data):
        promise.wait()
        # The reply belongs to the promise: hold it in a variable of its own while reading it.
        reply = promise.get_reply()
        found = {}
        for i in range(reply.n_fields() if reply else 0):
            entry = reply.get_value(reply.nth_field_name(i))
            if not isinstance(entry, Gst.Structure) or entry.get_name() != "inbound-rtp":
                continue
            for key in ("packets-received", "packets-lost", "nack-count", "pli-count"):
                found[key] = entry.get_value(key)
            jitter = entry.get_value("gst-rtpjitterbuffer-stats")
            if isinstance(jitter, Gst.Structure):
                for key in ("num-lost", "num-late", "num-duplicates", "rtx-count", "rtx-success-count"):
                    found[key] = jitter.get_value(key)
            source = entry.get_value("gst-rtpsource-stats")
            if isinstance(source, Gst.Structure):
                found["sent-nack-count"] = source.get_value("sent-nack-count")
        emit("S", "-", " ".join("%s=%s" % (k, v) for k, v in found.items()) or "none")

    def on_offer_set(self, promise, _data):
        promise.wait()
        promise = Gst.Promise.new_with_change_func(self.on_answer_created, None)
        self.webrtc.emit("create-answer", None, promise)

    def on_answer_created(self, promise, _data):
        promise.wait()
        # The reply belongs to the promise: hold it in a variable of its own while reading it.
        reply = promise.get_reply()
        if reply is None or not reply.has_field("answer"):
            emit("E", "-", "webrtcbin made no answer: %s" % (reply.to_string() if reply else "no reply"))
            return
        answer = reply.get_value("answer")
        self.webrtc.emit("set-local-description", answer, None)
        emit("D", "answer", answer.sdp.as_text())

    def close(self):
        self.pipeline.set_state(Gst.State.NULL)


def receive():
    loop = GLib.MainLoop()
    receiver = Receiver(loop, "nack" in sys.argv[2:])

    def read_stdin():
        for line in sys.stdin:
            parts = line.rstrip("\n").split(" ")
            if len(parts) != 3:
                continue
            tag, field, text = parts[0], dec(parts[1]), dec(parts[2])
            GLib.idle_add(lambda t=tag, f=field, x=text: receiver.on_line(t, f, x) and False)
            if tag == "X":
                return
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_stdin, daemon=True).start()
    loop.run()
    receiver.close()
    return 0


if __name__ == "__main__":
    Gst.init(None)
    role = sys.argv[1] if len(sys.argv) > 1 else "receive"
    if role == "check":
        sys.exit(check())
    if role == "generate" and len(sys.argv) > 3:
        sys.exit(generate(sys.argv[2], int(sys.argv[3])))
    sys.exit(receive())
