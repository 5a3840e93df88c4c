"""The 85-byte status report payload of a zone control station (0x8126).

  0  u8       deviceStatus
  1  8 x u8   zoneState (zones 1 to 8)
  9  4 x u8   ampStateA (amplifiers 1 to 4)
  13 u32      deviceId
  17 u8       deviceFault
  18 8 x u32  zoneSource (device id << 16 | task id)
  50 7 bytes  reserved
  57 u8       zoneFlags (bit i: zone i+1)
  58 u8       statusValue5
  59 u8       statusValue6
  60 4 x u8   ampStateB (amplifiers 5 to 8)
  64 2 x u8   extraState
  66 19 bytes reserved
"""

import struct

SIZE = 85

FIELDS = ("deviceStatus", "zoneState", "ampStateA", "deviceId", "deviceFault", "zoneSource",
          "zoneFlags", "statusValue5", "statusValue6", "ampStateB", "extraState")


class ZodStatus:
    def __init__(self, device_id):
        self.deviceStatus = 1
        self.zoneState = [4] * 8
        self.ampStateA = [1] * 4
        self.deviceId = device_id
        self.deviceFault = 0
        self.zoneSource = [0] * 8
        self.zoneFlags = 0
        self.statusValue5 = 0
        self.statusValue6 = 0
        self.ampStateB = [1] * 4
        self.extraState = [0, 0]

    def update(self, fields):
        for name, value in fields.items():
            if name not in FIELDS:
                raise KeyError("unknown status field " + name)
            setattr(self, name, value)

    def encode(self):
        out = bytearray(SIZE)
        out[0] = self.deviceStatus & 0xFF
        out[1:9] = bytes(v & 0xFF for v in self.zoneState)
        out[9:13] = bytes(v & 0xFF for v in self.ampStateA)
        struct.pack_into("<I", out, 13, self.deviceId & 0xFFFFFFFF)
        out[17] = self.deviceFault & 0xFF
        struct.pack_into("<8I", out, 18, *[v & 0xFFFFFFFF for v in self.zoneSource])
        out[57] = self.zoneFlags & 0xFF
        out[58] = self.statusValue5 & 0xFF
        out[59] = self.statusValue6 & 0xFF
        out[60:64] = bytes(v & 0xFF for v in self.ampStateB)
        out[64:66] = bytes(v & 0xFF for v in self.extraState)
        return bytes(out)
