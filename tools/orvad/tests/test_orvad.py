"""orvad inside the network lab, black-box through its API, against an
installation simulated by orva-sim on lab hosts 1 and 2."""

import asyncio
import glob
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import wave

ORVAD = os.environ.get("ORVAD", "orvad")
SOURCE_DIR = os.environ.get("ORVA_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SIM = os.path.join(SOURCE_DIR, "tools", "orva-sim", "orva-sim")
OPENAPI = os.path.join(SOURCE_DIR, "docs", "api", "openapi.yaml")
IP = [os.environ.get("ORVA_LAB_IP_%d" % i, "") for i in range(4)]

try:
    import websockets
except ImportError:  # Debian's python3-websockets
    websockets = None
try:
    import yaml
    import jsonschema
except ImportError:
    yaml = jsonschema = None

TOKENS = {"viewer": "viewer-token-0123456789", "operator": "operator-token-0123456789",
          "admin": "admin-token-0123456789"}


def hash_token(token):
    out = subprocess.run([ORVAD, "--hash-token"], input=token + "\n", capture_output=True,
                         text=True, check=True)
    return out.stdout.strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def site_toml(port, db, extra="", listen_ms=200, check="refuse", interface=None):
    users = "".join('[[user]]\nname = "%s"\nrole = "%s"\ntoken_sha256 = "%s"\n\n'
                    % (role, role, hash_token(tok)) for role, tok in TOKENS.items())
    return """
[site]
name = "Lab site"
node_id = 9501
interface = "%s"
first_multicast = "225.0.0.1"

[api]
listen = "127.0.0.1"
port = %d
media_dir = "%s"

[log]
database = "%s"

[safety]
multicast_check = "%s"
multicast_listen_ms = %d
confirm_seconds = 1.5

[[device]]
id = 33
type = "zod3"
address = "%s"
name = "Platform station"

[[device]]
id = 34
type = "zod2"
address = "%s"
name = "Concourse station"

[[device]]
id = 5001
type = "vuma"
address = "%s"
name = "Paging desk"

[[device]]
id = 5100
type = "intercom"
name = "Control room terminal"

[[zone]]
name = "Platform 2 north"
members = ["33:1-2"]

[[zone]]
name = "Concourse"
members = ["34:1"]

[[group]]
name = "Platform 2"
zones = ["Platform 2 north", "34:2"]

[[message]]
name = "short"
elements = [{ tone = 1000, seconds = 1.0 }]

[[message]]
name = "long"
elements = [{ tone = 600, seconds = 30 }]

[[schedule]]
name = "every few seconds"
cron = "*/3 * * * * *"
message = "short"
zones = ["Concourse"]
enabled = false

%s
%s
""" % (interface or IP[0], port, os.path.join(os.path.dirname(db), "media"), db, check,
       listen_ms, IP[1], IP[2], IP[3] or "10.213.0.99", users, extra)


class Orvad:
    """One orvad process on lab host 0 (or another host's namespace)."""

    def __init__(self, directory, config_text, netns=None):
        self.dir = directory
        self.config = os.path.join(directory, "site.toml")
        with open(self.config, "w") as f:
            f.write(config_text)
        self.port = int(config_text.split("port = ")[1].split()[0])
        self.log = open(os.path.join(directory, "orvad-%d.log" % time.monotonic_ns()), "w+")
        cmd = [ORVAD, "--config", self.config]
        if netns:
            cmd = ["ip", "netns", "exec", netns] + cmd
        self.proc = subprocess.Popen(cmd, cwd=directory, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def wait_ready(self, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if "orvad: ready" in self.output():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        finally:
            self.log.close()

    def request(self, method, path, body=None, role="viewer", token=None, raw=None,
                headers=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None
                                            else None)
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data,
                                     method=method)
        tok = token if token is not None else TOKENS.get(role)
        if tok:
            req.add_header("Authorization", "Bearer " + tok)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                text = r.read().decode()
                ctype = r.headers.get("Content-Type", "")
                return r.status, (json.loads(text) if "json" in ctype else text)
        except urllib.error.HTTPError as e:
            text = e.read().decode()
            return e.code, json.loads(text) if text.startswith("{") else text


class EventStream:
    """The WebSocket event stream, collected on a thread of its own."""

    def __init__(self, port, token, query=""):
        self.events = []  # (seconds from the event's time to its arrival, event)
        self.arrivals = []  # the events' arrivals, on the monotonic clock
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.closed = False
        self.error = None
        url = "ws://127.0.0.1:%d/api/v1/stream%s" % (port, query)
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._run, args=(url, token), daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self, url, token):
        async def main():
            try:
                async with websockets.connect(
                        url, extra_headers={"Authorization": "Bearer " + token},
                        max_size=1 << 20) as ws:
                    self.ws = ws
                    self.ready.set()
                    async for message in ws:
                        e = json.loads(message)
                        with self.lock:
                            self.events.append((time.time() - e["time"], e))
                            self.arrivals.append(time.monotonic())
            except Exception as e:  # reported by the tests that look
                self.error = e
                self.ready.set()
            self.closed = True
        self.loop.run_until_complete(main())

    def arrival(self, event):
        """When `event` arrived, on the monotonic clock."""
        with self.lock:
            for (_, e), t in zip(self.events, self.arrivals):
                if e is event:
                    return t
        raise KeyError("event not received")

    def wait_for(self, pred, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.lock:
                for t, e in self.events:
                    if pred(e):
                        return e
            time.sleep(0.02)
        return None

    def close(self):
        if hasattr(self, "ws"):
            asyncio.run_coroutine_threadsafe(self.ws.close(), self.loop)
        self.thread.join(5)


def start_sims(directory, duration=200):
    conf = os.path.join(directory, "sim.conf")
    with open(conf, "w") as f:
        f.write("device 33 zod3 %s\ndevice 34 zod2 %s\n" % (IP[1], IP[2]))
        if IP[3]:
            f.write("device 5001 vuma %s intercom=1 answer=0.3 talk=1.5\n" % IP[3])
    rec = os.path.join(directory, "audio")
    sims, logs = [], []
    for host in (1, 2, 3) if IP[3] else (1, 2):
        ns = os.environ["ORVA_LAB_NS_%d" % host]
        log = open(os.path.join(directory, "sim%d.log" % host), "w+")
        logs.append(log)
        sims.append(subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, SIM, "--config", conf, "--record", rec,
             "--local-only", "--duration", str(duration)],
            env=dict(os.environ, ORVA_LAB_NS=ns), stdout=log, stderr=subprocess.STDOUT))
    for log in logs:
        for _ in range(100):
            log.seek(0)
            if "orva-sim ready" in log.read():
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("orva-sim did not start")
    return conf, rec, sims, logs


def recordings(rec, station, zone):
    """The recordings orva-sim has made of a station's zone, one file a task."""
    return set(glob.glob(os.path.join(rec, "zod%d-zone%d-task*.wav" % (station, zone))))


def new_recording(rec, station, zone, known):
    """The newest recording of the zone that is not among `known`, or ""."""
    paths = recordings(rec, station, zone) - known
    return max(paths, key=os.path.getmtime) if paths else ""


def read_logs(logs):
    text = ""
    for log in logs:
        log.flush()
        log.seek(0)
        text += log.read()
    return text


def wait_until(pred, timeout=10, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class ConfigErrors(unittest.TestCase):
    """A bad file gives one line per problem with its line number; orvad does not start."""

    def check(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
            f.write(text)
        try:
            return subprocess.run([ORVAD, "--config", f.name, "--check-config"],
                                  capture_output=True, text=True, timeout=20)
        finally:
            os.unlink(f.name)

    def test_problems_are_listed_with_their_lines(self):
        user = '[[user]]\nname = "a"\nrole = "admin"\ntoken_sha256 = "%s"\n' % ("ab" * 32)
        device = '[[device]]\nid = 33\ntype = "zod3"\naddress = "10.213.0.2"\n'
        cases = [
            # file text, line, part of the message
            ("[site]\nnode_id = 12\n" + user, 2, "'node_id' in [site] must be 9500 to 9999"),
            ("[site]\nfirst_multicast = \"10.1.1.1\"\n" + user, 2, "must be a multicast address"),
            ("[site]\ncolour = 1\n" + user, 2, "unknown key 'colour' in [site]"),
            ("[api]\nport = \"80\"\n" + user, 2, "'port' in [api] must be an integer"),
            ("[api]\ntls_cert = \"c.pem\"\n" + user, 1, "needs both 'tls_cert' and 'tls_key'"),
            (device + '[[device]]\nid = 34\ntype = "zod3"\naddress = "10.213.0.2"\n' + user, 8,
             "address 10.213.0.2 is given twice"),
            ('[[device]]\nid = 5000\ntype = "zod3"\naddress = "10.213.0.2"\n' + user, 2,
             "does not fit type zod3"),
            ('[[device]]\nid = 33\ntype = "zod9"\naddress = "10.213.0.2"\n' + user, 3,
             "unknown device type 'zod9'"),
            (device + '[[zone]]\nname = "A"\nmembers = ["33:9"]\n' + user, 7, "zones are 1 to 8"),
            (device + '[[zone]]\nname = "A"\nmembers = ["35:1"]\n' + user, 7,
             "35 is not a zone control station"),
            (device + '[[group]]\nname = "G"\nzones = ["Nowhere"]\n' + user, 7,
             "unknown zone 'Nowhere'"),
            (device + '[[message]]\nname = "m"\nelements = [{ tone = 5 }]\n' + user, 7,
             "out of range"),
            (device + '[[message]]\nname = "m"\nelements = [{ tone = 500, chime = "ding" }]\n'
             + user, 7, "exactly one of"),
            (device + '[[message]]\nname = "m"\nelements = [{ chime = "ding" }]\n'
             '[[schedule]]\nname = "s"\ncron = "0 25 * * *"\nmessage = "m"\nzones = ["33"]\n'
             + user, 10, "the hour field '25' must be within 0 to 23"),
            (device + '[[message]]\nname = "m"\nelements = [{ chime = "ding" }]\n'
             '[[schedule]]\nname = "s"\ncron = "0 8 * * *"\ntimezone = "Mars/Olympus"\n'
             'message = "m"\nzones = ["33"]\n' + user, 11, "unknown time zone 'Mars/Olympus'"),
            ('[[user]]\nname = "a"\nrole = "root"\ntoken_sha256 = "%s"\n' % ("ab" * 32), 3,
             "role must be viewer, operator or admin"),
            ('[[user]]\nname = "a"\nrole = "admin"\ntoken_sha256 = "plain-secret"\n', 4,
             "token_sha256 must be 64 hexadecimal digits"),
            ("", 1, "no [[user]]"),
            ("[site\n", 1, ""),  # a TOML syntax error, with its line
        ]
        for text, line, message in cases:
            with self.subTest(message=message):
                out = self.check(text)
                self.assertEqual(out.returncode, 2, (text, out.stdout, out.stderr))
                where = [l for l in out.stderr.splitlines() if ".toml:%d: " % line in l]
                self.assertTrue(where and message in where[0], (line, message, out.stderr))
                self.assertNotIn("Traceback", out.stderr)

    def test_every_problem_of_a_file_at_once(self):
        out = self.check('[site]\nnode_id = 1\nfirst_multicast = "1.2.3.4"\n'
                         '[[device]]\nid = 33\ntype = "nope"\naddress = "x"\n')
        self.assertEqual(out.returncode, 2)
        lines = [l for l in out.stderr.splitlines() if ".toml:" in l]
        self.assertEqual(len(lines), 4, out.stderr)  # node_id, multicast, type, no user
        self.assertIn("4 problem(s)", out.stderr)

    def test_the_example_site_is_good(self):
        out = subprocess.run([ORVAD, "--config",
                              os.path.join(SOURCE_DIR, "docs", "examples", "site.toml"),
                              "--check-config"], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("2 devices, 2 zones, 1 groups", out.stdout)


@unittest.skipUnless(IP[3], "needs the network lab with four hosts")
class Service(unittest.TestCase):
    """One orvad against two simulated stations; the tests share it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.sim_conf, cls.rec, cls.sims, cls.sim_logs = start_sims(cls.dir)
        cls.port = free_port()
        cls.db = os.path.join(cls.dir, "events.db")
        cls.text = site_toml(cls.port, cls.db)
        cls.orvad = Orvad(cls.dir, cls.text)
        if not cls.orvad.wait_ready():
            out = cls.orvad.output()
            cls.tearDownClass()
            raise RuntimeError("orvad did not start: " + out)
        # The stations come online within a status round.
        wait_until(lambda: cls.orvad.request("GET", "/api/v1/status")[1]["online"] >= 2, 10)

    @classmethod
    def tearDownClass(cls):
        if cls.orvad.proc.poll() is None:
            cls.orvad.proc.send_signal(signal.SIGTERM)
        rc = cls.orvad.proc.wait(10)
        output = cls.orvad.output()
        cls.orvad.log.close()
        for p in cls.sims:
            p.terminate()
            p.wait(10)
        # A clean stop, and no sanitizer report at the exit.
        if rc != 0:
            raise RuntimeError("orvad ended with %s:\n%s" % (rc, output[-3000:]))

    def req(self, *args, **kwargs):
        return self.orvad.request(*args, **kwargs)

    def inject(self, *args):
        out = subprocess.run([sys.executable, SIM, "--config", self.sim_conf, "inject"]
                             + [str(a) for a in args], capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)

    def log_rows(self, **query):
        q = "&".join("%s=%s" % (k, urllib.request.quote(str(v))) for k, v in query.items())
        status, body = self.req("GET", "/api/v1/log?" + q)
        self.assertEqual(status, 200, body)
        return body["entries"]

    def test_roles_and_tokens(self):
        ann = {"zones": ["Concourse"], "elements": [{"tone": 440, "seconds": 0.2}]}
        cases = [
            # method, path, body, role or token, expected status
            ("GET", "/api/v1/status", None, {"token": ""}, 401),
            ("GET", "/api/v1/status", None, {"token": "not-a-token-of-this-site"}, 401),
            ("GET", "/metrics", None, {"token": ""}, 401),
            ("GET", "/api/v1/status", None, {"role": "viewer"}, 200),
            ("GET", "/metrics", None, {"role": "viewer"}, 200),
            ("POST", "/api/v1/announcements", ann, {"role": "viewer"}, 403),
            ("PUT", "/api/v1/devices/33/volume", {"volumes": [5] * 8}, {"role": "viewer"}, 403),
            ("POST", "/api/v1/zones/close", {"zones": ["Concourse"]}, {"role": "viewer"}, 403),
            ("PUT", "/api/v1/schedules/every%20few%20seconds", {"enabled": False},
             {"role": "viewer"}, 403),
            ("PUT", "/api/v1/va", {"enabled": False, "stations": [34]}, {"role": "operator"}, 403),
            ("POST", "/api/v1/config/reload", None, {"role": "operator"}, 403),
            ("POST", "/api/v1/announcements", ann, {"role": "operator"}, 201),
            ("PUT", "/api/v1/devices/33/volume", {"volumes": [10] + [-1] * 7},
             {"role": "operator"}, 202),
            ("PUT", "/api/v1/va", {"enabled": False, "stations": [34]}, {"role": "admin"}, 202),
            ("GET", "/api/v1/nothing", None, {"role": "viewer"}, 404),
            ("DELETE", "/api/v1/status", None, {"role": "admin"}, 405),
        ]
        for method, path, body, who, expected in cases:
            with self.subTest(method=method, path=path, who=who):
                status, answer = self.req(method, path, body, **who)
                self.assertEqual(status, expected, answer)
                if status >= 400:
                    self.assertIsInstance(answer, dict)
                    self.assertIn("error", answer)
        # Refused tokens are logged, the tokens themselves never.
        rows = self.log_rows(kind="api.auth_failed")
        self.assertTrue(rows)
        with open(self.db, "rb") as f:
            stored = f.read()
        for token in list(TOKENS.values()) + ["not-a-token-of-this-site"]:
            self.assertNotIn(token.encode(), stored)
            self.assertNotIn(token, self.orvad.output())

    def test_bad_bodies_name_their_field(self):
        cases = [
            # path, method, raw body, field (None: no field), part of the message
            ("/api/v1/announcements", "POST", b'{"zones": ["Concourse"], "message": "short",'
             b' "colour": 1}', "colour", "unknown field"),
            ("/api/v1/announcements", "POST", b'{"zones": "Concourse", "message": "short"}',
             "zones", "list of"),
            ("/api/v1/announcements", "POST", b'{"zones": ["Concourse"], "message": "short",'
             b' "priority": 300}', "priority", "56 to 255"),
            ("/api/v1/announcements", "POST", b'{"zones": ["Concourse"], "message": "short",'
             b' "volume": 1e400}', None, "JSON"),
            ("/api/v1/announcements", "POST", b'{"zones": ["Concourse"], "message": "short",'
             b' "repeat": "2"}', "repeat", "integer"),
            ("/api/v1/announcements", "POST", b'{"zones": ["Platform 9"], "message": "short"}',
             "zones", "unknown zone"),
            ("/api/v1/announcements", "POST", b'{"zones": ["Concourse"], "message": "nope"}',
             "message", "unknown message"),
            ("/api/v1/announcements", "POST", b'{"zones": ["Concourse"], "elements": '
             b'[{"tone": 5}]}', "elements[0].tone", "20 to 20000"),
            ("/api/v1/announcements", "POST", b'{"zones": ["Concourse"], "elements": '
             b'[{"file": "../../etc/passwd"}]}', "elements", "media"),
            ("/api/v1/announcements", "POST", b'{"zones": ["Concourse"]}', "message", "either"),
            ("/api/v1/announcements", "POST", b'{"zones": ["\xff\xfe"], "message": "short"}',
             None, "UTF-8"),
            ("/api/v1/announcements", "POST", b'[' * 5000 + b']' * 5000, None, "nested"),
            ("/api/v1/announcements", "POST", b'', None, "body is required"),
            ("/api/v1/announcements", "POST", b'{"zones": [', None, "not valid JSON"),
            ("/api/v1/devices/33/volume", "PUT", b'{"volumes": [1, 2, 3]}', "volumes",
             "list of 8"),
            ("/api/v1/devices/33/volume", "PUT", b'{"volumes": [1, 2, 3, 4, 5, 6, 7, 20]}',
             "volumes[7]", "-1 to 19"),
            ("/api/v1/va", "PUT", b'{"enabled": "yes"}', "enabled", "true or false"),
            ("/api/v1/va", "PUT", b'{"enabled": true, "stations": [1000]}', "stations[0]",
             "1 to 999"),
            ("/api/v1/log?limit=0", "GET", None, "limit", "1 to 1000"),
            ("/api/v1/log?since=yesterday", "GET", None, "since", "number"),
            ("/api/v1/log?colour=red", "GET", None, "colour", "unknown parameter"),
        ]
        for path, method, raw, field, message in cases:
            with self.subTest(path=path, body=raw[:60] if raw else None):
                status, answer = self.req(method, path, role="admin", raw=raw)
                self.assertEqual(status, 400, answer)
                self.assertIn(message, answer["error"])
                if field:
                    self.assertEqual(answer.get("field"), field, answer)
        self.assertEqual(self.req("GET", "/api/v1/status")[0], 200)

    @unittest.skipUnless(yaml and jsonschema, "needs python3-yaml and python3-jsonschema")
    def test_answers_match_the_openapi_document(self):
        with open(OPENAPI) as f:
            doc = yaml.safe_load(f)

        def fix(node):
            # OpenAPI 3.0's nullable, as JSON Schema says it.
            if isinstance(node, dict):
                node = {k: fix(v) for k, v in node.items()}
                if node.pop("nullable", False) and "type" in node:
                    node["type"] = [node["type"], "null"]
                if "$ref" in node:
                    node["$ref"] = node["$ref"].replace("#/components/schemas/", "#/definitions/")
                return node
            if isinstance(node, list):
                return [fix(v) for v in node]
            return node
        definitions = fix(doc["components"]["schemas"])

        def schema_for(path, method, status):
            op = doc["paths"][path][method]
            resp = op["responses"][str(status)]
            if "$ref" in resp:
                resp = doc["components"]["responses"][resp["$ref"].split("/")[-1]]
            s = fix(resp["content"]["application/json"]["schema"])
            s["definitions"] = definitions
            return s

        status, started = self.req("POST", "/api/v1/announcements",
                                   {"zones": ["Platform 2"], "message": "short"}, role="operator")
        self.assertEqual(status, 201, started)
        calls = [
            # template path, actual path, method, body, role
            ("/api/v1/status", "/api/v1/status", "get", None, "viewer"),
            ("/api/v1/devices", "/api/v1/devices", "get", None, "viewer"),
            ("/api/v1/devices/{id}", "/api/v1/devices/33", "get", None, "viewer"),
            ("/api/v1/devices/{id}", "/api/v1/devices/999", "get", None, "viewer"),
            ("/api/v1/devices/{id}/volume", "/api/v1/devices/34/volume", "get", None, "viewer"),
            ("/api/v1/zones", "/api/v1/zones", "get", None, "viewer"),
            ("/api/v1/zones/{name}", "/api/v1/zones/Platform%202", "get", None, "viewer"),
            ("/api/v1/zones/{name}", "/api/v1/zones/Concourse", "get", None, "viewer"),
            ("/api/v1/messages", "/api/v1/messages", "get", None, "viewer"),
            ("/api/v1/announcements", "/api/v1/announcements", "get", None, "viewer"),
            ("/api/v1/announcements/{id}", "/api/v1/announcements/%d" % started["id"], "get",
             None, "viewer"),
            ("/api/v1/announcements", "/api/v1/announcements", "post",
             {"zones": ["Nowhere"], "message": "short"}, "operator"),
            ("/api/v1/va", "/api/v1/va", "get", None, "viewer"),
            ("/api/v1/calls", "/api/v1/calls", "get", None, "viewer"),
            ("/api/v1/monitor", "/api/v1/monitor", "get", None, "viewer"),
            ("/api/v1/schedules", "/api/v1/schedules", "get", None, "viewer"),
            ("/api/v1/schedules/{name}", "/api/v1/schedules/every%20few%20seconds", "get", None,
             "viewer"),
            ("/api/v1/log", "/api/v1/log?limit=5", "get", None, "viewer"),
            ("/api/v1/status", "/api/v1/status", "get", None, "nobody"),
        ]
        for template, path, method, body, role in calls:
            with self.subTest(path=path, role=role):
                status, answer = self.req(method.upper(), path, body, role=role)
                if role == "nobody":
                    self.assertEqual(status, 401)
                    jsonschema.validate(answer, {"$ref": "#/definitions/Error",
                                                 "definitions": definitions})
                    continue
                jsonschema.validate(answer, schema_for(template, method, status))
        # The stream's frames follow the Event schema too.
        if websockets:
            stream = EventStream(self.port, TOKENS["viewer"])
            self.req("PUT", "/api/v1/devices/33/volume", {"volumes": [7] + [-1] * 7},
                     role="operator")
            self.assertTrue(stream.wait_for(lambda e: e["type"] == "volume", 5))
            stream.close()
            for _, e in stream.events:
                jsonschema.validate(e, {"$ref": "#/definitions/Event", "definitions": definitions})

    @unittest.skipUnless(websockets, "needs python3-websockets")
    def test_announcement_into_a_named_zone(self):
        stream = EventStream(self.port, TOKENS["viewer"])
        self.assertIsNone(stream.error)
        status, a = self.req("POST", "/api/v1/announcements",
                             {"zones": ["Platform 2 north"],
                              "elements": [{"chime": "ding"}, {"tone": 1000, "seconds": 1.5}]},
                             role="operator")
        self.assertEqual(status, 201, a)
        self.assertEqual(a["zone_string"], "002103;")
        self.assertEqual(a["started_by"], "user:operator")
        ident = a["id"]
        bc = stream.wait_for(lambda e: e["type"] == "task" and e["data"]["id"] == ident
                             and e["data"]["status"] == "broadcasting", 10)
        self.assertTrue(bc, stream.events[-5:])
        end = stream.wait_for(lambda e: e["type"] == "task" and e["data"]["id"] == ident
                              and e["data"]["status"] == "ended", 15)
        self.assertTrue(end, stream.events[-5:])
        stream.close()
        # Events leave within 100 ms of the callback that made them (same host, same
        # clock; the client's own thread adds its delay on a loaded machine, so only
        # the median is held to it here: scripts/bench-service measures the tail).
        delays = sorted(d for d, _ in stream.events)
        self.assertLess(delays[len(delays) // 2], 0.1, delays)
        self.assertLess(delays[-1], 1.0, delays)
        # The end is committed by the log's writer within about 100 ms.
        kinds = wait_until(lambda: [(r["kind"], r["actor"]) for r in self.log_rows(kind="task.")
                                    if r["task"] == ident and r["kind"] == "task.end"]
                           and [(r["kind"], r["actor"]) for r in self.log_rows(kind="task.")
                                if r["task"] == ident], 3)
        self.assertIn(("task.start", "user:operator"), kinds)
        self.assertIn(("task.end", "user:operator"), kinds)
        # Both zones of station 33 got the audio, about 2.5 s of it.
        sims = read_logs(self.sim_logs)
        self.assertIn("33: plays task %d" % ident, sims)
        self.assertIn("in zones 1,2", sims)
        for zone in (1, 2):
            path = os.path.join(self.rec, "zod33-zone%d-task%d.wav" % (zone, ident))
            self.assertTrue(wait_until(lambda: os.path.exists(path), 5), path)
            with wave.open(path) as w:
                seconds = w.getnframes() / w.getframerate()
            self.assertGreater(seconds, 2.0)

    def test_files_and_speech_in_announcements(self):
        media = os.path.join(self.dir, "media")
        os.makedirs(media, exist_ok=True)
        with wave.open(os.path.join(media, "chime.wav"), "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(22050)
            w.writeframes(b"\x00\x10\x00\x08" * 22050)  # 1 s of stereo at 22.05 kHz
        with open(os.path.join(media, "broken.wav"), "wb") as f:
            f.write(b"RIFF\x10\x00\x00\x00WAVEjunk")
        status, a = self.req("POST", "/api/v1/announcements",
                             {"zones": ["Concourse"], "elements": [
                                 {"file": "chime.wav"}, {"text": "Platform two"}]},
                             role="operator")
        self.assertEqual(status, 201, a)
        self.assertGreater(a["seconds"], 1.5)  # the file at 44.1 kHz, then the speech
        for element, message in [({"file": "broken.wav"}, "broken.wav"),
                                 ({"file": "missing.wav"}, "missing.wav"),
                                 ({"file": "/etc/passwd"}, "relative name")]:
            with self.subTest(element=element):
                status, answer = self.req("POST", "/api/v1/announcements",
                                          {"zones": ["Concourse"], "elements": [element]},
                                          role="operator")
                self.assertEqual(status, 400, answer)
                self.assertIn(message, answer["error"])
                self.assertEqual(answer["field"], "elements")

    @unittest.skipUnless(websockets, "needs python3-websockets")
    def test_fault_reaches_stream_log_and_metrics(self):
        stream = EventStream(self.port, TOKENS["viewer"])
        self.inject(34, "fault", 5)
        t0 = time.monotonic()
        ev = stream.wait_for(lambda e: e["type"] == "station" and e["data"]["id"] == 34
                             and e["data"]["fault"] == 5, 10)
        self.assertTrue(ev, stream.events[-5:])
        print("fault on the stream %.0f ms after the injection" % ((time.monotonic() - t0) * 1000))
        logged = stream.wait_for(lambda e: e["type"] == "log"
                                 and e["data"]["kind"] == "station.fault"
                                 and e["data"]["device"] == 34, 5)
        self.assertTrue(logged)
        rows = self.log_rows(kind="station.fault", device=34)
        self.assertTrue(rows and "fault 5" in rows[0]["message"], rows)
        _, metrics = self.req("GET", "/metrics")
        self.assertIn('orvad_station_fault{device="34"} 5', metrics)
        self.assertIn("orvad_stations_faulted 1", metrics)
        self.inject(34, "fault", 0)
        self.assertTrue(stream.wait_for(lambda e: e["type"] == "log" and
                                        e["data"]["kind"] == "station.fault_cleared", 10))
        stream.close()


    def test_schedule_fires_and_can_be_switched(self):
        name = "every%20few%20seconds"
        status, s = self.req("PUT", "/api/v1/schedules/" + name, {"enabled": True},
                             role="operator")
        self.assertEqual(status, 200, s)
        self.assertTrue(s["enabled"])
        self.assertIsNotNone(s["next"])
        started = wait_until(lambda: [a for a in self.req("GET", "/api/v1/announcements")[1]
                                      ["announcements"]
                                      if a["started_by"] == "schedule:every few seconds"], 8)
        self.assertTrue(started)
        fired = self.req("GET", "/api/v1/schedules/" + name)[1]["last"]
        self.assertLessEqual(abs(fired % 3), 0.01, fired)  # on a multiple of 3 s, as the rule says
        self.req("PUT", "/api/v1/schedules/" + name, {"enabled": False}, role="operator")
        time.sleep(0.5)
        count = len(self.log_rows(kind="task.start", limit=1000))
        time.sleep(3.5)
        self.assertEqual(len(self.log_rows(kind="task.start", limit=1000)), count)
        status, a = self.req("POST", "/api/v1/schedules/%s/run" % name, role="operator")
        self.assertEqual(status, 201, a)
        self.assertEqual(a["started_by"], "user:operator")

    def test_voice_alarm_is_requested_until_the_station_shows_it(self):
        status, body = self.req("PUT", "/api/v1/va", {"enabled": True, "stations": [33]},
                                role="admin")
        self.assertEqual(status, 202, body)
        self.assertEqual(body["stations"][0]["mode"], "requested-on")
        # The simulated station never shows it: after confirm_seconds it is unconfirmed.
        self.assertTrue(wait_until(lambda: self.log_rows(kind="va.unconfirmed", device=33), 5))
        mode = lambda: self.req("GET", "/api/v1/devices/33")[1]["va"]["mode"]
        self.assertEqual(mode(), "unconfirmed")
        # Once its zones show the voice-alarm state it is on.
        self.inject(33, "zones", "8,8,4,4,4,4,4,4")
        self.assertTrue(wait_until(lambda: mode() == "on", 8), mode())
        self.inject(33, "zones", "4,4,4,4,4,4,4,4")
        self.req("PUT", "/api/v1/va", {"enabled": False, "stations": [33]}, role="admin")
        self.assertTrue(wait_until(lambda: mode() == "off", 8), mode())

    @unittest.skipUnless(IP[3] and websockets, "needs a fourth lab host and python3-websockets")
    def test_intercom_calls(self):
        stream = EventStream(self.port, TOKENS["viewer"])
        calls = lambda: {c["terminal"]: c for c in self.req("GET", "/api/v1/calls")[1]["calls"]}
        self.assertEqual(calls()[5100]["state"], "idle")
        self.assertEqual(self.req("POST", "/api/v1/calls", {"terminal": 5100, "station": 5001},
                                  role="viewer")[0], 403)
        # The terminal calls the desk, which picks up and later hangs up.
        status, c = self.req("POST", "/api/v1/calls", {"terminal": 5100, "station": 5001},
                             role="operator")
        self.assertEqual(status, 202, c)
        self.assertTrue(stream.wait_for(lambda e: e["type"] == "call" and
                                        e["data"]["state"] == "talking", 5),
                        ([e for _, e in stream.events if e["type"] in ("call", "log")],
                         read_logs(self.sim_logs)[-1500:]))
        self.assertEqual(calls()[5100]["state"], "talking")
        status, c = self.req("POST", "/api/v1/calls/5100/hangup", role="operator")
        self.assertEqual((status, c["state"]), (200, "idle"))
        # The desk calls the terminal: it rings until an operator accepts, then hangs up.
        self.inject(5001, "call", "5100@" + IP[0])
        self.assertTrue(wait_until(lambda: calls()[5100]["state"] == "ringing", 5))
        status, c = self.req("POST", "/api/v1/calls/5100/accept", role="operator")
        self.assertEqual((status, c["state"], c["station"]), (200, "talking", 5001), c)
        self.assertEqual(self.req("POST", "/api/v1/calls/5100/accept", role="operator")[0], 409)
        status, c = self.req("POST", "/api/v1/calls/5100/hangup", role="operator")
        self.assertEqual((status, c["state"]), (200, "idle"))
        self.assertEqual(calls()[5100]["state"], "idle")
        self.assertEqual(self.req("POST", "/api/v1/calls/5999/hangup", role="operator")[0], 404)
        stream.close()
        kinds = {r["kind"] for r in self.log_rows(kind="call.", limit=100)}
        self.assertTrue({"call.invite", "call.accepted", "call.ringing", "call.accept",
                         "call.hang_up"} <= kinds, kinds)

    def test_log_paging_and_filters(self):
        rows = self.log_rows(limit=1000)
        self.assertGreater(len(rows), 3)
        ids = [r["id"] for r in rows]
        self.assertEqual(ids, sorted(ids, reverse=True))
        status, page1 = self.req("GET", "/api/v1/log?limit=2")
        status, page2 = self.req("GET", "/api/v1/log?limit=2&before=%d" % page1["next"])
        self.assertEqual([r["id"] for r in page1["entries"] + page2["entries"]], ids[:4])
        self.assertTrue(all(r["kind"].startswith("station.") for r in
                            self.log_rows(kind="station.", limit=1000)))
        self.assertEqual(self.log_rows(since=time.time() + 100), [])

    def test_hostile_http_leaves_it_serving(self):
        def raw(data, read=True, timeout=5):
            with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
                s.sendall(data)
                if not read:
                    return b""
                out = b""
                try:
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        out += chunk
                except socket.timeout:
                    pass
                return out
        auth = ("Authorization: Bearer %s\r\n" % TOKENS["operator"]).encode()
        # Slow clients: connections that dribble a request and never finish it.
        slow = []
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(b"GET /api/v1/status HTTP/1.1\r\nHost: x\r\n")
            slow.append(s)
        cases = [
            (b"GET /api/v1/status HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n",
             b" 431 "),
            (b"POST /api/v1/announcements HTTP/1.1\r\nHost: x\r\n" + auth +
             b"Content-Length: 10000000\r\n\r\n" + b"{" * 70000, b" 413 "),
            (b"BLAH\r\n\r\n", b" 400 "),
            (b"GET /api/v1/status HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", b" 400 "),
            (b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", b" 404 "),
            (b"GET /api/v1/zones/%ZZ HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n", b" 400 "),
        ]
        for data, expected in cases:
            with self.subTest(data=data[:40]):
                answer = raw(data)
                self.assertIn(expected, answer.split(b"\r\n")[0])
        t0 = time.monotonic()
        self.assertEqual(self.req("GET", "/api/v1/status")[0], 200)
        self.assertLess(time.monotonic() - t0, 1.0)
        for s in slow:
            s.close()

    def test_reload_keeps_the_old_file_when_the_new_one_is_bad(self):
        with open(self.orvad.config, "w") as f:
            f.write(self.text.replace('name = "Concourse"\nmembers', 'name = "Concourse"\nmembrs'))
        self.orvad.proc.send_signal(signal.SIGHUP)
        rows = wait_until(lambda: self.log_rows(kind="config.reload_failed"), 5)
        self.assertTrue(rows)
        self.assertIn("unknown key 'membrs'", rows[0]["message"])
        self.assertEqual(self.req("GET", "/api/v1/zones/Concourse")[0], 200)
        # A good file with a new zone takes effect; the node id needs a restart.
        with open(self.orvad.config, "w") as f:
            f.write(self.text.replace("node_id = 9501", "node_id = 9502") +
                    '\n[[zone]]\nname = "Lab zone"\nmembers = ["34:3"]\n')
        self.orvad.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: self.req("GET", "/api/v1/zones/Lab%20zone")[0] == 200, 5))
        rows = wait_until(lambda: self.log_rows(kind="config.reloaded"), 5)
        self.assertIn("node_id changes only with a restart", rows[0]["message"])
        with open(self.orvad.config, "w") as f:
            f.write(self.text)
        self.orvad.proc.send_signal(signal.SIGHUP)


@unittest.skipUnless(IP[3], "needs the network lab with four hosts")
class Lifecycle(unittest.TestCase):
    """Restarts, kills and a second controller."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.sim_conf, cls.rec, cls.sims, cls.sim_logs = start_sims(cls.dir)

    @classmethod
    def tearDownClass(cls):
        for p in cls.sims:
            p.terminate()
            p.wait(10)

    def start(self, db, **kw):
        port = free_port()
        o = Orvad(self.dir, site_toml(port, db, **kw), netns=kw.get("netns"))
        self.assertTrue(o.wait_ready(), o.output())
        wait_until(lambda: o.request("GET", "/api/v1/status")[1]["online"] >= 2, 10)
        return o

    def announce(self, o, n, message="long"):
        ids = []
        for i in range(n):
            status, a = o.request("POST", "/api/v1/announcements",
                                  {"zones": ["Concourse" if i % 2 else "Platform 2 north"],
                                   "message": message}, role="operator")
            self.assertEqual(status, 201, a)
            ids.append(a["id"])
        return ids

    def test_kill_9_loses_nothing_acknowledged(self):
        db = os.path.join(self.dir, "kill.db")
        o = self.start(db)
        ids = self.announce(o, 6)
        o.proc.kill()
        o.proc.wait(5)
        o.log.close()
        o = self.start(db)
        try:
            status, body = o.request("GET", "/api/v1/log?kind=task.start&limit=1000")
            logged = {r["task"] for r in body["entries"]}
            self.assertTrue(set(ids) <= logged, (ids, logged))
        finally:
            o.stop()

    def test_sigterm_ends_tasks_with_exit_packets_within_2_s(self):
        o = self.start(os.path.join(self.dir, "term.db"))
        ids = self.announce(o, 4)
        wait_until(lambda: all(a["status"] == "broadcasting" for a in
                               o.request("GET", "/api/v1/announcements")[1]["announcements"]), 10)
        t0 = time.monotonic()
        rc = o.stop(signal.SIGTERM)
        elapsed = time.monotonic() - t0
        self.assertEqual(rc, 0)
        self.assertLess(elapsed, 2.0)
        logs = read_logs(self.sim_logs)
        for ident in ids:
            self.assertTrue(wait_until(lambda: "task %d ended" % ident in read_logs(self.sim_logs), 3),
                            (ident, logs[-2000:]))
            self.assertIn("close audio of task %d" % ident, read_logs(self.sim_logs))
        print("SIGTERM with 4 tasks: exited after %.0f ms" % (elapsed * 1000))

    def test_tls_when_a_certificate_is_configured(self):
        cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        port = free_port()
        text = site_toml(port, os.path.join(self.dir, "tls.db")).replace(
            'listen = "127.0.0.1"\n', 'listen = "127.0.0.1"\ntls_cert = "%s"\ntls_key = "%s"\n'
            % (cert, key))
        o = Orvad(self.dir, text)
        try:
            self.assertTrue(o.wait_ready(), o.output())
            import ssl
            ctx = ssl.create_default_context(cafile=cert)
            req = urllib.request.Request("https://127.0.0.1:%d/api/v1/status" % port)
            req.add_header("Authorization", "Bearer " + TOKENS["viewer"])
            with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                self.assertEqual(json.loads(r.read())["role"], "viewer")
            # Plain HTTP to the TLS port gets no answer.
            with self.assertRaises(Exception):
                o.request("GET", "/api/v1/status")
            if websockets:
                async def stream():
                    async with websockets.connect(
                            "wss://127.0.0.1:%d/api/v1/stream?access_token=%s"
                            % (port, TOKENS["viewer"]), ssl=ctx) as ws:
                        return json.loads(await asyncio.wait_for(ws.recv(), 5))["type"]
                self.assertEqual(asyncio.run(stream()), "hello")
        finally:
            o.stop()

    def test_refuses_a_range_where_another_controller_plays(self):
        o = self.start(os.path.join(self.dir, "first.db"))
        try:
            self.announce(o, 1)
            time.sleep(0.5)
            port = free_port()
            second = Orvad(self.dir, site_toml(port, os.path.join(self.dir, "second.db"),
                                               listen_ms=1500, interface=IP[3]),
                           netns=os.environ["ORVA_LAB_NS_3"])
            rc = second.proc.wait(15)
            out = second.output()
            self.assertEqual(rc, 4, out)
            self.assertIn("another controller's audio is on 225.0.0.1", out)
            self.assertIn("node 9501", out)
        finally:
            o.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
