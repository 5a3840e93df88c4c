"""Minimal classic pcap files of UDP datagrams over Ethernet and IPv4:
writing test captures and reading the UDP payloads back out of a capture."""

import socket
import struct

LINKTYPE_ETHERNET = 1


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _mac_for(ip):
    octets = socket.inet_aton(ip)
    if 224 <= octets[0] <= 239:
        return bytes([0x01, 0x00, 0x5E, octets[1] & 0x7F, octets[2], octets[3]])
    return bytes([0x02, 0x00]) + octets


def udp_frame(src, dst, sport, dport, payload, ident=0):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident & 0xFFFF, 0x4000,
                     1, socket.IPPROTO_UDP, 0, socket.inet_aton(src), socket.inet_aton(dst))
    ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
    return _mac_for(dst) + _mac_for(src) + b"\x08\x00" + ip + udp


def write(path, frames):
    """frames: list of (src, dst, sport, dport, payload)."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, LINKTYPE_ETHERNET))
        for n, (src, dst, sport, dport, payload) in enumerate(frames):
            frame = udp_frame(src, dst, sport, dport, payload, n)
            out.write(struct.pack("<IIII", 1700000000 + n // 1000, (n % 1000) * 1000,
                                  len(frame), len(frame)))
            out.write(frame)


def read_udp(path):
    """Yields (frame number, destination port, UDP payload) for every IPv4 UDP
    datagram of a classic pcap file with Ethernet link type. A fragmented
    datagram is reassembled and reported at the frame of its last fragment,
    as tshark reports it."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        endian = "<"
    elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
        endian = ">"
    else:
        raise ValueError("%s is not a classic pcap file" % path)
    linktype = struct.unpack_from(endian + "I", data, 20)[0]
    if linktype != LINKTYPE_ETHERNET:
        raise ValueError("%s: link type %d, Ethernet expected" % (path, linktype))
    offset, number = 24, 0
    pending = {}
    while offset + 16 <= len(data):
        _, _, caplen, _ = struct.unpack_from(endian + "IIII", data, offset)
        frame = data[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen
        number += 1
        if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[23] != socket.IPPROTO_UDP:
            continue
        ihl = (frame[14] & 0x0F) * 4
        total, ident, frag = struct.unpack_from("!HHH", frame, 16)
        body = frame[14 + ihl:14 + total]
        more, frag_offset = frag & 0x2000, (frag & 0x1FFF) * 8
        if more or frag_offset:
            key = (frame[26:34], ident)
            parts = pending.setdefault(key, {})
            parts[frag_offset] = body
            if more:
                continue
            del pending[key]
            body, expect = b"", 0
            for at in sorted(parts):
                if at != expect:
                    break
                body += parts[at]
                expect += len(parts[at])
        if len(body) < 8:
            continue
        dport, length = struct.unpack_from("!HH", body, 2)
        yield number, dport, body[8:length]
