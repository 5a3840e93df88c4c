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
    return subprocess.run([sys.executable, SIM] + list(args), capture_output=True, text=True,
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
