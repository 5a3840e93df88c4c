"""orvactl's audio in and out inside the network lab, against a zone control
station simulated by orva-sim on lab host 1: files of every common format,
rate conversion, speech, announcement sequences, a live ALSA input, bad
input and Ctrl-C.

Each zone recording is compared with the same file decoded and converted
independently (sox, opusdec or mpg123, then SciPy). With ORVA_AUDIO_REPORT=1
the measured figures are printed."""

import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import numpy as np
    from scipy import signal as sps
    from scipy.io import wavfile
except ImportError:  # pragma: no cover
    np = None

ORVACTL = os.environ.get("ORVACTL", "orvactl")
SOURCE_DIR = os.environ.get("ORVA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SIM = os.path.join(SOURCE_DIR, "tools", "orva-sim", "orva-sim")
FAKES = os.path.join(SOURCE_DIR, "tests", "fakes")
IP1 = os.environ.get("ORVA_LAB_IP_1", "")
RATE = 44100
FRAME = 2048
REPORT = os.environ.get("ORVA_AUDIO_REPORT") == "1"
# Least SNR in the zone of speech (24.3 dB measured), of a sequence with a
# chime, a file and speech (27.2 dB) and of the live input (28.9 dB).
SPEECH_SNR = 22
SEQUENCE_SNR = 25
PAGE_SNR = 25
# Capture of a frame's last sample to its arrival at the station, p99.
LATENCY_P99_MS = float(os.environ.get("ORVA_LATENCY_P99_MS", "30"))
TOOLS = all(shutil.which(t) for t in ("sox", "opusdec", "mpg123", "espeak-ng"))


def report(text):
    if REPORT:
        print(text, file=sys.stderr, flush=True)


def read_wav(path):
    """Mono float of a WAV file (the mean of its channels) and its rate."""
    rate, data = wavfile.read(path)
    if data.dtype == np.uint8:
        x = (data.astype(np.float64) - 128) / 128
    elif data.dtype == np.int16:
        x = data / 32768.0
    elif data.dtype == np.int32:
        x = data / 2147483648.0
    else:
        x = data.astype(np.float64)
    if x.ndim == 2:
        x = x.mean(axis=1)
    return x, rate


def to_stream_rate(x, rate):
    if rate == RATE:
        return x
    g = math.gcd(RATE, rate)
    return sps.resample_poly(x, RATE // g, rate // g, window=("kaiser", 12.0))


def reference(path, work):
    """The file decoded by a tool other than libsndfile, at 44.1 kHz mono."""
    out = os.path.join(work, "ref.wav")
    if path.endswith(".opus"):
        cmd = ["opusdec", "--quiet", "--float", path, out]
    elif path.endswith(".mp3"):
        cmd = ["mpg123", "-q", "-w", out, path]
    else:
        cmd = ["sox", path, "-e", "floating-point", "-b", "32", out]
    subprocess.run(cmd, check=True, capture_output=True, timeout=30)
    x, rate = read_wav(out)
    return to_stream_rate(x, rate)


def align(ref, got, max_lag=6000):
    """The lag of `got` behind `ref` that matches best."""
    n = 1 << int(math.ceil(math.log2(len(ref) + len(got))))
    c = np.fft.irfft(np.fft.rfft(got, n) * np.conj(np.fft.rfft(ref, n)), n)
    lags = np.concatenate([np.arange(0, max_lag), np.arange(-max_lag, 0)])
    best = lags[np.argmax(np.abs(c[lags]))]
    return int(best)


def delayed(x, d):
    """`x` delayed by a fraction of a sample `d` (-1 to 1), band-limited."""
    n = len(x)
    spec = np.fft.rfft(x) * np.exp(-2j * np.pi * np.fft.rfftfreq(n) * d)
    return np.fft.irfft(spec, n)


def snr(ref, got):
    """SNR in dB of `got` against `ref` after alignment to a tenth of a
    sample (decoders of lossy formats differ in their delay), the gain
    between them (dB) and the lag (samples)."""
    lag = align(ref, got)
    if lag >= 0:
        a0, b = ref, got[lag:]
    else:
        a0, b = ref[-lag:], got
    n = min(len(a0), len(b))
    a0, b = a0[:n], b[:n]
    best = None
    for d in np.arange(-1.0, 1.01, 0.1):
        a = delayed(a0, d)
        gain = float(np.dot(a, b) / max(np.dot(a, a), 1e-20))
        err = b - gain * a
        value = 10 * math.log10(np.dot(gain * a, gain * a) / max(np.dot(err, err), 1e-20))
        if best is None or value > best[0]:
            best = (value, 20 * math.log10(max(abs(gain), 1e-9)), lag + d)
    return best


def level_at(x, hz, rate=RATE):
    """Level in dB of full scale of the component at `hz` (Blackman-Harris)."""
    w = sps.windows.blackmanharris(len(x))
    spec = np.abs(np.fft.rfft(x * w)) * 2 / w.sum()
    freqs = np.fft.rfftfreq(len(x), 1 / rate)
    k = np.argmin(np.abs(freqs - hz))
    return 20 * math.log10(max(spec[max(0, k - 3):k + 4].max(), 1e-12))


def tones(rate, seconds, channels=1, freqs=(437.0, 1171.0), amp=0.2):
    """Two tones and a chirp from 200 Hz to 3 kHz: no period, so the
    recording aligns with its reference at one lag only."""
    t = np.arange(int(rate * seconds)) / rate
    x = sum(amp * np.sin(2 * np.pi * f * t) for f in freqs)
    x = x + 0.1 * sps.chirp(t, 200, seconds, 3000)
    fade = np.minimum(1, np.minimum(t, t[-1] - t) / 0.02)
    x = x * fade
    if channels == 2:  # the right channel a little quieter: the downmix shows
        return np.stack([x, 0.5 * x], axis=1)
    return x


def write_mp3(wav, mp3):
    """MP3 through libsndfile (LAME): Debian's sox has no MP3 writer."""
    import ctypes
    import ctypes.util
    sf = ctypes.CDLL(ctypes.util.find_library("sndfile"))

    class Info(ctypes.Structure):
        _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int),
                    ("channels", ctypes.c_int), ("format", ctypes.c_int),
                    ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]
    sf.sf_open.restype = ctypes.c_void_p
    sf.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(Info)]
    sf.sf_readf_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    sf.sf_readf_float.restype = ctypes.c_int64
    sf.sf_writef_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    sf.sf_writef_float.restype = ctypes.c_int64
    sf.sf_close.argtypes = [ctypes.c_void_p]
    info = Info()
    src = sf.sf_open(wav.encode(), 0x10, ctypes.byref(info))  # SFM_READ
    out_info = Info(0, info.samplerate, info.channels, 0x230082, 0, 0)  # MPEG layer III
    dst = sf.sf_open(mp3.encode(), 0x20, ctypes.byref(out_info))  # SFM_WRITE
    if not src or not dst:
        raise RuntimeError("libsndfile cannot write %s" % mp3)
    buf = (ctypes.c_float * (4096 * info.channels))()
    while True:
        n = sf.sf_readf_float(src, buf, 4096)
        if n <= 0:
            break
        sf.sf_writef_float(dst, buf, n)
    sf.sf_close(src)
    sf.sf_close(dst)


def run(*args, timeout=60, env=None):
    return subprocess.run([ORVACTL] + list(args), capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})))


@unittest.skipUnless(np is not None and TOOLS, "needs numpy, scipy, sox, opusdec, mpg123, espeak-ng")
@unittest.skipUnless(os.path.isdir(os.path.join(FAKES, "orvafake")), "no fake devices")
class AudioPaths(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.conf = os.path.join(cls.dir, "site.conf")
        with open(cls.conf, "w") as f:
            f.write("device 33 zod3 %s\n" % IP1)
        cls.rec = os.path.join(cls.dir, "audio")
        ns = os.environ["ORVA_LAB_NS_1"]
        cls.log = open(os.path.join(cls.dir, "sim.log"), "w+")
        cls.sim = subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, SIM, "--config", cls.conf,
             "--record", cls.rec, "--duration", "600"],
            env=dict(os.environ, ORVA_LAB_NS=ns), stdout=cls.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            cls.log.seek(0)
            if "orva-sim ready" in cls.log.read():
                break
            time.sleep(0.05)
        else:
            cls.tearDownClass()
            raise RuntimeError("orva-sim did not start")
        cls.inst = ["--config", cls.conf, "--wait", "3"]

    @classmethod
    def tearDownClass(cls):
        cls.sim.terminate()
        cls.sim.wait(10)
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # The simulated station -------------------------------------------------

    def control(self, request):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            s.sendto(json.dumps(request).encode(), (IP1, 28999))
            return json.loads(s.recvfrom(1 << 20)[0])

    def sim_log(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def wait_log(self, text, count=1, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.sim_log().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def play_and_record(self, *args, task=5, expect=0):
        """Runs orvactl with `args` into zone 33:1 and returns the zone's
        recording (float, 44.1 kHz) and orvactl's result."""
        self.control({"op": "close-recordings"})
        ended = self.sim_log().count("33: task %d ended" % task)
        out = run(*self.inst, *args, "--zones", "33:1", "--task", str(task), timeout=120)
        self.assertEqual(out.returncode, expect, out.stdout + out.stderr)
        if expect != 0:
            return None, out
        self.assertTrue(self.wait_log("33: task %d ended" % task, ended + 1), self.sim_log())
        return self.recording(task), out

    def recording(self, task):
        """The zone 33:1 recording of the task that just ended (orva-sim keeps
        one file per zone and task)."""
        files = [f[0] for f in self.control({"op": "close-recordings"})["files"]]
        mine = [f for f in files if os.path.basename(f).startswith("zod33-zone1-task%d" % task)]
        self.assertEqual(len(mine), 1, files)
        x, rate = read_wav(mine[0])
        self.assertEqual(rate, RATE)
        return x

    def make(self, name, rate, channels, sox_args, seconds=1.5):
        """Writes the test signal as `name` (sox; opusenc for Opus; LAME
        through libsndfile for MP3)."""
        raw = os.path.join(self.dir, "signal.f32")
        tones(rate, seconds, channels).astype("<f4").tofile(raw)
        path = os.path.join(self.dir, name)
        src = ["sox", "-t", "raw", "-r", str(rate), "-e", "floating-point", "-b", "32",
               "-c", str(channels), raw]
        if name.endswith(".opus"):
            wav = path + ".wav"
            subprocess.run(src + ["-b", "16", wav], check=True, capture_output=True)
            subprocess.run(["opusenc", "--quiet", "--bitrate", "96", wav, path], check=True,
                           capture_output=True)
        elif name.endswith(".mp3"):
            wav = path + ".wav"
            subprocess.run(src + ["-b", "16", wav], check=True, capture_output=True)
            write_mp3(wav, path)
        else:
            subprocess.run(src + sox_args + [path], check=True, capture_output=True)
        return path

    # Formats ---------------------------------------------------------------

    def test_formats_reach_the_zone_as_the_reference_decodes_them(self):
        rows = [
            # file, rate, channels, sox options, least SNR in dB: 27.6 measured on
            # every row (the stream coder's noise on this signal), pinned 2.6 below
            ("u8-8k.wav", 8000, 1, ["-b", "8", "-e", "unsigned"], 25),
            ("s16-11k.wav", 11025, 2, ["-b", "16"], 25),
            ("s16-22k.wav", 22050, 1, ["-b", "16"], 25),
            ("s24-48k.wav", 48000, 2, ["-b", "24"], 25),
            ("s32-96k.wav", 96000, 1, ["-b", "32", "-e", "signed"], 25),
            ("f32-44k.wav", 44100, 2, ["-e", "floating-point", "-b", "32"], 25),
            ("s16-32k.aiff", 32000, 1, ["-b", "16"], 25),
            ("s24-48k.flac", 48000, 2, ["-b", "24"], 25),
            ("s16-16k.flac", 16000, 1, ["-b", "16"], 25),
            ("vorbis-44k.ogg", 44100, 2, [], 25),
            ("opus-48k.opus", 48000, 1, [], 25),
            ("mp3-48k.mp3", 48000, 2, [], 25),
        ]
        table = []
        for name, rate, channels, sox_args, least in rows:
            with self.subTest(file=name):
                path = self.make(name, rate, channels, sox_args)
                ref = reference(path, self.dir)
                got, _ = self.play_and_record("play", "--wav", path)
                value, gain, lag = snr(ref, got)
                # The recording holds the audio and the last frame's silence.
                extra = len(got) - len(ref)
                table.append("%-16s %6d Hz %d ch  SNR %5.1f dB  gain %+5.2f dB  lag %7.1f  "
                             "length %+6d" % (name, rate, channels, value, gain, lag, extra))
                self.assertGreaterEqual(value, least, table[-1])
                self.assertLess(abs(gain), 1.0, table[-1])
                self.assertLessEqual(abs(extra), FRAME, table[-1])
        report("\n".join(["", "format table:"] + table))


    # Rate conversion -------------------------------------------------------

    def tone_file(self, name, rate, hz, seconds=1.0, amp=0.5):
        raw = os.path.join(self.dir, "tone.f32")
        t = np.arange(int(rate * seconds)) / rate
        (amp * np.sin(2 * np.pi * hz * t)).astype("<f4").tofile(raw)
        path = os.path.join(self.dir, name)
        subprocess.run(["sox", "-t", "raw", "-r", str(rate), "-e", "floating-point", "-b", "32",
                        "-c", "1", raw, "-e", "floating-point", "-b", "32", path], check=True,
                       capture_output=True)
        return path

    def test_rate_conversion_leaves_no_alias_or_image(self):
        cut = slice(4410, -4410)  # the filters' start and end
        lines = []
        # A 30 kHz tone at 96 kHz is above the stream's band: nothing of it
        # may remain (a converter without a filter folds it to 14.1 kHz).
        high = self.tone_file("30k-at-96k.wav", 96000, 30000)
        sent = os.path.join(self.dir, "sent-high.wav")
        got, _ = self.play_and_record("play", "--wav", high, "--save", sent)
        x, _ = read_wav(sent)
        tone = 20 * math.log10(0.5)
        alias_sent = level_at(x[cut], 14100)
        peak_sent = 20 * math.log10(max(np.abs(x[cut]).max(), 1e-9))
        self.assertLess(alias_sent, tone - 80)
        self.assertLess(peak_sent, tone - 80)
        # In the zone the coder adds its own noise: the alias bin must not
        # stand out of the noise around it.
        g = got[cut]
        w = sps.windows.blackmanharris(len(g))
        spec = 20 * np.log10(np.abs(np.fft.rfft(g * w)) * 2 / w.sum() + 1e-12)
        freqs = np.fft.rfftfreq(len(g), 1 / RATE)
        band = spec[(np.abs(freqs - 14100) > 100) & (np.abs(freqs - 14100) < 2000)]
        alias_zone = level_at(g, 14100)
        lines.append("96 kHz, 30 kHz tone: sent alias %.1f dB, peak %.1f dB (tone %.1f); zone "
                     "alias %.1f dB, noise around %.1f dB" % (alias_sent, peak_sent, tone,
                                                              alias_zone, np.median(band)))
        self.assertLess(alias_zone, np.median(band) + 10, lines[-1])

        # A 3 kHz tone at 8 kHz: its images (5, 11, 13 kHz) stay 80 dB under it
        # when sent, and in the zone no higher than with a 44.1 kHz source.
        low = self.tone_file("3k-at-8k.wav", 8000, 3000)
        same = self.tone_file("3k-at-44k.wav", 44100, 3000)
        sent = os.path.join(self.dir, "sent-low.wav")
        got_low, _ = self.play_and_record("play", "--wav", low, "--save", sent)
        got_same, _ = self.play_and_record("play", "--wav", same)
        x, _ = read_wav(sent)
        level = level_at(x[cut], 3000)
        self.assertGreater(level, tone - 0.5)
        for image in (5000, 11000, 13000):
            sent_image = level_at(x[cut], image)
            zone_image = level_at(got_low[cut], image)
            floor = level_at(got_same[cut], image)
            lines.append("8 kHz, 3 kHz tone: image %5d Hz sent %.1f dB under the tone; zone "
                         "%.1f dB, coder floor with a 44.1 kHz source %.1f dB"
                         % (image, level - sent_image, zone_image, floor))
            self.assertLess(sent_image, level - 80, lines[-1])
            self.assertLess(zone_image, floor + 6, lines[-1])
        report("\n".join(["", "rate conversion:"] + lines))

    # Speech and sequences --------------------------------------------------

    def espeak(self, text, wpm=175, voice="en"):
        path = os.path.join(self.dir, "espeak.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(wpm), "-w", path, text], check=True,
                       capture_output=True, timeout=30)
        x, rate = read_wav(path)
        return to_stream_rate(x, rate)

    def test_say_speaks_what_espeak_renders(self):
        text = "Platform two. The train to the airport leaves in five minutes."
        got, out = self.play_and_record("say", "--text", text, "--rate", "160")
        ref = self.espeak(text, 160)
        value, gain, lag = snr(ref, got)
        extra = len(got) - len(ref)
        report("\nspeech: SNR %.1f dB, gain %+.2f dB, lag %.1f, length %+d" % (value, gain, lag,
                                                                             extra))
        self.assertGreaterEqual(value, SPEECH_SNR)
        self.assertLess(abs(gain), 1.0)
        self.assertLessEqual(abs(extra), FRAME)

    def test_play_sequence_puts_the_chime_first_and_gaps_between(self):
        chime = self.make("chime.flac", 48000, 2, ["-b", "16"], seconds=0.6)
        first = self.make("first.ogg", 22050, 1, [], seconds=0.8)
        gap = 0.3
        # The chime comes first wherever it stands on the command line.
        got, out = self.play_and_record("play", "--wav", first, "--say", "Platform two",
                                        "--chime", chime, "--gap", str(gap))
        silence = np.zeros(int(round(gap * RATE)))
        ref = np.concatenate([reference(chime, self.dir), silence, reference(first, self.dir),
                              silence, self.espeak("Platform two")])
        value, gain, lag = snr(ref, got)
        report("\nsequence: SNR %.1f dB, gain %+.2f dB, lag %.1f, length %+d"
               % (value, gain, lag, len(got) - len(ref)))
        self.assertGreaterEqual(value, SEQUENCE_SNR)
        self.assertLessEqual(abs(len(got) - len(ref)), FRAME)



    # Live input ------------------------------------------------------------

    def alsa_env(self, signal_pcm):
        """An ALSA configuration whose pcm 'labmic' reads `signal_pcm` (44.1 kHz
        mono 16-bit) through a file plugin over a null device."""
        raw = os.path.join(self.dir, "mic.raw")
        (np.clip(signal_pcm, -1, 1) * 32767).astype("<i2").tofile(raw)
        conf = os.path.join(self.dir, "asound.conf")
        with open(conf, "w") as f:
            f.write("</usr/share/alsa/alsa.conf>\n"
                    "pcm.labmic {\n type file\n slave.pcm null\n file \"/dev/null\"\n"
                    " infile \"%s\"\n format \"raw\"\n}\n" % raw)
        return {"ALSA_CONFIG_PATH": conf}

    def group_times(self):
        groups = self.control({"op": "audio"})["groups"]
        return {g["group"]: g["count"] for g in groups}

    def test_page_streams_the_microphone_and_measures_latency(self):
        mic = tones(RATE, 4.0)
        env = self.alsa_env(mic)
        timing = os.path.join(self.dir, "timing.txt")
        before = self.group_times()
        self.control({"op": "close-recordings"})
        ended = self.sim_log().count("33: task 6 ended")
        out = run(*self.inst, "page", "--zones", "33:1", "--task", "6", "--input", "labmic",
                  "--seconds", "3", "--timing", timing, env=env, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("paging from labmic (44100 Hz, 1 channel(s))", out.stdout)
        self.assertTrue(self.wait_log("33: task 6 ended", ended + 1), self.sim_log())
        got = self.recording(6)
        value, gain, lag = snr(mic[:len(got)], got)
        report("\nlive input: SNR %.1f dB, gain %+.2f dB, lag %.1f, %.2f s recorded"
               % (value, gain, lag, len(got) / RATE))
        self.assertGreaterEqual(value, PAGE_SNR)
        self.assertLess(abs(gain), 1.0)
        self.assertGreater(len(got), 2.8 * RATE)

        # Capture to departure: packet k carries samples 2048k to 2048k+2047;
        # its kernel arrival time at the station against the capture time of
        # its last sample is what a listener waits beyond the frame.
        blocks = []
        with open(timing) as f:
            for line in f:
                first, count, captured, _ = line.split()
                blocks.append((int(first), int(count), float(captured)))
        after = self.group_times()
        group = [g for g in after if after[g] > before.get(g, 0)]
        self.assertEqual(len(group), 1, after)
        times = self.control({"op": "times", "group": group[0], "kernel": True,
                              "limit": 20000})["times"][before.get(group[0], 0):]
        starts = np.array([b[0] + b[1] - 1 for b in blocks])
        captured = np.array([b[2] for b in blocks])
        beyond = []
        for k, arrival in enumerate(times):
            last = FRAME * k + FRAME - 1
            i = np.searchsorted(starts, last)
            if i >= len(blocks) or arrival <= 0:
                break
            # The block holding the sample was captured at captured[i] (its
            # last sample); earlier samples of it a little before.
            at = captured[i] - (starts[i] - last) / RATE
            beyond.append((arrival - at) * 1000)
        self.assertGreater(len(beyond), 50)
        p50, p99 = np.percentile(beyond, 50), np.percentile(beyond, 99)
        report("\nlive input: %d packets; capture of a frame's last sample to its arrival at "
               "the station: p50 %.1f ms, p99 %.1f ms, max %.1f ms (the frame itself: %.1f ms)\n"
               "orvactl: %s" % (len(beyond), p50, p99, max(beyond), FRAME * 1000.0 / RATE,
                                [l for l in out.stdout.splitlines() if l.startswith("page:")]))
        self.assertGreater(p50, 0)
        self.assertLess(p99, LATENCY_P99_MS)

    # Bad input and interruption --------------------------------------------

    def test_bad_input_is_one_line_and_leaves_no_task(self):
        flac = self.make("long.flac", 44100, 1, ["-b", "16"], seconds=3.0)
        with open(flac, "rb") as f:
            data = f.read()
        names = {}
        for name, content in [("cut.flac", data[:len(data) // 2]),
                              ("text.mp3", b"no audio here, only text\n" * 20),
                              ("header.wav", b"RIFF\x24\x00\x00\x00WAVEfmt ")]:
            names[name] = os.path.join(self.dir, name)
            with open(names[name], "wb") as f:
                f.write(content)
        wav = self.make("whole.wav", 44100, 1, ["-b", "16"])
        with open(wav, "rb") as f:
            whole = f.read()
        names["cut.wav"] = os.path.join(self.dir, "cut.wav")
        with open(names["cut.wav"], "wb") as f:
            f.write(whole[:len(whole) // 2])
        missing = os.path.join(self.dir, "missing.ogg")
        cases = [
            # arguments, exit code, text of the one line, whether a task ran
            (["play", "--wav", missing], 3, missing + ": No such file", False),
            (["play", "--wav", names["text.mp3"]], 3, names["text.mp3"] + ": not an MPEG", False),
            (["play", "--wav", names["header.wav"]], 3, names["header.wav"] + ": ", False),
            (["play", "--wav", names["cut.wav"]], 3, names["cut.wav"] + ": truncated", False),
            (["play", "--say", "hello", "--wav", missing], 3, "missing.ogg", False),
            (["say", "--text", "hello", "--voice", "xx-nothing"], 3,
             "voice 'xx-nothing': no such espeak-ng voice", False),
            (["page", "--input", "nosuchmic", "--seconds", "1"], 4, "nosuchmic: ", False),
            (["page", "--input", "hw:99,0", "--seconds", "1"], 4, "hw:99,0: ", False),
            # Found cut short while playing: the task is stopped first.
            (["play", "--wav", names["cut.flac"]], 3, names["cut.flac"] + ": truncated", True),
        ]
        for args, code, text, ran in cases:
            with self.subTest(args=args):
                ended = self.sim_log().count("33: task 8 ended")
                started = self.sim_log().count("33: plays task 8")
                out = run(*self.inst, *args, "--zones", "33:1", "--task", "8", timeout=60)
                self.assertEqual(out.returncode, code, out.stdout + out.stderr)
                lines = out.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, out.stderr)
                self.assertTrue(lines[0].startswith("orvactl: "), lines[0])
                self.assertIn(text, lines[0])
                if ran:
                    self.assertIn("task 8 stopped", out.stdout)
                    self.assertTrue(self.wait_log("33: task 8 ended", ended + 1), self.sim_log())
                else:
                    self.assertNotIn("broadcasting", out.stdout)
                    self.assertEqual(self.sim_log().count("33: plays task 8"), started)

    def test_ctrl_c_stops_the_task_and_exits_130(self):
        env = self.alsa_env(tones(RATE, 10.0))
        for args in (["play", "--tone", "500", "--seconds", "30"],
                     ["page", "--input", "labmic"]):
            with self.subTest(command=args[0]):
                ended = self.sim_log().count("33: task 9 ended")
                closed = self.sim_log().count("33: close audio of task 9")
                p = subprocess.Popen([ORVACTL] + self.inst + args + ["--zones", "33:1", "--task",
                                                                     "9"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, **env))
                line = p.stdout.readline()
                self.assertIn("task 9 broadcasting", line)
                time.sleep(1.0)
                p.send_signal(signal.SIGINT)
                stdout, stderr = p.communicate(timeout=20)
                stdout = line + stdout
                self.assertEqual(p.returncode, 130, stdout + stderr)
                self.assertIn("task 9 stopped", stdout)
                self.assertIn("orvactl: stopped by SIGINT", stderr)
                self.assertTrue(self.wait_log("33: task 9 ended", ended + 1), self.sim_log())
                # The close request follows the exit packets.
                self.assertTrue(self.wait_log("33: close audio of task 9", closed + 1),
                                self.sim_log())

    def test_progress_line_only_on_a_terminal(self):
        import pty
        path = self.make("progress.wav", 44100, 1, ["-b", "16"], seconds=1.0)
        master, slave = pty.openpty()
        p = subprocess.Popen([ORVACTL] + self.inst + ["play", "--wav", path, "--zones", "33:1",
                                                      "--task", "10"],
                             stdout=subprocess.PIPE, stderr=slave, text=True)
        os.close(slave)
        chunks = []
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        p.wait(30)
        p.stdout.close()
        os.close(master)
        shown = b"".join(chunks).decode(errors="replace")
        self.assertEqual(p.returncode, 0, shown)
        self.assertIn("\rplay ", shown)
        self.assertIn("/ 1.0 s [", shown)
        self.assertIn(" dB", shown)
        out = run(*self.inst, "play", "--wav", path, "--zones", "33:1", "--task", "10")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stderr, "")



if __name__ == "__main__":
    unittest.main(verbosity=2)
