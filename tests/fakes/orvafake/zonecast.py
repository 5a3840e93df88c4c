"""A fake zone control station that reports its zones' multicast groups and
can play a stream into one of them.

  0x0303 (no payload) -> 0x8303, payload 65 bytes: u8 state (1), then for
  zones 1 to 8: u32 group, u32 port. The group is the dotted address as a
  number whose most significant byte is the first number of the text,
  written little-endian; both fields 0 for a zone that plays nothing.
"""

import socket
import struct

from . import codes
from .cmdpacket import CmdPacket
from .station import ZodStation
from .stream import AUDIO_PORT, stream_controls


def group_number(text):
    return struct.unpack(">I", socket.inet_aton(text))[0] if text else 0


class ZoneCastStation(ZodStation):
    def __init__(self, device_id, bind_ip, **kwargs):
        super().__init__(device_id, bind_ip, **kwargs)
        self.zone_groups = [""] * 8
        self.answer_queries = True
        self.handlers[codes.GET_ZONE_MCAST_IP] = self.on_query
        self.controls["zones"] = self.ctl_zones
        stream_controls(self)

    def on_query(self, packet, data, addr):
        if not self.answer_queries:
            return
        payload = bytes([1])
        for group in self.zone_groups:
            number = group_number(group)
            payload += struct.pack("<II", number, AUDIO_PORT if number else 0)
        self.send_packet(CmdPacket(self.device_id, packet.source, codes.RSP_GET_ZONE_MCAST_IP,
                                   payload), addr[0])

    def ctl_zones(self, request):
        """{"groups": {"3": "239.1.1.3"}, "answer": true}; "0.0.0.0" or "" is none."""
        for zone, group in request.get("groups", {}).items():
            self.zone_groups[int(zone) - 1] = "" if group == "0.0.0.0" else group
        if "answer" in request:
            self.answer_queries = bool(request["answer"])
        return {}
