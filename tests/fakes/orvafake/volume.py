"""A fake zone control station that also serves the volume commands.

  0x0109 V2 set (u8 channel 0..3, u8 level 0..19)     -> ack 0x8109
  0x0301 V3 set (11 x u8 levels, 255 = unchanged)      -> ack 0x8301
  0x0127 V2 read (no payload) -> 0x8127: u8 state, 4 x u8 levels, 2 bytes
  0x0302 V3 read (no payload) -> 0x8302: u8 state, 10 x u8 levels, 1 byte

Level = 19 - volume; 255 means no value. The station keeps what it was set
to and reports it; tests may force the reading state or the raw levels and
read the times at which it sent its acknowledgements.
"""

import struct

from . import codes
from .cmdpacket import CmdPacket
from .station import ZodStation


class VolumeStation(ZodStation):
    def __init__(self, device_id, bind_ip, **kwargs):
        super().__init__(device_id, bind_ip, **kwargs)
        self.levels = [19] * 11
        self.reading_state = 1
        self.forced_levels = None
        self.ack = True
        self.ack_times = []
        self.handlers.update({codes.SET_VOLUME_V2: self.on_set_v2,
                              codes.SET_VOLUME_V3: self.on_set_v3,
                              codes.GET_VOLUME_V2: self.on_get_v2,
                              codes.GET_VOLUME_V3: self.on_get_v3})
        self.controls.update({"volume": self.ctl_volume, "acks": self.ctl_acks})

    def answer(self, packet, addr, command, payload=b""):
        self.send_packet(CmdPacket(self.device_id, packet.source, command, payload), addr[0])

    def acknowledge(self, packet, addr, command):
        if self.ack:
            self.answer(packet, addr, command)
            self.ack_times.append(self.now())

    def on_set_v2(self, packet, data, addr):
        channel, level = packet.payload[0], packet.payload[1]
        if channel < 4 and level <= 19:
            self.levels[channel] = level
        self.acknowledge(packet, addr, codes.RSP_SET_VOLUME_V2)

    def on_set_v3(self, packet, data, addr):
        for i, level in enumerate(packet.payload[:11]):
            if level != 255:
                self.levels[i] = level
        self.acknowledge(packet, addr, codes.RSP_SET_VOLUME_V3)

    def reported(self, count):
        levels = self.forced_levels if self.forced_levels is not None else self.levels
        return bytes(levels[:count]).ljust(count, b"\xff")

    def on_get_v2(self, packet, data, addr):
        payload = bytes([self.reading_state]) + self.reported(4) + b"\xaa\xbb"
        self.answer(packet, addr, codes.RSP_GET_VOLUME_V2, payload)

    def on_get_v3(self, packet, data, addr):
        payload = bytes([self.reading_state]) + self.reported(10) + b"\xcc"
        self.answer(packet, addr, codes.RSP_GET_VOLUME_V3, payload)

    def ctl_volume(self, request):
        if "state" in request:
            self.reading_state = int(request["state"])
        if "levels" in request:
            self.forced_levels = request["levels"]
        if "ack" in request:
            self.ack = bool(request["ack"])
        return {}

    def ctl_acks(self, request):
        return {"times": self.ack_times}
