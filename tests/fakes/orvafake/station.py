"""A fake zone control station (ids 1 to 999).

It answers every valid heartbeat 0x0125 addressed to it with the handshake
answer 0x8125 and a status report 0x8126, both to the controller's port
29001, and can push its status periodically to the controllers it has heard
within the last 60 seconds. Tests change its status, mute its reports and
read what it received through the control port.
"""

import struct
import time

from . import codes
from .cmdpacket import SIZE, VERSION, CmdPacket
from .device import FakeDevice
from .zodstatus import ZodStatus

CONTROLLER_TIMEOUT = 60.0


class ZodStation(FakeDevice):
    def __init__(self, device_id, bind_ip, push_interval=0.0, **kwargs):
        super().__init__(device_id, bind_ip, **kwargs)
        self.status = ZodStatus(device_id)
        self.muted = False
        self.controllers = {}  # ip -> (node id, last heartbeat time)
        self.rejected_heartbeats = 0
        self.reports_sent = 0
        self.handlers[codes.ZOD_HEARTBEAT] = self.on_heartbeat
        self.controls.update({
            "status": self.ctl_status,
            "mute": self.ctl_mute,
            "report": self.ctl_report,
            "state": self.ctl_state,
        })
        if push_interval > 0:
            self.every(push_interval, self.push_status)

    def on_heartbeat(self, packet, data, addr):
        valid = (len(data) == SIZE and packet.version == VERSION
                 and packet.target == self.device_id and packet.length == 4
                 and struct.unpack_from("<I", packet.payload)[0] == packet.source)
        if not valid:
            self.rejected_heartbeats += 1
            return
        self.controllers[addr[0]] = (packet.source, time.monotonic())
        answer = CmdPacket(self.device_id, packet.source, codes.RSP_ZOD_HEARTBEAT,
                           struct.pack("<HI", 1, self.device_id))
        self.send_packet(answer, addr[0])
        if not self.muted:
            self.send_report(addr[0], packet.source)

    def send_report(self, ip, node):
        report = CmdPacket(self.device_id, node, codes.RSP_ZOD_STATUS, self.status.encode())
        self.send_packet(report, ip)
        self.reports_sent += 1

    def push_status(self):
        if self.muted:
            return
        now = time.monotonic()
        for ip, (node, seen) in list(self.controllers.items()):
            if now - seen < CONTROLLER_TIMEOUT:
                self.send_report(ip, node)

    def ctl_status(self, request):
        self.status.update(request.get("fields", {}))
        if request.get("report"):
            self.push_status()
        return {}

    def ctl_mute(self, request):
        self.muted = bool(request.get("on", True))
        return {}

    def ctl_report(self, request):
        """One report now: to the heard controllers, or to `to` as `source`."""
        if "to" in request:
            packet = CmdPacket(int(request.get("source", self.device_id)), 0,
                               codes.RSP_ZOD_STATUS, self.status.encode())
            self.send_packet(packet, request["to"])
            self.reports_sent += 1
        else:
            self.push_status()
        return {}

    def ctl_state(self, request):
        return {"controllers": sorted(self.controllers), "muted": self.muted,
                "reports_sent": self.reports_sent,
                "rejected_heartbeats": self.rejected_heartbeats}
