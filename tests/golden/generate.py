#!/usr/bin/env python3
"""Writes the golden vectors of the codec and filter tests.

The expected outputs come from the reference implementations in
tests/fakes/orvafake (Python standard library only, written from the
algorithms as documented), so anyone can see where each vector comes from:

    python3 tests/golden/generate.py      # rewrites tests/golden/*.gold

File format (little-endian): b"ORVAGOLD", then records of
  u8 name length, name, u8 type ('h' int16, 'B' uint8, 'i' int32, 'f' float32
  as its bits), u32 count, count values.
"""

import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))

from orvafake import codec, fa_kit  # noqa: E402
from orvafake.codec import f32  # noqa: E402

FRAME = 2048
FRAMES = 4


class Lcg:
    """64-bit linear congruential generator, the same on every machine."""

    def __init__(self, seed):
        self.x = seed & 0xFFFFFFFFFFFFFFFF

    def next32(self):
        self.x = (self.x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        return self.x >> 32

    def int16(self):
        return (self.next32() >> 16) - 32768

    def unit(self):
        return self.next32() / 4294967296.0


def clip16(v):
    return max(-32768, min(32767, int(v)))


def signals():
    n = FRAME * FRAMES
    rng = Lcg(1)
    speech_rng = Lcg(7)
    out = {}
    out["silence"] = [0] * n
    out["square"] = [32767 if (i // 32) % 2 == 0 else -32768 for i in range(n)]
    # A sawtooth that sweeps the whole range, then a sine driven 1.5x into
    # clipping.
    out["ramp"] = [clip16(-32768 + (i * 97) % 65536) if i < n // 2 else
                   clip16(49151 * math.sin(2 * math.pi * i / 300.0)) for i in range(n)]
    out["alternate"] = [32767 if i % 2 == 0 else -32768 for i in range(n)]
    out["random"] = [rng.int16() for _ in range(n)]
    # Voiced-speech-like: a 140 Hz pulse train through two formant
    # resonances, syllable envelope, a little noise.
    speech = []
    y1 = y2 = z1 = z2 = 0.0
    for i in range(n):
        pulse = 1.0 if i % 315 == 0 else 0.0
        a = 0.97 * 2 * math.cos(2 * math.pi * 700 / 44100.0)
        y = pulse * 3000 + a * y1 - 0.97 * 0.97 * y2
        y2, y1 = y1, y
        b = 0.95 * 2 * math.cos(2 * math.pi * 1200 / 44100.0)
        z = y + b * z1 - 0.95 * 0.95 * z2
        z2, z1 = z1, z
        env = 0.5 - 0.5 * math.cos(2 * math.pi * i / 6000.0)
        speech.append(clip16(z * env * 0.25 + (speech_rng.unit() - 0.5) * 200))
    out["speech"] = speech
    return out


class Writer:
    def __init__(self):
        self.parts = [b"ORVAGOLD"]

    def put(self, name, kind, values):
        values = list(values)
        fmt = {"h": "h", "B": "B", "i": "i", "f": "f"}[kind]
        name_b = name.encode()
        self.parts.append(struct.pack("<B", len(name_b)) + name_b + kind.encode() +
                          struct.pack("<I", len(values)))
        self.parts.append(struct.pack("<%d%s" % (len(values), fmt), *values))

    def save(self, path):
        with open(path, "wb") as f:
            f.write(b"".join(self.parts))


def state_values(s):
    return [s.predictorA, s.stepIndexA, s.predictorB, s.stepIndexB]


def adpcm_vectors():
    w = Writer()
    for name, pcm in signals().items():
        w.put(name + ".pcm", "h", pcm)
        for variant in (0, 1):
            tag = "%s.v%d" % (name, variant)
            # Coder and decoder over the whole stream, state carried.
            state = codec.ZERO_STATE
            dstate = codec.ZERO_STATE
            codes, states, decoded = b"", [], []
            for f in range(FRAMES):
                c, state = codec.adpcm_encode(pcm[f * FRAME:(f + 1) * FRAME], state, variant)
                codes += c
                states += state_values(state)
                d, dstate = codec.adpcm_decode(c, dstate, variant)
                decoded += d
            w.put(tag + ".code", "B", codes)
            w.put(tag + ".state", "i", states)
            w.put(tag + ".decoded", "h", decoded)
            # The same stream as packets: the receiver resynchronises on
            # every trailer.
            coding = 0 if variant == 0 else 1
            sstate = codec.ZERO_STATE
            rstate = codec.ZERO_STATE
            received = []
            for f in range(FRAMES):
                pkt, sstate = codec.build_audio_packet(pcm[f * FRAME:(f + 1) * FRAME], sstate,
                                                       source_id=9001, coding=coding)
                n, body, rstate = codec.decode_packet(pkt, rstate)
                assert n == 4096 and rstate == sstate
                received += struct.unpack("<2048h", body)
            w.put(tag + ".received", "h", received)
    # Arbitrary code bytes (not only what the coder makes) from start states
    # that include step indexes outside 0..88.
    rng = Lcg(3)
    codes = bytes(rng.next32() & 0xFF for _ in range(4096))
    w.put("codes.random", "B", codes)
    starts = [(0, 0, 0, 0), (32767, 88, -32768, 88), (-1234, 40, 555, 10),
              (100, 120, -100, -7)]
    w.put("codes.starts", "i", [v for s in starts for v in s])
    for i, s in enumerate(starts):
        for variant in (0, 1):
            out, end = codec.adpcm_decode(codes, codec.AdpcmState(*s), variant)
            w.put("codes.s%d.v%d.decoded" % (i, variant), "h", out)
            w.put("codes.s%d.v%d.state" % (i, variant), "i", state_values(end))
    return w


def g711_vectors():
    w = Writer()
    xs = range(-32768, 32768)
    w.put("linear2alaw", "B", [codec.linear2alaw(x) for x in xs])
    w.put("linear2ulaw", "B", [codec.linear2ulaw(x) for x in xs])
    w.put("alaw2linear", "h", [codec.alaw2linear(c) for c in range(256)])
    w.put("ulaw2linear", "h", [codec.ulaw2linear(c) for c in range(256)])
    w.put("alaw2ulaw", "B", [codec.alaw2ulaw(c) for c in range(256)])
    w.put("ulaw2alaw", "B", [codec.ulaw2alaw(c) for c in range(256)])
    return w


def linear_vectors():
    w = Writer()
    rng = Lcg(5)
    chunk22 = [rng.int16() for _ in range(441)]
    w.put("r22.in", "h", chunk22)
    w.put("r22.out", "h", codec.resample_linear(chunk22, 22050, 441, 44100, 882, 0.5))
    chunk8 = [rng.int16() for _ in range(80)]
    step8 = f32(8000 / 44100)
    w.put("r8.in", "h", chunk8)
    w.put("r8.out", "h", codec.resample_linear(chunk8, 8000, 80, 44100, 441, step8))
    return w


def filter_vectors():
    w = Writer()
    xs = [0.0, 1.0, -1.0, 2.0, 0.5, -0.5, 0.25, 1.5, 2.5, -3.75, 0.1, 1e-3, 7.3, 100.5, 1e6 + 0.5]
    w.put("sinc.x", "f", xs)
    w.put("sinc.y", "f", [fa_kit.sinc(x) for x in xs])
    ix = [0.0, 0.5, 1.0, 3.0, 5.0, 8.96, 12.0, 20.0]
    w.put("i0.x", "f", ix)
    w.put("i0.y", "f", [fa_kit.bessel_i0(x) for x in ix])
    att = [0.0, 21.0, 21.5, 30.0, 49.9, 50.0, 60.0, 90.0]
    w.put("atten.x", "f", att)
    w.put("atten.beta", "f", [fa_kit.kaiser_atten2beta(a) for a in att])
    dfs = [0.5, 0.1, 0.05, 0.0375, 0.0123, 0.15 / 441]
    w.put("cofnum.df", "f", dfs)
    w.put("cofnum.hamming", "i", [fa_kit.hamming_cof_num(d) for d in dfs])
    w.put("cofnum.blackman", "i", [fa_kit.blackman_cof_num(d) for d in dfs])
    w.put("cofnum.kaiser20", "i", [fa_kit.kaiser_cof_num(d, 20.0) for d in dfs])
    w.put("cofnum.kaiser90", "i", [fa_kit.kaiser_cof_num(d, 90.0) for d in dfs])
    for n in (1, 2, 5, 16, 33, 64, 101):
        w.put("win.hamming.%d" % n, "f", fa_kit.hamming(n))
        w.put("win.blackman.%d" % n, "f", fa_kit.blackman(n))
        w.put("win.kaiser.%d" % n, "f", fa_kit.kaiser(n))
    w.put("win.kaiser_beta5.31", "f", fa_kit.kaiser(31, 5.0))
    for win in (0, 1, 2, 7):
        w.put("lpf.64.%d" % win, "f", fa_kit.lowpass(64, 0.25, win))
        w.put("lpf.65.%d" % win, "f", fa_kit.lowpass(65, 0.3, win))
        w.put("hpf.64.%d" % win, "f", fa_kit.highpass(64, 0.3, win))
        w.put("bpf.50.%d" % win, "f", fa_kit.bandpass(50, 0.2, 0.5, win))
        w.put("bsf.51.%d" % win, "f", fa_kit.bandstop(51, 0.2, 0.5, win))

    # Frame filters: full frames, then the flush. The second filter is
    # longer than its frame.
    rng = Lcg(11)
    for tag, frame_len, h in (("fir.a", 64, fa_kit.lowpass(31, 0.3, 0)),
                              ("fir.b", 32, fa_kit.bandpass(101, 0.1, 0.4, 2))):
        flt = fa_kit.FirFilter(frame_len, h)
        inp = [f32(rng.unit() * 2.0 - 1.0) for _ in range(frame_len * 6)]
        out = []
        for f in range(6):
            out += flt.filter(inp[f * frame_len:(f + 1) * frame_len])
        w.put(tag + ".in", "f", inp)
        w.put(tag + ".out", "f", out)
        w.put(tag + ".flush", "f", flt.flush())

    # Resamplers: random input and a loud tone driven into clipping by the
    # output gain.
    cases = (("rs.2_1", 2, 1, 1.0, 1, 320, 12),
             ("rs.441_80", 441, 80, 1.0, 1, 160, 12),
             ("rs.1_2", 1, 2, 1.0, 0, 320, 8),
             ("rs.3_2", 3, 2, 1.5, 2, 240, 8),
             ("rs.5_7", 5, 7, 1.0, 1, 280, 6))
    for tag, up, down, gain, win, frame_bytes, frames in cases:
        rs = fa_kit.Resampler(up, down, gain, win, frame_bytes)
        s = frame_bytes // 2
        inp = []
        for i in range(s * frames):
            if i < s * frames // 2:
                inp.append(rng.int16())
            else:
                inp.append(clip16(30000 * math.sin(2 * math.pi * i / 37.0)))
        out = []
        for f in range(frames):
            out += rs.process(inp[f * s:(f + 1) * s])
        w.put(tag + ".params", "i", [up, down, win, frame_bytes, frames, rs.N, rs.T])
        w.put(tag + ".gain", "f", [gain])
        w.put(tag + ".in", "h", inp)
        w.put(tag + ".out", "h", out)
    return w


def main():
    adpcm_vectors().save(os.path.join(HERE, "adpcm.gold"))
    g711_vectors().save(os.path.join(HERE, "g711.gold"))
    linear_vectors().save(os.path.join(HERE, "linear.gold"))
    filter_vectors().save(os.path.join(HERE, "fa_fir.gold"))


if __name__ == "__main__":
    main()
