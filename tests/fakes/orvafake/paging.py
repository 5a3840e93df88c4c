"""A fake paging station (ids 5000 to 5999).

  heartbeat 0x0700 (payload: u32 node id) -> status 0x8700, payload 9 bytes:
     0 u8 state, 1 u8 talkState, 2 u16 reserved, 4 u16 statusWord1,
     6 u16 statusWord2, 8 u8 statusByte
  station task 0x0702 (u32 taskId, u8 action, u8 priority, 20 zero bytes,
     zone text) -> 0x8702, payload u32 word, u16 result
  monitor 0x030A (u32 zodId, u16 zone index, u8 action) -> 0x830A, payload
     u16 result

Answers go to the sender's address, port 29001. Tests set the status, the
results (or silence) and read what the station received; the push-to-talk
microphone multicasts ADPCM packets (stream.py).
"""

import struct

from . import codes
from .cmdpacket import CmdPacket
from .device import FakeDevice
from .stream import stream_controls


class PagingStation(FakeDevice):
    def __init__(self, device_id, bind_ip, push_interval=0.0, **kwargs):
        super().__init__(device_id, bind_ip, **kwargs)
        self.state = {"state": 1, "talkState": 2, "statusWord1": 0, "statusWord2": 0,
                      "statusByte": 0}
        self.muted = False
        # None: stay silent; otherwise the result to answer with.
        self.task_result = 1
        self.monitor_result = 1
        self.handlers[codes.VUMA_HEARTBEAT] = self.on_heartbeat
        self.handlers[codes.VUMA_TASK] = self.on_task
        self.handlers[codes.VUMA_MONITOR] = self.on_monitor
        self.controls.update({"status": self.ctl_status, "mute": self.ctl_mute,
                              "results": self.ctl_results})
        stream_controls(self)

    def status_payload(self):
        s = self.state
        return struct.pack("<BBHHHB", s["state"], s["talkState"], 0, s["statusWord1"],
                           s["statusWord2"], s["statusByte"])

    def on_heartbeat(self, packet, data, addr):
        if self.muted or packet.target != self.device_id:
            return
        self.send_packet(CmdPacket(self.device_id, packet.source, codes.RSP_VUMA_STATUS,
                                   self.status_payload()), addr[0])

    def on_task(self, packet, data, addr):
        if self.task_result is None:
            return
        payload = struct.pack("<IH", 0x01020304, self.task_result)
        self.send_packet(CmdPacket(self.device_id, packet.source, codes.RSP_VUMA_TASK, payload),
                         addr[0])

    def on_monitor(self, packet, data, addr):
        if self.monitor_result is None:
            return
        payload = struct.pack("<H", self.monitor_result & 0xFFFF)
        self.send_packet(CmdPacket(self.device_id, packet.source, codes.RSP_VUMA_MONITOR,
                                   payload), addr[0])

    def ctl_status(self, request):
        self.state.update(request.get("fields", {}))
        return {}

    def ctl_mute(self, request):
        self.muted = bool(request.get("on", True))
        return {}

    def ctl_results(self, request):
        """{"task": 1 | 0 | null, "monitor": ...}; null means no answer."""
        if "task" in request:
            self.task_result = request["task"]
        if "monitor" in request:
            self.monitor_result = request["monitor"]
        return {}
