"""Base of every fake device: a command socket, a control socket, timers.

A fake listens for commands on its device port and for test instructions on
a control port (one JSON object per datagram, answered with one JSON object).
Subclasses add handlers per command code and control operations; the base
records every datagram it receives and can send arbitrary, malformed or
flooding datagrams on request.
"""

import json
import random
import select
import socket
import struct
import time

from . import codes
from .cmdpacket import CmdPacket

CONTROL_PORT = 28999
MAX_RECORDED = 5000
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class FakeDevice:
    def __init__(self, device_id, bind_ip, control_port=CONTROL_PORT,
                 device_port=codes.DEVICE_PORT):
        self.device_id = device_id
        self.bind_ip = bind_ip
        self.cmd = self._bound_socket(bind_ip, device_port)
        self.ctl = self._bound_socket(bind_ip, control_port)
        self.started = time.monotonic()
        self.received = []
        self.handlers = {}
        self.controls = {
            "ping": self.ctl_ping,
            "received": self.ctl_received,
            "count": self.ctl_count,
            "clear": self.ctl_clear,
            "send": self.ctl_send,
            "packet": self.ctl_packet,
            "flood": self.ctl_flood,
            "stop": self.ctl_stop,
        }
        self.timers = []  # [period, next due, function]
        self.running = True

    @staticmethod
    def _bound_socket(ip, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.bind((ip, port))
        return s

    def receive(self, sock):
        """One datagram and the moment the kernel took it in, on this fake's
        clock: a busy fake reads its datagrams late, their stamps are not."""
        data, anc, _, addr = sock.recvmsg(65535, socket.CMSG_SPACE(16))
        t = self.now()
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("<qq", value[:16])
                t -= min(max(0.0, time.time() - (sec + nsec * 1e-9)), 1.0)
        return data, addr, t

    def now(self):
        return time.monotonic() - self.started

    def every(self, period, function):
        self.timers.append([period, time.monotonic() + period, function])

    # Main loop ----------------------------------------------------------

    def run(self, duration):
        deadline = time.monotonic() + duration
        while self.running and time.monotonic() < deadline:
            wait = min([t[1] for t in self.timers] + [deadline]) - time.monotonic()
            readable, _, _ = select.select([self.cmd, self.ctl], [], [], max(0.0, min(wait, 0.5)))
            if self.cmd in readable:
                data, addr, t = self.receive(self.cmd)
                self.on_datagram(data, addr, t)
            if self.ctl in readable:
                data, addr = self.ctl.recvfrom(65535)
                self.on_control(data, addr)
            now = time.monotonic()
            for timer in self.timers:
                if now >= timer[1]:
                    timer[1] = now + timer[0]
                    timer[2]()

    def on_datagram(self, data, addr, t=None):
        packet = CmdPacket.decode(data)
        self.received.append((self.now() if t is None else t, addr, bytes(data), packet))
        del self.received[:-MAX_RECORDED]
        if packet.magic != 0x4A79:
            return
        handler = self.handlers.get(packet.command)
        if handler is not None:
            handler(packet, data, addr)

    def on_control(self, data, addr):
        try:
            request = json.loads(data.decode())
            reply = self.controls[request["op"]](request)
            reply.setdefault("ok", True)
        except Exception as e:  # a broken request must not kill the fake
            reply = {"ok": False, "error": repr(e)}
        self.ctl.sendto(json.dumps(reply).encode(), addr)

    # Sending ------------------------------------------------------------

    def send_packet(self, packet, ip, port=codes.CONTROLLER_PORT):
        self.cmd.sendto(packet.encode(), (ip, port))

    # Control operations ---------------------------------------------------

    def ctl_ping(self, request):
        return {"id": self.device_id, "t": self.now()}

    def _matching(self, request):
        code = request.get("command")
        return [r for r in self.received if code is None or r[3].command == code]

    def ctl_received(self, request):
        limit = int(request.get("limit", 10))
        out = []
        for t, addr, data, packet in self._matching(request)[-limit:]:
            entry = packet.describe()
            entry.update({"t": t, "src": addr[0], "sport": addr[1], "size": len(data),
                          "hex": data[:1024].hex()})
            out.append(entry)
        return {"packets": out}

    def ctl_count(self, request):
        return {"count": len(self._matching(request))}

    def ctl_clear(self, request):
        self.received.clear()
        return {}

    def ctl_send(self, request):
        """Raw bytes, from the device port or from an ephemeral port."""
        data = bytes.fromhex(request["hex"])
        target = (request["to"], int(request.get("port", codes.CONTROLLER_PORT)))
        if request.get("ephemeral"):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((self.bind_ip, 0))
                s.sendto(data, target)
        else:
            self.cmd.sendto(data, target)
        return {"sent": len(data)}

    def ctl_packet(self, request):
        """A command packet with any header; `truncate` cuts the datagram."""
        packet = CmdPacket(
            source=int(request.get("source", self.device_id)),
            target=int(request.get("target", 0)),
            command=int(request["command"]),
            payload=bytes.fromhex(request.get("payload", "")),
            length=request.get("length"),
            magic=int(request.get("magic", 0x4A79)),
            version=int(request.get("version", 3)))
        data = packet.encode()
        if "truncate" in request:
            data = data[:int(request["truncate"])]
        self.cmd.sendto(data, (request["to"], int(request.get("port", codes.CONTROLLER_PORT))))
        return {"sent": len(data)}

    def ctl_flood(self, request):
        sent, seconds = flood(request["to"], request.get("ports", [28001, 29001]),
                              int(request.get("count", 1000)), int(request.get("seed", 1)),
                              self.bind_ip)
        return {"sent": sent, "seconds": seconds}

    def ctl_stop(self, request):
        self.running = False
        return {}


def random_datagram(rng):
    """One hostile datagram: noise, broken headers, or packets of every code
    with random ids, lengths and payloads, cut anywhere."""
    kind = rng.randrange(100)
    if kind < 5:
        return b""
    if kind < 25:
        return rng.randbytes(rng.randrange(1, 700))
    if kind < 35:
        return b"\x79\x4a" + rng.randbytes(rng.randrange(0, 18))
    if kind < 37:
        return rng.randbytes(rng.randrange(5121, 9000))
    command = rng.choice(codes.ALL) if kind < 80 else rng.randrange(0x10000)
    source = rng.choice([0, 1, rng.randrange(1, 1000), 999, 1000, 5000, 7000,
                         rng.randrange(1 << 32), 0xFFFFFFFF])
    packet = CmdPacket(source=source, target=rng.randrange(1 << 32), command=command,
                       payload=rng.randbytes(rng.randrange(0, 515)),
                       length=rng.randrange(0x10000), version=rng.randrange(256))
    data = packet.encode()
    if rng.randrange(3) == 0:
        data = data[:rng.randrange(0, len(data) + 1)]
    elif rng.randrange(10) == 0:
        data += rng.randbytes(rng.randrange(1, 6000))
    return data


def flood(ip, ports, count, seed, bind_ip="0.0.0.0"):
    rng = random.Random(seed)
    started = time.monotonic()
    sent = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((bind_ip, 0))
        for i in range(count):
            try:
                s.sendto(random_datagram(rng), (ip, ports[i % len(ports)]))
                sent += 1
            except OSError:
                pass  # an oversized or refused datagram; keep flooding
    return sent, time.monotonic() - started
