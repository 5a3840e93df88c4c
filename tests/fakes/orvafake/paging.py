"""A fake paging station (ids 5000 to 5999).

  heartbeat 0x0700 (payload: u32 node id) -> status 0x8700, payload 9 bytes:
     0 u8 state, 1 u8 talkState, 2 u16 reserved, 4 u16 statusWord1,
     6 u16 statusWord2, 8 u8 statusByte
  station task 0x0702 (u32 taskId, u8 action, u8 priority, 20 zero bytes,
     zone text) -> 0x8702, payload u32 word, u16 result
  monitor 0x030A (u32 zodId, u16 zone index, u8 action) -> 0x830A, payload
     u16 result

Answers go to the sender's address, port 29001. Tests set the status, the
results (or silence), per task number or monitor action also a delay, and
read what the station received; the push-to-talk microphone multicasts ADPCM
packets (stream.py).
"""

import struct
import time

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
        # Task number / monitor action -> (result or None, delay in seconds).
        self.task_rules = {}
        self.monitor_rules = {}
        self.delayed = []  # [due, packet, ip]
        self.delay_timer = False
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

    def send_answer(self, packet, ip, delay):
        # Not "answer": the intercom fake, which a simulated paging station
        # may also be (orva-sim), has a method of that name.
        if delay <= 0:
            self.send_packet(packet, ip)
            return
        if not self.delay_timer:
            self.every(0.005, self.send_delayed)
            self.delay_timer = True
        self.delayed.append([time.monotonic() + delay, packet, ip])

    def send_delayed(self):
        now = time.monotonic()
        due = [d for d in self.delayed if d[0] <= now]
        self.delayed = [d for d in self.delayed if d[0] > now]
        for _, packet, ip in due:
            self.send_packet(packet, ip)

    def on_task(self, packet, data, addr):
        task = struct.unpack_from("<I", packet.payload, 0)[0]
        result, delay = self.task_rules.get(task, (self.task_result, 0.0))
        if result is None:
            return
        payload = struct.pack("<IH", 0x01020304, result)
        self.send_answer(CmdPacket(self.device_id, packet.source, codes.RSP_VUMA_TASK,
                                   payload), addr[0], delay)

    def on_monitor(self, packet, data, addr):
        action = packet.payload[6]
        result, delay = self.monitor_rules.get(action, (self.monitor_result, 0.0))
        if result is None:
            return
        payload = struct.pack("<H", result & 0xFFFF)
        self.send_answer(CmdPacket(self.device_id, packet.source, codes.RSP_VUMA_MONITOR,
                                   payload), addr[0], delay)

    def ctl_status(self, request):
        self.state.update(request.get("fields", {}))
        return {}

    def ctl_mute(self, request):
        self.muted = bool(request.get("on", True))
        return {}

    def ctl_results(self, request):
        """{"task": 1 | 0 | null, "monitor": ...}; null means no answer.
        "tasks": {"3": [result, delay]} and "monitors": {"1": [result, delay]}
        (keyed by task number and by action) answer those requests with their
        own result after delay seconds."""
        if "task" in request:
            self.task_result = request["task"]
        if "monitor" in request:
            self.monitor_result = request["monitor"]
        for key, rules in (("tasks", self.task_rules), ("monitors", self.monitor_rules)):
            for k, (result, delay) in request.get(key, {}).items():
                rules[int(k)] = (result, float(delay))
        return {}
