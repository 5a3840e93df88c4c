"""A multicast audio sender for fakes that play or relay a stream.

Packets are coded with the reference coder (codec.py) before the stream
starts, and for each one the fake keeps the CRC-32 of the PCM that a receiver
must decode from it: once with the decoder state left by the packet before
(a receiver that got every packet) and once from a zero state (the first
packet a receiver gets). Tests compare the library's callbacks with these.
"""

import math
import random
import socket
import struct
import time
import zlib

from . import codec

AUDIO_PORT = 28100
SAMPLES_PER_PACKET = 2048


def test_signal(seed, index):
    """2048 samples of a tone with noise, different for every seed and packet."""
    rng = random.Random(seed * 100003 + index)
    freq = 300.0 + 50.0 * (seed % 17)
    base = index * SAMPLES_PER_PACKET
    return [max(-32768, min(32767, int(9000.0 * math.sin(2 * math.pi * freq * (base + n) / 44100.0))
                           + rng.randrange(-3000, 3000)))
            for n in range(SAMPLES_PER_PACKET)]


class AudioStream:
    def __init__(self, bind_ip):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(bind_ip))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
        self.sock.bind((bind_ip, 0))
        self.packets = []
        self.chain_crc = []
        self.zero_crc = []
        self.group = None
        self.port = AUDIO_PORT
        self.interval = 0.02
        self.next_index = 0
        self.next_due = 0.0
        self.held = False

    def start(self, group, count, interval, seed, coding, source_id, port=AUDIO_PORT,
              hold=False):
        self.packets, self.chain_crc, self.zero_crc = [], [], []
        state = codec.ZERO_STATE
        receiver = codec.ZERO_STATE
        for i in range(count):
            packet, state = codec.build_audio_packet(test_signal(seed, i), state, source_id, 1,
                                                     coding)
            n, pcm, receiver = codec.decode_packet(packet, receiver)
            self.chain_crc.append(zlib.crc32(pcm) & 0xFFFFFFFF)
            n, pcm, _ = codec.decode_packet(packet, codec.ZERO_STATE)
            self.zero_crc.append(zlib.crc32(pcm) & 0xFFFFFFFF)
            self.packets.append(packet)
        self.group, self.port, self.interval = group, port, interval
        self.next_index = 0
        self.next_due = time.monotonic()
        self.held = hold

    def go(self):
        self.held = False
        self.next_due = time.monotonic()

    def send_raw(self, group, data, port=AUDIO_PORT):
        self.sock.sendto(data, (group, port))

    def stop(self):
        self.packets = []

    def sent(self):
        return min(self.next_index, len(self.packets))

    def tick(self):
        if self.held:
            return
        now = time.monotonic()
        while self.next_index < len(self.packets) and now >= self.next_due:
            try:
                self.sock.sendto(self.packets[self.next_index], (self.group, self.port))
            except OSError:
                pass
            self.next_index += 1
            self.next_due += self.interval

    def describe(self):
        return {"sent": self.sent(), "count": len(self.packets), "chain": self.chain_crc,
                "zero": self.zero_crc}


def stream_controls(device):
    """Control operations shared by the fakes that send audio. Two streams
    ("slot" 0 and 1) can run at once, e.g. on an old and a new group."""
    device.streams = [AudioStream(device.bind_ip), AudioStream(device.bind_ip)]

    def tick():
        for stream in device.streams:
            stream.tick()

    device.every(0.005, tick)

    def slot(request):
        return device.streams[int(request.get("slot", 0))]

    def ctl_stream(request):
        stream = slot(request)
        stream.start(request["group"], int(request.get("count", 50)),
                     float(request.get("interval", 0.02)), int(request.get("seed", 1)),
                     int(request.get("coding", 0)), device.device_id,
                     int(request.get("port", AUDIO_PORT)), bool(request.get("hold", False)))
        return {"count": len(stream.packets)}

    def ctl_stream_go(request):
        """Starts the held streams together: coding them takes a while."""
        for stream in device.streams:
            stream.go()
        return {}

    def ctl_stream_state(request):
        return slot(request).describe()

    def ctl_stream_stop(request):
        slot(request).stop()
        return {}

    def ctl_audio_packet(request):
        """One datagram of any type, e.g. a 4124-byte PCM packet."""
        ptype = int(request["type"])
        if ptype == codec.TYPE_EXIT:
            data = codec.build_exit_packet(device.device_id, 1)
        else:
            data = codec.build_pcm_packet(ptype, bytes.fromhex(request.get("pcm", "")),
                                          device.device_id, 1)
        device.streams[0].send_raw(request["group"], data, int(request.get("port", AUDIO_PORT)))
        result, pcm, _ = codec.decode_packet(data, codec.ZERO_STATE)
        return {"size": len(data), "result": result, "crc": zlib.crc32(pcm) & 0xFFFFFFFF}

    device.controls.update({"stream": ctl_stream, "stream_state": ctl_stream_state,
                            "stream_stop": ctl_stream_stop,
                            "stream_go": ctl_stream_go, "audio_packet": ctl_audio_packet})
