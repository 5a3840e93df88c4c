"""orva-sim's own refusals and its SNR measurement (no library involved)."""

import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "orva-sim")


def run(*args, env=None):
    # Through its own interpreter line: compare needs Debian's NumPy and SciPy.
    return subprocess.run([SIM] + list(args), capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, **(env or {})))


def write_wav(path, samples, rate=44100, channels=1):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


class Sim(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.tone = [int(9000 * math.sin(2 * math.pi * 440 * i / 44100)) for i in range(44100)]

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_refusals_are_one_line(self):
        bad = self.path("bad.conf")
        with open(bad, "w") as f:
            f.write("device 33 zod3\n")
        keys = self.path("keys.conf")
        with open(keys, "w") as f:
            f.write("device 33 zod3 10.213.0.2 fault\n")
        good = self.path("good.conf")
        with open(good, "w") as f:
            f.write("device 33 zod3 10.213.0.2\n")
        with open(self.path("junk.wav"), "wb") as f:
            f.write(b"junk")
        cases = [
            (["--config", "/nonexistent.conf"], 2, "No such file"),
            (["--config", bad], 2, "bad.conf:1: expected"),
            (["--config", keys], 2, "bad key 'fault'"),
            (["--config", good, "inject", "34", "fault", "1"], 2, "unknown device 34"),
            (["--config", good, "inject", "33", "silent", "maybe"], 2, "on or off"),
            (["--config", good, "inject", "33", "zones", "1,2"], 2, "8 comma-separated"),
            (["--config", good, "inject", "33", "call", "x"], 2, "TERMINAL@HOST_IP"),
            (["--config", good, "inject", "33", "fault", "x"], 2, "0 to 255, not 'x'"),
            (["--config", good, "inject", "33", "fault", "256"], 2, "0 to 255, not '256'"),
            (["--config", good, "inject", "33", "zones", "1,2,3,4,5,6,7,y"], 2, "not 'y'"),
            (["--config", good, "--local-only"], 2, "no device to simulate"),
            (["compare", self.path("junk.wav"), self.path("junk.wav")], 3, "junk.wav"),
            (["compare", "/nonexistent.wav", self.path("junk.wav")], 3, "nonexistent.wav"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                out = run(*args)
                self.assertEqual(out.returncode, code, out.stderr)
                lines = out.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, out.stderr)
                self.assertIn(text, lines[0])
                self.assertNotIn("Traceback", out.stderr)

    def test_outside_the_lab_it_refuses_when_asked(self):
        good = self.path("lab.conf")
        with open(good, "w") as f:
            f.write("device 33 zod3 10.213.0.2\n")
        out = run("--config", good, env={"ORVA_REQUIRE_LAB": "1", "ORVA_LAB": "0"})
        self.assertEqual(out.returncode, 77)
        self.assertIn("outside the private network lab", out.stderr)

    def test_help_lists_every_command(self):
        out = run("--help")
        self.assertEqual(out.returncode, 0, out.stderr)
        for command in ("inject ID WHAT VALUE", "compare SENT.wav", "--record DIR"):
            self.assertIn(command, out.stdout)
        out = run("compare", "--help")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("--min-snr", out.stdout)

    def test_snr_takes_out_rate_gain_and_offset_either_way(self):
        import random
        rng = random.Random(3)
        write_wav(self.path("ref.wav"), self.tone)
        tone8k = [int(9000 * math.sin(2 * math.pi * 440 * i / 8000)) for i in range(8000)]
        write_wav(self.path("ref8k.wav"), tone8k, rate=8000)
        write_wav(self.path("ref-stereo.wav"), [v for v in self.tone for _ in (0, 1)],
                  channels=2)
        noise = [rng.randint(-300, 300) for _ in self.tone]
        half = [int(s / 2) + n // 2 for s, n in zip(self.tone, noise)]  # --volume 50
        expected = 10 * math.log10((9000 ** 2 / 2) / (300 ** 2 / 3))
        cases = [
            # reference, recording, lowest and highest SNR, lag, gain
            ("ref.wav", half, expected - 1, expected + 1, 0, 0.50),
            ("ref8k.wav", self.tone, 30, 200, 0, 1.00),
            ("ref.wav", [0] * 3000 + self.tone, math.inf, math.inf, 3000, 1.00),
            ("ref-stereo.wav", self.tone[4096:], math.inf, math.inf, -4096, 1.00),
        ]
        for ref, samples, low, high, lag, gain in cases:
            with self.subTest(reference=ref, lag=lag, gain=gain):
                write_wav(self.path("got.wav"), samples)
                out = run("compare", self.path(ref), self.path("got.wav"), "--min-snr", "15")
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                snr = float(out.stdout.split("SNR ")[1].split(" dB")[0])
                self.assertGreaterEqual(snr, low, out.stdout)
                self.assertLessEqual(snr, high, out.stdout)
                self.assertIn("(lag %d samples, gain %.2f)" % (lag, gain), out.stdout)

    def test_snr_of_noisy_shifted_and_late_recordings(self):
        import random
        rng = random.Random(7)
        write_wav(self.path("sent.wav"), self.tone)
        noisy = [s + rng.randint(-300, 300) for s in self.tone]          # 9000/sqrt2 vs 300/sqrt3
        late = self.tone[3 * 2048:]                                       # joined 3 packets late
        wrong = [int(9000 * math.sin(2 * math.pi * 1234 * i / 44100)) for i in range(44100)]
        write_wav(self.path("noisy.wav"), noisy)
        write_wav(self.path("late.wav"), late)
        write_wav(self.path("wrong.wav"), wrong)
        out = run("compare", self.path("sent.wav"), self.path("noisy.wav"), self.path("late.wav"))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        lines = out.stdout.splitlines()
        expected = 10 * math.log10((9000 ** 2 / 2) / (300 ** 2 / 3))
        snr = float(lines[0].split("SNR ")[1].split(" dB")[0])
        self.assertAlmostEqual(snr, expected, delta=0.5)
        self.assertIn("SNR inf dB", lines[1])
        self.assertIn("lag -6144 samples", lines[1])
        out = run("compare", self.path("sent.wav"), self.path("wrong.wav"))
        self.assertEqual(out.returncode, 4, out.stdout)


if __name__ == "__main__":
    unittest.main()
