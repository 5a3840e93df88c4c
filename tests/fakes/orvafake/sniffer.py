"""Capture of a multicast audio group, and its decoding with the reference
coder, for checking what a receiver of the group must have heard.

The capture file holds one record per datagram: u32 little-endian length,
then the datagram's bytes.
"""

import socket
import struct
import time

from . import codec


def sniff(group, port, bind_ip, out_path, duration):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((group, port))
    mreq = socket.inet_aton(group) + socket.inet_aton(bind_ip)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.settimeout(0.2)
    print("ready", flush=True)
    deadline = time.monotonic() + duration
    count = 0
    with open(out_path, "wb") as out:
        while time.monotonic() < deadline:
            try:
                data = s.recv(65535)
            except socket.timeout:
                continue
            out.write(struct.pack("<I", len(data)) + data)
            out.flush()
            count += 1
    return count


def read_capture(path):
    packets = []
    with open(path, "rb") as f:
        raw = f.read()
    at = 0
    while at + 4 <= len(raw):
        (n,) = struct.unpack_from("<I", raw, at)
        at += 4
        if at + n > len(raw):
            break  # a record cut by the end of the capture
        packets.append(raw[at:at + n])
        at += n
    return packets


def decode_capture(path, zero_path, chained_path):
    """Writes every audio packet decoded from a zero state (what a receiver
    that starts at that packet hears) and decoded in sequence (what it hears
    afterwards). Returns (audio packets, exit packets)."""
    audio = exits = 0
    state = codec.ZERO_STATE
    with open(zero_path, "wb") as zero, open(chained_path, "wb") as chained:
        for packet in read_capture(path):
            result, _, _ = codec.decode_packet(packet, codec.ZERO_STATE)
            if result == -2:
                exits += 1
                continue
            if result <= 0:
                continue
            _, pcm_zero, _ = codec.decode_packet(packet, codec.ZERO_STATE)
            _, pcm, state = codec.decode_packet(packet, state)
            zero.write(pcm_zero)
            chained.write(pcm)
            audio += 1
    return audio, exits
