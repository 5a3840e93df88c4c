"""A fake controller (a paging station or another host) for the virtual
zone control stations of the library.

It sends requests from its controller port 29001 to a station's port 28001,
listens for answers on 29001 and for the task-extension answers on its own
device port 28001, sends heartbeats on a timer, and multicasts audio streams
of the multicast packet format (coded with the reference coder) to a group,
optionally followed by an exit-multicast packet. Everything it hears is
recorded with the local port it arrived on.
"""

import socket
import struct
import threading
import time

from . import codec, codes
from .cmdpacket import CmdPacket
from .device import FakeDevice, MAX_RECORDED
import select


def fnv64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def tone(n, start):
    """Deterministic test audio: a square-ish tone with a ramp."""
    out = []
    for i in range(start, start + n):
        v = ((i * 37) % 400) * 40 - 8000
        out.append(v)
    return out


class Controller(FakeDevice):
    def __init__(self, device_id, bind_ip, **kwargs):
        kwargs.pop("push_interval", None)
        super().__init__(device_id, bind_ip, device_port=codes.CONTROLLER_PORT, **kwargs)
        self.dev = self._bound_socket(bind_ip, codes.DEVICE_PORT)
        self.lock = threading.Lock()
        self.beats = []
        self.streams = []
        self.controls.update({
            "received": self.ctl_received,
            "beat": self.ctl_beat,
            "stream": self.ctl_stream,
            "stream_state": self.ctl_stream_state,
            "burst": self.ctl_burst,
        })
        self.every(0.05, self.send_beats)

    def run(self, duration):
        deadline = time.monotonic() + duration
        ports = {self.cmd: codes.CONTROLLER_PORT, self.dev: codes.DEVICE_PORT}
        while self.running and time.monotonic() < deadline:
            wait = min([t[1] for t in self.timers] + [deadline]) - time.monotonic()
            readable, _, _ = select.select([self.cmd, self.dev, self.ctl], [], [],
                                           max(0.0, min(wait, 0.5)))
            for s in (self.cmd, self.dev):
                if s in readable:
                    data, addr, t = self.receive(s)
                    self.record(data, addr, ports[s], t)
            if self.ctl in readable:
                data, addr = self.ctl.recvfrom(65535)
                self.on_control(data, addr)
            now = time.monotonic()
            for timer in self.timers:
                if now >= timer[1]:
                    timer[1] = now + timer[0]
                    timer[2]()

    def record(self, data, addr, lport, t=None):
        packet = CmdPacket.decode(data)
        self.received.append((self.now() if t is None else t, addr, bytes(data), packet,
                              lport))
        del self.received[:-MAX_RECORDED]

    def ctl_burst(self, request):
        """`count` copies of one request, as fast as they go, the task id at
        payload offsets 13 and 17 counting up by `step` (1) from the
        payload's, source and target taken in turn from the lists."""
        payload = bytearray.fromhex(request["payload"])
        task = struct.unpack_from("<I", payload, 17)[0] if len(payload) >= 21 else 0
        sources = request.get("sources", [self.device_id])
        targets = request["targets"]
        started = time.monotonic()
        count = int(request.get("count", 100))
        step = int(request.get("step", 1))
        for i in range(count):
            if len(payload) >= 21:
                struct.pack_into("<II", payload, 13, task + step * i, task + step * i)
            packet = CmdPacket(sources[i % len(sources)], targets[i % len(targets)],
                               int(request["command"]), bytes(payload))
            self.cmd.sendto(packet.encode(), (request["to"], codes.DEVICE_PORT))
        return {"sent": count, "seconds": time.monotonic() - started}

    def ctl_received(self, request):
        limit = int(request.get("limit", 10))
        out = []
        for t, addr, data, packet, lport in self._matching(request)[-limit:]:
            entry = packet.describe()
            entry.update({"t": t, "src": addr[0], "sport": addr[1], "lport": lport,
                          "size": len(data), "hex": data[:600].hex()})
            out.append(entry)
        return {"packets": out}

    # Heartbeats ------------------------------------------------------------

    def ctl_beat(self, request):
        """Heartbeats 0x0125 to `to`: `target` station, `source` id, every
        `interval` seconds; interval 0 stops them."""
        key = (request["to"], int(request["target"]))
        self.beats = [b for b in self.beats if (b[0], b[1]) != key]
        interval = float(request.get("interval", 10))
        if interval > 0:
            self.beats.append([key[0], key[1], int(request.get("source", self.device_id)),
                               interval, 0.0])
        return {}

    def send_beats(self):
        now = time.monotonic()
        for beat in self.beats:
            if now >= beat[4]:
                beat[4] = now + beat[3]
                packet = CmdPacket(beat[2], beat[1], codes.ZOD_HEARTBEAT,
                                   struct.pack("<I", beat[2]))
                self.cmd.sendto(packet.encode(), (beat[0], codes.DEVICE_PORT))

    # Multicast audio --------------------------------------------------------

    def ctl_stream(self, request):
        """`packets` ADPCM packets (type 341, 2048 samples each) to `group`,
        one every `interval` seconds, then `exit` exit-multicast packets
        addressed to `exit_target`. Returns at once; stream_state tells when
        it is done and the hash of the audio a receiver must decode."""
        job = {"done": False, "sent": 0, "hashes": []}
        self.streams.append(job)
        threading.Thread(target=self._stream, args=(request, job), daemon=True).start()
        return {"index": len(self.streams) - 1}

    def ctl_stream_state(self, request):
        job = self.streams[int(request.get("index", -1))]
        with self.lock:
            return {"done": job["done"], "sent": job["sent"],
                    "hashes": " ".join("%016x" % h for h in job["hashes"])}

    def _stream(self, request, job):
        group = request["group"]
        port = int(request.get("port", 28100))
        count = int(request.get("packets", 10))
        interval = float(request.get("interval", 0.046))
        source = int(request.get("source", self.device_id))
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.bind_ip))
        state = codec.ZERO_STATE
        rx_state = codec.ZERO_STATE
        next_due = time.monotonic()
        for i in range(count):
            data, state = codec.build_audio_packet(tone(2048, i * 2048), state, source)
            result, pcm, rx_state = codec.decode_packet(data, rx_state)
            s.sendto(data, (group, port))
            with self.lock:
                job["sent"] += 1
                job["hashes"].append(fnv64(pcm) if result > 0 else 0)
            next_due += interval
            time.sleep(max(0.0, next_due - time.monotonic()))
        for _ in range(int(request.get("exit", 0))):
            s.sendto(codec.build_exit_packet(source, int(request.get("exit_target", 0))),
                     (group, port))
            time.sleep(0.02)
        s.close()
        with self.lock:
            job["done"] = True
