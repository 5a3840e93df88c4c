"""Reference implementation of the multicast audio packet and its codecs.

Python standard library only. Every function is pure: coder state goes in
and comes out as an AdpcmState value, so a fake device can follow a stream
frame by frame and compare audio bit for bit.

Contents:
  - IMA ADPCM, variant 0 (two interleaved predictors, its own decoder
    reconstruction) and variant 1 (one predictor, the published decoder);
  - G.711 A-law and mu-law, and the transcodings between them;
  - the multicast audio packet: build, parse, decode;
  - the 16-bit helpers and the linear-interpolation rate conversion.
"""

import struct
from collections import namedtuple

STEP_TABLE = (
    7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45,
    50, 55, 60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230,
    253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963,
    1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327,
    3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442,
    11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794,
    32767)
INDEX_TABLE = (-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8)

# State of one stream in one direction; all zero at the start of a stream.
AdpcmState = namedtuple("AdpcmState", "predictorA stepIndexA predictorB stepIndexB")
ZERO_STATE = AdpcmState(0, 0, 0, 0)


def _clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


# --------------------------------------------------------------------------
# IMA ADPCM, one sample at a time


def encode_sample(x, p, idx, variant):
    """Codes sample x with predictor p and step index idx.

    Returns (code, new predictor, new step index). The comparisons are
    strict; variant 0 starts the reconstruction at 0, variant 1 at s >> 3.
    """
    s = STEP_TABLE[idx]
    d = x - p
    sign = 0
    if d < 0:
        sign = 8
        d = -d
    code = 0
    v = 0 if variant == 0 else s >> 3
    if d > s:
        code = 4
        d -= s
        v += s
    s1 = s >> 1
    if d > s1:
        code |= 2
        d -= s1
        v += s1
    s2 = s1 >> 1
    if d > s2:
        code |= 1
        v += s2
    p = p - v if sign else p + v
    p = _clamp(p, -32768, 32767)
    code |= sign
    idx = _clamp(idx + INDEX_TABLE[code], 0, 88)
    return code, p, idx


def decode_nibble(c, p, idx, variant):
    """Decodes one 4-bit code; returns (sample, new predictor, new step index)."""
    s = STEP_TABLE[idx]
    idx = _clamp(idx + INDEX_TABLE[c], 0, 88)
    if variant == 0:
        v = ((4 * s if c & 4 else 0) + (2 * s if c & 2 else 0) + (s if c & 1 else 0)) >> 2
    else:
        v = (s >> 3) + (s if c & 4 else 0) + (s >> 1 if c & 2 else 0) + (s >> 2 if c & 1 else 0)
    p = p - v if c & 8 else p + v
    p = _clamp(p, -32768, 32767)
    return p, p, idx


def _checked_index(i):
    # A state from outside may carry any value; the tables hold 89 steps.
    return _clamp(int(i), 0, 88)


# --------------------------------------------------------------------------
# IMA ADPCM frames: byte k carries sample 2k in its high nibble and sample
# 2k + 1 in its low nibble.


def adpcm_encode(pcm, state, variant):
    """Codes an even number of samples; returns (bytes, new state).

    Variant 0 codes even samples with predictor A and odd ones with
    predictor B; variant 1 codes all with predictor A and leaves B as it is.
    Any other variant codes nothing and returns (b"", state).
    """
    if variant not in (0, 1):
        return b"", state
    pa, ia = state.predictorA, _checked_index(state.stepIndexA)
    pb, ib = state.predictorB, _checked_index(state.stepIndexB)
    out = bytearray(len(pcm) // 2)
    for k in range(len(out)):
        if variant == 0:
            hi, pa, ia = encode_sample(pcm[2 * k], pa, ia, 0)
            lo, pb, ib = encode_sample(pcm[2 * k + 1], pb, ib, 0)
        else:
            hi, pa, ia = encode_sample(pcm[2 * k], pa, ia, 1)
            lo, pa, ia = encode_sample(pcm[2 * k + 1], pa, ia, 1)
        out[k] = (hi << 4) | lo
    if variant == 0:
        return bytes(out), AdpcmState(pa, ia, pb, ib)
    return bytes(out), AdpcmState(pa, ia, state.predictorB, state.stepIndexB)


def adpcm_decode(code, state, variant):
    """Decodes bytes into 2 * len(code) samples; returns (samples, new state)."""
    if variant not in (0, 1):
        return [], state
    pa, ia = state.predictorA, _checked_index(state.stepIndexA)
    pb, ib = state.predictorB, _checked_index(state.stepIndexB)
    out = []
    for byte in code:
        if variant == 0:
            x, pa, ia = decode_nibble(byte >> 4, pa, ia, 0)
            out.append(x)
            x, pb, ib = decode_nibble(byte & 0x0F, pb, ib, 0)
            out.append(x)
        else:
            x, pa, ia = decode_nibble(byte >> 4, pa, ia, 1)
            out.append(x)
            x, pa, ia = decode_nibble(byte & 0x0F, pa, ia, 1)
            out.append(x)
    if variant == 0:
        return out, AdpcmState(pa, ia, pb, ib)
    return out, AdpcmState(pa, ia, state.predictorB, state.stepIndexB)


# --------------------------------------------------------------------------
# G.711

ALAW_SEG_END = tuple((1 << (k + 5)) - 1 for k in range(8))   # 31 .. 4095
ULAW_SEG_END = tuple((1 << (k + 6)) - 1 for k in range(8))   # 63 .. 8191

# G.711 transcoding tables in their corrected form.
ULAW_TO_ALAW = (
    1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8,
    9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
    25, 27, 29, 31, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
    46, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62,
    64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,
    80, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96,
    97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112,
    113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128)
ALAW_TO_ULAW = (
    1, 3, 5, 7, 9, 11, 13, 15, 16, 17, 18, 19, 20, 21, 22, 23,
    24, 25, 26, 27, 28, 29, 30, 31, 32, 32, 33, 33, 34, 34, 35, 35,
    36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 48, 49, 49,
    50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 64,
    65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95,
    96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127)


def _segment(value, ends):
    for i, e in enumerate(ends):
        if e >= value:
            return i
    return len(ends)


def linear2alaw(x):
    v = x >> 3
    if v >= 0:
        mask = 0xD5
    else:
        mask = 0x55
        v = -v - 1
    seg = _segment(v, ALAW_SEG_END)
    if seg >= 8:
        return 0x7F ^ mask
    code = (seg << 4) | (((v >> 1) if seg < 2 else (v >> seg)) & 0x0F)
    return code ^ mask


def alaw2linear(a):
    a ^= 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


def linear2ulaw(x):
    v = x >> 2
    if v < 0:
        mask = 0x7F
        v = -v
    else:
        mask = 0xFF
    if v > 8159:
        v = 8159
    v += 33
    seg = _segment(v, ULAW_SEG_END)
    if seg >= 8:
        return 0x7F ^ mask
    return ((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask


def ulaw2linear(u):
    u = ~u & 0xFF
    t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)
    return 0x84 - t if u & 0x80 else t - 0x84


def alaw2ulaw(a):
    if a & 0x80:
        return 0xFF ^ ALAW_TO_ULAW[a ^ 0xD5]
    return 0x7F ^ ALAW_TO_ULAW[a ^ 0x55]


def ulaw2alaw(u):
    if u & 0x80:
        return 0xD5 ^ (ULAW_TO_ALAW[0xFF ^ u] - 1)
    return 0x55 ^ (ULAW_TO_ALAW[0x7F ^ u] - 1)


# --------------------------------------------------------------------------
# 16-bit helpers and linear interpolation


def swap_linear(x):
    u = x & 0xFFFF
    s = ((u << 8) | (u >> 8)) & 0xFFFF
    return s - 0x10000 if s >= 0x8000 else s


def get_max_value(samples):
    return max([0] + list(samples))


def get_min_value(samples):
    return min([0] + list(samples))


def f32(x):
    """Rounds a Python float to single precision."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def resample_linear(inp, in_rate, in_count, out_rate, out_count, step):
    """Linear interpolation of one chunk in single precision; step is a float32."""
    if in_rate == out_rate:
        return list(inp[:in_count])
    step = f32(step)
    out = []
    for i in range(out_count):
        pos = f32(float(i) * step)
        k = int(pos)
        frac = f32(pos - k)
        nxt = k if k == in_count - 1 else k + 1
        a = f32(f32(1.0 - frac) * inp[k])
        b = f32(frac * inp[nxt])
        out.append(int(f32(a + b)))
    return out


# --------------------------------------------------------------------------
# The multicast audio packet: an 18-byte header, a payload whose size the
# type fixes, the end state (two predictors, then two step indexes) and a
# 4-byte tail, all little-endian.

MAGIC = 0x4A79
HEADER_BYTES = 18
TRAILER_BYTES = 10
TYPE_EXIT = 33042

# type -> (payload kind, payload bytes); kinds: "adpcm0", "adpcm1", "pcm", "exit"
PACKET_TYPES = {
    341: ("adpcm0", 1024), 342: ("adpcm0", 1024),
    343: ("adpcm1", 1024), 344: ("adpcm1", 1024),
    345: ("adpcm1", 441), 352: ("adpcm1", 441),
    353: ("pcm", 3528),
    354: ("pcm", 4096), 356: ("pcm", 4096),
    355: ("pcm", 1764), 357: ("pcm", 1764),
    359: ("adpcm1", 882), 360: ("adpcm1", 882),
    TYPE_EXIT: ("exit", 1024),
}

Header = namedtuple("Header", "magic sourceId targetId packetType dataLength")


def coding_type(coding):
    """The packet type and length field that a sender's coding gives."""
    if coding == 1:
        return 343, 1032
    if coding == 2:
        return 345, 520
    return 341, 1032


def build_header(packet_type, source_id, target_id, data_length):
    return struct.pack("<H4xIIHH", MAGIC, source_id & 0xFFFFFFFF, target_id & 0xFFFFFFFF,
                       packet_type, data_length)


def parse_header(packet):
    magic, src, dst, ptype, length = struct.unpack_from("<H4xIIHH", packet, 0)
    return Header(magic, src, dst, ptype, length)


def build_audio_packet(pcm, state, source_id, target_id=1, coding=0):
    """Codes 2048 samples into one 1052-byte packet as a sender does.

    Returns (packet bytes, new state).
    """
    ptype, length = coding_type(coding)
    variant = 0 if coding == 0 else 1
    code, state = adpcm_encode(pcm, state, variant)
    body = code.ljust(1024, b"\0")[:1024]
    trailer = struct.pack("<hhBB4x", state.predictorA, state.predictorB,
                          state.stepIndexA, state.stepIndexB)
    return build_header(ptype, source_id, target_id, length) + body + trailer, state


def build_exit_packet(source_id, target_id, long_form=True):
    n = 1024 if long_form else 512
    length = 1032 if long_form else 520
    return build_header(TYPE_EXIT, source_id, target_id, length) + bytes(n + TRAILER_BYTES)


def build_pcm_packet(packet_type, pcm_bytes, source_id=0, target_id=1):
    kind, n = PACKET_TYPES[packet_type]
    assert kind == "pcm"
    body = bytes(pcm_bytes).ljust(n, b"\0")[:n]
    return build_header(packet_type, source_id, target_id, 0) + body + bytes(TRAILER_BYTES)


def decode_packet(packet, state):
    """Decodes one received datagram as a receiver does.

    Returns (result, pcm bytes, new state): result is the number of PCM bytes,
    0 for a type without audio, -2 for an exit packet. Bytes beyond a short
    datagram read as zero; an end-state step index beyond 88 is taken as 88.
    """
    ptype = struct.unpack_from("<H", packet, 14)[0]
    if ptype not in PACKET_TYPES:
        return 0, b"", state
    kind, n = PACKET_TYPES[ptype]
    if kind == "exit":
        return -2, b"", state
    buf = bytes(packet).ljust(n + HEADER_BYTES + TRAILER_BYTES, b"\0")
    payload = buf[HEADER_BYTES:HEADER_BYTES + n]
    if kind == "pcm":
        return n, payload, state
    samples, _ = adpcm_decode(payload, state, 0 if kind == "adpcm0" else 1)
    pa, pb, ia, ib = struct.unpack_from("<hhBB", buf, HEADER_BYTES + n)
    state = AdpcmState(pa, min(ia, 88), pb, min(ib, 88))
    return 4 * n, struct.pack("<%dh" % len(samples), *samples), state
