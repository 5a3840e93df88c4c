"""Reference implementation of the FIR design and resampling kit.

Python standard library only, in single precision where the kit works in
float: every float operation is done in double and rounded with f32(), which
gives the correctly rounded float result of one +, -, * or / of floats.
Where a step says "in double" it stays in double until it is stored.
Sums run over their terms in order.
"""

import math

from .codec import f32

HAMMING, BLACKMAN, KAISER = 0, 1, 2
KAISER_BETA = f32(8.96)


def sinc(x):
    x = f32(x)
    if x == 0.0:
        return 1.0
    if math.floor(x) == x:
        return 0.0
    r = math.fmod(x, 2.0)
    return f32(math.sin(math.pi * r) / (math.pi * x))


def bessel_i0(x):
    x = f32(x)
    total = 1.0
    u = 1.0
    half = f32(0.5 * x)
    k = 1
    while True:
        u = f32(u * f32(half / k))
        term = f32(u * u)
        total = f32(total + term)
        if not (term > 1e-16 * total):
            return total
        k += 1


def _symmetric(n_taps, value):
    if n_taps == 1:
        return [1.0]
    w = [0.0] * n_taps
    for n in range((n_taps + 1) // 2):
        w[n] = value(n)
        w[n_taps - 1 - n] = w[n]
    return w


def hamming(n_taps):
    return _symmetric(n_taps, lambda n: f32(0.54 - 0.46 * math.cos(2.0 * math.pi * n / (n_taps - 1))))


def blackman(n_taps):
    return _symmetric(n_taps, lambda n: f32(0.42 - 0.5 * math.cos(2.0 * math.pi * n / (n_taps - 1))
                                            + 0.08 * math.cos(4.0 * math.pi * n / (n_taps - 1))))


def kaiser(n_taps, beta=KAISER_BETA):
    beta = f32(beta)
    denom = bessel_i0(beta)

    def value(n):
        t = f32(2.0 * n / (n_taps - 1) - 1.0)
        t2 = f32(t * t)
        x = f32(beta * math.sqrt(1.0 - t2))
        return f32(bessel_i0(x) / denom)
    return _symmetric(n_taps, value)


def window(n_taps, win_type):
    if win_type == HAMMING:
        return hamming(n_taps)
    if win_type == BLACKMAN:
        return blackman(n_taps)
    if win_type == KAISER:
        return kaiser(n_taps)
    return [1.0] * n_taps   # no window


def kaiser_atten2beta(atten):
    a = f32(atten)
    if a <= 21.0:
        return 0.0
    if a < 50.0:
        return f32(0.5842 * math.pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0))
    return f32(0.1102 * (a - 8.7))


def hamming_cof_num(df):
    return int(6.2 / f32(df))


def blackman_cof_num(df):
    return int(6.6 / f32(df))


def kaiser_cof_num(df, atten):
    df, atten = f32(df), f32(atten)
    if atten <= 21.0:
        return int(1.8444 / df)
    return int(2.0 * (atten - 7.95) / (14.36 * df))


def lowpass(n_taps, fc, win_type):
    fc = f32(fc)
    w = window(n_taps, win_type)
    m = f32((n_taps - 1) / 2.0)
    h = [0.0] * n_taps
    for n in range((n_taps + 1) // 2):
        h[n] = f32(f32(fc * sinc(f32(f32(n - m) * fc))) * w[n])
        h[n_taps - 1 - n] = h[n]
    return h


def _odd(n_taps):
    return n_taps + 1 if n_taps % 2 == 0 else n_taps


def highpass(n_taps, fc, win_type):
    n_taps = _odd(n_taps)
    fc = f32(fc)
    w = window(n_taps, win_type)
    m = (n_taps - 1) // 2
    h = [0.0] * n_taps
    for n in range(m + 1):
        h[n] = f32(f32(-fc * sinc(f32((n - m) * fc))) * w[n])
        h[n_taps - 1 - n] = h[n]
    h[m] = f32(1.0 - fc)
    return h


def _band_term(a, fc1, fc2):
    return f32(f32(fc2 * sinc(f32(a * fc2))) - f32(fc1 * sinc(f32(a * fc1))))


def bandpass(n_taps, fc1, fc2, win_type):
    n_taps = _odd(n_taps)
    fc1, fc2 = f32(fc1), f32(fc2)
    w = window(n_taps, win_type)
    m = (n_taps - 1) // 2
    h = [0.0] * n_taps
    for n in range(m + 1):
        h[n] = f32(_band_term(n - m, fc1, fc2) * w[n])
        h[n_taps - 1 - n] = h[n]
    h[m] = f32(fc2 - fc1)
    return h


def bandstop(n_taps, fc1, fc2, win_type):
    n_taps = _odd(n_taps)
    fc1, fc2 = f32(fc1), f32(fc2)
    w = window(n_taps, win_type)
    m = (n_taps - 1) // 2
    h = [0.0] * n_taps
    for n in range(m + 1):
        h[n] = f32(-_band_term(n - m, fc1, fc2) * w[n])
        h[n_taps - 1 - n] = h[n]
    h[m] = f32(1.0 - f32(fc2 - fc1))
    return h


def conv(x, pos, h):
    """Sum of h[k] * x[pos - k], in order, in float; x beyond its end reads 0."""
    acc = 0.0
    for k, hk in enumerate(h):
        i = pos - k
        xv = x[i] if i < len(x) else 0.0
        acc = f32(acc + f32(hk * xv))
    return acc


class FirFilter:
    """The frame FIR filter: history of N - 1 samples, then one frame."""

    def __init__(self, frame_len, h):
        self.h = list(h)
        self.frame_len = frame_len
        self.buf = [0.0] * (frame_len + len(h) - 1)

    def _shift(self):
        n = len(self.h)
        tail = self.buf[len(self.buf) - n + 1:] if n > 1 else []
        self.buf[:n - 1] = tail

    def filter(self, frame):
        n = len(self.h)
        assert len(frame) <= self.frame_len
        self._shift()
        for i, v in enumerate(frame):
            self.buf[n - 1 + i] = f32(v)
        return [conv(self.buf, n - 1 + i, self.h) for i in range(len(frame))]

    def flush(self):
        n = len(self.h)
        self._shift()
        for i in range(self.frame_len):
            self.buf[n - 1 + i] = 0.0
        return [conv(self.buf, n - 1 + i, self.h) for i in range(n - 1)]


class Resampler:
    """The polyphase resampler by L / M over frames of 16-bit samples."""

    def __init__(self, up, down, out_gain, win_type, in_frame_bytes):
        if f32(up / down) > 16.0 or f32(down / up) > 16.0:
            raise ValueError("ratio refused")
        self.L, self.M = up, down
        self.fc = f32(min(1.0 / up, 1.0 / down))
        df = f32(self.fc * 0.15)
        if win_type == HAMMING:
            n0 = hamming_cof_num(df)
        elif win_type == BLACKMAN:
            n0 = blackman_cof_num(df)
        elif win_type == KAISER:
            n0 = kaiser_cof_num(df, 90.0)
        else:
            n0 = 0
        self.N = (n0 // (2 * up)) * 2 * up + 1
        self.T = self.N // up + 1
        self.proto = lowpass(self.N, self.fc, win_type)
        gain = float(up)
        self.bank = []
        for p in range(up):
            row = []
            for t in range(self.T):
                idx = ((p * down) % up) + t * up
                row.append(f32(self.proto[idx] * gain) if idx < self.N else 0.0)
            self.bank.append(row)
        self.out_gain = f32(out_gain)
        self.in_samples = in_frame_bytes // 2
        self.out_samples = self.in_samples * up // down
        self.phase = 0
        self.buf = [0] * (self.T + self.in_samples)

    def process(self, frame):
        T, S = self.T, self.in_samples
        assert len(frame) == S
        self.buf[:T] = self.buf[S:S + T]
        self.buf[T:T + S] = list(frame)
        out = []
        for j in range(self.out_samples):
            if self.phase < 0:
                self.phase = 0
            if self.phase > self.L:
                self.phase = 1
            base = T + (j * self.M) // self.L
            row = self.bank[self.phase % self.L]
            self.phase += 1
            acc = 0.0
            for t in range(T):
                acc = f32(acc + f32(self.buf[base - t] * row[t]))
            y = f32(acc * self.out_gain)
            y = min(max(y, -32768.0), 32767.0)
            out.append(int(y))
        return out
