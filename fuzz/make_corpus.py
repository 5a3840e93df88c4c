#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target from the wire formats.

Run from the source tree: fuzz/make_corpus.py [output directory]
(default fuzz/corpus). Every file is one input: for the dispatch, one
sender-selector byte followed by a command datagram; for the audio decoder,
one multicast audio datagram of each packet type; for the others, texts.
"""
import os
import struct
import sys

MAGIC = 0x4A79
NODE = 9500

# Sender selectors of fuzz/harness.cpp: 0 station 33, 1 station 34,
# 2 paging station 5000, 3 AUX interface 7000, 4 a stranger.
FROM_33, FROM_34, FROM_5000, FROM_7000, STRANGER = 0, 1, 2, 3, 4


def cmd(source, target, code, payload=b"", length=None, version=3):
    if length is None:
        length = len(payload)
    head = struct.pack("<HB3xIIHH", MAGIC, version, source, target, code, length)
    return head + payload.ljust(514, b"\0")


def status_report(station_id):
    # 85 bytes of station status: a plausible mix of zone states and flags.
    body = bytes([1, 0, 2, 0, 1, 1, 0, 0]) + bytes(range(8)) + bytes(69)
    return cmd(station_id, NODE, 0x8126, body[:85], 85)


def dispatch_seeds():
    zone_text = b"0021FF;"
    seeds = {
        # Requests to the virtual station 900, from a controller.
        "close_audio": (STRANGER, cmd(9501, 900, 0x0101, struct.pack("<II", 7, 900), version=0)),
        "close_zones": (STRANGER, cmd(9501, 900, 0x0102, struct.pack("<III", 7, 900, 0xFF))),
        "virtual_heartbeat": (STRANGER, cmd(9501, 900, 0x0125, struct.pack("<I", 900))),
        "virtual_version": (STRANGER, cmd(9501, 900, 0x0132, struct.pack("<I", 900))),
        "virtual_play": (STRANGER, cmd(9501, 900, 0x0205,
                                       struct.pack("<IBBBB", 7, 200, 80, 0, 0xFF) +
                                       b"225.0.0.1".ljust(20, b"\0") +
                                       struct.pack("<H", 28100) + bytes(36), 66)),
        "virtual_zone_groups": (STRANGER, cmd(9501, 900, 0x0303)),
        "virtual_add_extend": (STRANGER, cmd(9501, 900, 0x0313, struct.pack("<IB", 7, 0xFF))),
        "virtual_del_extend": (STRANGER, cmd(9501, 900, 0x0314, struct.pack("<IB", 7, 0xFF))),
        # Requests to the intercom terminal 5500, from paging station 5000.
        "terminal_heartbeat": (FROM_5000, cmd(5000, 5500, 0x0700, struct.pack("<I", 5500))),
        "terminal_invite": (FROM_5000, cmd(5000, 5500, 0x0701, struct.pack("<II", 5500, 1))),
        # Answers and reports of the registered devices.
        "volume_ack_v2": (FROM_33, cmd(33, NODE, 0x8109, bytes([1, 0]))),
        "status_33": (FROM_33, status_report(33)),
        "status_34": (FROM_34, status_report(34)),
        "status_forged": (STRANGER, status_report(33)),
        "status_short": (FROM_33, status_report(33)[:100]),
        "volume_v2": (FROM_33, cmd(33, NODE, 0x8127, bytes([50, 60]))),
        "version": (FROM_33, cmd(33, NODE, 0x8132, b"ZOD 2.1.0".ljust(118, b"\0"), 118)),
        "play_answer": (FROM_33, cmd(33, NODE, 0x8205, struct.pack("<IB", 7, 1) + bytes(24), 29)),
        "join_answer": (FROM_33, cmd(33, NODE, 0x8206, struct.pack("<IB", 7, 1) + bytes(21), 26)),
        "volume_ack_v3": (FROM_33, cmd(33, NODE, 0x8301, bytes(11))),
        "volume_v3": (FROM_33, cmd(33, NODE, 0x8302, bytes(range(1, 17)))),
        "zone_groups": (FROM_33, cmd(33, NODE, 0x8303,
                                     b"".join(b"225.1.0.%d\0" % i for i in range(1, 7))[:65], 65)),
        "aux_play_answer": (FROM_7000, cmd(7000, NODE, 0x8205, struct.pack("<IB", 8, 1) + bytes(24), 29)),
        "paging_monitor": (FROM_5000, cmd(5000, NODE, 0x830A, struct.pack("<IB", 33, 1) + zone_text)),
        "paging_status": (FROM_5000, cmd(5000, NODE, 0x8700, bytes([1, 0, 0, 1, 0, 0, 0, 0, 0]), 9)),
        "intercom_message": (FROM_5000, cmd(5000, 5500, 0x8701, struct.pack("<IIB", 5500, 1, 1), 9)),
        "paging_task_answer": (FROM_5000, cmd(5000, NODE, 0x8702, struct.pack("<IB", 3, 1))),
        "real_heartbeat_answer": (FROM_33, cmd(33, NODE, 0x8125, struct.pack("<IH", 33, 1), 6)),
        "magic_only": (FROM_33, struct.pack("<H", MAGIC) + b"\0"),
    }
    return {name: bytes([sel]) + data for name, (sel, data) in seeds.items()}


# (type, payload bytes, kind)
AUDIO_TYPES = [
    (341, 1024, "adpcm"), (342, 1024, "adpcm"), (343, 1024, "adpcm"), (344, 1024, "adpcm"),
    (345, 441, "adpcm"), (352, 441, "adpcm"), (353, 3528, "pcm"), (354, 4096, "pcm"),
    (355, 1764, "pcm"), (356, 4096, "pcm"), (357, 1764, "pcm"), (359, 882, "adpcm"),
    (360, 882, "adpcm"), (33042, 1024, "exit"), (33042, 512, "exit"), (358, 1024, "none"),
]


def audio_seeds():
    seeds = {}
    for ptype, n, kind in AUDIO_TYPES:
        if kind == "exit":
            length = 1032 if n == 1024 else 520
        else:
            length = 1032 if n == 1024 else n + 8
        head = struct.pack("<H4xIIHH", MAGIC, NODE, 1, ptype, length)
        if kind == "pcm":
            payload = b"".join(struct.pack("<h", (i * 37) % 2000 - 1000) for i in range(n // 2))
        elif kind == "adpcm":
            payload = bytes((i * 0x35) & 0xFF for i in range(n))
        else:
            payload = bytes(n)
        trailer = struct.pack("<hhBB4x", 120, -80, 30, 28) if kind == "adpcm" else bytes(10)
        seeds["type_%d_%d" % (ptype, n)] = head + payload + trailer
    return seeds


def zone_seeds():
    texts = ["0021FF", "0021FF;", "0021FF;0022FF;", "0022FF;0384FF", "FFFFFF", "FFFFFF;",
             "  0021FF  ", "002100", "21FF", "0021FF;;0022FF", "00210A;0021F0;", "1B580F;",
             "0021FG;", "0x21FF", ";"]
    return {"zones_%d" % i: t.encode() for i, t in enumerate(texts)}


def text_seeds():
    texts = ["192.168.1.10", "10.213.0.2", "1.2.3", "224.0.0.1", "  239.1.1.1 ", "127.0.0.1",
             "300.1.1.1", "0021", "FF", "00G1", "0x1f", "a;b", "a;b;", "a;;b", "MiXeD Case"]
    seeds = {"text_%d" % i: t.encode() for i, t in enumerate(texts)}
    # id, type, address for the device-list part.
    devices = [(33, 1, "10.213.0.77"), (900, 9, ""), (5001, 2, "10.213.0.78"),
               (7001, 3, "10.213.0.79"), (1000, 5, "10.213.0.80"), (5600, 10, "127.0.0.1"),
               (-1, 11, "1.1.1.1")]
    for i, (dev, typ, ip) in enumerate(devices):
        seeds["device_%d" % i] = struct.pack("<ii", dev, typ) + ip.encode()
    return seeds


def datagrams(*packets):
    """A run of datagrams as the receive targets take it (fuzz/harness.h)."""
    return b"".join(struct.pack("<H", len(p)) + p for p in packets)


def receive_seeds(source=NODE):
    """For the receive threads' targets: each packet type alone, then runs in
    which the codec state carries over and an exit packet ends the stream.
    The captured packets of the audio target come along when present."""
    single = {}
    for name, data in audio_seeds().items():
        single[name] = data[:6] + struct.pack("<I", source) + data[10:]
    cap_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_audio_packet")
    if os.path.isdir(cap_dir):
        for name in sorted(os.listdir(cap_dir)):
            if name.startswith("cap_"):
                with open(os.path.join(cap_dir, name), "rb") as f:
                    data = f.read()
                single[name] = data[:6] + struct.pack("<I", source) + data[10:] if len(data) >= 10 else data
    seeds = {"one_" + name: datagrams(data) for name, data in single.items()}
    adpcm = single["type_341_1024"]
    seeds["run_adpcm_exit"] = datagrams(adpcm, single["type_343_1024"], single["type_33042_1024"])
    seeds["run_pcm_cut"] = datagrams(single["type_354_4096"], single["type_353_3528"][:600])
    seeds["run_mixed"] = datagrams(single["type_345_441"], single["type_359_882"],
                                   single["type_355_1764"], adpcm)
    return seeds


# Request selectors of fuzz/fuzz_virtual_station.cpp.
CLOSE_AUDIO, CLOSE_ZONES, HEARTBEAT, VERSION, PLAY, ZONE_GROUPS, ADD_EXTEND, DEL_EXTEND = range(8)


def virtual_seeds():
    def req(sender, request, target, source, payload=b""):
        return bytes([sender, request, target, source]) + payload.ljust(72, b"\0")[:72]
    play = (struct.pack("<HHHBBBII", 1, 0, 200, 0, 0, 0, 0x11, 0x22) + struct.pack("<I", 7) +
            struct.pack("<IB", 0x33, 0) + bytes(12) + struct.pack("<I", 0xFF) + bytes(12) +
            struct.pack("<III", 0xE1000001, 28100, 9501))
    extend = struct.pack("<II", 7, 9501) + bytes(range(20))
    seeds = {
        "heartbeat": req(STRANGER, HEARTBEAT, 0, 0, struct.pack("<I", 900)),
        "version": req(STRANGER, VERSION, 0, 0),
        "zone_groups": req(STRANGER, ZONE_GROUPS, 1, 0),
        "play_then_groups_close": req(STRANGER, PLAY, 0, 0, play) + req(STRANGER, ZONE_GROUPS, 0, 0) +
                                  req(STRANGER, CLOSE_AUDIO, 0, 0, struct.pack("<I", 7)),
        "play_both_close_zones": req(STRANGER, PLAY, 0, 0, play) + req(STRANGER, PLAY, 1, 1, play) +
                                 req(STRANGER, CLOSE_ZONES, 1, 1),
        "extend_add_del": req(STRANGER, ADD_EXTEND, 0, 0, extend) + req(STRANGER, ADD_EXTEND, 0, 0, extend) +
                          req(STRANGER, DEL_EXTEND, 0, 0, extend[:8]) + req(STRANGER, DEL_EXTEND, 0, 0, extend[:8]),
        "heartbeats_many": b"".join(req(i % 8, HEARTBEAT, i % 2, i % 8) for i in range(8)),
        "loopback_play": req(6, PLAY, 0, 0, play),
    }
    return seeds


def host_text_seeds():
    texts = ["225.0.0.9", "  226.1.1.1 ", "224.1.1", "192.168.1.10", "230.300.1.1", "10.0.0.5",
             "127.0.0.1", "225.1.1.1", "10.213.0.77", "0021FF;", "0021FF;0022FF;", "FFFFFF",
             "0021FG;", "", " ", "1.2.3.4.5", "\t10.0.0.1"]
    seeds = {}
    for which in range(5):
        for i, t in enumerate(texts):
            seeds["export%d_%d" % (which, i)] = bytes([which, i, i % 12]) + t.encode()
    return seeds


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    targets = {
        "fuzz_dispatch": dispatch_seeds(),
        "fuzz_audio_packet": audio_seeds(),
        "fuzz_zone_string": zone_seeds(),
        "fuzz_text": text_seeds(),
        "fuzz_monitor_audio": receive_seeds(),
        "fuzz_ptt_audio": receive_seeds(),
        "fuzz_virtual_audio": receive_seeds(),
        "fuzz_intercom_audio": receive_seeds(source=5000),
        "fuzz_virtual_station": virtual_seeds(),
        "fuzz_host_text": host_text_seeds(),
    }
    for target, seeds in targets.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        print("%s: %d seeds" % (target, len(seeds)))


if __name__ == "__main__":
    main()
