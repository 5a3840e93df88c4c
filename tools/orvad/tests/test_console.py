"""The web console in headless Chromium on lab host 0, against orvad and two
stations simulated by orva-sim on hosts 1 and 2."""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_orvad import (IP, SOURCE_DIR, TOKENS, EventStream, Orvad, free_port,  # noqa: E402
                        new_recording, read_logs, recordings, site_toml, start_sims,
                        wait_until, websockets)

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as ChromeService
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
except ImportError:  # Debian's python3-selenium
    webdriver = None

CONSOLE = os.path.join(SOURCE_DIR, "tools", "orvad", "console")
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")
SHOTS = os.environ.get("ORVA_CONSOLE_SHOTS", "")  # where screenshots go, when set
RATE = 44100
if os.environ.get("ORVA_REQUIRE_BROWSER") and not (webdriver and websockets and os.path.exists(CHROMEDRIVER)):
    sys.exit("the browser tests need chromium-driver, python3-selenium and python3-websockets"
             " (scripts/install-deps)")
TALK_HZ = 880.0


def browser(profile, fake_audio=None, width=1100, height=860):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-extensions", "--disable-dev-shm-usage",
                 "--autoplay-policy=no-user-gesture-required",
                 "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height)):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    if fake_audio:
        opts.add_argument("--use-fake-ui-for-media-stream")
        opts.add_argument("--use-fake-device-for-media-stream")
        opts.add_argument("--use-file-for-fake-audio-capture=" + fake_audio)
    driver = webdriver.Chrome(service=ChromeService(CHROMEDRIVER), options=opts)
    driver.set_script_timeout(10)
    return driver


def dominant_hz(samples):
    x = np.asarray(samples, dtype=np.float64)
    x = x - x.mean()
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return np.argmax(spectrum) * RATE / len(x)


def sine_snr_db(samples, hz):
    """SNR of a sine of known frequency: the least-squares fit against the rest."""
    x = np.asarray(samples, dtype=np.float64)
    t = np.arange(len(x)) / RATE
    basis = np.stack([np.sin(2 * np.pi * hz * t), np.cos(2 * np.pi * hz * t), np.ones_like(t)], 1)
    coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
    fit = basis @ coef
    noise = x - fit
    return 10 * math.log10(np.sum((fit - coef[2]) ** 2) / max(np.sum(noise ** 2), 1e-20))


def text_of(driver, css):
    """The text of an element; by script, since live updates replace the elements."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : ''", css)


def sim_inject(conf, *args):
    out = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "orva-sim", "orva-sim"),
                          "--config", conf, "inject"] + [str(a) for a in args],
                         capture_output=True, text=True, timeout=20)
    if out.returncode != 0:
        raise RuntimeError("orva-sim inject %s: %s" % (args, out.stderr))


def wav_frames(path):
    if not os.path.exists(path):
        return 0
    with wave.open(path) as w:
        return w.getnframes()


def wav_tail(path, start):
    with wave.open(path) as w:
        w.setpos(start)
        data = w.readframes(w.getnframes() - start)
    return np.frombuffer(data, dtype="<i2").astype(np.float64) / 32768


@unittest.skipUnless(IP[2] and webdriver and websockets and os.path.exists(CHROMEDRIVER),
                     "needs the network lab, chromium-driver, python3-selenium, -websockets")
class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.sim_conf, cls.rec, cls.sims, cls.sim_logs = start_sims(cls.dir, duration=300)
        cls.port = free_port()
        text = site_toml(cls.port, os.path.join(cls.dir, "events.db"))
        cls.text = text.replace("[api]\n", '[api]\nstatic_dir = "%s"\n' % CONSOLE, 1)
        cls.orvad = Orvad(cls.dir, cls.text)
        cls.drivers = []
        if not cls.orvad.wait_ready():
            out = cls.orvad.output()
            cls.tearDownClass()
            raise RuntimeError("orvad did not start: " + out)
        wait_until(lambda: cls.orvad.request("GET", "/api/v1/status")[1]["online"] == 2, 10)
        # The fake microphone: a steady tone, 44.1 kHz mono 16-bit.
        cls.mic = os.path.join(cls.dir, "mic.wav")
        t = np.arange(RATE * 20) / RATE
        with wave.open(cls.mic, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes((0.5 * 32767 * np.sin(2 * np.pi * TALK_HZ * t)).astype("<i2").tobytes())
        cls.op = cls.open_browser("operator", fake_audio=cls.mic)
        # Station 33 stops answering now; the library declares it offline
        # after 60 s without an answer, which the last tests see.
        cls.silent_since = time.monotonic()
        sim_inject(cls.sim_conf, 33, "silent", "on")

    @classmethod
    def open_browser(cls, role, **kwargs):
        profile = tempfile.mkdtemp(dir=cls.dir)
        driver = browser(profile, **kwargs)
        cls.drivers.append(driver)
        driver.get("http://127.0.0.1:%d/" % cls.port)
        driver.find_element(By.ID, "token").send_keys(TOKENS[role])
        driver.find_element(By.CSS_SELECTOR, "#login-form button").click()
        if not wait_until(lambda: driver.find_elements(By.ID, "whoami") and
                          driver.find_element(By.ID, "conn").get_attribute("data-state") == "up", 10):
            raise RuntimeError("the console did not log in: " + driver.page_source[:2000])
        return driver

    @classmethod
    def tearDownClass(cls):
        for d in cls.drivers:
            d.quit()
        if cls.orvad.proc.poll() is None:
            cls.orvad.stop()
        for p in cls.sims:
            p.terminate()
            p.wait(10)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def req(self, *args, **kwargs):
        return self.orvad.request(*args, **kwargs)

    def inject(self, *args):
        sim_inject(self.sim_conf, *args)

    def go(self, driver, page):
        driver.execute_script("location.hash = arguments[0]", page)
        wait_until(lambda: driver.find_element(By.ID, "page").get_attribute("data-page") == page, 5)

    def shot(self, driver, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            driver.save_screenshot(os.path.join(SHOTS, name))

    def page_lag(self, driver, seen, since):
        """Seconds from `since` until the page's DOM satisfies `seen` (a JS expression)."""
        got = wait_until(lambda: driver.execute_script("return !!(" + seen + ")"), 5, 0.02)
        lag = time.monotonic() - since
        self.assertTrue(got, seen)
        return lag

    def test_overview_follows_a_fault_and_a_task(self):
        d = self.op
        self.go(d, "overview")
        stream = EventStream(self.port, TOKENS["viewer"])
        lags = {}
        try:
            # A fault: from orvad's event to the page.
            self.inject(34, "fault", 5)
            self.assertTrue(stream.wait_for(lambda e: e["type"] == "station" and
                                            e["data"]["id"] == 34 and e["data"]["fault"] == 5))
            t = stream.arrival([e for _, e in stream.events
                                if e["type"] == "station" and e["data"]["fault"] == 5][0])
            lags["fault"] = self.page_lag(
                d, "document.querySelector('tr[data-device=\"34\"][data-fault=\"5\"]')", t)
            self.assertIn("fault 5", text_of(d, 'tr[data-device="34"]'))

            # A task starting: its row and the zone's source.
            status, a = self.req("POST", "/api/v1/announcements",
                                 {"zones": ["Concourse"], "message": "long", "priority": 150},
                                 role="operator")
            self.assertEqual(status, 201, a)
            ev = stream.wait_for(lambda e: e["type"] == "task" and e["data"]["id"] == a["id"])
            self.assertTrue(ev)
            t = stream.arrival(ev)
            lags["task"] = self.page_lag(
                d, "document.querySelector('tr[data-task=\"%d\"]')" % a["id"], t)
            zone_src = ("document.querySelector('tr[data-zone=\"Concourse\"]').textContent"
                        ".includes('announcement %d')" % a["id"])
            self.assertTrue(wait_until(lambda: d.execute_script("return " + zone_src), 5))
            row = text_of(d, 'tr[data-task="%d"]' % a["id"])
            self.assertIn("Concourse", row)
            self.assertIn("150", row)
            self.shot(d, "console-overview.png")
            self.req("DELETE", "/api/v1/announcements/%d" % a["id"], role="operator")
            t = time.monotonic()
            self.page_lag(d, "!document.querySelector('tr[data-task=\"%d\"]')" % a["id"], t)
        finally:
            self.inject(34, "fault", 0)
            stream.close()
        print("page behind orvad: " + ", ".join("%s %.0f ms" % (k, v * 1000) for k, v in lags.items()))
        for what, lag in lags.items():
            self.assertLess(lag, 1.0, what)

    def test_announcement_started_from_the_page_reaches_the_zone(self):
        d = self.op
        self.go(d, "announce")
        known = recordings(self.rec, 34, 1)
        Select(d.find_element(By.ID, "ann-message")).select_by_value("short")
        d.find_element(By.CSS_SELECTOR, '#ann-zones input[value="Concourse"]').click()
        prio = d.find_element(By.ID, "ann-priority")
        prio.clear()
        prio.send_keys("130")
        self.shot(d, "console-announce.png")
        d.find_element(By.ID, "ann-start").click()
        status = lambda: d.find_element(By.ID, "ann-status").get_attribute("data-status")
        self.assertTrue(wait_until(lambda: status() == "ended", 15),
                        d.find_element(By.ID, "ann-status").text)
        rows = self.req("GET", "/api/v1/log?kind=task.start&limit=1")[1]["entries"]
        self.assertEqual(rows[0]["actor"], "user:operator")
        self.assertTrue(wait_until(
            lambda: wav_frames(new_recording(self.rec, 34, 1, known)) > 0.9 * RATE, 5))
        path, before = new_recording(self.rec, 34, 1, known), 0
        audio = wav_tail(path, before)
        self.assertAlmostEqual(dominant_hz(audio), 1000, delta=10)
        # Both fields of the form reached orvad.
        ident = int(d.find_element(By.ID, "ann-status").text.split()[1].rstrip(":"))
        a = self.req("GET", "/api/v1/announcements/%d" % ident)[1]
        self.assertEqual((a["priority"], a["zones"], a["message"]), (130, ["Concourse"], "short"))

    def test_listen_gets_the_zone_audio_into_the_audio_graph(self):
        d = self.op
        self.go(d, "listen")
        Select(d.find_element(By.ID, "listen-zone")).select_by_value("34:1")
        d.find_element(By.ID, "listen-start").click()
        self.assertTrue(wait_until(lambda: "listening" in d.find_element(By.ID, "listen-status").text, 5))
        status, a = self.req("POST", "/api/v1/announcements",
                             {"zones": ["Concourse"], "message": "long"}, role="operator")
        self.assertEqual(status, 201, a)
        try:
            got = wait_until(lambda: d.execute_script(
                "return orvaConsole.listen.received") > 2 * RATE, 15)
            self.assertTrue(got, d.execute_script("return orvaConsole.listen.received"))
            time.sleep(0.5)
            tail = d.execute_script(
                "const t = orvaConsole.listen.tail; const n = t.reduce((a, b) => a + b.length, 0);"
                "const out = new Float32Array(n); let o = 0; for (const b of t) { out.set(b, o); o += b.length; }"
                "return Array.from(out.subarray(n - 22050));")
            played, rms = d.execute_script("return [orvaConsole.listen.played, orvaConsole.listen.rms]")
        finally:
            self.req("DELETE", "/api/v1/announcements/%d" % a["id"], role="operator")
            d.find_element(By.ID, "listen-stop").click()
        self.assertAlmostEqual(dominant_hz(tail), 600, delta=10)
        self.assertGreater(sine_snr_db(tail, 600), 20)
        # The player worklet played it: samples went through the audio graph at a real level.
        self.assertGreater(played, RATE)
        self.assertGreater(rms, 0.05)

    def test_talk_sends_the_microphone_in_blocks(self):
        d = self.op
        self.go(d, "talk")
        d.find_element(By.CSS_SELECTOR, '#talk-zones input[value="Concourse"]').click()
        ptt = d.find_element(By.ID, "ptt")
        known = recordings(self.rec, 34, 1)
        ActionChains(d).move_to_element(ptt).click_and_hold().perform()
        try:
            self.assertTrue(wait_until(lambda: d.find_element(By.ID, "ptt").get_attribute("aria-pressed")
                                       == "true", 3))
            level = wait_until(lambda: float(d.find_element(By.ID, "talk-level").get_attribute("value")
                                             or 0) > 0.3, 5)
            time.sleep(3)
            status = d.find_element(By.ID, "talk-status").text
            blocks = d.execute_script("return orvaConsole.talk.recent.map(b => Array.from(b))")
            sent = d.execute_script("return orvaConsole.talk.sent")
        finally:
            ActionChains(d).release().perform()
        self.assertTrue(level, "the level meter stayed low")
        self.assertTrue(wait_until(lambda: d.find_element(By.ID, "talk-status").text == "idle", 3))
        # The blocks the page makes: 2048 samples of 16-bit PCM at 44.1 kHz
        # holding the fake microphone's tone.
        self.assertGreaterEqual(len(blocks), 10)
        self.assertTrue(all(len(b) == 2048 for b in blocks))
        pcm = np.concatenate([np.asarray(b, dtype=np.float64) for b in blocks[-10:]]) / 32768
        self.assertAlmostEqual(dominant_hz(pcm), TALK_HZ, delta=5)
        snr = sine_snr_db(pcm, TALK_HZ)
        print("talk blocks: %d made, %d sent, SNR %.1f dB (%s)" % (len(blocks), sent, snr, status))
        self.assertGreater(snr, 30)
        self.assertEqual(status, "talking")
        self.assertGreater(sent, 40)  # about 3 s of 2048-sample blocks
        # The zone played it: the tone is in its recording, through the ADPCM stream.
        rows = self.req("GET", "/api/v1/log?kind=task.&limit=20")[1]["entries"]
        self.assertTrue(any(r["kind"] == "task.start" and r["message"].startswith("talk ")
                            and r["actor"] == "user:operator" for r in rows), rows)
        self.assertTrue(wait_until(
            lambda: wav_frames(new_recording(self.rec, 34, 1, known)) > 2 * RATE, 5),
            sorted(recordings(self.rec, 34, 1) - known))
        path, before = new_recording(self.rec, 34, 1, known), 0
        heard = wav_tail(path, before)
        middle = heard[len(heard) // 2 - RATE // 2:len(heard) // 2 + RATE // 2]
        self.assertAlmostEqual(dominant_hz(middle), TALK_HZ, delta=5)
        zone_snr = sine_snr_db(middle, TALK_HZ)
        print("talk in the zone: %.1f s recorded, SNR %.1f dB" % (len(heard) / RATE, zone_snr))
        self.assertGreater(zone_snr, 25)  # 30.7 dB measured: IMA ADPCM of a loud tone
        self.assertTrue(wait_until(lambda: not [a for a in self.req("GET", "/api/v1/announcements")[1]
                                                ["announcements"] if a["message"] == "talk"
                                                and a["status"] in ("queued", "broadcasting", "stopping")], 5))

    def test_a_viewer_sees_no_acting_controls_and_the_api_refuses_anyway(self):
        v = self.open_browser("viewer", width=390, height=844)  # a phone's screen
        # Controls a viewer may use: navigation, logging out, listening, reading the log.
        allowed = {"listen-start", "listen-stop", "log-newer", "log-older", "logout", "show"}
        for page in ("overview", "announce", "talk", "listen", "volume", "va", "calls", "log",
                     "schedules"):
            with self.subTest(page=page):
                self.go(v, page)
                time.sleep(0.2)
                acting = v.execute_script(
                    "return [...document.querySelectorAll('#page button, #page input[type=range],"
                    " #page form')].map(e => e.id || e.textContent.trim().toLowerCase() || e.tagName)"
                    ".filter(x => x !== 'log-form')")
                self.assertEqual([x for x in acting if x not in allowed], [], page)
        self.go(v, "overview")
        time.sleep(0.3)
        self.shot(v, "console-phone.png")
        # Nothing is wider than the screen but the tables, which scroll.
        wide = v.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(wide, v.execute_script("return window.innerWidth"))
        calls = [
            ("POST", "/announcements", {"zones": ["Concourse"], "message": "short"}),
            ("PUT", "/zones/Concourse/volume", {"volume": 3}),
            ("PUT", "/va", {"enabled": True}),
            ("PUT", "/schedules/every%20few%20seconds", {"enabled": True}),
            ("POST", "/schedules/every%20few%20seconds/run", None),
        ]
        for method, path, body in calls:
            with self.subTest(method=method, path=path):
                status = v.execute_async_script(
                    "const done = arguments[3]; fetch('/api/v1' + arguments[1], {method: arguments[0],"
                    " headers: {Authorization: 'Bearer ' + orvaConsole.state.token,"
                    " 'Content-Type': 'application/json'}, body: arguments[2]})"
                    ".then(r => done(r.status), e => done(String(e)));",
                    method, path, json.dumps(body) if body is not None else None)
                self.assertEqual(status, 403)

    def test_volume_schedule_and_log_pages(self):
        d = self.op
        self.go(d, "volume")
        slider = d.find_element(By.ID, "vol-Concourse")
        d.execute_script("arguments[0].focus()", slider)
        for _ in range(19):
            slider.send_keys(Keys.ARROW_LEFT)
        slider.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT, Keys.ARROW_RIGHT)
        self.assertTrue(wait_until(lambda: [r for r in self.req(
            "GET", "/api/v1/log?kind=volume.set&limit=5")[1]["entries"] if "user:operator" == r["actor"]], 5))
        self.go(d, "schedules")
        before = len(self.req("GET", "/api/v1/log?kind=task.start&limit=1000")[1]["entries"])
        d.find_element(By.CSS_SELECTOR, '[aria-label="Run every few seconds now"]').click()
        self.assertTrue(wait_until(lambda: len(self.req(
            "GET", "/api/v1/log?kind=task.start&limit=1000")[1]["entries"]) > before, 5))
        # The event log: a kind prefix and pages of 2 rows, newest first
        # (once the run's announcement has ended and is logged).
        self.assertTrue(wait_until(lambda: not [a for a in self.req("GET", "/api/v1/announcements")[1]
                                                ["announcements"] if not a["ended"]], 10))
        time.sleep(0.3)
        self.go(d, "log")
        d.find_element(By.ID, "log-kind").send_keys("task.")
        rows = d.find_element(By.ID, "log-limit")
        rows.clear()
        rows.send_keys("2", Keys.ENTER)
        kinds = lambda: d.execute_script(
            "return [...document.querySelectorAll('#log-rows tbody tr')]"
            ".map(r => r.cells[1].textContent + ' ' + r.cells[4].textContent)")
        self.assertTrue(wait_until(lambda: len(kinds()) == 2 and all(k.startswith("task.") for k in kinds()), 5),
                        kinds())
        want = [r["kind"] + " " + r["message"]
                for r in self.req("GET", "/api/v1/log?kind=task.&limit=4")[1]["entries"]]
        first = kinds()
        d.find_element(By.ID, "log-older").click()
        self.assertTrue(wait_until(lambda: kinds() != first, 5))
        self.assertEqual(first + kinds(), want)
        d.find_element(By.ID, "log-newer").click()
        self.assertTrue(wait_until(lambda: kinds() == first, 5))

    def test_voice_alarm_mode_needs_the_admin_and_a_confirmation(self):
        admin = self.open_browser("admin")
        self.go(admin, "va")
        mode = lambda: self.req("GET", "/api/v1/devices/34")[1]["va"]["mode"]
        enter = '[aria-label="Enter voice-alarm mode: station 34"]'
        admin.find_element(By.CSS_SELECTOR, enter).click()
        self.assertTrue(admin.execute_script("return document.getElementById('va-dialog').open"))
        self.assertEqual(admin.switch_to.active_element.get_attribute("id"), "va-cancel")
        admin.switch_to.active_element.send_keys(Keys.ENTER)  # cancel: nothing is asked of orvad
        time.sleep(0.3)
        self.assertEqual(mode(), "off")
        admin.find_element(By.CSS_SELECTOR, enter).click()
        admin.find_element(By.ID, "va-confirm").click()
        try:
            self.assertTrue(wait_until(lambda: mode() != "off", 5))
            self.assertTrue(wait_until(lambda: "requested-on" in text_of(admin, "#va-list") or
                                       "unconfirmed" in text_of(admin, "#va-list"), 5))
            rows = self.req("GET", "/api/v1/log?kind=va.enter&limit=1")[1]["entries"]
            self.assertEqual(rows[0]["actor"], "user:admin")
        finally:
            self.req("PUT", "/api/v1/va", {"enabled": False, "stations": [34]}, role="admin")
        # An operator sees the modes but no switch.
        self.go(self.op, "va")
        self.assertEqual(self.op.find_elements(By.CSS_SELECTOR, "#page button"), [])

    def test_zy_a_silent_station_goes_offline_on_the_page(self):
        d = self.op
        self.go(d, "overview")
        stream = EventStream(self.port, TOKENS["viewer"])
        try:
            ev = stream.wait_for(lambda e: e["type"] == "station" and e["data"]["id"] == 33
                                 and not e["data"]["online"], 90 - (time.monotonic() - self.silent_since))
            self.assertTrue(ev, "station 33 did not go offline")
            t = stream.arrival(ev)
            lag = self.page_lag(d, "document.querySelector('tr[data-device=\"33\"][data-online=\"false\"]')", t)
            print("silent station offline after %.0f s, on the page %.0f ms later"
                  % (t - self.silent_since, lag * 1000))
            self.assertIn("offline", text_of(d, 'tr[data-device="33"]'))
            self.assertLess(lag, 1.0)
        finally:
            stream.close()
            self.inject(33, "silent", "off")
        self.assertTrue(wait_until(lambda: "online" in text_of(d, 'tr[data-device="33"]'), 15))

    def test_zz_connection_loss_is_shown_and_recovers(self):
        d = self.op
        self.go(d, "overview")
        self.orvad.stop()
        t = time.monotonic()
        lag = self.page_lag(d, "document.getElementById('conn').dataset.state === 'down'", t)
        self.assertIn("lost", d.find_element(By.ID, "conn").text)
        self.orvad = type(self).orvad = Orvad(self.dir, self.text)
        self.assertTrue(self.orvad.wait_ready())
        self.assertTrue(wait_until(lambda: d.find_element(By.ID, "conn").get_attribute("data-state")
                                   == "up", 10))
        self.assertIn("again", d.find_element(By.ID, "conn").text)
        self.assertLess(lag, 1.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
