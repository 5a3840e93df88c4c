"""orvad's talk WebSocket in the lab: a client's PCM reaches the zone, the
task ends when the socket closes, and the roles and fields are checked."""

import asyncio
import os
import sys
import tempfile
import time
import unittest
import urllib.parse
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_orvad import (IP, TOKENS, Orvad, free_port, new_recording, recordings,  # noqa: E402
                        site_toml, start_sims, wait_until, websockets)

RATE = 44100
HZ = 700.0


def frames(path):
    if not os.path.exists(path):
        return 0
    with wave.open(path) as w:
        return w.getnframes()


def snr_db(x, hz):
    t = np.arange(len(x)) / RATE
    basis = np.stack([np.sin(2 * np.pi * hz * t), np.cos(2 * np.pi * hz * t), np.ones_like(t)], 1)
    coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
    fit = basis @ coef
    return 10 * np.log10(np.sum((fit - coef[2]) ** 2) / np.sum((x - fit) ** 2))


@unittest.skipUnless(IP[2] and websockets, "needs the network lab and python3-websockets")
class Talk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.sim_conf, cls.rec, cls.sims, cls.sim_logs = start_sims(cls.dir, duration=120)
        cls.port = free_port()
        cls.orvad = Orvad(cls.dir, site_toml(cls.port, os.path.join(cls.dir, "events.db")))
        if not cls.orvad.wait_ready():
            out = cls.orvad.output()
            cls.tearDownClass()
            raise RuntimeError("orvad did not start: " + out)
        wait_until(lambda: cls.orvad.request("GET", "/api/v1/status")[1]["online"] == 2, 10)

    @classmethod
    def tearDownClass(cls):
        if cls.orvad.proc.poll() is None:
            cls.orvad.stop()
        for p in cls.sims:
            p.terminate()
            p.wait(10)

    def url(self, query):
        return "ws://127.0.0.1:%d/api/v1/talk?%s" % (self.port, urllib.parse.urlencode(query))

    def talk(self, query, role, pcm=None):
        """Talks `pcm` at the real-time pace; the refusal's status, or None."""
        async def run():
            try:
                async with websockets.connect(
                        self.url(query), extra_headers={"Authorization": "Bearer " + TOKENS[role]}) as ws:
                    start = time.monotonic()
                    for i in range(0, len(pcm), 2048):
                        await ws.send(pcm[i:i + 2048].astype("<i2").tobytes())
                        ahead = start + (i + 2048) / RATE - time.monotonic()
                        if ahead > 0:
                            await asyncio.sleep(ahead)
                return None
            except websockets.exceptions.InvalidStatusCode as e:
                return e.status_code
        return asyncio.run(run())

    def test_the_zone_plays_what_the_client_sends_and_the_task_ends_with_the_socket(self):
        known = recordings(self.rec, 33, 1)
        t = np.arange(3 * RATE) / RATE
        pcm = (0.5 * 32767 * np.sin(2 * np.pi * HZ * t))
        self.assertIsNone(self.talk({"zones": "Platform 2 north\n34:2", "priority": 180},
                                    "operator", pcm))
        tasks = self.orvad.request("GET", "/api/v1/announcements")[1]["announcements"]
        talk = [a for a in tasks if a["message"] == "talk"][-1]
        self.assertEqual((talk["priority"], talk["zones"]), (180, ["Platform 2 north", "34:2"]))
        ended = wait_until(lambda: self.orvad.request(
            "GET", "/api/v1/announcements/%d" % talk["id"])[1]["status"] == "ended", 5)
        self.assertTrue(ended)
        self.assertTrue(wait_until(
            lambda: frames(new_recording(self.rec, 33, 1, known)) > 2.5 * RATE, 5))
        path, before = new_recording(self.rec, 33, 1, known), 0
        with wave.open(path) as w:
            w.setpos(before)
            heard = np.frombuffer(w.readframes(w.getnframes() - before), "<i2") / 32768.0
        self.assertGreater(len(heard), 2.8 * RATE)  # the held audio was let out before the stop
        self.assertLess(len(heard), 3.6 * RATE)
        middle = heard[len(heard) // 2 - RATE // 2:len(heard) // 2 + RATE // 2]
        snr = snr_db(middle, HZ)
        print("talk: %.2f s recorded, SNR %.1f dB" % (len(heard) / RATE, snr))
        self.assertGreater(snr, 25)
        rows = self.orvad.request("GET", "/api/v1/log?kind=task.start&limit=5")[1]["entries"]
        self.assertTrue(any(r["task"] == talk["id"] and r["actor"] == "user:operator" for r in rows))

    def test_refusals(self):
        cases = [
            ({"zones": "Concourse"}, "viewer", 403),
            ({"zones": ""}, "operator", 400),
            ({"zones": "Nowhere"}, "operator", 400),
            ({"zones": "Concourse", "priority": 20}, "operator", 400),
            ({"zones": "Concourse", "volume": "loud"}, "operator", 400),
        ]
        for query, role, status in cases:
            with self.subTest(query=query, role=role):
                self.assertEqual(self.talk(query, role, np.zeros(0)), status)
        running = [a for a in self.orvad.request("GET", "/api/v1/announcements")[1]["announcements"]
                   if a["status"] in ("queued", "broadcasting")]
        self.assertEqual(running, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
