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
4. With --library-run (scripts/netlab run --hosts 6 --): the library itself
   on host 0 (tests/wireshark/library_run.cpp) against the fakes on hosts 1
   to 6 (LIB_DEVICES and the controller), captured on host 0: every code
   the library sent or received, and the audio both ways, must decode with
   the values that the library, the fakes and this script used, without any
   expert info but the exit packet's note.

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
import struct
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
        # dumpcap can lag behind the receiver on a loaded machine: stop it
        # only once the file holds every datagram (it writes as it goes).
        wanted = {(p.dport, p.data) for p in sent}
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                got = {(dport, payload) for _, dport, payload in pcap.read_udp(capture)}
            except (OSError, ValueError, struct.error):
                got = set()
            if wanted <= got:
                break
            time.sleep(0.1)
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


LIB_VOLUME_V2 = 34   # volume station registered with type 0
LIB_VOLUME_V3 = 35   # volume station registered with type 1
LIB_CALLED = 5002    # paging station that the library's intercom terminal calls
LIB_TASK = 7
LIB_GROUP = "225.0.0.1"
# What library_run.cpp sets: type-0 volumes of channels 0 to 3, type-1 volumes.
LIB_V2 = [15, 12, 0, 19]
LIB_V3 = [0, 19, 5, 7, 9, 11, 13, 17]
# The fake play station's version texts and the fake paging station's status.
FAKE_VERSION = ("4.9.88", "ZOD-2.3.1", "MCU-1.7")
FAKE_VUMA = {"state": 1, "talkState": 2, "statusWord1": 0x1234, "statusWord2": 0x5678,
             "statusByte": 9}
# The library's devices: host -> (orvafake device, id, library type)
LIB_DEVICES = {1: ("playstation", LIB_ZOD, 0), 2: ("paging", LIB_VUMA, 2),
               3: ("volume-station", LIB_VOLUME_V2, 0), 4: ("volume-station", LIB_VOLUME_V3, 1),
               5: ("intercom", LIB_CALLED, 2)}
LIB_TERMINAL = 5500  # the intercom terminal played by the library
LIB_VIRTUAL = 900    # the virtual zone control station played by the library
LIB_CONTROLLER_HOST = 6
LIB_CONTROLLER = 4321
LIB_EXTENSION = (11, 22, bytes(range(1, 21)))
# What the fake controller asks the virtual station: (code, payload).
CONTROLLER_REQUESTS = [
    (0x0125, struct.pack("<I", LIB_CONTROLLER)),
    (0x0132, struct.pack("<I", LIB_VIRTUAL)),
    (0x0303, b""),
    (0x0313, struct.pack("<II", *LIB_EXTENSION[:2]) + LIB_EXTENSION[2]),
    (0x0314, struct.pack("<II", *LIB_EXTENSION[:2]) + LIB_EXTENSION[2]),
]
# The controller's own broadcast to the virtual station: task 8 on zones
# 1 and 2 from this group, three audio packets, two exit packets, then the
# close requests.
CONTROLLER_TASK = 8
CONTROLLER_GROUP = "239.0.1.5"


def controller_play_request():
    p = bytearray(66)
    struct.pack_into("<HHHBBB", p, 0, 5, 0, 256 - 150, 0, 0, 0)
    struct.pack_into("<IIIB", p, 13, CONTROLLER_TASK, CONTROLLER_TASK, 3, 0)
    struct.pack_into("<H", p, 29, 0xFFFF)
    struct.pack_into("<I", p, 38, 0x03)
    struct.pack_into("<IIII", p, 50, 32, op.ip_number(CONTROLLER_GROUP), op.PORT_MULTICAST_AUDIO,
                     LIB_CONTROLLER)
    return bytes(p)


CONTROLLER_CLOSE = [
    (0x0101, struct.pack("<II", CONTROLLER_TASK, 3)),
    (0x0102, struct.pack("<I8x", 0x01)),
]


def library_expectations(ip):
    """(description, selector, variants) for each code of the run: every
    frame that the selector (ip.src, ip.dst, udp.dstport, code or audio
    type) picks must show all fields of one variant, and every variant must
    be shown by at least one frame."""
    st = FAKE_STATUS
    s = op.s
    lib = ip[0]

    def hdr(code, src, dst, length, version=3, **fields):
        f = op.header_fields(code, src, dst, length, version)
        f.update(fields)
        return f

    status_fields = hdr(0x8126, LIB_ZOD, LIB_NODE, 85, **{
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
    out = [
        ("library heartbeat to the paging station", (lib, ip[2], "28001", "0x0700"),
         [hdr(0x0700, LIB_NODE, LIB_VUMA, 4, **{"orva.node_id": s(LIB_NODE)})]),
        ("paging station status", (ip[2], lib, "29001", "0x8700"),
         [hdr(0x8700, LIB_VUMA, LIB_NODE, 9, **{
             "orva.vuma.state": s(FAKE_VUMA["state"]),
             "orva.vuma.talk_state": s(FAKE_VUMA["talkState"]),
             "orva.vuma.word1": s(FAKE_VUMA["statusWord1"]),
             "orva.vuma.word2": s(FAKE_VUMA["statusWord2"]),
             "orva.vuma.byte": s(FAKE_VUMA["statusByte"])})]),
        ("station's status report", (ip[1], lib, "29001", "0x8126"), [status_fields]),
    ]
    for host in (1, 3, 4):
        dev = LIB_DEVICES[host][1]
        out.append(("library heartbeat to station %d" % dev, (lib, ip[host], "28001", "0x0125"),
                    [hdr(0x0125, LIB_NODE, dev, 4, **{"orva.node_id": s(LIB_NODE)})]))
        out.append(("heartbeat answer of station %d" % dev, (ip[host], lib, "29001", "0x8125"),
                    [hdr(0x8125, dev, LIB_NODE, 6, **{"orva.answer": s(1),
                                                     "orva.station_id": s(dev)})]))
    for host in (3, 4):
        dev = LIB_DEVICES[host][1]
        out.append(("status report of station %d" % dev, (ip[host], lib, "29001", "0x8126"),
                    [hdr(0x8126, dev, LIB_NODE, 85, **{"orva.status.device_id": s(dev)})]))

    # Station 33: zones, voice-alarm mode, version, the stream task.
    z = LIB_ZOD
    kernel, app, mcu = FAKE_VERSION
    out += [
        ("close zones", (lib, ip[1], "28001", "0x0102"),
         [hdr(0x0102, LIB_NODE, z, 12, **{"orva.zone_mask": ["0x00000005"],
                                          "orva.zones": ["1,3"]})]),
        ("enter voice alarm", (lib, ip[1], "28001", "0x0123"),
         [hdr(0x0123, LIB_NODE, z, 6, **{"orva.node_id": s(LIB_NODE),
                                         "orva.wire_priority": s(56),
                                         "orva.priority": s(200)})]),
        ("exit voice alarm", (lib, ip[1], "28001", "0x0124"),
         [hdr(0x0124, LIB_NODE, z, 6, **{"orva.node_id": s(LIB_NODE),
                                         "orva.wire_priority": s(255),
                                         "orva.priority": s(1)})]),
        ("version request", (lib, ip[1], "28001", "0x0132"),
         [hdr(0x0132, LIB_NODE, z, 4, **{"orva.queried_id": s(z)})]),
        ("version answer", (ip[1], lib, "29001", "0x8132"),
         [hdr(0x8132, z, LIB_NODE, 118, **{"orva.kernel_version": [kernel],
                                           "orva.app_version": [app],
                                           "orva.mcu_version": [mcu],
                                           "orva.version_device": s(z)})]),
        ("play request", (lib, ip[1], "28001", "0x0205"),
         [hdr(0x0205, LIB_NODE, z, 66, **{
             "orva.task_sequence": s(1), "orva.wire_priority": s(56), "orva.priority": s(200),
             "orva.dry_contact": s(1, 1), "orva.dry_contact_mask": ["0x03"],
             "orva.play_variant": ["stream"], "orva.task_id_copy": s(LIB_TASK),
             "orva.task_id": s(LIB_TASK), "orva.task_type": s(3), "orva.recovery": s(0),
             "orva.marker": ["0xffff"], "orva.zone_mask": ["0x00000003"],
             "orva.zones": ["1,2"], "orva.stream_param": s(32), "orva.mcast_ip": [LIB_GROUP],
             "orva.mcast_port": s(op.PORT_MULTICAST_AUDIO),
             "orva.stream_source": s(LIB_NODE)})]),
        ("play answer", (ip[1], lib, "29001", "0x8205"),
         [hdr(0x8205, z, LIB_NODE, 29, **{
             "orva.will_join": s(1), "orva.trigger_result": ["0x0001"],
             "orva.task_sequence": s(1), "orva.requester": s(LIB_NODE),
             "orva.task_id": s(LIB_TASK), "orva.echo": s(0, LIB_TASK),
             "orva.task_id_low": s(LIB_TASK), "orva.task_type": s(3)})]),
        ("join result", (ip[1], lib, "29001", "0x8206"),
         [hdr(0x8206, z, LIB_NODE, 26, **{
             "orva.join_result": ["0x0001"], "orva.requester": s(LIB_NODE),
             "orva.task_id": s(LIB_TASK), "orva.echo": s(0, LIB_TASK),
             "orva.task_id_copy": s(LIB_TASK), "orva.task_type": s(3)})]),
        ("close audio", (lib, ip[1], "28001", "0x0101"),
         [hdr(0x0101, LIB_NODE, z, 8, version=0, **{"orva.task_id": s(LIB_TASK),
                                         "orva.task_type": s(3)})]),
        ("stream audio", (lib, LIB_GROUP, "28100", "341"),
         [{"orva_audio.magic": ["0x4a79"], "orva_audio.source": s(LIB_NODE),
           "orva_audio.target": s(1), "orva_audio.type": s(341),
           "orva_audio.data_length": s(1032), "orva_audio.payload_size": s(1024),
           "orva_audio.codec": ["IMA ADPCM, two predictors"],
           "orva_audio.samples": s(2048)}]),
        ("exit packet", (lib, LIB_GROUP, "28100", str(op.EXIT_MULTICAST)),
         [{"orva_audio.magic": ["0x4a79"], "orva_audio.source": s(LIB_NODE),
           "orva_audio.target": s(z), "orva_audio.type": s(op.EXIT_MULTICAST),
           "orva_audio.data_length": s(1032), "orva_audio.payload_size": s(1024),
           "orva_audio.exit": ["1"]}]),
    ]

    # Paging station: its task 7 started and stopped, the monitor of 33 zone 2.
    v = LIB_VUMA
    out += [
        ("paging station task", (lib, ip[2], "28001", "0x0702"),
         [hdr(0x0702, LIB_NODE, v, 36, **{
             "orva.station_task": s(LIB_TASK), "orva.action": s(1),
             "orva.station_priority": s(200), "orva.zone_text": ["0210102102"],
             "orva.zone_station": s(z, z), "orva.zones": ["1", "2"]}),
          hdr(0x0702, LIB_NODE, v, 26, **{
              "orva.station_task": s(LIB_TASK), "orva.action": s(0),
              "orva.station_priority": s(100), "orva.zone_text": []})]),
        ("paging station task answer", (ip[2], lib, "29001", "0x8702"),
         [hdr(0x8702, v, LIB_NODE, 6, **{"orva.payload_word": ["0x01020304"],
                                         "orva.task_result": s(1)})]),
        ("zone monitor", (lib, ip[2], "28001", "0x030a"),
         [hdr(0x030A, LIB_NODE, v, 7, **{"orva.zod_id": s(z), "orva.zone_index": s(1),
                                         "orva.zone": s(2), "orva.action": s(1)}),
          hdr(0x030A, LIB_NODE, v, 7, **{"orva.action": s(0)})]),
        ("zone monitor answer", (ip[2], lib, "29001", "0x830a"),
         [hdr(0x830A, v, LIB_NODE, 2, **{"orva.monitor_result": s(1)})]),
    ]

    # Volume stations: type 0 one command per channel, type 1 all at once;
    # levels are 19 - volume, 255 unchanged, and the fake starts at level 19.
    v2, v3 = LIB_VOLUME_V2, LIB_VOLUME_V3
    lv2 = [19 - x for x in LIB_V2]
    lv3 = [19 - x for x in LIB_V3]
    out += [
        ("set volume, one channel", (lib, ip[3], "28001", "0x0109"),
         [hdr(0x0109, LIB_NODE, v2, 2, **{"orva.channel": s(ch), "orva.level": s(lv2[ch]),
                                          "orva.volume": s(LIB_V2[ch])})
          for ch in range(4)]),
        ("set volume acknowledgement, one channel", (ip[3], lib, "29001", "0x8109"),
         [hdr(0x8109, v2, LIB_NODE, 0)]),
        ("read volume, four channels", (lib, ip[3], "28001", "0x0127"),
         [hdr(0x0127, LIB_NODE, v2, 0)]),
        ("volume reading, four channels", (ip[3], lib, "29001", "0x8127"),
         [hdr(0x8127, v2, LIB_NODE, 7, **{"orva.volume_state": s(1), "orva.level": s(*lv2),
                                          "orva.volume": s(*LIB_V2)})]),
        ("set volume, eight channels", (lib, ip[4], "28001", "0x0301"),
         [hdr(0x0301, LIB_NODE, v3, 11, **{"orva.level": s(*(lv3 + [255] * 3)),
                                           "orva.volume": s(*(LIB_V3 + [-1] * 3))})]),
        ("set volume acknowledgement, eight channels", (ip[4], lib, "29001", "0x8301"),
         [hdr(0x8301, v3, LIB_NODE, 0)]),
        ("read volume, ten channels", (lib, ip[4], "28001", "0x0302"),
         [hdr(0x0302, LIB_NODE, v3, 0)]),
        ("volume reading, ten channels", (ip[4], lib, "29001", "0x8302"),
         [hdr(0x8302, v3, LIB_NODE, 12, **{"orva.volume_state": s(1),
                                           "orva.level": s(*(lv3 + [19, 19])),
                                           "orva.volume": s(*(LIB_V3 + [0, 0]))})]),
    ]
    # Intercom: the terminal invites station 5002, which accepts; audio both
    # ways on 29002; the terminal hangs up; the station's heartbeats to the
    # terminal are answered with the terminal's call state.
    t, c = LIB_TERMINAL, LIB_CALLED
    adpcm = {"orva_audio.magic": ["0x4a79"], "orva_audio.type": s(341),
             "orva_audio.data_length": s(1032), "orva_audio.payload_size": s(1024),
             "orva_audio.codec": ["IMA ADPCM, two predictors"], "orva_audio.samples": s(2048)}
    out += [
        ("library heartbeat to the called station", (lib, ip[5], "28001", "0x0700"),
         [hdr(0x0700, LIB_NODE, c, 4, **{"orva.node_id": s(LIB_NODE)})]),
        ("station's heartbeat to the terminal", (ip[5], lib, "28001", "0x0700"),
         [hdr(0x0700, c, t, 0, **{"orva.node_id": []})]),
        # The terminal's call state: 2 idle; 1 in a call if a heartbeat
        # happens to fall into the short call.
        ("terminal's status answer", (lib, ip[5], "29001", "0x8700"),
         [hdr(0x8700, t, c, 9, **{"orva.vuma.state": s(0), "orva.vuma.talk_state": s(2),
                                  "orva.vuma.word1": s(0), "orva.vuma.word2": s(0),
                                  "orva.vuma.byte": s(0)}),
          dict(hdr(0x8700, t, c, 9, **{"orva.vuma.state": s(0), "orva.vuma.talk_state": s(1)}),
               optional=True)]),
        ("intercom invitation", (lib, ip[5], "28001", "0x0701"), [hdr(0x0701, t, c, 8)]),
        ("intercom accept", (ip[5], lib, "29001", "0x8701"),
         [hdr(0x8701, c, t, 9, **{"orva.call_answer": s(1)})]),
        ("intercom hang-up", (lib, ip[5], "29001", "0x8701"),
         [hdr(0x8701, t, c, 9, **{"orva.call_answer": s(2)})]),
        ("intercom audio of the terminal", (lib, ip[5], "29002", "341"),
         [dict(adpcm, **{"orva_audio.source": s(t), "orva_audio.target": s(c)})]),
        ("intercom audio of the station", (ip[5], lib, "29002", "341"),
         [dict(adpcm, **{"orva_audio.source": s(c), "orva_audio.target": s(t)})]),
    ]
    # The virtual station answers the fake controller.
    vz, ctl = LIB_VIRTUAL, LIB_CONTROLLER
    ipc = ip[LIB_CONTROLLER_HOST]
    key1, key2, data = LIB_EXTENSION
    ext = {"orva.extend_key1": s(key1), "orva.extend_key2": s(key2),
           "orva.extend_data": [data.hex(":")]}
    out += [
        ("controller heartbeat", (ipc, lib, "28001", "0x0125"),
         [hdr(0x0125, ctl, vz, 4, **{"orva.node_id": s(ctl)})]),
        ("virtual station's heartbeat answer", (lib, ipc, "29001", "0x8125"),
         [hdr(0x8125, vz, ctl, 6, **{"orva.answer": s(1), "orva.station_id": s(vz)})]),
        ("controller version request", (ipc, lib, "28001", "0x0132"),
         [hdr(0x0132, ctl, vz, 4, **{"orva.queried_id": s(vz)})]),
        ("virtual station's version", (lib, ipc, "29001", "0x8132"),
         [hdr(0x8132, vz, ctl, 118, **{"orva.app_version": ["1.0.4"],
                                       "orva.version_device": s(vz)})]),
        ("controller zone streams request", (ipc, lib, "28001", "0x0303"),
         [hdr(0x0303, ctl, vz, 0)]),
        ("virtual station's zone streams", (lib, ipc, "29001", "0x8303"),
         [hdr(0x8303, vz, ctl, 65, **{"orva.stream_state": s(1),
                                      "orva.stream_zone": s(*range(1, 9)),
                                      "orva.mcast_ip": ["0.0.0.0"] * 8,
                                      "orva.mcast_port": s(*[0] * 8)})]),
        ("controller adds a task extension", (ipc, lib, "28001", "0x0313"),
         [hdr(0x0313, ctl, vz, 28, **ext)]),
        ("controller deletes a task extension", (ipc, lib, "28001", "0x0314"),
         [hdr(0x0314, ctl, vz, 28, **ext)]),
        # Both extension answers come from the node id; the deletion answer
        # has version 0; 1: the extension added just before was found.
        ("controller's play request", (ipc, lib, "28001", "0x0205"),
         [hdr(0x0205, ctl, vz, 66, **{
             "orva.task_sequence": s(5), "orva.wire_priority": s(106), "orva.priority": s(150),
             "orva.play_variant": ["stream"], "orva.task_id": s(CONTROLLER_TASK),
             "orva.zones": ["1,2"], "orva.mcast_ip": [CONTROLLER_GROUP],
             "orva.mcast_port": s(op.PORT_MULTICAST_AUDIO),
             "orva.stream_source": s(ctl)})]),
        ("virtual station's play answer", (lib, ipc, "29001", "0x8205"),
         [hdr(0x8205, vz, ctl, 29, **{
             "orva.will_join": s(1), "orva.trigger_result": ["0x0001"],
             "orva.task_sequence": s(5), "orva.requester": s(ctl),
             "orva.task_id": s(CONTROLLER_TASK)})]),
        ("virtual station's join result", (lib, ipc, "29001", "0x8206"),
         [hdr(0x8206, vz, ctl, 26, **{
             "orva.join_result": ["0x0001"], "orva.requester": s(ctl),
             "orva.task_id": s(CONTROLLER_TASK)})]),
        ("controller's stream audio", (ipc, CONTROLLER_GROUP, "28100", "341"),
         [{"orva_audio.magic": ["0x4a79"], "orva_audio.source": s(ctl),
           "orva_audio.type": s(341), "orva_audio.data_length": s(1032),
           "orva_audio.payload_size": s(1024), "orva_audio.samples": s(2048)}]),
        ("controller's exit packet", (ipc, CONTROLLER_GROUP, "28100", str(op.EXIT_MULTICAST)),
         [{"orva_audio.source": s(ctl), "orva_audio.target": s(vz),
           "orva_audio.type": s(op.EXIT_MULTICAST), "orva_audio.exit": ["1"]}]),
        ("controller's close audio", (ipc, lib, "28001", "0x0101"),
         [hdr(0x0101, ctl, vz, 8, version=0, **{"orva.task_id": s(CONTROLLER_TASK),
                                     "orva.task_type": s(3)})]),
        ("controller's close zones", (ipc, lib, "28001", "0x0102"),
         [hdr(0x0102, ctl, vz, 12, **{"orva.zone_mask": ["0x00000001"],
                                      "orva.zones": ["1"]})]),
        ("virtual station's extension answer", (lib, ipc, "28001", "0x8313"),
         [hdr(0x8313, LIB_NODE, ctl, 1, **{"orva.extend_result": s(1)})]),
        ("virtual station's extension deletion answer", (lib, ipc, "28001", "0x8314"),
         [hdr(0x8314, LIB_NODE, ctl, 1, version=0, **{"orva.extend_result": s(1)})]),
    ]
    return out


def controller_session(ipc, lib):
    def send(code, payload):
        # The close-audio request carries version 0, as the library sends it.
        fake_control(ipc, {"op": "packet", "to": lib, "port": 28001, "source": LIB_CONTROLLER,
                           "target": LIB_VIRTUAL, "command": code, "payload": payload.hex(),
                           "version": 0 if code == 0x0101 else 3})

    for code, payload in CONTROLLER_REQUESTS:
        send(code, payload)
    send(0x0205, controller_play_request())
    reply = fake_control(ipc, {"op": "stream", "group": CONTROLLER_GROUP, "packets": 3,
                               "interval": 0.05, "exit": 2, "exit_target": LIB_VIRTUAL})
    deadline = time.monotonic() + 5
    while reply and time.monotonic() < deadline:
        state = fake_control(ipc, {"op": "stream_state", "index": reply.get("index", 0)})
        if not state or state.get("done"):
            break
        time.sleep(0.05)
    for code, payload in CONTROLLER_CLOSE:
        send(code, payload)


def start_fake(ns, kind, device_id, bind, env):
    return subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-m", "orvafake",
                             kind, "--id", str(device_id), "--bind", bind,
                             "--duration", "60"], stdout=subprocess.PIPE, env=env)


def frame_key(frame):
    code = frame_meta(frame, "orva.command") or frame_meta(frame, "orva_audio.type")
    return (frame_meta(frame, "ip.src"), frame_meta(frame, "ip.dst"),
            frame_meta(frame, "udp.dstport"), code)


def check_library_capture(tshark, script, workdir, runner, source_dir):
    hosts = range(LIB_CONTROLLER_HOST + 1)
    ns = {i: os.environ.get("ORVA_LAB_NS_%d" % i) for i in hosts}
    ip = {i: os.environ.get("ORVA_LAB_IP_%d" % i) for i in hosts}
    if not all(ns.values()) or not all(ip.values()):
        fail("library capture: needs a lab with hosts 0 to %d (netlab run --hosts %d)"
             % (LIB_CONTROLLER_HOST, LIB_CONTROLLER_HOST))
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
        fakes = {}
        for host, (kind, device_id, _) in LIB_DEVICES.items():
            fakes[host] = start_fake(ns[host], kind, device_id, ip[host], env)
            procs.append(fakes[host])
        fakes[LIB_CONTROLLER_HOST] = start_fake(ns[LIB_CONTROLLER_HOST], "controller",
                                                LIB_CONTROLLER, ip[LIB_CONTROLLER_HOST], env)
        procs.append(fakes[LIB_CONTROLLER_HOST])
        for host, proc in fakes.items():
            if not wait_for_line(proc, "ready", 10):
                fail("library capture: the fake on host %d did not start" % host)
                return
        for host, request in ((1, {"op": "status", "fields": FAKE_STATUS}),
                              (1, {"op": "version", "texts": list(FAKE_VERSION)}),
                              (2, {"op": "status", "fields": FAKE_VUMA})):
            reply = fake_control(ip[host], request)
            if not reply or not reply.get("ok"):
                fail("library capture: the fake on host %d refused %s: %s"
                     % (host, request["op"], reply))
                return
        for request in ({"op": "auto", "accept": 0.1},
                        {"op": "heartbeats", "to": ip[0], "intercom": LIB_TERMINAL,
                         "interval": 1.0}):
            reply = fake_control(ip[5], request)
            if not reply or not reply.get("ok"):
                fail("library capture: the intercom fake refused %s: %s" % (request, reply))
                return
        devices = ["%d:%d:%s" % (dev, kind, ip[host])
                   for host, (_, dev, kind) in LIB_DEVICES.items()]
        devices += ["%d:10:" % LIB_TERMINAL, "%d:9:" % LIB_VIRTUAL]
        # The paging stations get their heartbeat from the 10-second round.
        run = subprocess.Popen([str(runner), "--run-ms", "11000", str(LIB_NODE)] + devices,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=str(workdir))
        procs.append(run)
        lines, deadline = [], time.monotonic() + 60
        while time.monotonic() < deadline:
            line = run.stdout.readline().decode(errors="replace")
            if not line:
                break
            lines.append(line)
            if line.startswith("step close_zones"):
                # The library is up: the controller asks the virtual station
                # and plays its own task to it.
                controller_session(ip[LIB_CONTROLLER_HOST], ip[0])
            if line.startswith("step intercom_accepted"):
                # The station talks back while the call lasts.
                fake_control(ip[5], {"op": "audio_send", "to": ip[0], "kind": "adpcm",
                                     "frames": 3, "source": LIB_CALLED,
                                     "target": LIB_TERMINAL, "interval_ms": 20})
        try:
            code = run.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            code = "a timeout"
        out = "".join(lines)
        print(out.strip())
        if code != 0:
            fail("library capture: library run exited with %s: %s %s"
                 % (code, out, run.stderr.read().decode(errors="replace")))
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
            # The exit packet carries its informational note by design.
            if frame.experts != ["orva_audio.exit_info"]:
                fail("library capture frame %d %s: expert infos %s"
                     % (n + 1, frame_key(frame), frame.experts))
    seen = {}
    for frame in orva_frames:
        seen.setdefault(frame_key(frame), []).append(frame)
    expectations = library_expectations(ip)
    for name, key, variants in expectations:
        matching = seen.get(key, [])
        if not matching:
            fail("library capture: no %s (%s %s > %s:%s); seen: %s"
                 % (name, key[3], key[0], key[1], key[2], sorted(seen)))
            continue
        shown = set()
        for frame in matching:
            hits = [n for n, fields in enumerate(variants)
                    if all(frame.fields.get(k, []) == w for k, w in fields.items()
                           if k != "optional")]
            if not hits:
                diffs = ["%s is %s, expected %s" % (k, frame.fields.get(k, []), w)
                         for k, w in variants[0].items()
                         if k != "optional" and frame.fields.get(k, []) != w]
                fail("library capture: %s: %s" % (name, "; ".join(diffs)))
            shown.update(hits)
        required = {n for n, fields in enumerate(variants) if not fields.get("optional")}
        for n in sorted(required - shown):
            fail("library capture: %s: no frame shows %s" % (name, variants[n]))
    unchecked = sorted(set(seen) - {key for _, key, _ in expectations})
    if unchecked:
        fail("library capture: frames without expectations: %s" % unchecked)
    codes = sorted({key[3] for key in seen})
    print("library capture: %d frames, %d ORVA, %d expectations, codes %s"
          % (len(frames), len(orva_frames), len(expectations), " ".join(codes)))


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
