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
IP3 = os.environ.get("ORVA_LAB_IP_3", "")
IP5 = os.environ.get("ORVA_LAB_IP_5", "")
HAS_INTERCOM_FAKE = os.path.exists(os.path.join(FAKES, "orvafake", "intercom_peer.py"))


def run(*args, env=None, timeout=60, cwd=None):
    full = dict(os.environ, **(env or {}))
    return subprocess.run([ORVACTL] + list(args), capture_output=True, text=True,
                          timeout=timeout, env=full, cwd=cwd)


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
            (st + ["play", "--zones", "33", "--wav", f["garbage.wav"]], 3,
             "garbage.wav: not an audio file"),
            (st + ["play", "--zones", "33", "--wav", f["nodata.wav"]], 3, "No 'data' chunk"),
            (st + ["play", "--zones", "33", "--say", "hi", "--tone", "440"], 2, "not both"),
            (st + ["play", "--zones", "33", "--say", "hi", "--gap", "-1"], 2, "bad --gap"),
            (st + ["play", "--zones", "33", "--say", "hi", "--speech-rate", "9"], 2,
             "bad --speech-rate"),
            (st + ["say", "--zones", "33"], 2, "say needs --text"),
            (st + ["say", "--text", "hi"], 2, "say needs --zones"),
            (st + ["say", "--zones", "33", "--text", "hi", "--voice", "zz-none"], 3,
             "voice 'zz-none'"),
            (st + ["page", "--zones", "33", "--input", "nosuchpcm"], 4, "nosuchpcm: "),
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
            (st + ["vuma-task", "start", "5000", "3", "100", "33"], 2, "unknown device 5000"),
            (st + ["--device", "5000:vuma:10.213.0.9", "vuma-task", "start", "5000", "4", "100",
                   "33"], 2, "tasks are 3 and 7"),
            (st + ["ptt", "4000", "239.1.1.1", "--out", "p.wav"], 2, "bad paging station id"),
            (st + ["call", "5100", "5000"], 2, "unknown device 5000"),
            (st + ["virtual", "33"], 2, "real device"),
            (["virtual", "900", "--record", f["good.wav"] + "/x"], 3, "Not a directory"),
            (st + ["stop", "0"], 2, "bad task id"),
            (["wav-info", f["garbage.wav"]], 3, "not an audio file"),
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
        # 8-bit, float and six channels, refused by the old reader, are read.
        for name, shape in [("eight_bit.wav", "44100 Hz, 1 channel(s)"),
                            ("float.wav", "44100 Hz, 1 channel(s)"),
                            ("surround.wav", "44100 Hz, 6 channel(s)")]:
            out = run("wav-info", self.files[name])
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn(shape, out.stdout)
            self.assertIn("44100 Hz mono, 441 samples", out.stdout)


SIM = os.path.join(SOURCE_DIR, "tools", "orva-sim", "orva-sim")


def pending(export):
    """True when the library of this tree does not implement `export` yet."""
    try:
        with open(os.path.join(SOURCE_DIR, "src", "core", "pending_exports.cpp")) as f:
            return (" %s(" % export) in f.read()
    except OSError:
        return False


def needs(*exports):
    missing = [e for e in exports if pending(e)]
    return unittest.skipIf(missing, "not in this build yet: " + ", ".join(missing))


@unittest.skipUnless(os.path.isdir(os.path.join(FAKES, "orvafake")), "no fake devices")
@needs("Orva_AddDevice", "Orva_SetDeviceCallback")
class WithSimulator(unittest.TestCase):
    """orvactl against an installation simulated by orva-sim on lab hosts 1 and 2."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.conf = os.path.join(cls.dir, "site.conf")
        with open(cls.conf, "w") as f:
            f.write("device 33 zod3 %s version=sim-33\ndevice 34 zod2 %s\n"
                    "device 5000 vuma %s\n" % (IP1, IP2, IP3))
            if HAS_INTERCOM_FAKE:
                f.write("device 5001 vuma %s intercom=1 answer=0.3 talk=1.5\n" % IP5)
        cls.rec = os.path.join(cls.dir, "audio")
        cls.sims, cls.logs = [], []
        for host in (1, 2, 3, 5) if HAS_INTERCOM_FAKE else (1, 2, 3):
            ns = os.environ["ORVA_LAB_NS_%d" % host]
            log = open(os.path.join(cls.dir, "sim%d.log" % host), "w+")
            cls.logs.append(log)
            cls.sims.append(subprocess.Popen(
                ["ip", "netns", "exec", ns, sys.executable, SIM, "--config", cls.conf,
                 "--record", cls.rec, "--local-only", "--duration", "150"],
                env=dict(os.environ, ORVA_LAB_NS=ns), stdout=log, stderr=subprocess.STDOUT))
        import time
        for log in cls.logs:
            for _ in range(100):
                log.seek(0)
                text = log.read()
                if "orva-sim ready" in text:
                    break
                time.sleep(0.05)
            else:
                cls.tearDownClass()
                raise RuntimeError("orva-sim did not start: " + text)
        cls.inst = ["--config", cls.conf]

    @classmethod
    def tearDownClass(cls):
        for p in cls.sims:
            p.terminate()
            p.wait(10)
        for log in cls.logs:
            log.close()

    def sim_log(self):
        text = ""
        for log in self.logs:
            log.flush()
            log.seek(0)
            text += log.read()
        return text

    def inject(self, *args):
        out = subprocess.run([sys.executable, SIM, "--config", self.conf, "inject"]
                             + [str(a) for a in args], capture_output=True, text=True,
                             timeout=10)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_devices_lists_the_installation_sorted(self):
        conf = os.path.join(self.dir, "other.conf")
        with open(conf, "w") as f:
            f.write("# two stations\ndevice 34 zod2 %s fault=1\ndevice 33 1 %s\nnode 9600\n"
                    % (IP2, IP1))
        out = run("--config", conf, "devices")
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = [line.split() for line in out.stdout.splitlines()[1:]]
        self.assertEqual(rows, [["33", "zod3", IP1], ["34", "zod2", IP2]])

    def test_status_shows_stations_online_with_an_injected_fault(self):
        self.inject(33, "fault", 5)
        self.inject(33, "zones", "1,4,4,4,4,4,4,2")
        try:
            out = run(*self.inst, "status")
        finally:
            self.inject(33, "fault", 0)
            self.inject(33, "zones", "4,4,4,4,4,4,4,4")
        self.assertEqual(out.returncode, 0, out.stderr)
        rows = {line.split()[0]: line.split() for line in out.stdout.splitlines()[1:]}
        self.assertEqual(rows["33"][2], "online")
        self.assertEqual(rows["33"][3], "5")
        self.assertEqual(rows["33"][-8:], ["01", "04", "04", "04", "04", "04", "04", "02"])
        self.assertEqual(rows["34"][2], "online")
        self.assertEqual(rows["5000"][2], "online")
        if HAS_INTERCOM_FAKE:  # the paging station that also takes calls
            self.assertEqual(rows["5001"][2], "online")

    def test_status_of_a_silent_station_exits_4(self):
        self.inject(33, "silent", "on")
        try:
            out = run(*self.inst, "--wait", "2", "status")
        finally:
            self.inject(33, "silent", "off")
        self.assertEqual(out.returncode, 4, out.stdout + out.stderr)
        rows = {line.split()[0]: line for line in out.stdout.splitlines()[1:]}
        self.assertNotIn("online", rows["33"])
        self.assertIn("online", rows["34"])

    def test_status_watch_refreshes(self):
        out = run(*self.inst, "status", "--watch", "2.5")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertGreaterEqual(out.stdout.count("--\n"), 2)

    @needs("Orva_GetDeviceVersion")
    def test_version(self):
        out = run(*self.inst, "version", "33")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("sim-33", out.stdout)

    @needs("Orva_EnterVAMode", "Orva_ExitVAMode", "Orva_CloseZones")
    def test_voice_alarm_mode_and_close_say_what_the_status_confirms(self):
        nobody = ["--device", "35:zod3:10.213.0.77", "--wait", "1"]
        cases = [
            # installation, arguments, exit code, output, line of the station's log
            (self.inst, ["va", "enter", "33", "200"], 0,
             "station 33: voice-alarm enter request sent (priority 200); stations do not "
             "acknowledge it\nstation 33 is online", "33: voice-alarm mode on (priority 200)"),
            (self.inst, ["va", "exit", "33", "200"], 0, "voice-alarm exit request sent",
             "33: voice-alarm mode off"),
            (self.inst, ["close", "34:1,3"], 0,
             "close request sent (002205;); stations do not acknowledge it\n"
             "zones 1,3 of station 34: no task playing", "34: close zones mask 05"),
            (nobody, ["va", "enter", "35", "200"], 4,
             "orvactl: station 35 did not report online within 1 s", None),
            (nobody, ["close", "35:2"], 4,
             "orvactl: station 35 did not report online: nothing confirms the close", None),
        ]
        for inst, args, code, text, line in cases:
            with self.subTest(args=args, installation=inst[1]):
                out = run(*inst, *args)
                self.assertEqual(out.returncode, code, (out.stdout, out.stderr))
                self.assertIn(text, out.stdout + out.stderr)
                self.assertNotIn("mode on", out.stdout)
                if line:
                    self.assertTrue(self.wait_log(line), (line, self.sim_log()))

    @needs("Orva_CloseZones", "Orva_StartAudioStreamTask")
    def test_close_waits_for_the_status_of_a_playing_zone(self):
        import signal
        play = subprocess.Popen([ORVACTL] + self.inst + ["play", "--zones", "33:6", "--tone",
                                                         "440", "--seconds", "30", "--task", "23"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("task 23 broadcasting", play.stdout.readline())
            self.assertTrue(self.wait_log("33: plays task 23 from"), self.sim_log())
            # From a second library on lab host 4: one library per host.
            ns4 = os.environ["ORVA_LAB_NS_4"]
            out = subprocess.run(["ip", "netns", "exec", ns4, ORVACTL, "--node", "9700"]
                                 + self.inst + ["close", "33:6"], capture_output=True,
                                 text=True, timeout=60, env=dict(os.environ, ORVA_LAB_NS=ns4))
        finally:
            play.send_signal(signal.SIGINT)
            play.communicate(timeout=20)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("zone 6 of station 33: no task playing", out.stdout)
        self.assertTrue(self.wait_log("33: task 23 ended"), self.sim_log())

    def close_recordings(self):
        files = []
        for ip in (IP1, IP2):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(3)
                s.sendto(json.dumps({"op": "close-recordings"}).encode(), (ip, 28999))
                reply = json.loads(s.recvfrom(65535)[0])
                self.assertTrue(reply["ok"], reply)
                files += [f[0] for f in reply["files"]]
        return files

    def wait_log(self, text, timeout=3.0):
        import time
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.sim_log():
                return True
            time.sleep(0.05)
        return False

    @needs("Orva_StartAudioStreamTask", "Orva_SendAudioStreamProc", "Orva_StopTask")
    def test_play_a_stereo_wav_into_zones_of_both_stations(self):
        import math
        path = os.path.join(self.dir, "announce.wav")
        frames = 48000 * 2  # 2 s, stereo 48 kHz: converted by orvactl
        data = b"".join(struct.pack("<hh", int(8000 * math.sin(2 * math.pi * 700 * i / 48000)),
                                    int(8000 * math.sin(2 * math.pi * 700 * i / 48000)))
                        for i in range(frames))
        body = (b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16)
                + b"data" + struct.pack("<I", len(data)) + data)
        with open(path, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
        sent = os.path.join(self.dir, "sent.wav")
        self.close_recordings()  # start the zones' files afresh
        out = run(*self.inst, "play", "--zones", "33:2+34", "--wav", path, "--task", "7",
                  "--save", sent)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("task 7 broadcasting into 002102;0022FF;", out.stdout)
        self.assertIn("task 7 stopped", out.stdout)
        self.assertTrue(self.wait_log("33: task 7 ended"), self.sim_log())
        self.assertIn("33: plays task 7 from", self.sim_log())
        self.assertIn("34: plays task 7 from", self.sim_log())
        # The zones keep their files open while the sim runs; ask it to close them.
        files = self.close_recordings()
        zones = [os.path.join(self.rec, "zod33-zone2-task7.wav")] + [
            os.path.join(self.rec, "zod34-zone%d-task7.wav" % z) for z in range(1, 9)]
        self.assertEqual(sorted(files), sorted(zones))
        cmp = subprocess.run([SIM, "compare", sent] + zones + ["--min-snr", "15"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(cmp.returncode, 0, cmp.stdout + cmp.stderr)
        self.assertEqual(cmp.stdout.count("SNR"), 9, cmp.stdout)

    @needs("Orva_StartAudioStreamTask", "Orva_StartAudioFileTask", "Orva_StopTask")
    def test_a_stop_signal_ends_the_task_before_orvactl_exits(self):
        import math
        import signal
        import time
        raw = os.path.join(self.dir, "long.pcm")
        with open(raw, "wb") as f:
            f.write(bytes(100) + b"".join(
                struct.pack("<h", int(5000 * math.sin(2 * math.pi * 300 * i / 44100)))
                for i in range(44100)))
        cases = [
            # arguments, the line that says it runs, signal, exit code, task ended
            (["play", "--zones", "33:3", "--tone", "440", "--seconds", "60", "--task", "21"],
             "task 21 broadcasting", signal.SIGINT, 130, 21),
            (["play-files", "--zones", "33:5", "--task", "22", "--repeat", "60", raw],
             "task 22 playing", signal.SIGTERM, 143, 22),
            (["monitor", "34", "2", "--out", os.path.join(self.dir, "sig.wav"),
              "--seconds", "60"], "monitoring zone 2", signal.SIGTERM, 143, None),
            (["status", "--watch", "60"], "ZONES", signal.SIGINT, 130, None),
        ]
        for args, running, sig, code, task in cases:
            with self.subTest(args=args[0], signal=sig):
                proc = subprocess.Popen([ORVACTL] + self.inst + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                try:
                    line = proc.stdout.readline()
                    while line and running not in line:
                        line = proc.stdout.readline()
                    self.assertIn(running, line)
                    if task is not None:  # the audio reaches the station first
                        self.assertTrue(self.wait_log("33: plays task %d from" % task),
                                        self.sim_log())
                    started = time.monotonic()
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=20)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                self.assertEqual(proc.returncode, code, out + err)
                self.assertLess(time.monotonic() - started, 5.0)
                self.assertIn("orvactl: stopped by " + sig.name, err)
                if task is not None:
                    self.assertIn("task %d stopped" % task, out)
                    # The exit packets end the zones' audio, the close request the task.
                    self.assertTrue(self.wait_log("33: task %d ended" % task), self.sim_log())
                    self.assertTrue(self.wait_log("33: close audio of task %d" % task),
                                    self.sim_log())

    @needs("Orva_StartAudioStreamTask", "Orva_EnableCallbackLog")
    def test_callback_log_of_a_short_play_is_written(self):
        # The library writes its logs under the directory it starts in.
        for where in (["--config", self.conf], ["--device", "33:zod3:" + IP1]):
            with self.subTest(installation=where[0]):
                cwd = tempfile.mkdtemp(dir=self.dir)
                out = run(*where, "--callback-log", "play", "--zones", "33:1", "--tone", "440",
                          "--seconds", "0.5", cwd=cwd)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                logs = os.path.join(cwd, "orvalog")
                with open(os.path.join(logs, "orvasdk.log")) as f:
                    self.assertIn("\tOrva_EnableCallbackLog(1)\n", f.read())
                for name in ("PZODSTATUS", "PZONESTATUS"):
                    with open(os.path.join(logs, name + ".log")) as f:
                        lines = f.read().splitlines()
                    self.assertTrue(any("\t%s(33, " % name in l for l in lines), lines)
                    for line in lines:
                        self.assertIn("\t%s(" % name, line)

    @needs("Orva_StartAudioFileTask")
    def test_play_files_reaches_the_zone(self):
        import math
        raw = os.path.join(self.dir, "chime.pcm")
        with open(raw, "wb") as f:
            f.write(bytes(100) + b"".join(  # the file task skips a 100-byte header
                struct.pack("<h", int(7000 * math.sin(2 * math.pi * 440 * i / 44100)))
                for i in range(44100)))
        self.close_recordings()
        out = run(*self.inst, "play-files", "--zones", "33:4", "--task", "11", raw)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("task 11 finished", out.stdout)
        self.assertTrue(self.wait_log("33: plays task 11 from"), self.sim_log())
        files = self.close_recordings()
        self.assertEqual(files, [os.path.join(self.rec, "zod33-zone4-task11.wav")])
        info = run("wav-info", files[0])
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertGreater(float(info.stdout.split("channel(s), ")[1].split(" s")[0]), 0.8)

    @needs("Orva_StartAudioStreamTask")
    def test_play_into_a_silent_installation_times_out(self):
        conf = os.path.join(self.dir, "nobody.conf")
        with open(conf, "w") as f:
            f.write("device 35 zod3 10.213.0.77\n")
        out = run("--config", conf, "--wait", "1", "play", "--zones", "35", "--seconds", "1")
        self.assertEqual(out.returncode, 4, out.stdout + out.stderr)
        self.assertIn("did not start", out.stderr)

    @needs("Orva_SetVolume", "Orva_GetVolume")
    def test_volume_set_and_read_back(self):
        out = run(*self.inst, "volume", "set", "33", "12,-,8")
        self.assertEqual(out.returncode, 0, out.stderr)
        first = out.stdout.split(":")[1].split()
        self.assertEqual(first[0], "12")
        self.assertEqual(first[2], "8")
        out = run(*self.inst, "volume", "get", "33")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.split(":")[1].split()[:3], first[:3])

    @needs("Orva_StartVUMATask", "Orva_StopVUMATask", "Orva_StartVUMAMonitor",
           "Orva_StopVUMAMonitor")
    def test_paging_station_tasks_and_monitor(self):
        # 5001 also takes intercom calls: it is a paging station all the same.
        for station in ("5000", "5001") if HAS_INTERCOM_FAKE else ("5000",):
            for args, text in [
                (["vuma-task", "start", station, "3", "150", "33:1+34"], "task 3 started"),
                (["vuma-task", "stop", station, "3"], "task 3 stopped"),
                (["vuma-monitor", "start", station, "33", "2"], "monitor started"),
                (["vuma-monitor", "stop", station], "monitor stopped"),
            ]:
                out = run(*self.inst, *args)
                self.assertEqual(out.returncode, 0, (args, out.stdout, out.stderr))
                self.assertIn(text, out.stdout)

    @needs("Orva_SetVUMAPTTMulticastIP")
    def test_push_to_talk_audio_is_recorded(self):
        path = os.path.join(self.dir, "ptt.wav")
        proc = subprocess.Popen([ORVACTL] + self.inst + ["ptt", "5000", "239.7.7.7", "--out", path,
                                                          "--seconds", "3"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertIn("receiving push-to-talk audio", proc.stdout.readline())
        self.inject(5000, "ptt", "239.7.7.7")
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, out + err)
        info = run("wav-info", path)
        self.assertEqual(info.returncode, 0, info.stderr)
        seconds = float(info.stdout.split("channel(s), ")[1].split(" s")[0])
        self.assertGreater(seconds, 1.0)

    @needs("Orva_MonitorZone", "Orva_StartAudioStreamTask")
    def test_monitor_hears_a_broadcast_of_another_host(self):
        # The broadcast comes from a second library on lab host 4.
        path = os.path.join(self.dir, "monitor.wav")
        mon = subprocess.Popen([ORVACTL] + self.inst + ["monitor", "34", "3", "--out", path,
                                                         "--seconds", "9"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertIn("monitoring zone 3", mon.stdout.readline())
        ns4 = os.environ["ORVA_LAB_NS_4"]
        play = subprocess.run(["ip", "netns", "exec", ns4, ORVACTL, "--node", "9700"] + self.inst
                              + ["play", "--zones", "34:3", "--tone", "800", "--seconds", "5",
                                 "--task", "9"],
                              capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, ORVA_LAB_NS=ns4))
        self.assertEqual(play.returncode, 0, play.stdout + play.stderr)
        out, err = mon.communicate(timeout=30)
        self.assertEqual(mon.returncode, 0, out + err)
        self.assertIn("written to", out)

    @needs("Orva_SetTrainStatus", "Orva_StartAudioStreamTask", "Orva_GetDeviceVersion")
    def test_virtual_station_answers_another_host_and_records_its_broadcast(self):
        # Library against library: orvactl on host 0 is virtual station 900;
        # a second orvactl on host 4 asks its version and broadcasts 2 s to it.
        rec = os.path.join(self.dir, "virtual", "new")  # orvactl creates it
        virt = subprocess.Popen([ORVACTL, "virtual", "900", "--seconds", "14", "--record", rec,
                                 "--state", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("virtual station 900 ready", virt.stdout.readline())
            # A second library on the station's own host cannot have the
            # answers: orvactl says why instead of only timing out.
            same = run("--device", "900:zod3:" + os.environ["ORVA_LAB_IP_0"], "version", "900")
            self.assertEqual(same.returncode, 4, same.stdout + same.stderr)
            self.assertIn("warning: UDP port 29001 is taken on this host", same.stderr)
            ns4 = os.environ["ORVA_LAB_NS_4"]
            other = ["ip", "netns", "exec", ns4, ORVACTL, "--device",
                     "900:zod3:" + os.environ["ORVA_LAB_IP_0"]]
            env4 = dict(os.environ, ORVA_LAB_NS=ns4)
            version = subprocess.run(other + ["version", "900"], capture_output=True, text=True,
                                     timeout=30, env=env4)
            self.assertEqual(version.returncode, 0, version.stdout + version.stderr)
            self.assertIn("900: APP:1.0.4", version.stdout)
            play = subprocess.run(other + ["play", "--zones", "900", "--tone", "500",
                                           "--seconds", "2", "--task", "4"],
                                  capture_output=True, text=True, timeout=60, env=env4)
            self.assertEqual(play.returncode, 0, play.stdout + play.stderr)
            out, err = virt.communicate(timeout=30)
        finally:
            if virt.poll() is None:
                virt.kill()
                virt.communicate()
        self.assertEqual(virt.returncode, 0, out + err)
        self.assertIn("receiving task 4 from", out)
        self.assertIn("train source=9500 station=900 message=2", out)
        recorded = float(out.split("task 4: ")[1].split(" s")[0])
        # The station joins before its join answer, so it hears every
        # packet: 2 s and the silence that completes the last one.
        self.assertGreaterEqual(recorded, 2.0, out)
        self.assertLessEqual(recorded, 2.1, out)
        info = run("wav-info", os.path.join(rec, "virtual-900-task4.wav"))
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertAlmostEqual(float(info.stdout.split("channel(s), ")[1].split(" s")[0]),
                               recorded, delta=0.01)

    @unittest.skipUnless(HAS_INTERCOM_FAKE, "no intercom station among the fakes")
    @needs("Orva_Invite", "Orva_Accept", "Orva_HangUp", "Orva_GetIntercomStatus",
           "Orva_SendIntercomAudio")
    def test_intercom_calls_both_ways(self):
        path = os.path.join(self.dir, "call.wav")
        out = run(*self.inst, "call", "5100", "5001", "--seconds", "2", "--tone", "600",
                  "--out", path)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("terminal 5100 talking with station 5001", out.stdout)
        self.assertIn("terminal 5100 hung up", out.stdout)
        self.assertIn("s of audio written to", out.stdout)
        # Now the station calls and the terminal answers.
        proc = subprocess.Popen([ORVACTL] + self.inst + ["call", "5101", "--seconds", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertIn("waiting for a call", proc.stdout.readline())
        self.inject(5001, "call", "5101@" + os.environ["ORVA_LAB_IP_0"])
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn("terminal 5101 talking with station 5001", out)
        status = run(*self.inst, "intercom-status", "5100")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("terminal 5100: idle", status.stdout)


if __name__ == "__main__":
    unittest.main()
