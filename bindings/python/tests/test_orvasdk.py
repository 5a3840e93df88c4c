"""The Python binding against the shared library, inside the network lab.

The library starts once per process, so the cases share one started
library; the lab fake devices stand in for the installation where the
exports need one.
"""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
SOURCE_DIR = os.environ.get("ORVA_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
FAKES = os.path.join(SOURCE_DIR, "tests", "fakes")

import orvasdk  # noqa: E402
from orvasdk import errors  # noqa: E402


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def registry_available():
    """The registry exports exist once a valid device can be added."""
    try:
        orvasdk.add_device(999, orvasdk.DeviceType.ZOD_V3, "10.213.0.250")
    except orvasdk.BadArgumentError:
        return False
    orvasdk.remove_device(999)
    return True


class Guard(unittest.TestCase):
    def test_in_lab_here(self):
        self.assertEqual(orvasdk.in_lab(), (True, ""))

    def test_refuses_to_load_outside_the_lab_when_asked(self):
        env = dict(os.environ, ORVA_REQUIRE_LAB="1", ORVA_LAB="0")
        code = ("import orvasdk\n"
                "try:\n    orvasdk.initialize()\n"
                "except orvasdk.LabRequired as e:\n    print('refused', e); raise SystemExit(3)\n")
        out = subprocess.run([sys.executable, "-c", code], env=env, cwd=os.path.join(HERE, ".."),
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 3, out.stderr)
        self.assertIn("ORVA_LAB is not set", out.stdout)

    def test_missing_library_is_a_clear_error(self):
        env = dict(os.environ, ORVASDK_LIBRARY="/nonexistent/liborvasdk.so")
        code = ("import orvasdk\n"
                "try:\n    orvasdk.set_node_id(9501)\n"
                "except orvasdk.LibraryNotFound as e:\n    print(e); raise SystemExit(4)\n")
        out = subprocess.run([sys.executable, "-c", code], env=env, cwd=os.path.join(HERE, ".."),
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 4, out.stderr)
        self.assertIn("/nonexistent/liborvasdk.so", out.stdout)


class ZoneStrings(unittest.TestCase):
    def test_table(self):
        cases = [
            ({33: "all"}, "0021FF;"),                # every zone of station 33
            ({33: 1}, "002101;"),                    # zone 1 is bit 0
            ({33: [1, 2], 34: [8]}, "002103;002280;"),
            ({1: range(1, 9)}, "0001FF;"),           # all eight zones by number
            ("0021FF;", "0021FF;"),                  # a ready string passes through
            ({33: "1-3,5"}, "002117;"),              # ranges as orvactl takes them
            ({33: "8", 34: " 2 - 4 "}, "002180;00220E;"),
        ]
        for zones, text in cases:
            self.assertEqual(orvasdk.zone_string(zones), text, zones)

    def test_refusals(self):
        for zones in ({33: 0}, {33: [9]}, {33: []}, {70000: "all"}, {33: "3-1"}, {33: "1-9"},
                      {33: "1,,2"}, {33: "x"}, {33: ""}):
            with self.assertRaises(ValueError, msg=zones):
                orvasdk.zone_string(zones)


class Settings(unittest.TestCase):
    def test_good_values_are_taken(self):
        orvasdk.set_node_id(9501)
        orvasdk.set_audio_stream_format(0)
        orvasdk.set_first_multicast_ip(" 225.0.0.1 ")
        orvasdk.set_nic(os.environ["ORVA_LAB_IP_0"])
        orvasdk.enable_callback_log(False)

    def test_refusals_raise_with_the_export_and_its_meaning(self):
        cases = [
            (orvasdk.set_node_id, 9499, "Orva_SetNodeID"),
            (orvasdk.set_node_id, 10000, "Orva_SetNodeID"),
            (orvasdk.set_audio_stream_format, 2, "Orva_SetAudioStreamFormat"),
            (orvasdk.set_first_multicast_ip, "10.0.0.1", "Orva_SetFirstMulticastIP"),
            (orvasdk.set_first_multicast_ip, "225.0.1", "Orva_SetFirstMulticastIP"),
            (orvasdk.set_nic, "127.0.0.1", "Orva_SetNIC"),
            (orvasdk.stop_task, 0, "Orva_StopTask"),
            (orvasdk.get_task_status, 50001, "Orva_GetTaskStatus"),
        ]
        for fn, arg, export in cases:
            with self.assertRaises(orvasdk.BadArgumentError, msg=(export, arg)) as ctx:
                fn(arg)
            self.assertEqual(ctx.exception.function, export)
            self.assertEqual(ctx.exception.code, -1)
            self.assertIn(export, str(ctx.exception))
            self.assertIsInstance(ctx.exception, ValueError)

    def test_second_initialize_is_refused(self):
        orvasdk.set_node_id(9502)  # starts the library
        with self.assertRaises(orvasdk.BadArgumentError) as ctx:
            orvasdk.initialize()
        self.assertIn("already started", ctx.exception.meaning)

    def test_non_text_argument_is_a_type_error(self):
        with self.assertRaises(TypeError):
            orvasdk.set_nic(None)

    def test_pacer_holds_the_period(self):
        pacer = orvasdk.Pacer(20)
        start = time.monotonic()
        elapsed = []
        for _ in range(10):
            pacer.start()
            elapsed.append(pacer.end())
        total = time.monotonic() - start
        self.assertGreaterEqual(total, 0.18)
        self.assertLess(total, 0.40)
        # The pacer carries each period's error into the next, so one late
        # wake-up on a loaded machine is made up by the periods after it:
        # bound the typical period tightly and a single one loosely.
        self.assertTrue(17 <= sorted(elapsed)[len(elapsed) // 2] <= 23, elapsed)
        self.assertTrue(all(10 <= e <= 60 for e in elapsed), elapsed)



class Tasks(unittest.TestCase):
    def setUp(self):
        try:
            orvasdk.stop_task(1)
        except orvasdk.BadArgumentError:
            self.skipTest("the broadcast engine is not in this build")

    def test_no_task_runs_at_first(self):
        self.assertEqual(orvasdk.get_running_tasks(), [])
        self.assertEqual(orvasdk.get_task_status(1), orvasdk.TaskStatus.NONE)
        with self.assertRaises(orvasdk.NotReadyError) as ctx:
            orvasdk.send_audio_stream(1, b"\0" * 4096)  # no such task
        self.assertEqual(ctx.exception.code, -2)
        with self.assertRaises(orvasdk.BadArgumentError):
            orvasdk.add_zones(1, "0021FF;")  # names no registered station


class Registry(unittest.TestCase):
    def setUp(self):
        if not registry_available():
            self.skipTest("the device registry is not in this build")

    def test_add_list_remove(self):
        orvasdk.add_device(40, orvasdk.DeviceType.ZOD_V3, "10.213.0.40")
        orvasdk.add_device(7, orvasdk.DeviceType.ZOD_V2, "10.213.0.7")
        orvasdk.add_device(5000, orvasdk.DeviceType.VUMA, "10.213.0.50")
        try:
            self.assertEqual(orvasdk.get_device_list()[:3], [
                orvasdk.Device(7, 0, "10.213.0.7"), orvasdk.Device(40, 1, "10.213.0.40"),
                orvasdk.Device(5000, 2, "10.213.0.50")])
            self.assertIn("7   0 10.213.0.7;", orvasdk.get_device_list_text())
        finally:
            for device in (40, 7, 5000):
                orvasdk.remove_device(device)
        self.assertEqual([d for d in orvasdk.get_device_list() if d.id in (7, 40, 5000)], [])

    def test_types_by_name(self):
        cases = [("zod2", 0), ("zod3", 1), ("VUMA", 2), ("qel", 3), ("virtual", 9),
                 ("intercom", 10), ("ZOD_V3", 1), ("1", 1), (orvasdk.DeviceType.QEL, 3)]
        for name, number in cases:
            with self.subTest(type=name):
                device = 5001 if number == 2 else 7001 if number == 3 else \
                    5101 if number == 10 else 41
                orvasdk.add_device(device, name, "" if number in (9, 10) else "10.213.0.41")
                try:
                    self.assertIn(device, [d.id for d in orvasdk.get_device_list()
                                           if d.type == number])
                finally:
                    orvasdk.remove_device(device)
        for name in ("zod4", "", "paging"):
            with self.subTest(type=name), self.assertRaises(ValueError):
                orvasdk.add_device(41, name, "10.213.0.41")

    def test_refusals(self):
        cases = [
            (1000, 1, "10.213.0.9"),     # zone control station id above 999
            (33, 11, "10.213.0.9"),      # no such type
            (33, 1, "127.0.0.1"),        # loopback is not a device address
            (4999, 2, "10.213.0.9"),     # paging station id below 5000
        ]
        for args in cases:
            with self.assertRaises(orvasdk.BadArgumentError, msg=args) as ctx:
                orvasdk.add_device(*args)
            self.assertEqual(ctx.exception.function, "Orva_AddDevice")
        with self.assertRaises(orvasdk.BadArgumentError):
            orvasdk.remove_device(444)


@unittest.skipUnless(os.path.isdir(os.path.join(FAKES, "orvafake")), "no fake devices")
class WithFakeStation(unittest.TestCase):
    """Status callbacks from a fake zone control station on lab host 1."""

    @classmethod
    def setUpClass(cls):
        if not registry_available():
            raise unittest.SkipTest("the device registry is not in this build")
        cls.ip = os.environ["ORVA_LAB_IP_1"]
        env = dict(os.environ, PYTHONPATH=FAKES)
        cls.fake = subprocess.Popen(
            ["ip", "netns", "exec", os.environ["ORVA_LAB_NS_1"], sys.executable, "-m",
             "orvafake", "station", "--id", "33", "--bind", cls.ip, "--duration", "60"],
            env=env, stdout=subprocess.PIPE, text=True)
        line = cls.fake.stdout.readline()
        if "ready" not in line:
            cls.fake.kill()
            raise RuntimeError("fake station did not start")

    @classmethod
    def tearDownClass(cls):
        cls.fake.kill()
        cls.fake.wait(10)

    def control(self, request):
        import json
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            s.sendto(json.dumps(request).encode(), (self.ip, 28999))
            return json.loads(s.recvfrom(65535)[0])

    def test_status_reaches_python_and_callback_errors_are_contained(self):
        seen, zones, threads = [], [], set()
        hook_calls = []
        orvasdk.callback_error_hook = lambda name, exc: hook_calls.append((name, str(exc)))

        def on_status(status):
            threads.add(threading.get_ident())
            seen.append(status)

        def on_zone(status):
            zones.append(status)
            raise RuntimeError("host bug")

        orvasdk.set_device_callback(zod_status=on_status, zone_status=on_zone)
        self.control({"op": "status", "fields": {"deviceFault": 3, "zoneState": [1] * 8}})
        orvasdk.add_device(33, orvasdk.DeviceType.ZOD_V3, self.ip)
        try:
            self.assertTrue(wait_for(lambda: any(s.device_id == 33 and s.state == 1
                                                 for s in seen), 8), seen)
            online = [s for s in seen if s.state == 1][-1]
            self.assertEqual(online.fault, 3)
            self.assertEqual(len(online.amplifiers), 8)
            self.assertNotIn(threading.get_ident(), threads)
            self.assertTrue(wait_for(lambda: hook_calls, 5))
            self.assertEqual(hook_calls[0], ("zone_status", "host bug"))
            # A full report can carry the new station before it has answered
            # (offline, zones idle); the report that follows its answer carries
            # the zone states it gave.
            self.assertTrue(wait_for(lambda: any(z.states == (1,) * 8 for z in zones), 8),
                            [z.states for z in zones])
            # The library keeps calling after a callback raised.
            count = len(seen)
            self.control({"op": "status", "fields": {"deviceFault": 0}, "report": True})
            self.assertTrue(wait_for(lambda: len(seen) > count, 8))
        finally:
            orvasdk.set_device_callback()
            orvasdk.remove_device(33)
            orvasdk.callback_error_hook = orvasdk._report_callback_error


def pending(export):
    """True when the library of this tree does not implement `export` yet."""
    try:
        with open(os.path.join(SOURCE_DIR, "src", "core", "pending_exports.cpp")) as f:
            return (" %s(" % export) in f.read()
    except OSError:
        return False


SIM = os.path.join(SOURCE_DIR, "tools", "orva-sim", "orva-sim")
STREAM_EXPORTS = ("Orva_StartAudioStreamTask", "Orva_SendAudioStreamProc", "Orva_StopTask")


@unittest.skipUnless(os.path.isdir(os.path.join(FAKES, "orvafake")), "no fake devices")
@unittest.skipIf(any(pending(e) for e in STREAM_EXPORTS), "no broadcast engine in this build")
class BroadcastIntoSimulator(unittest.TestCase):
    """A stream task from Python into a station simulated by orva-sim."""

    def setUp(self):
        import tempfile
        self.dir = tempfile.mkdtemp()
        self.ip = os.environ["ORVA_LAB_IP_2"]
        conf = os.path.join(self.dir, "site.conf")
        with open(conf, "w") as f:
            f.write("device 44 zod3 %s\n" % self.ip)
        ns = os.environ["ORVA_LAB_NS_2"]
        self.sim = subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, SIM, "--config", conf, "--record",
             os.path.join(self.dir, "audio"), "--duration", "60"],
            env=dict(os.environ, ORVA_LAB_NS=ns), stdout=subprocess.PIPE, text=True)
        self.assertIn("orva-sim ready", self.sim.stdout.readline())

    def tearDown(self):
        self.sim.terminate()
        self.sim.wait(10)
        self.sim.stdout.close()

    def test_task_goes_through_its_states_and_the_zone_hears_the_tone(self):
        import json
        import math
        import wave
        statuses = []
        orvasdk.set_device_callback(task_status=statuses.append)
        orvasdk.add_device(44, orvasdk.DeviceType.ZOD_V3, self.ip)
        try:
            orvasdk.start_audio_stream_task(5, {44: [3]}, volume=100, priority=120)
            with self.assertRaises(orvasdk.BusyError):  # already queued or broadcasting
                orvasdk.start_audio_stream_task(5, {44: [3]})
            self.assertTrue(wait_for(lambda: (5, 2) in statuses, 8), statuses)
            self.assertEqual(statuses[0], (5, orvasdk.TaskStatus.QUEUED))
            self.assertIn(5, orvasdk.get_running_tasks())
            tone = [int(6000 * math.sin(2 * math.pi * 500 * i / 44100)) for i in range(44100)]
            pcm = struct_pack(tone)
            pacer = orvasdk.Pacer(20)
            for k in range(0, len(pcm), 1764):
                pacer.start()
                orvasdk.send_audio_stream(5, pcm[k:k + 1764])
                pacer.end()
            orvasdk.send_audio_stream(5, bytes(4096))
            time.sleep(0.3)
            orvasdk.stop_task(5)
            self.assertTrue(wait_for(lambda: statuses[-1] == (5, 0), 3), statuses)
            self.assertEqual(orvasdk.get_task_status(5), orvasdk.TaskStatus.NONE)
        finally:
            orvasdk.set_device_callback()
            orvasdk.remove_device(44)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(3)
            s.sendto(json.dumps({"op": "close-recordings"}).encode(), (self.ip, 28999))
            files = json.loads(s.recvfrom(65535)[0])["files"]
        self.assertEqual([os.path.basename(f[0]) for f in files], ["zod44-zone3-task5.wav"])
        sent = os.path.join(self.dir, "sent.wav")
        with wave.open(sent, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(pcm)
        out = subprocess.run([SIM, "compare", sent, files[0][0], "--min-snr",
                              "15"], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


@unittest.skipUnless(os.path.isdir(os.path.join(FAKES, "orvafake")), "no fake devices")
class StationRequests(unittest.TestCase):
    """Version, voice-alarm mode and volume of a station simulated by orva-sim."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.dir = tempfile.mkdtemp()
        cls.ip = os.environ["ORVA_LAB_IP_1"]
        conf = os.path.join(cls.dir, "site.conf")
        with open(conf, "w") as f:
            f.write("device 45 zod3 %s version=py-45\n" % cls.ip)
        ns = os.environ["ORVA_LAB_NS_1"]
        cls.sim = subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, SIM, "--config", conf, "--record",
             os.path.join(cls.dir, "audio"), "--duration", "60"],
            env=dict(os.environ, ORVA_LAB_NS=ns), stdout=subprocess.PIPE, text=True)
        if "orva-sim ready" not in cls.sim.stdout.readline():
            cls.sim.kill()
            raise RuntimeError("orva-sim did not start")
        if not registry_available():
            cls.tearDownClass()
            raise unittest.SkipTest("the device registry is not in this build")
        cls.volumes = []
        orvasdk.set_device_callback(zod_volume=cls.volumes.append)
        orvasdk.add_device(45, orvasdk.DeviceType.ZOD_V3, cls.ip)

    @classmethod
    def tearDownClass(cls):
        try:
            orvasdk.set_device_callback()
            orvasdk.remove_device(45)
        except orvasdk.OrvaError:
            pass
        cls.sim.terminate()
        cls.sim.wait(10)
        cls.sim.stdout.close()

    @unittest.skipIf(pending("Orva_GetDeviceVersion"), "not in this build")
    def test_version(self):
        self.assertIn("APP:py-45", orvasdk.get_device_version(45))
        orvasdk.add_device(46, orvasdk.DeviceType.ZOD_V3, "10.213.0.99")  # nobody there
        try:
            with self.assertRaises(orvasdk.NoAnswerError) as ctx:
                orvasdk.get_device_version(46)
            self.assertEqual(ctx.exception.code, -2)
        finally:
            orvasdk.remove_device(46)

    @unittest.skipIf(pending("Orva_EnterVAMode"), "not in this build")
    def test_voice_alarm_refusals(self):
        orvasdk.enter_va_mode(45, 200)
        orvasdk.exit_va_mode(45, 200)
        for zod, priority in ((0, 200), (1000, 200), (45, 0), (45, 256)):
            with self.assertRaises(orvasdk.BadArgumentError, msg=(zod, priority)):
                orvasdk.enter_va_mode(zod, priority)

    @unittest.skipIf(pending("Orva_SetVolume"), "not in this build")
    def test_volume_reading_has_ten_entries_for_the_second_generation(self):
        orvasdk.set_volume(45, [7, None, 9])
        self.assertTrue(wait_for(lambda: self.volumes, 5))
        device, levels = self.volumes[-1]
        self.assertEqual(device, 45)
        self.assertEqual(len(levels), 10)
        self.assertEqual((levels[0], levels[2]), (7, 9))
        with self.assertRaises(orvasdk.BadArgumentError) as ctx:
            orvasdk.set_volume(45, [20])
        self.assertEqual(ctx.exception.code, -2)


def struct_pack(samples):
    import struct
    return struct.pack("<%dh" % len(samples), *samples)


def tearDownModule():
    orvasdk.deinitialize()
    with unittest.TestCase().assertRaises(orvasdk.BadArgumentError):
        orvasdk.initialize()


if __name__ == "__main__":
    unittest.main()
