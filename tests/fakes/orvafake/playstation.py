"""A fake zone control station that plays broadcast tasks.

Besides the heartbeat of the plain station it takes play requests 0x0205:
it records each one, answers 0x8205 (and 0x8206 after joining the group the
request names) as its mode says, receives the group's audio datagrams and
keeps them per group, and counts close requests 0x0101. Tests choose the
mode, read the requests, and have the station check a group's audio against
the reference coder fed with the PCM the test pushed.

An accepted request also makes the station play the task, until a close
request 0x0101 for the task or an exit packet for this station (or for all,
target 0) ends it. With `follow_zones` set, the zones of the task's mask
report it as their source while it plays (status and 0x0303); otherwise the
status stays as the test set it. With `record_dir` set, each zone decodes the audio it
plays and appends it to record_dir/zod<ID>-zone<N>.wav; `log`, when set, is
called with one line per play event.

Wire formats (little-endian):
  play request payload: 0 u16 sequence, 4 u16 wire priority, 6 u8 dry,
    7 u8 dry, 8 u8 dry mask, 13 u32 task id or AUX port, 17 u32 task id,
    21 u32 3, 25 u8 recovery, 29 u16 0xFFFF, 38 u32 zone mask, 50 u32 32,
    54 u32 group (first octet most significant), 58 u32 port,
    62 u32 source id or AUX device
  0x8205 payload: 0 u8 willJoin, 1 u16 result, 3 u16 sequence,
    5 u32 requester, 9 u32 task id, 13 echo 9..12, 17 echo 13..16,
    21 u16 task id low, 23 task id high, 25 echo 21..24
  0x8206 payload: 0 u16 result, 2 u32 requester, 6 u32 task id,
    10 echo 9..12, 14 echo 13..16, 18 u32 task id, 22 echo 21..24
"""

import os
import select
import socket
import struct
import time
import wave

from . import codec
from .cmdpacket import CmdPacket
from .station import ZodStation

CLOSE_AUDIO = 0x0101
PLAY_TASK = 0x0205
GET_VERSION = 0x0132
RSP_GET_VERSION = 0x8132
GET_ZONE_GROUPS = 0x0303
RSP_ZONE_GROUPS = 0x8303
RSP_PLAY_TASK = 0x8205
RSP_JOIN = 0x8206
AUDIO_PORT = 28100
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux values; not always exported
IP_MULTICAST_ALL = getattr(socket, "IP_MULTICAST_ALL", 49)
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
MAX_KEPT = 20000
RATE = 44100


def group_text(value):
    return socket.inet_ntoa(struct.pack(">I", value & 0xFFFFFFFF))


class PlayStation(ZodStation):
    def __init__(self, device_id, bind_ip, **kwargs):
        super().__init__(device_id, bind_ip, **kwargs)
        # accept | refuse | silent | nojoin (0xFF) | quiet (willJoin 0) | joinfail
        self.mode = "accept"
        self.keep_audio = True
        self.requests = []
        self.groups = {}   # group -> {"packets": [...], "count", "times", "exits": [...]}
        self.joined = set()
        self.audio_sockets = []  # [socket, number of groups]
        self.handlers[PLAY_TASK] = self.on_play
        self.handlers[GET_VERSION] = self.on_version
        self.handlers[GET_ZONE_GROUPS] = self.on_zone_groups
        self.handlers[CLOSE_AUDIO] = self.on_close_audio
        self.playing = {}  # group -> {"task", "mask", "source", "state"}
        self.record_dir = None
        self.follow_zones = False
        self.writers = {}  # zone -> open WAV file
        self.zone_bytes = {}
        self.log = None
        # version answer texts: kernel (12 bytes), app (48), mcu (32); None: silent
        self.version = ("4.9.88", "ZOD-2.3.1", "MCU-1.7")
        self.zone_groups = [(0, 0)] * 8  # per zone: (group text or 0, port)
        self.controls.update({
            "mode": self.ctl_mode,
            "requests": self.ctl_requests,
            "audio": self.ctl_audio,
            "verify": self.ctl_verify,
            "times": self.ctl_times,
            "version": self.ctl_version,
            "zones": self.ctl_zones,
            "recordings": self.ctl_recordings,
            "close-recordings": lambda request: {"files": self.close_files()},
        })

    # Play requests -------------------------------------------------------

    def on_play(self, packet, data, addr):
        p = packet.payload
        group = group_text(struct.unpack_from("<I", p, 54)[0])
        port = struct.unpack_from("<I", p, 58)[0]
        self.requests.append({"t": self.now(), "source": packet.source,
                              "target": packet.target, "length": packet.length,
                              "version": packet.version, "group": group, "port": port,
                              "hex": p[:66].hex()})
        if self.mode == "silent":
            return
        seq = p[0:2]
        task = p[17:21]
        result = {"refuse": 0, "nojoin": 0xFF}.get(self.mode, 1)
        will_join = 0 if self.mode in ("quiet", "refuse", "nojoin") else 1
        answer = (struct.pack("<BH", will_join, result) + seq + struct.pack("<I", packet.source)
                  + task + p[9:13] + p[13:17] + task + p[21:25])
        self.send_packet(CmdPacket(self.device_id, packet.source, RSP_PLAY_TASK, answer),
                         addr[0])
        if will_join == 0 or result != 1:
            return
        self.join(group)
        joined = 0 if self.mode == "joinfail" else 1
        answer = (struct.pack("<HI", joined, packet.source) + task + p[9:13] + p[13:17] + task
                  + p[21:25])
        self.send_packet(CmdPacket(self.device_id, packet.source, RSP_JOIN, answer), addr[0])
        if joined:
            self.start_play(packet.source, struct.unpack("<I", task)[0], group, port,
                            struct.unpack_from("<I", p, 38)[0] & 0xFF)

    def on_version(self, packet, data, addr):
        if self.version is None:
            return
        kernel, app, mcu = (t.encode() for t in self.version)
        payload = (bytes(24) + kernel[:11].ljust(12, b"\0") + app[:47].ljust(48, b"\0")
                   + mcu[:31].ljust(32, b"\0") + struct.pack("<H", self.device_id & 0xFFFF))
        self.send_packet(CmdPacket(self.device_id, packet.source, RSP_GET_VERSION, payload),
                         addr[0])

    def on_zone_groups(self, packet, data, addr):
        payload = bytes([1])
        for group, port in self.zone_groups:
            number = struct.unpack(">I", socket.inet_aton(group))[0] if group else 0
            payload += struct.pack("<II", number, port)
        self.send_packet(CmdPacket(self.device_id, packet.source, RSP_ZONE_GROUPS, payload),
                         addr[0])

    def join(self, group):
        if group in self.joined:
            return
        # One socket per group, bound to the group's address: the kernel
        # then finds the one socket a packet is for by its address, rather
        # than checking it against every membership of a shared socket,
        # and a packet is never counted twice.
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        a.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        a.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        a.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        # The kernel's arrival time, free of this process's scheduling.
        a.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        a.bind((group, AUDIO_PORT))
        a.setblocking(False)
        mreq = socket.inet_aton(group) + socket.inet_aton(self.bind_ip)
        a.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.audio_sockets.append([a, 1])
        self.joined.add(group)

    # Playing -------------------------------------------------------------

    def note(self, text):
        if self.log is not None:
            self.log("%d: %s" % (self.device_id, text))

    def start_play(self, source, task, group, port, mask):
        # The decoder starts afresh with every task, as the sender's coder does.
        self.playing[group] = {"task": task, "mask": mask, "source": source,
                               "state": codec.ZERO_STATE}
        zones = [z for z in range(8) if mask >> z & 1]
        for z in zones if self.follow_zones else ():
            self.status.zoneSource[z] = (source << 16 | task) & 0xFFFFFFFF
            self.zone_groups[z] = (group, port)
        self.note("plays task %d from %s in zones %s"
                  % (task, group, ",".join(str(z + 1) for z in zones)))

    def finish(self, group):
        play = self.playing.pop(group, None)
        if play is None:
            return
        for z in range(8) if self.follow_zones else ():
            if play["mask"] >> z & 1:
                self.status.zoneSource[z] = 0
                self.zone_groups[z] = (0, 0)
        self.note("task %d ended" % play["task"])

    def on_close_audio(self, packet, data, addr):
        task = struct.unpack_from("<I", packet.payload, 0)[0]
        for group, play in list(self.playing.items()):
            if play["task"] == task:
                self.finish(group)
        self.note("close audio of task %d" % task)

    def record(self, group, data):
        play = self.playing.get(group)
        if play is None:
            return
        result, pcm, play["state"] = codec.decode_packet(data, play["state"])
        if result <= 0:
            return
        for z in range(8):
            if play["mask"] >> z & 1:
                self.zone_writer(z + 1).writeframes(pcm)
                self.zone_bytes[z + 1] = self.zone_bytes.get(z + 1, 0) + len(pcm)

    def zone_path(self, zone):
        return os.path.join(self.record_dir, "zod%d-zone%d.wav" % (self.device_id, zone))

    def zone_writer(self, zone):
        w = self.writers.get(zone)
        if w is None:
            w = wave.open(self.zone_path(zone), "wb")
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            self.writers[zone] = w
        return w

    def close_files(self):
        """Closes the zones' files; the next audio starts them afresh.
        Returns [(path, bytes of PCM)]."""
        out = []
        for zone, w in sorted(self.writers.items()):
            w.close()
            out.append((self.zone_path(zone), self.zone_bytes.get(zone, 0)))
        self.writers.clear()
        self.zone_bytes.clear()
        return out

    # Audio ---------------------------------------------------------------

    def on_audio(self, sock):
        data, anc, _, addr = sock.recvmsg(8192, socket.CMSG_SPACE(12) + socket.CMSG_SPACE(16))
        now = time.monotonic()
        group = None
        kernel_time = None
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                group = socket.inet_ntoa(value[8:12])
            elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("<qq", value[:16])
                kernel_time = sec + nsec * 1e-9
        g = self.groups.setdefault(group, {"packets": [], "count": 0, "times": [],
                                           "ktimes": [], "exits": [], "sources": set()})
        g["sources"].add(addr[0])
        ptype = struct.unpack_from("<H", data, 14)[0] if len(data) >= 16 else 0
        if ptype == codec.TYPE_EXIT:
            target = struct.unpack_from("<I", data, 10)[0]
            g["exits"].append({"size": len(data), "target": target,
                               "source": struct.unpack_from("<I", data, 6)[0],
                               "length": struct.unpack_from("<H", data, 16)[0],
                               "zero": not any(data[18:])})
            if target in (self.device_id, 0):
                self.finish(group)
            return
        if self.record_dir is not None:
            self.record(group, data)
        g["count"] += 1
        if len(g["times"]) < MAX_KEPT:
            g["times"].append(now)
            g["ktimes"].append(kernel_time if kernel_time is not None else -1.0)
        if self.keep_audio and len(g["packets"]) < MAX_KEPT:
            g["packets"].append(bytes(data))

    def run(self, duration):
        deadline = time.monotonic() + duration
        while self.running and time.monotonic() < deadline:
            wait = min([t[1] for t in self.timers] + [deadline]) - time.monotonic()
            audio = [a for a, _ in self.audio_sockets]
            readable, _, _ = select.select([self.cmd, self.ctl] + audio, [], [],
                                           max(0.0, min(wait, 0.5)))
            for sock in readable:
                if sock is self.cmd or sock is self.ctl:
                    continue
                # Drain the audio first: it is the busy traffic.
                for _ in range(256):
                    try:
                        self.on_audio(sock)
                    except BlockingIOError:
                        break
            if self.cmd in readable:
                data, addr = self.cmd.recvfrom(65535)
                self.on_datagram(data, addr)
            if self.ctl in readable:
                data, addr = self.ctl.recvfrom(65535)
                self.on_control(data, addr)
            now = time.monotonic()
            for timer in self.timers:
                if now >= timer[1]:
                    timer[1] = now + timer[0]
                    timer[2]()

    # Control operations ----------------------------------------------------

    def ctl_mode(self, request):
        self.mode = request.get("mode", "accept")
        self.keep_audio = bool(request.get("keep", True))
        return {}

    def ctl_version(self, request):
        texts = request.get("texts")
        self.version = tuple(texts) if texts else None
        return {}

    def ctl_zones(self, request):
        self.zone_groups = [tuple(z) for z in request["zones"]]
        return {}

    def ctl_recordings(self, request):
        return {"zones": {str(z): n for z, n in self.zone_bytes.items()},
                "playing": {g: p["task"] for g, p in self.playing.items()}}

    def ctl_requests(self, request):
        return {"requests": self.requests[-int(request.get("limit", 50)):],
                "total": len(self.requests)}

    def ctl_audio(self, request):
        out = []
        for group, g in sorted(self.groups.items(), key=lambda kv: str(kv[0])):
            out.append({"group": group, "count": g["count"], "exits": len(g["exits"]),
                        "exit_list": g["exits"][:8], "senders": sorted(g["sources"])})
        return {"groups": out}

    def ctl_times(self, request):
        """Arrival times: monotonic seconds, or with "kernel" the kernel's
        receive time stamps in wall-clock seconds."""
        g = self.groups.get(request["group"], {"times": [], "ktimes": []})
        key = "ktimes" if request.get("kernel") else "times"
        return {"times": g[key][:int(request.get("limit", 2000))]}

    def ctl_verify(self, request):
        """Codes the PCM file (after volume scaling) as a sender must and
        compares every packet received on the group, in order."""
        g = self.groups.get(request["group"])
        if g is None:
            return {"received": 0, "expected": 0, "matched": 0, "first_bad": -1}
        with open(request["pcm"], "rb") as f:
            raw = f.read()
        volume = int(request.get("volume", 100))
        source = int(request.get("source", 9500))
        samples = list(struct.unpack("<%dh" % (len(raw) // 2), raw[:len(raw) // 2 * 2]))
        if int(request.get("rate", 44100)) == 22050:
            # The sender lifts each 20 ms chunk on its own.
            lifted = []
            for k in range(len(samples) // 441):
                lifted += codec.resample_linear(samples[441 * k:441 * (k + 1)], 22050, 441,
                                                44100, 882, 0.5)
            samples = lifted
        if volume != 100:
            samples = [int(s * volume / 100.0) for s in samples]
        frames = len(samples) // 2048
        state = codec.ZERO_STATE
        received = g["packets"]
        matched = 0
        first_bad = -1
        for i in range(min(frames, len(received))):
            expected, state = codec.build_audio_packet(samples[2048 * i:2048 * (i + 1)], state,
                                                       source, 1, 0)
            if received[i] == expected:
                matched += 1
            elif first_bad < 0:
                first_bad = i
        return {"received": len(received), "expected": frames, "matched": matched,
                "first_bad": first_bad}
