"""orvactl inside the network lab: its refusals, and its commands against
fake devices on the other lab hosts."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

ORVACTL = os.environ.get("ORVACTL", "orvactl")
SOURCE_DIR = os.environ.get("ORVA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FAKES = os.path.join(SOURCE_DIR, "tests", "fakes")
IP1 = os.environ.get("ORVA_LAB_IP_1", "")
IP2 = os.environ.get("ORVA_LAB_IP_2", "")


def run(*args, env=None, timeout=60):
    full = dict(os.environ, **(env or {}))
    return subprocess.run([ORVACTL] + list(args), capture_output=True, text=True,
                          timeout=timeout, env=full)


def wav_bytes(rate=44100, channels=1, bits=16, fmt=1, frames=441, extra_chunk=False):
    data = b"".join(struct.pack("<h", (i * 37) % 2000 - 1000) * channels for i in range(frames))
    if bits != 16:
        data = b"\0" * (frames * channels * bits // 8)
    fmt_chunk = struct.pack("<HHIIHH", fmt, channels, rate, rate * channels * bits // 8,
                            channels * bits // 8, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt_chunk
    if extra_chunk:
        body += b"LIST" + struct.pack("<I", 3) + b"abc\0"  # odd size, padded
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


class Refusals(unittest.TestCase):
    """Every refusal is one line on stderr and a documented exit code."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.files = {}
        for name, content in [
            ("garbage.wav", b"this is not audio"),
            ("eight_bit.wav", wav_bytes(bits=8)),
            ("float.wav", wav_bytes(fmt=3, bits=32)),
            ("surround.wav", wav_bytes(channels=6)),
            ("nodata.wav", wav_bytes()[:36]),
            ("good.wav", wav_bytes()),
        ]:
            path = os.path.join(cls.dir, name)
            with open(path, "wb") as f:
                f.write(content)
            cls.files[name] = path
        cls.config = os.path.join(cls.dir, "bad.conf")
        with open(cls.config, "w") as f:
            f.write("device 33 zod3 10.213.0.2\nspeaker 1\n")

    def check(self, args, code, text):
        out = run(*args)
        self.assertEqual(out.returncode, code, (args, out.stdout, out.stderr))
        lines = out.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, (args, out.stderr))
        self.assertTrue(lines[0].startswith("orvactl: "), lines[0])
        self.assertIn(text, lines[0], args)
        self.assertNotIn("Traceback", out.stderr)

    def test_table(self):
        st = ["--device", "33:zod3:10.213.0.2"]
        f = self.files
        cases = [
            # arguments, exit code, part of the message
            (["bogus"], 2, "unknown command"),
            (["status", "--colour"], 2, "unknown option --colour"),
            (["--device", "33:zod9:10.213.0.2", "devices"], 2, "bad device type"),
            (["--device", "33:zod3", "devices"], 2, "needs an address"),
            (["--device", "x:1:10.213.0.2", "devices"], 2, "bad device id"),
            (st + ["--device", "33:zod2:10.213.0.3", "devices"], 2, "given twice"),
            (["--config", "/nonexistent.conf", "devices"], 3, "cannot open"),
            (["--config", self.config, "devices"], 3, "bad.conf:2: unknown line"),
            (st + ["play", "--tone", "440"], 2, "needs --zones"),
            (st + ["play", "--zones", "34"], 2, "unknown device 34"),
            (st + ["play", "--zones", "33:9"], 2, "bad zone '9'"),
            (st + ["play", "--zones", "002100;"], 2, "zone mask is 0"),
            (st + ["play", "--zones", "0021FF;;"], 2, "bad zone entry ''"),
            (st + ["play", "--zones", "21FF;"], 2, "bad zone entry '21FF'"),
            (["play", "--zones", "all"], 2, "no zone control station"),
            (st + ["play", "--zones", "33", "--tone", "5"], 2, "bad --tone"),
            (st + ["play", "--zones", "33", "--volume", "101"], 2, "bad --volume"),
            (st + ["play", "--zones", "33", "--priority", "55"], 2, "bad --priority"),
            (st + ["play", "--zones", "33", "--wav", "/nonexistent.wav"], 3, "No such file"),
            (st + ["play", "--zones", "33", "--wav", f["garbage.wav"]], 3, "not a WAV file"),
            (st + ["play", "--zones", "33", "--wav", f["eight_bit.wav"]], 3, "only 16-bit"),
            (st + ["play", "--zones", "33", "--wav", f["float.wav"]], 3, "only PCM"),
            (st + ["play", "--zones", "33", "--wav", f["surround.wav"]], 3, "channel count"),
            (st + ["play", "--zones", "33", "--wav", f["nodata.wav"]], 3, "no data chunk"),
            (st + ["play", "--zones", "33", "--wav", f["good.wav"], "--tone", "440"], 2,
             "not both"),
            (st + ["volume", "set", "33", "5,20"], 2, "bad volume '20'"),
            (st + ["volume", "get", "34"], 2, "unknown device 34"),
            (st + ["volume", "up", "33"], 2, "get or set"),
            (st + ["va", "enter", "33", "0"], 2, "bad priority"),
            (st + ["version", "77"], 2, "unknown device 77"),
            (st + ["monitor", "33", "9", "--out", "x.wav"], 2, "bad zone"),
            (st + ["monitor", "33", "1"], 2, "needs --out"),
            (st + ["monitor", "33", "1", "--out", "/nonexistent/x.wav"], 3, "x.wav"),
            (st + ["vuma-task", "start", "5000", "1", "100", "33"], 2, "unknown device 5000"),
            (st + ["ptt", "4000", "239.1.1.1", "--out", "p.wav"], 2, "bad paging station id"),
            (st + ["call", "5100", "5000"], 2, "unknown device 5000"),
            (st + ["virtual", "33"], 2, "real device"),
            (st + ["stop", "0"], 2, "bad task id"),
            (["wav-info", f["garbage.wav"]], 3, "not a WAV file"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                self.check(args, code, text)

    def test_outside_the_lab_it_refuses_when_asked(self):
        out = run("--device", "33:zod3:10.213.0.2", "devices",
                  env={"ORVA_REQUIRE_LAB": "1", "ORVA_LAB": "0"})
        self.assertEqual(out.returncode, 77)
        self.assertIn("outside the private network lab", out.stderr)

    def test_every_command_has_help(self):
        out = run("--help")
        self.assertEqual(out.returncode, 0)
        commands = [line.split()[0] for line in out.stdout.split("Commands:\n")[1].splitlines()]
        self.assertGreaterEqual(len(commands), 15)
        for name in commands:
            with self.subTest(command=name):
                sub = run(name, "--help")
                self.assertEqual(sub.returncode, 0, sub.stderr)
                self.assertTrue(sub.stdout.startswith("usage: orvactl"), sub.stdout)
        self.assertEqual(run().returncode, 2)

    def test_wav_reading_converts_to_the_stream_format(self):
        cases = [
            # rate, channels, frames, samples sent at 44.1 kHz mono
            (44100, 1, 44100, 44100),
            (48000, 2, 48000, 44100),   # stereo mixed down, 48 kHz to 44.1 kHz
            (22050, 1, 22050, 44100),
            (8000, 2, 4000, 22050),
        ]
        for rate, channels, frames, expected in cases:
            path = os.path.join(self.dir, "conv.wav")
            with open(path, "wb") as f:
                f.write(wav_bytes(rate=rate, channels=channels, frames=frames,
                                  extra_chunk=True))
            out = run("wav-info", path)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("%d Hz, %d channel(s)" % (rate, channels), out.stdout)
            self.assertIn("44100 Hz mono, %d samples" % expected, out.stdout)


def fake(host_ns, *args):
    env = dict(os.environ, PYTHONPATH=FAKES)
    p = subprocess.Popen(["ip", "netns", "exec", host_ns, sys.executable, "-m", "orvafake"]
                         + list(args), env=env, stdout=subprocess.PIPE, text=True)
    if "ready" not in p.stdout.readline():
        p.kill()
        raise RuntimeError("fake device did not start")
    return p


@unittest.skipUnless(os.path.isdir(os.path.join(FAKES, "orvafake")), "no fake devices")
class WithFakeStations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fakes = [
            fake(os.environ["ORVA_LAB_NS_1"], "station", "--id", "33", "--bind", IP1,
                 "--duration", "120"),
            fake(os.environ["ORVA_LAB_NS_2"], "station", "--id", "34", "--bind", IP2,
                 "--duration", "120", "--push-interval", "1"),
        ]
        cls.inst = ["--device", "33:zod3:" + IP1, "--device", "34:zod2:" + IP2]
        probe = run(*cls.inst, "devices")
        if probe.returncode == 1 and "Orva_AddDevice" in probe.stderr:
            raise unittest.SkipTest("the device registry is not in this build")

    @classmethod
    def tearDownClass(cls):
        for p in cls.fakes:
            p.kill()
            p.wait(10)

    def control(self, ip, request):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            s.sendto(json.dumps(request).encode(), (ip, 28999))
            return json.loads(s.recvfrom(65535)[0])

    def test_devices_lists_the_installation_sorted(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as conf:
            conf.write("# two stations\ndevice 34 zod2 %s\ndevice 33 1 %s\nnode 9600\n"
                       % (IP2, IP1))
        out = run("--config", conf.name, "devices")
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [line.split() for line in out.stdout.splitlines()[1:]]
        self.assertEqual(rows, [["33", "zod3", IP1], ["34", "zod2", IP2]])

    def test_status_shows_stations_online_with_their_fault(self):
        self.control(IP1, {"op": "status", "fields": {"deviceFault": 5,
                                                      "zoneState": [1, 4, 4, 4, 4, 4, 4, 2]}})
        try:
            out = run(*self.inst, "status")
        finally:
            self.control(IP1, {"op": "status", "fields": {"deviceFault": 0,
                                                          "zoneState": [4] * 8}})
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = {line.split()[0]: line.split() for line in out.stdout.splitlines()[1:]}
        self.assertEqual(rows["33"][2], "online")
        self.assertEqual(rows["33"][3], "5")
        self.assertEqual(rows["33"][-8:], ["01", "04", "04", "04", "04", "04", "04", "02"])
        self.assertEqual(rows["34"][2], "online")

    def test_status_of_a_silent_station_exits_4(self):
        self.control(IP1, {"op": "mute", "on": True})
        try:
            out = run(*self.inst, "--wait", "2", "status")
        finally:
            self.control(IP1, {"op": "mute", "on": False})
        self.assertEqual(out.returncode, 4, out.stdout + out.stderr)
        rows = {line.split()[0]: line for line in out.stdout.splitlines()[1:]}
        self.assertNotIn("online", rows["33"])
        self.assertIn("online", rows["34"])

    def test_status_watch_refreshes(self):
        out = run(*self.inst, "status", "--watch", "2.5")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertGreaterEqual(out.stdout.count("--\n"), 2)


if __name__ == "__main__":
    unittest.main()
