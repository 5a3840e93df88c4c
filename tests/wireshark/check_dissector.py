#!/usr/bin/env python3
"""Checks the Wireshark dissector tools/wireshark/orvasdk.lua with tshark.

1. A capture file written here, one frame per packet of orva_packets.py
   (every command code, every audio packet type, malformed packets, packets
   on ports that only the heuristic reaches): every expected field must be
   shown with the expected values, every frame must carry exactly the
   expected expert infos, and no frame may show a Lua error or a malformed
   mark that was not expected.
2. Robustness: truncations and byte corruptions of every packet, plus the
   files of fuzz/corpus/ when that directory exists, sent to every port the
   dissector claims: no Lua error on any of them.
3. Inside the network lab (scripts/netlab run --hosts 2 --): the same
   packets sent from host 0 to host 1 (unicast to the device, controller
   and intercom ports, multicast to the audio groups) while dumpcap captures
   on host 1; the capture must hold every packet and decode as in step 1.
4. With --library-run: the library itself on host 0 (tests/wireshark/
   library_run.cpp) against a fake zone control station on host 1 whose
   status is set here, and a paging station address on host 2, captured on
   host 0: every code the library exchanged must decode with the values
   that the library, the fake and this script used, without any expert info.

Exit status 0: all checks passed; 1: a check failed; 77: skipped (tshark is
not installed, or the lab step cannot run outside a lab).
"""

import argparse
import hashlib
import json
import os
import random
import select
import signal
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import orva_packets as op  # noqa: E402
import pcap  # noqa: E402

SKIP = 77
HOST_A = "10.213.0.1"
HOST_B = "10.213.0.2"

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def destination(pkt, device_ip):
    return pkt.dest[len("group:"):] if pkt.dest.startswith("group:") else device_ip


# --- tshark and PDML --------------------------------------------------------

def run_tshark(tshark, script, capture):
    cmd = [tshark, "-n", "-r", str(capture), "-X", "lua_script:" + str(script), "-T", "pdml"]
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    stderr = res.stderr.decode(errors="replace")
    if res.returncode != 0:
        fail("tshark exited with %d on %s: %s" % (res.returncode, capture.name, stderr))
    for line in stderr.splitlines():
        if "Lua" in line or "rror" in line:
            fail("tshark on %s: %s" % (capture.name, line))
    return res.stdout


class Frame:
    """The decoded fields of one frame: name -> list of shown values in tree
    order, the expert infos raised by this dissector, the protocols shown."""

    def __init__(self, element):
        self.fields = {}
        self.experts = []
        self.protos = set()
        self.errors = []
        self._walk(element, None)
        self.errors = list(dict.fromkeys(self.errors))

    def _walk(self, node, parent):
        for child in node:
            name = child.get("name", "")
            if child.tag == "proto":
                self.protos.add(name)
            if "Lua Error" in (child.get("showname") or "") + (child.get("show") or ""):
                self.errors.append(child.get("showname") or child.get("show"))
            if name == "_ws.lua.text" or name.startswith("_ws.lua.error"):
                self.errors.append(child.get("showname") or name)
            if parent == "_ws.expert" and name.startswith("orva"):
                self.experts.append(name)
            elif child.tag == "field":
                self.fields.setdefault(name, []).append(child.get("show"))
            self._walk(child, name)


def parse_pdml(xml_bytes):
    root = ET.fromstring(xml_bytes)
    return [Frame(p) for p in root.findall("packet")]


def check_frame(pkt, frame, where):
    label = "%s: %s" % (where, pkt.name)
    for err in frame.errors:
        fail("%s: %s" % (label, err))
    if pkt.proto is None:
        if frame.protos & {"orva", "orva_audio"}:
            fail("%s: decoded as ORVA although it is not" % label)
        return
    if pkt.proto not in frame.protos:
        fail("%s: not decoded as %s (protocols %s)" % (label, pkt.proto, sorted(frame.protos)))
        return
    for name, want in pkt.fields.items():
        got = frame.fields.get(name, [])
        if got != want:
            fail("%s: %s is %s, expected %s" % (label, name, got, want))
    if set(frame.experts) != pkt.experts:
        fail("%s: expert infos %s, expected %s" % (label, sorted(frame.experts),
                                                 sorted(pkt.experts)))
    # Experts of the malformed group make tshark mark the frame malformed.
    malformed = (".short", ".bad_magic", ".length_overflow")
    malformed_expected = any(e.endswith(malformed) for e in pkt.experts)
    if ("_ws.malformed" in frame.protos) != malformed_expected:
        fail("%s: malformed mark %s, expected %s" % (
            label, "_ws.malformed" in frame.protos, malformed_expected))


def frames_for(packets, device_ip):
    return [(HOST_A, destination(p, device_ip), p.sport, p.dport, p.data) for p in packets]


# --- step 1: the written capture ----------------------------------------------

def check_written_capture(tshark, script, workdir, packets):
    capture = workdir / "orva-packets.pcap"
    pcap.write(capture, frames_for(packets, HOST_B))
    frames = parse_pdml(run_tshark(tshark, script, capture))
    if len(frames) != len(packets):
        fail("written capture: %d frames decoded, %d written" % (len(frames), len(packets)))
        return
    for pkt, frame in zip(packets, frames):
        check_frame(pkt, frame, "written capture")
    print("written capture: %d packets checked" % len(packets))


# --- step 2: robustness -------------------------------------------------------

def mutations(packets, seed=11):
    """Deterministic damaged copies: every packet cut at a few lengths, and
    with a few random bytes overwritten."""
    rng = random.Random(seed)
    for pkt in packets:
        data = pkt.data
        for cut in sorted({0, 1, 2, 14, 17, 18, 19, 40, len(data) // 2, len(data) - 1}):
            if 0 < cut < len(data):
                yield data[:cut]
        for _ in range(3 if len(data) > 2 else 0):
            damaged = bytearray(data)
            for _ in range(8):
                damaged[rng.randrange(2, len(damaged))] = rng.randrange(256)
            yield bytes(damaged)
        # Length fields and codes at their extremes.
        if len(data) >= 18:
            for code in (0xFFFF, 0x8000, pkt.data[14] | (pkt.data[15] << 8)):
                damaged = bytearray(data)
                damaged[14:16] = code.to_bytes(2, "little")
                damaged[16:18] = b"\xff\xff"
                yield bytes(damaged)


def corpus_files(source_dir):
    root = source_dir / "fuzz" / "corpus"
    if not root.is_dir():
        return []
    return sorted(p for p in root.rglob("*") if p.is_file())


def check_robustness(tshark, script, workdir, packets, source_dir):
    blobs = list(mutations(packets))
    corpus = corpus_files(source_dir)
    for path in corpus:
        blobs.append(path.read_bytes()[:65000])
    ports = (op.PORT_DEVICE, op.PORT_CONTROLLER, op.PORT_MULTICAST_AUDIO,
             op.PORT_INTERCOM_AUDIO, op.PORT_HEURISTIC_COMMAND)
    frames = []
    for n, blob in enumerate(blobs):
        frames.append((HOST_A, HOST_B, 40001, ports[n % len(ports)], blob))
    capture = workdir / "orva-robustness.pcap"
    pcap.write(capture, frames)
    decoded = parse_pdml(run_tshark(tshark, script, capture))
    if len(decoded) != len(frames):
        fail("robustness: %d frames decoded, %d written" % (len(decoded), len(frames)))
    bad = [(n + 1, e) for n, fr in enumerate(decoded) for e in fr.errors]
    for number, err in bad[:10]:
        fail("robustness frame %d: %s" % (number, err))
    print("robustness: %d damaged packets and %d corpus files, %d Lua errors"
          % (len(blobs) - len(corpus), len(corpus), len(bad)))
    if not corpus:
        print("robustness: no fuzz/corpus directory yet; only generated damage checked")


# --- step 3: the lab capture --------------------------------------------------

def receive(ports, groups, local_ip, count, seconds):
    """Binds every port (joining the groups on their port) and counts the
    datagrams until `count` arrived or `seconds` passed; prints the count."""
    socks = []
    for port in sorted(ports):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind(("", port))
        for group, gport in groups:
            if gport == port:
                mreq = socket.inet_aton(group) + socket.inet_aton(local_ip)
                s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        socks.append(s)
    print("ready", flush=True)
    got, deadline = 0, time.monotonic() + seconds
    while got < count and time.monotonic() < deadline:
        ready, _, _ = select.select(socks, [], [], 0.1)
        for s in ready:
            s.recv(65536)
            got += 1
    print(got, flush=True)


def lab_hosts():
    ns1 = os.environ.get("ORVA_LAB_NS_1")
    ip0 = os.environ.get("ORVA_LAB_IP_0")
    ip1 = os.environ.get("ORVA_LAB_IP_1")
    return (ns1, ip0, ip1) if ns1 and ip0 and ip1 else None


def wait_for_line(proc, text, seconds):
    deadline = time.monotonic() + seconds
    stream = proc.stderr if text == "Capturing" else proc.stdout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.1)
        if ready:
            line = stream.readline().decode(errors="replace")
            if text in line:
                return True
            if not line and proc.poll() is not None:
                return False
    return False


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def check_lab_capture(tshark, script, workdir, packets):
    hosts = lab_hosts()
    if hosts is None:
        print("lab capture: not inside a lab with two hosts; skipped")
        return False
    ns1, ip0, ip1 = hosts
    dumpcap = subprocess.run(["which", "dumpcap"], stdout=subprocess.PIPE).stdout.strip()
    capture = workdir / "orva-lab.pcap"
    sent = list(packets)
    ports = {p.dport for p in sent}
    groups = sorted({(p.dest[6:], p.dport) for p in sent if p.dest.startswith("group:")})

    cap = subprocess.Popen(["ip", "netns", "exec", ns1, dumpcap.decode() or "dumpcap",
                            "-i", "eth0", "-P", "-q", "-f", "udp", "-w", str(capture)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rx = None
    try:
        if not wait_for_line(cap, "Capturing", 10):
            fail("lab capture: dumpcap did not start on host 1")
            return True
        rx = subprocess.Popen(["ip", "netns", "exec", ns1, sys.executable, __file__,
                               "--receive", ",".join(map(str, sorted(ports))),
                               "--groups", ",".join("%s:%d" % g for g in groups),
                               "--local-ip", ip1, "--count", str(len(sent))],
                              stdout=subprocess.PIPE)
        if not wait_for_line(rx, "ready", 10):
            fail("lab capture: the receiver on host 1 did not start")
            return True
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.bind((ip0, 0))
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip0))
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        for pkt in sent:
            tx.sendto(pkt.data, (destination(pkt, ip1), pkt.dport))
            time.sleep(0.002)
        tx.close()
        out, _ = rx.communicate(timeout=10)
        received = int(out.decode().split()[-1])
        if received != len(sent):
            fail("lab capture: host 1 received %d of %d datagrams" % (received, len(sent)))
        time.sleep(0.2)
    finally:
        if rx is not None and rx.poll() is None:
            rx.kill()
        stop(cap, signal.SIGINT)

    by_payload = {}
    for pkt in sent:
        by_payload.setdefault((pkt.dport, pkt.data), pkt)
    frames = parse_pdml(run_tshark(tshark, script, capture))
    seen = set()
    for number, dport, payload in pcap.read_udp(capture):
        pkt = by_payload.get((dport, payload))
        if pkt is None:
            continue
        if number > len(frames):
            fail("lab capture: frame %d missing from the tshark output" % number)
            continue
        seen.add(id(pkt))
        check_frame(pkt, frames[number - 1], "lab capture")
    missing = [p.name for p in sent if id(p) not in seen]
    if missing:
        fail("lab capture: not captured: %s" % ", ".join(missing))
    print("lab capture: %d of %d packets captured on host 1 and checked"
          % (len(sent) - len(missing), len(sent)))
    return True


# --- step 4: the library against the fake devices -------------------------

LIB_NODE = 9500
LIB_ZOD = 33
LIB_VUMA = 5001
FAKE_CONTROL_PORT = 28999
# Status of the fake station, in the fake's own field names.
FAKE_STATUS = {
    "deviceStatus": 2, "zoneState": [5, 4, 4, 4, 4, 4, 4, 0x26], "ampStateA": [1, 2, 3, 4],
    "deviceFault": 9, "zoneSource": [(LIB_NODE << 16) | 77, 0, 0, 0, 0, 0, 0, 0],
    "zoneFlags": 5, "statusValue5": 10, "statusValue6": 11, "ampStateB": [5, 6, 7, 8],
    "extraState": [1, 1],
}


def fake_control(ip, request, seconds=3.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            s.sendto(json.dumps(request).encode(), (ip, FAKE_CONTROL_PORT))
            try:
                reply = json.loads(s.recv(65536).decode())
                return reply
            except socket.timeout:
                continue
    return None


def frame_meta(frame, key):
    values = frame.fields.get(key, [])
    return values[0] if values else None


def library_expectations(ip0, ip1, ip2):
    """(description, selector, expected fields) for each code of the run."""
    st = FAKE_STATUS
    hdr = lambda code, src, dst, length: op.header_fields(code, src, dst, length)  # noqa: E731
    status_fields = hdr(0x8126, LIB_ZOD, LIB_NODE, 85)
    status_fields.update({
        "orva.status.device": [str(st["deviceStatus"])],
        "orva.status.zone_state": ["0x%02x" % v for v in st["zoneState"]],
        "orva.status.amp_state": [str(v) for v in st["ampStateA"] + st["ampStateB"]],
        "orva.status.device_id": [str(LIB_ZOD)],
        "orva.status.fault": [str(st["deviceFault"])],
        "orva.status.zone_source": ["0x%08x" % v for v in st["zoneSource"]],
        "orva.status.source_device": [str(v >> 16) for v in st["zoneSource"]],
        "orva.status.source_task": [str(v & 0xFFFF) for v in st["zoneSource"]],
        "orva.status.flag_zones": ["1,3"],
        "orva.status.value5": [str(st["statusValue5"])],
        "orva.status.value6": [str(st["statusValue6"])],
        "orva.status.extra": [str(v) for v in st["extraState"]],
    })
    zod_hb = hdr(0x0125, LIB_NODE, LIB_ZOD, 4)
    zod_hb["orva.node_id"] = [str(LIB_NODE)]
    vuma_hb = hdr(0x0700, LIB_NODE, LIB_VUMA, 4)
    vuma_hb["orva.node_id"] = [str(LIB_NODE)]
    answer = hdr(0x8125, LIB_ZOD, LIB_NODE, 6)
    answer.update({"orva.answer": ["1"], "orva.station_id": [str(LIB_ZOD)]})
    return [
        ("library heartbeat to the zone control station", (ip0, ip1, "28001", "0x0125"), zod_hb),
        ("library heartbeat to the paging station", (ip0, ip2, "28001", "0x0700"), vuma_hb),
        ("station's heartbeat answer", (ip1, ip0, "29001", "0x8125"), answer),
        ("station's status report", (ip1, ip0, "29001", "0x8126"), status_fields),
    ]


def check_library_capture(tshark, script, workdir, runner, source_dir):
    ns = {i: os.environ.get("ORVA_LAB_NS_%d" % i) for i in range(3)}
    ip = {i: os.environ.get("ORVA_LAB_IP_%d" % i) for i in range(3)}
    if not all(ns.values()) or not all(ip.values()):
        fail("library capture: needs a lab with hosts 0 to 2 (netlab run --hosts 2)")
        return
    capture = workdir / "orva-library.pcap"
    env = dict(os.environ, PYTHONPATH=str(source_dir / "tests" / "fakes"))
    procs = []
    try:
        cap = subprocess.Popen(["dumpcap", "-i", "eth0", "-P", "-q", "-f", "udp",
                                "-w", str(capture)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(cap)
        if not wait_for_line(cap, "Capturing", 10):
            fail("library capture: dumpcap did not start on host 0")
            return
        fake = subprocess.Popen(["ip", "netns", "exec", ns[1], sys.executable, "-m", "orvafake",
                                 "station", "--id", str(LIB_ZOD), "--bind", ip[1],
                                 "--duration", "30"], stdout=subprocess.PIPE, env=env)
        procs.append(fake)
        # Something must listen on the paging station's port, or host 2
        # would answer with ICMP errors that quote the heartbeat.
        sink = subprocess.Popen(["ip", "netns", "exec", ns[2], sys.executable, __file__,
                                 "--receive", "28001", "--local-ip", ip[2],
                                 "--count", "1000", "--seconds", "30"],
                                stdout=subprocess.PIPE)
        procs.append(sink)
        if not wait_for_line(fake, "ready", 10) or not wait_for_line(sink, "ready", 10):
            fail("library capture: the fake devices did not start")
            return
        reply = fake_control(ip[1], {"op": "status", "fields": FAKE_STATUS})
        if not reply or not reply.get("ok"):
            fail("library capture: the fake station refused its status: %s" % reply)
            return
        devices = ["%d:0:%s" % (LIB_ZOD, ip[1]), "%d:2:%s" % (LIB_VUMA, ip[2])]
        # The paging station gets its heartbeat from the 10-second round.
        run = subprocess.run([str(runner), "--run-ms", "11000", str(LIB_NODE)] + devices,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
                             cwd=str(workdir))
        out = run.stdout.decode(errors="replace")
        if run.returncode != 0:
            fail("library capture: library run exited with %d: %s %s"
                 % (run.returncode, out, run.stderr.decode(errors="replace")))
        want = "zod %d state %d fault %d" % (LIB_ZOD, FAKE_STATUS["deviceStatus"],
                                            FAKE_STATUS["deviceFault"])
        if want not in out:
            fail("library capture: the host did not see '%s' (saw %r)" % (want, out))
        time.sleep(0.2)
    finally:
        for proc in reversed(procs):
            stop(proc, signal.SIGINT if proc is procs[0] else signal.SIGTERM)

    frames = parse_pdml(run_tshark(tshark, script, capture))
    orva_frames = [f for f in frames if f.protos & {"orva", "orva_audio"}]
    for n, frame in enumerate(frames):
        for err in frame.errors:
            fail("library capture frame %d: %s" % (n + 1, err))
        if frame.protos & {"orva", "orva_audio"} and frame.experts:
            fail("library capture frame %d: expert infos %s" % (n + 1, frame.experts))
    codes = sorted({frame_meta(f, "orva.command") for f in orva_frames} - {None})
    for name, (src, dst, dport, code), fields in library_expectations(ip[0], ip[1], ip[2]):
        matching = [f for f in orva_frames
                    if (frame_meta(f, "ip.src"), frame_meta(f, "ip.dst"),
                        frame_meta(f, "udp.dstport"), frame_meta(f, "orva.command"))
                    == (src, dst, dport, code)]
        if not matching:
            fail("library capture: no %s (%s %s > %s:%s); codes seen: %s"
                 % (name, code, src, dst, dport, codes))
        for frame in matching:
            for field_name, want in fields.items():
                got = frame.fields.get(field_name, [])
                if got != want:
                    fail("library capture: %s: %s is %s, expected %s"
                         % (name, field_name, got, want))
    print("library capture: %d frames, %d ORVA, codes %s" % (len(frames), len(orva_frames),
                                                            " ".join(codes)))


# --- main ---------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source-dir", type=Path, default=HERE.parent.parent)
    ap.add_argument("--work-dir", type=Path, default=Path.cwd())
    ap.add_argument("--require-lab", action="store_true",
                    help="fail instead of skipping the lab step outside a lab")
    ap.add_argument("--library-run", type=Path,
                    help="the library_run program: capture the library itself (step 4 only)")
    ap.add_argument("--receive", help=argparse.SUPPRESS)
    ap.add_argument("--seconds", type=float, default=5.0, help=argparse.SUPPRESS)
    ap.add_argument("--groups", default="", help=argparse.SUPPRESS)
    ap.add_argument("--local-ip", help=argparse.SUPPRESS)
    ap.add_argument("--count", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.receive:
        groups = [(g.rsplit(":", 1)[0], int(g.rsplit(":", 1)[1]))
                  for g in args.groups.split(",") if g]
        receive({int(p) for p in args.receive.split(",")}, groups, args.local_ip,
                args.count, args.seconds)
        return 0

    tshark = subprocess.run(["which", "tshark"], stdout=subprocess.PIPE).stdout.decode().strip()
    if not tshark:
        print("SKIP: tshark is not installed (scripts/install-deps installs it)")
        return SKIP
    script = args.source_dir / "tools" / "wireshark" / "orvasdk.lua"
    workdir = args.work_dir
    packets = op.all_packets()
    digest = hashlib.sha256(b"".join(p.data for p in packets)).hexdigest()[:16]
    print("%d packets (sha256 %s), %s" % (len(packets), digest, script))

    if args.library_run:
        check_library_capture(tshark, script, workdir, args.library_run, args.source_dir)
    else:
        check_written_capture(tshark, script, workdir, packets)
        check_robustness(tshark, script, workdir, packets, args.source_dir)
        lab_ran = check_lab_capture(tshark, script, workdir, packets)
        if not lab_ran and args.require_lab:
            fail("lab capture required but not inside a lab with two hosts")

    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all dissector checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
