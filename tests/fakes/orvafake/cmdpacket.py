"""The 532-byte command packet.

Wire layout, all fields little-endian:
  0  u16 magic 0x4A79 (bytes 79 4A)
  2  u8  version (3)
  3  3 bytes reserved, zero
  6  u32 sourceId
  10 u32 targetId
  14 u16 command
  16 u16 payloadLength
  18 514 bytes payload, zero beyond payloadLength
"""

import struct

MAGIC = 0x4A79
VERSION = 3
SIZE = 532
HEADER_SIZE = 18
PAYLOAD_SIZE = SIZE - HEADER_SIZE

_HEADER = struct.Struct("<HB3sIIHH")
assert _HEADER.size == HEADER_SIZE


class CmdPacket:
    """One command packet; `payload` holds only the meaningful bytes."""

    def __init__(self, source=0, target=0, command=0, payload=b"", length=None,
                 magic=MAGIC, version=VERSION, reserved=b"\0\0\0"):
        self.magic = magic
        self.version = version
        self.reserved = reserved
        self.source = source
        self.target = target
        self.command = command
        self.payload = bytes(payload)
        self.length = len(self.payload) if length is None else length

    def encode(self):
        header = _HEADER.pack(self.magic & 0xFFFF, self.version & 0xFF, self.reserved,
                              self.source & 0xFFFFFFFF, self.target & 0xFFFFFFFF,
                              self.command & 0xFFFF, self.length & 0xFFFF)
        body = self.payload[:PAYLOAD_SIZE]
        return header + body + b"\0" * (PAYLOAD_SIZE - len(body))

    @classmethod
    def decode(cls, data):
        """Reads a datagram as a receiver does: missing bytes count as zero."""
        raw = bytes(data[:SIZE]).ljust(SIZE, b"\0")
        magic, version, reserved, source, target, command, length = _HEADER.unpack_from(raw)
        return cls(source, target, command, raw[HEADER_SIZE:], length, magic, version,
                   reserved)

    def meaningful_payload(self):
        return self.payload[:min(self.length, PAYLOAD_SIZE)]

    def describe(self):
        return {
            "magic": self.magic, "version": self.version, "source": self.source,
            "target": self.target, "command": self.command, "length": self.length,
        }
