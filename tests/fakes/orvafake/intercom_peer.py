"""The intercom side of a fake paging station (ids 5000 to 5999).

Toward the host's intercom terminals (type 10, played by the library) the
station sends heartbeats 0x0700 and invitations 0x0701 to the library's port
28001, and call answers 0x8701 (byte 0: 0 ring, 1 accept, 2 hang up) to its
port 29001. It listens on three ports of its own: 28001 for the terminals'
invitations, 29001 for heartbeat answers 0x8700 (byte 1: the terminal's call
state) and call answers, 29002 for call audio.

Call audio is the multicast audio packet: an 18-byte header (magic 0x4A79,
4 reserved bytes, u32 source, u32 target, u16 type, u16 length), the
payload of the type's size, a 10-byte trailer (i16 predictor A, i16
predictor B, u8 step index A, u8 step index B, 4 zero bytes). The station
codes and checks it with the reference coder in codec.py.

Test PCM comes from a 32-bit linear congruential generator, so that a test
can produce the same samples without sending them here:
  state = state * 1103515245 + 12345 (mod 2**32)
  sample = (signed 16-bit value of state >> 16) >> 2
"""

import select
import socket
import struct
import time

from . import codec, codes
from .cmdpacket import CmdPacket
from .device import FakeDevice

AUDIO_PORT = 29002
MAX_AUDIO = 20000
FRAME_SAMPLES = 2048


def lcg_samples(seed, count):
    """`count` test samples from the generator, and the generator's state."""
    state = seed & 0xFFFFFFFF
    out = []
    for _ in range(count):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        s = (state >> 16) & 0xFFFF
        if s >= 0x8000:
            s -= 0x10000
        out.append(s >> 2)
    return out, state


def percentile(values, fraction):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class IntercomPeer(FakeDevice):
    def __init__(self, device_id, bind_ip, push_interval=0.0, **kwargs):
        super().__init__(device_id, bind_ip, **kwargs)
        self.answers = self._bound_socket(bind_ip, codes.CONTROLLER_PORT)
        self.audio = self._bound_socket(bind_ip, AUDIO_PORT)
        self.commands = []   # (t, local port, addr, bytes, CmdPacket)
        self.audio_in = []   # (t, addr, bytes)
        self.later = []      # [due, function]
        self.auto_ring = False
        self.auto_accept = None  # seconds after an invitation, or None
        # Coder state of the audio this station sends, and the state that a
        # receiver following every packet it sent must hold now.
        self.tx_state = codec.ZERO_STATE
        self.handlers[codes.INTERCOM_INVITE] = self.on_invite
        self.controls.update({
            "received": self.ctl_received,
            "count": self.ctl_count,
            "clear": self.ctl_clear,
            "heartbeat": self.ctl_heartbeat,
            "heartbeats": self.ctl_heartbeats,
            "invite": self.ctl_invite,
            "answer": self.ctl_answer,
            "auto": self.ctl_auto,
            "audio_send": self.ctl_audio_send,
            "audio_count": self.ctl_audio_count,
            "audio_verify": self.ctl_audio_verify,
            "audio_clear": self.ctl_audio_clear,
        })

    # Main loop: the base loop plus the answer and audio ports, and one-shot
    # timers.

    def run(self, duration):
        deadline = time.monotonic() + duration
        sockets = [self.cmd, self.answers, self.audio, self.ctl]
        while self.running and time.monotonic() < deadline:
            due = [t[1] for t in self.timers] + [d for d, _ in self.later] + [deadline]
            wait = max(0.0, min(min(due) - time.monotonic(), 0.5))
            readable, _, _ = select.select(sockets, [], [], wait)
            for s in readable:
                data, addr, t = self.receive(s)
                if s is self.ctl:
                    self.on_control(data, addr)
                elif s is self.audio:
                    self.audio_in.append((t, addr, bytes(data)))
                    del self.audio_in[:-MAX_AUDIO]
                else:
                    port = codes.DEVICE_PORT if s is self.cmd else codes.CONTROLLER_PORT
                    self.on_command(data, addr, port, t)
            now = time.monotonic()
            for timer in self.timers:
                if now >= timer[1]:
                    timer[1] = now + timer[0]
                    timer[2]()
            ready = [x for x in self.later if now >= x[0]]
            self.later = [x for x in self.later if now < x[0]]
            for _, function in ready:
                function()

    def on_command(self, data, addr, port, t=None):
        t = self.now() if t is None else t
        packet = CmdPacket.decode(data)
        self.commands.append((t, port, addr, bytes(data), packet))
        del self.commands[:-5000]
        if port == codes.DEVICE_PORT:
            self.on_datagram(data, addr, t)

    # The library's terminal invites this station.

    def on_invite(self, packet, data, addr):
        if packet.target != self.device_id:
            return
        if self.auto_ring:
            self.answer(addr[0], packet.source, 0)
        if self.auto_accept is not None:
            ip, intercom = addr[0], packet.source
            self.later.append([time.monotonic() + self.auto_accept,
                               lambda: self.answer(ip, intercom, 1)])

    def answer(self, ip, intercom, code, source=None):
        packet = CmdPacket(self.device_id if source is None else source, intercom,
                           codes.RSP_INTERCOM, bytes([code & 0xFF]) + bytes(8))
        self.cmd.sendto(packet.encode(), (ip, codes.CONTROLLER_PORT))

    # Control operations ---------------------------------------------------

    def _select(self, request):
        code = request.get("command")
        port = request.get("lport")
        return [c for c in self.commands
                if (code is None or c[4].command == code) and (port is None or c[1] == port)]

    def ctl_received(self, request):
        limit = int(request.get("limit", 20))
        out = []
        for t, port, addr, data, packet in self._select(request)[-limit:]:
            entry = packet.describe()
            entry.update({"t": t, "src": addr[0], "sport": addr[1], "lport": port,
                          "size": len(data), "byte0": packet.payload[0],
                          "byte1": packet.payload[1],
                          "zero_tail": int(not any(packet.payload[2:]))})
            out.append(entry)
        return {"packets": out}

    def ctl_count(self, request):
        return {"count": len(self._select(request))}

    def ctl_clear(self, request):
        self.commands.clear()
        self.received.clear()
        return {}

    def _request(self, request, command, payload):
        packet = CmdPacket(int(request.get("source", self.device_id)), int(request["intercom"]),
                           command, payload)
        self.cmd.sendto(packet.encode(), (request["to"], codes.DEVICE_PORT))

    def ctl_heartbeat(self, request):
        self._request(request, codes.VUMA_HEARTBEAT, b"")
        return {}

    def ctl_heartbeats(self, request):
        """Periodic heartbeats to one terminal, as a station sends them."""
        self.every(float(request.get("interval", 1.0)),
                   lambda: self._request(request, codes.VUMA_HEARTBEAT, b""))
        return {}

    def ctl_invite(self, request):
        self._request(request, codes.INTERCOM_INVITE, bytes(8))
        return {}

    def ctl_answer(self, request):
        self.answer(request["to"], int(request["intercom"]), int(request["code"]),
                    request.get("source"))
        return {}

    def ctl_auto(self, request):
        self.auto_ring = bool(request.get("ring", False))
        accept = request.get("accept")
        self.auto_accept = None if accept is None else float(accept)
        return {}

    def ctl_audio_send(self, request):
        """Sends `frames` packets of test audio to the library's audio port.

        kind "adpcm": type 341 coded from the generator; "pcm": type 354, the
        generator's samples as they are (4124 bytes); "cut": type 354 cut to
        `cut` bytes. Returns, per frame, the PCM that a receiver following
        this station's packets decodes (nothing for a cut packet).
        """
        kind = request.get("kind", "adpcm")
        frames = int(request.get("frames", 1))
        source = int(request.get("source", self.device_id))
        target = int(request.get("target", 0))
        interval = float(request.get("interval_ms", 10)) / 1000.0
        samples, _ = lcg_samples(int(request.get("seed", 1)), frames * FRAME_SAMPLES)
        expected = []
        for f in range(frames):
            pcm = samples[f * FRAME_SAMPLES:(f + 1) * FRAME_SAMPLES]
            if kind == "adpcm":
                receiver_state = self.tx_state
                data, self.tx_state = codec.build_audio_packet(pcm, self.tx_state, source,
                                                               target, 0)
                result, out, _ = codec.decode_packet(data, receiver_state)
                assert result == 4096
                expected.append(out.hex())
            else:
                raw = struct.pack("<%dh" % len(pcm), *pcm)
                data = codec.build_pcm_packet(354, raw, source, target)
                if kind == "cut":
                    data = data[:int(request.get("cut", 1300))]
                else:
                    expected.append(raw.hex())
            self.audio.sendto(data, (request["to"], AUDIO_PORT))
            if f + 1 < frames:
                time.sleep(interval)
        return {"sent": frames, "pcm": expected}

    def _audio_from(self, request):
        source = request.get("source")
        return [a for a in self.audio_in
                if source is None or codec.parse_header(a[2]).sourceId == int(source)]

    def ctl_audio_count(self, request):
        packets = self._audio_from(request)
        return {"count": len(packets), "last_t": packets[-1][0] if packets else -1.0,
                "now": self.now()}

    def ctl_audio_clear(self, request):
        self.audio_in.clear()
        return {}

    def ctl_audio_verify(self, request):
        """Checks the terminal's audio: silent packets first, then the
        generator's samples coded with the reference coder, packet by packet,
        header, payload and trailer. Spacing is measured over the coded
        packets that matched."""
        intercom = int(request["intercom"])
        station = int(request.get("station", self.device_id))
        frames = int(request.get("frames", 100))
        packets = self._audio_from({"source": intercom})
        silent_packet = (codec.build_header(341, intercom, station, 1032)
                         + bytes(1024 + codec.TRAILER_BYTES))
        silent = 0
        while silent < len(packets) and packets[silent][2] == silent_packet:
            silent += 1
        samples, _ = lcg_samples(int(request.get("seed", 1)), frames * FRAME_SAMPLES)
        state = codec.ZERO_STATE
        matched = 0
        mismatch = -1
        for f in range(min(frames, len(packets) - silent)):
            pcm = samples[f * FRAME_SAMPLES:(f + 1) * FRAME_SAMPLES]
            want, state = codec.build_audio_packet(pcm, state, intercom, station, 0)
            if packets[silent + f][2] != want:
                mismatch = f
                break
            matched += 1
        times = [p[0] for p in packets[silent:silent + matched]]
        gaps = [(b - a) * 1000.0 for a, b in zip(times, times[1:])]
        mean = (times[-1] - times[0]) * 1000.0 / (len(times) - 1) if len(times) > 1 else 0.0
        jitter = [abs(g - mean) for g in gaps]
        off_nominal = [abs(g - 46.4) for g in gaps]
        silent_times = [p[0] for p in packets[:silent]]
        return {
            "total": len(packets), "silent": silent, "matched": matched,
            "mismatch_at": mismatch,
            "mean_ms": mean, "p99_jitter_ms": percentile(jitter, 0.99),
            "p99_off_nominal_ms": percentile(off_nominal, 0.99),
            "max_gap_ms": max(gaps) if gaps else 0.0,
            "min_gap_ms": min(gaps) if gaps else 0.0,
            "first_t": packets[0][0] if packets else -1.0,
            "silent_span_ms": (silent_times[-1] - silent_times[0]) * 1000.0 if silent > 1 else 0.0,
            "sources": sorted({p[1][0] for p in packets}),
            "sizes": sorted({len(p[2]) for p in packets}),
        }
