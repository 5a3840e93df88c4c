"""Many fake zone control stations in one process, one address each.

The stations share one event loop: each has its own command and control
sockets on its own address, answers heartbeats like a single station and
pushes its status every `push_interval` seconds to the controllers it has
heard. With `tick`, every push first changes the status (statusValue5 counts
up by one, modulo 256), so the controller sees one status change per push and
can tell from the values whether it missed one.
"""

import ipaddress
import resource
import selectors
import time

from .station import ZodStation


def addresses(first, count, per_subnet=250):
    """count addresses from first, skipping .0 and .251 to .255 of each /24."""
    out = []
    base = ipaddress.IPv4Address(first)
    subnet = int(base) & ~0xFF
    host = int(base) & 0xFF
    while len(out) < count:
        if host > per_subnet:
            subnet += 0x100
            host = 1
        out.append(str(ipaddress.IPv4Address(subnet + host)))
        host += 1
    return out


class Fleet:
    def __init__(self, first_id, first_ip, count, push_interval=1.0, tick=False):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, max(soft, 4 * count + 64))
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        self.stations = []
        self.selector = selectors.DefaultSelector()
        for i, ip in enumerate(addresses(first_ip, count)):
            station = ZodStation(first_id + i, ip)
            self.stations.append(station)
            self.selector.register(station.cmd, selectors.EVENT_READ, (station, False))
            self.selector.register(station.ctl, selectors.EVENT_READ, (station, True))
        self.push_interval = push_interval
        self.tick = tick
        self.pushes = 0

    def push_all(self):
        for station in self.stations:
            if self.tick:
                station.status.statusValue5 = (station.status.statusValue5 + 1) & 0xFF
            station.push_status()
        self.pushes += 1

    def run(self, duration):
        deadline = time.monotonic() + duration
        next_push = time.monotonic() + self.push_interval
        while time.monotonic() < deadline and all(s.running for s in self.stations[:1]):
            wait = max(0.0, min(next_push, deadline) - time.monotonic())
            for key, _ in self.selector.select(min(wait, 0.5)):
                station, control = key.data
                data, addr = key.fileobj.recvfrom(65535)
                if control:
                    station.on_control(data, addr)
                else:
                    station.on_datagram(data, addr)
            if self.push_interval > 0 and time.monotonic() >= next_push:
                next_push += self.push_interval
                self.push_all()
