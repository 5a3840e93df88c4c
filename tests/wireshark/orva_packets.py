"""Packets of the ORVA command protocol and its audio format, built byte by
byte from the wire layouts, each with the values a dissector must show.

Independent of the library's sources on purpose: a layout mistake shared by
the library and this file would otherwise go unnoticed.

Every packet is a `Packet`: the UDP payload, its ports and destination
kind, the dissector fields expected in it (field name -> list of shown
values, in tree order) and the expert infos expected on it.
"""

import struct
from dataclasses import dataclass, field

MAGIC = 0x4A79
COMMAND_SIZE = 532

PORT_DEVICE = 28001
PORT_CONTROLLER = 29001
PORT_INTERCOM_AUDIO = 29002
PORT_MULTICAST_AUDIO = 28100
# Ports that nothing registers: reached only through the magic heuristic.
PORT_HEURISTIC_COMMAND = 30001
PORT_HEURISTIC_AUDIO = 30100
PORT_NOT_ORVA = 30002

NODE = 9500          # the library's node id
ZOD = 33             # a zone control station
VIRTUAL_ZOD = 900    # a virtual zone control station played by the library
OTHER_NODE = 9600    # another controller
VUMA = 5001          # a paging station
INTERCOM = 5100      # an intercom terminal played by the library
QEL = 7001           # a network AUX interface

GROUP_A = "239.0.1.5"
GROUP_B = "239.0.1.6"
GROUP_C = "239.0.1.7"
GROUP_HEURISTIC = "239.0.1.9"


@dataclass
class Packet:
    name: str
    data: bytes
    dport: int
    # "device": the other lab host's unicast address; "group:<addr>": multicast.
    dest: str = "device"
    proto: str = "orva"        # protocol the dissector must show; None: neither
    fields: dict = field(default_factory=dict)
    experts: set = field(default_factory=set)
    sport: int = 40001


def ip_number(text):
    """An IPv4 address as the protocol carries it: first octet in the most
    significant byte of a little-endian u32."""
    a, b, c, d = (int(x) for x in text.split("."))
    return (a << 24) | (b << 16) | (c << 8) | d


def command(code, source, target, payload, length=None, version=3, size=COMMAND_SIZE,
            magic=MAGIC):
    if length is None:
        length = len(payload)
    head = struct.pack("<HB3xIIHH", magic, version, source, target, code, length)
    data = head + payload
    data += bytes(max(0, COMMAND_SIZE - len(data)))
    return data[:size]


def header_fields(code, source, target, length, version=3):
    return {
        "orva.magic": ["0x4a79"],
        "orva.version": [str(version)],
        "orva.source": [str(source)],
        "orva.target": [str(target)],
        "orva.command": ["0x%04x" % code],
        "orva.response": ["1" if code & 0x8000 else "0"],
        "orva.length": [str(length)],
    }


def cmd(name, code, source, target, payload, fields, dport=PORT_DEVICE, version=3,
        experts=(), **kw):
    pkt = Packet(name, command(code, source, target, payload, version=version, **kw),
                 dport)
    expected = header_fields(code, source, target,
                             kw.get("length", len(payload)), version)
    expected.update(fields)
    pkt.fields = expected
    pkt.experts = set(experts)
    return pkt


def s(*values):
    return [str(v) for v in values]


def level_volume(level):
    return -1 if level == 255 else 19 - level


def command_packets():
    out = []
    to_dev, to_ctl = PORT_DEVICE, PORT_CONTROLLER

    out.append(cmd("close audio", 0x0101, NODE, ZOD,
                   struct.pack("<II", 4660, 3),
                   {"orva.task_id": s(4660), "orva.task_type": s(3)}, version=0))
    out.append(cmd("close zones", 0x0102, NODE, ZOD,
                   struct.pack("<I8x", 0x05),
                   {"orva.zone_mask": ["0x00000005"], "orva.zones": ["1,3"]}))
    out.append(cmd("set volume V2", 0x0109, NODE, ZOD, bytes([2, 4]),
                   {"orva.channel": s(2), "orva.level": s(4), "orva.volume": s(15)}))
    out.append(cmd("enter voice alarm", 0x0123, NODE, ZOD,
                   struct.pack("<IH", NODE, 256 - 200),
                   {"orva.node_id": s(NODE), "orva.wire_priority": s(56),
                    "orva.priority": s(200)}))
    out.append(cmd("exit voice alarm", 0x0124, NODE, ZOD,
                   struct.pack("<IH", NODE, 256 - 1),
                   {"orva.node_id": s(NODE), "orva.wire_priority": s(255),
                    "orva.priority": s(1)}))
    out.append(cmd("heartbeat ZOD", 0x0125, NODE, ZOD, struct.pack("<I", NODE),
                   {"orva.node_id": s(NODE)}))
    out.append(cmd("heartbeat QEL", 0x0125, NODE, QEL, struct.pack("<I", NODE),
                   {"orva.node_id": s(NODE)}))
    out.append(cmd("read volume V2", 0x0127, NODE, ZOD, b"", {}))
    out.append(cmd("read version", 0x0132, NODE, QEL, struct.pack("<I", QEL),
                   {"orva.queried_id": s(QEL)}))

    # Play request, stream form: task id at 13 and 17, sender at 62.
    net = bytearray(66)
    struct.pack_into("<HHHBBB", net, 0, 17, 0, 256 - 100, 1, 1, 0x03)
    struct.pack_into("<IIIB", net, 13, 4660, 4660, 3, 1)
    struct.pack_into("<H", net, 29, 0xFFFF)
    struct.pack_into("<I", net, 38, 0x03)
    struct.pack_into("<IIII", net, 50, 32, ip_number(GROUP_A), PORT_MULTICAST_AUDIO, NODE)
    out.append(cmd("play request stream", 0x0205, NODE, ZOD, bytes(net), {
        "orva.task_sequence": s(17), "orva.wire_priority": s(156), "orva.priority": s(100),
        "orva.dry_contact": s(1, 1), "orva.dry_contact_mask": ["0x03"],
        "orva.play_variant": ["stream"], "orva.task_id_copy": s(4660),
        "orva.task_id": s(4660), "orva.task_type": s(3), "orva.recovery": s(1),
        "orva.marker": ["0xffff"], "orva.zone_mask": ["0x00000003"], "orva.zones": ["1,2"],
        "orva.stream_param": s(32), "orva.mcast_ip": [GROUP_A],
        "orva.mcast_port": s(PORT_MULTICAST_AUDIO), "orva.stream_source": s(NODE),
    }))

    # Play request, network AUX form: AUX input at 13, AUX device at 62.
    qel = bytearray(66)
    struct.pack_into("<HHHBBB", qel, 0, 18, 0, 256 - 255, 0, 0, 0)
    struct.pack_into("<iIIB", qel, 13, 2, 4661, 3, 0)
    struct.pack_into("<H", qel, 29, 0xFFFF)
    struct.pack_into("<I", qel, 38, 0x81)
    struct.pack_into("<IIII", qel, 50, 32, ip_number(GROUP_B), PORT_MULTICAST_AUDIO, QEL)
    out.append(cmd("play request network AUX", 0x0205, NODE, ZOD, bytes(qel), {
        "orva.task_sequence": s(18), "orva.wire_priority": s(1), "orva.priority": s(255),
        "orva.dry_contact": s(0, 0), "orva.play_variant": ["network AUX"],
        "orva.aux_port": s(2), "orva.task_id": s(4661), "orva.recovery": s(0),
        "orva.zones": ["1,8"], "orva.mcast_ip": [GROUP_B], "orva.aux_device": s(QEL),
    }))

    levels = [0, 19, 255, 255, 10, 255, 255, 255, 255, 255, 255]
    out.append(cmd("set volume V3", 0x0301, NODE, ZOD, bytes(levels), {
        "orva.level": s(*levels), "orva.volume": s(*[level_volume(v) for v in levels])}))
    out.append(cmd("read volume V3", 0x0302, NODE, ZOD, b"", {}))
    out.append(cmd("read zone streams", 0x0303, NODE, VIRTUAL_ZOD, b"", {}))
    out.append(cmd("start monitor", 0x030A, NODE, VUMA, struct.pack("<IHB", ZOD, 1, 1),
                   {"orva.zod_id": s(ZOD), "orva.zone_index": s(1), "orva.zone": s(2),
                    "orva.action": s(1)}))
    ext = struct.pack("<II", 11, 22) + bytes(range(1, 21))
    ext_fields = {"orva.extend_key1": s(11), "orva.extend_key2": s(22),
                  "orva.extend_data": [bytes(range(1, 21)).hex(":")]}
    out.append(cmd("add task extension", 0x0313, OTHER_NODE, VIRTUAL_ZOD, ext, ext_fields))
    out.append(cmd("delete task extension", 0x0314, OTHER_NODE, VIRTUAL_ZOD, ext, ext_fields))
    out.append(cmd("heartbeat VUMA", 0x0700, NODE, VUMA, struct.pack("<I", NODE),
                   {"orva.node_id": s(NODE)}))
    out.append(cmd("heartbeat to intercom", 0x0700, VUMA, INTERCOM, struct.pack("<I", 8000),
                   {"orva.node_id": s(8000)}))
    out.append(cmd("empty heartbeat to intercom", 0x0700, VUMA, INTERCOM, b"",
                   {"orva.node_id": []}))
    out.append(cmd("intercom invitation", 0x0701, INTERCOM, VUMA, bytes(8), {}))
    zone_text = b"0210102102"
    out.append(cmd("start station task", 0x0702, NODE, VUMA,
                   struct.pack("<IBB20x", 7, 1, 200) + zone_text, {
                       "orva.station_task": s(7), "orva.action": s(1),
                       "orva.station_priority": s(200), "orva.zone_text": [zone_text.decode()],
                       "orva.zone_station": s(ZOD, ZOD), "orva.zones": ["1", "2"]}))
    out.append(cmd("stop station task", 0x0702, NODE, VUMA, struct.pack("<IBB20x", 3, 0, 100),
                   {"orva.station_task": s(3), "orva.action": s(0),
                    "orva.station_priority": s(100), "orva.zone_text": []}))

    out.append(cmd("volume set ack V2", 0x8109, ZOD, NODE, b"", {}, dport=to_ctl))
    out.append(cmd("heartbeat answer", 0x8125, VIRTUAL_ZOD, OTHER_NODE,
                   struct.pack("<HI", 1, VIRTUAL_ZOD),
                   {"orva.answer": s(1), "orva.station_id": s(VIRTUAL_ZOD)}, dport=to_ctl))

    status = bytearray(85)
    status[0] = 4
    status[1:9] = bytes([5, 4, 4, 4, 0x26, 0x26, 8, 4])
    status[9:13] = bytes([1, 1, 1, 1])
    struct.pack_into("<IB", status, 13, ZOD, 2)
    struct.pack_into("<I", status, 18, (NODE << 16) | 4660)
    struct.pack_into("<I", status, 18 + 4 * 7, (5001 << 16) | 3)
    status[57] = 0x81
    status[58] = 7
    status[59] = 9
    status[60:64] = bytes([1, 2, 3, 4])
    status[64:66] = bytes([1, 1])
    out.append(cmd("status report", 0x8126, ZOD, NODE, bytes(status), {
        "orva.status.device": s(4),
        "orva.status.zone_state": ["0x%02x" % v for v in status[1:9]],
        "orva.status.amp_state": s(1, 1, 1, 1, 1, 2, 3, 4),
        "orva.status.device_id": s(ZOD), "orva.status.fault": s(2),
        "orva.status.zone_source": ["0x%08x" % ((NODE << 16) | 4660)] + ["0x00000000"] * 6
        + ["0x%08x" % ((5001 << 16) | 3)],
        "orva.status.source_device": s(NODE, 0, 0, 0, 0, 0, 0, 5001),
        "orva.status.source_task": s(4660, 0, 0, 0, 0, 0, 0, 3),
        "orva.status.zone_flags": ["0x81"], "orva.status.flag_zones": ["1,8"],
        "orva.status.value5": s(7), "orva.status.value6": s(9),
        "orva.status.extra": s(1, 1)}, dport=to_ctl))

    out.append(cmd("volume reading V2", 0x8127, ZOD, NODE, bytes([1, 0, 19, 255, 5, 0xAA, 0xBB]),
                   {"orva.volume_state": s(1), "orva.level": s(0, 19, 255, 5),
                    "orva.volume": s(19, 0, -1, 14)}, dport=to_ctl))

    version = bytearray(118)
    version[24:24 + 6] = b"4.9.88"
    version[36:36 + 5] = b"1.0.4"
    version[84:84 + 7] = b"MCU 2.1"
    struct.pack_into("<H", version, 116, QEL)
    out.append(cmd("device version", 0x8132, QEL, NODE, bytes(version), {
        "orva.kernel_version": ["4.9.88"], "orva.app_version": ["1.0.4"],
        "orva.mcu_version": ["MCU 2.1"], "orva.version_device": s(QEL)}, dport=to_ctl))

    trig = struct.pack("<BHHIIIIHHI", 1, 1, 17, NODE, 4660, 0, 4660, 4660, 0, 3)
    out.append(cmd("play answer", 0x8205, ZOD, NODE, trig, {
        "orva.will_join": s(1), "orva.trigger_result": ["0x0001"],
        "orva.task_sequence": s(17), "orva.requester": s(NODE), "orva.task_id": s(4660),
        "orva.echo": s(0, 4660), "orva.task_id_low": s(4660), "orva.task_type": s(3)},
        dport=to_ctl))
    trig_ff = struct.pack("<BHHIIIIHHI", 0, 0xFF, 18, NODE, 4661, 0, 2, 4661, 0, 3)
    out.append(cmd("play answer without join", 0x8205, ZOD, NODE, trig_ff, {
        "orva.will_join": s(0), "orva.trigger_result": ["0x00ff"],
        "orva.task_sequence": s(18), "orva.echo": s(0, 2)}, dport=to_ctl))
    join = struct.pack("<HIIIIII", 1, NODE, 4660, 0, 4660, 4660, 3)
    out.append(cmd("join result", 0x8206, ZOD, NODE, join, {
        "orva.join_result": ["0x0001"], "orva.requester": s(NODE), "orva.task_id": s(4660),
        "orva.echo": s(0, 4660), "orva.task_id_copy": s(4660), "orva.task_type": s(3)},
        dport=to_ctl))
    out.append(cmd("volume set ack V3", 0x8301, ZOD, NODE, b"", {}, dport=to_ctl))
    levels10 = [3, 255, 19, 0, 7, 255, 255, 255, 255, 255]
    out.append(cmd("volume reading V3", 0x8302, ZOD, NODE, bytes([1] + levels10 + [0]), {
        "orva.volume_state": s(1), "orva.level": s(*levels10),
        "orva.volume": s(*[level_volume(v) for v in levels10])}, dport=to_ctl))

    streams = bytearray(65)
    streams[0] = 1
    struct.pack_into("<II", streams, 1, ip_number(GROUP_A), PORT_MULTICAST_AUDIO)
    struct.pack_into("<II", streams, 1 + 2 * 8, ip_number(GROUP_C), 28200)
    out.append(cmd("zone streams", 0x8303, VIRTUAL_ZOD, NODE, bytes(streams), {
        "orva.stream_state": s(1), "orva.stream_zone": s(*range(1, 9)),
        "orva.mcast_ip": [GROUP_A, "0.0.0.0", GROUP_C] + ["0.0.0.0"] * 5,
        "orva.mcast_port": s(PORT_MULTICAST_AUDIO, 0, 28200, 0, 0, 0, 0, 0)}, dport=to_ctl))
    out.append(cmd("monitor answer", 0x830A, VUMA, NODE, struct.pack("<h", 1),
                   {"orva.monitor_result": s(1)}, dport=to_ctl))
    out.append(cmd("add extension answer", 0x8313, NODE, OTHER_NODE, bytes([1]),
                   {"orva.extend_result": s(1)}))
    out.append(cmd("delete extension answer", 0x8314, NODE, OTHER_NODE, bytes([0]),
                   {"orva.extend_result": s(0)}, version=0))
    out.append(cmd("paging station status", 0x8700, VUMA, NODE,
                   struct.pack("<BBHHHB", 1, 2, 0, 0x1234, 0x5678, 9), {
                       "orva.vuma.state": s(1), "orva.vuma.talk_state": s(2),
                       "orva.vuma.word1": s(0x1234), "orva.vuma.word2": s(0x5678),
                       "orva.vuma.byte": s(9)}, dport=to_ctl))
    out.append(cmd("intercom status", 0x8700, INTERCOM, VUMA, struct.pack("<BB7x", 0, 1),
                   {"orva.vuma.state": s(0), "orva.vuma.talk_state": s(1)}, dport=to_ctl))
    out.append(cmd("intercom accept", 0x8701, INTERCOM, VUMA, struct.pack("<B8x", 1),
                   {"orva.call_answer": s(1)}, dport=to_ctl))
    out.append(cmd("station task answer", 0x8702, VUMA, NODE, struct.pack("<IH", 0, 1),
                   {"orva.payload_word": ["0x00000000"], "orva.task_result": s(1)},
                   dport=to_ctl))
    return out


def malformed_command_packets():
    out = []
    bad = Packet("wrong magic", command(0x0125, NODE, ZOD, struct.pack("<I", NODE),
                                        magic=0x1234), PORT_DEVICE)
    bad.experts = {"orva.bad_magic"}
    out.append(bad)

    one = Packet("one byte", b"\x79", PORT_CONTROLLER)
    one.experts = {"orva.bad_magic"}
    out.append(one)

    # A status report cut after 60 bytes: the rest reads as zero.
    status = bytearray(85)
    status[0] = 4
    struct.pack_into("<I", status, 13, ZOD)
    status[57] = 0xFF
    short = cmd("short status report", 0x8126, ZOD, NODE, bytes(status),
                {"orva.status.device": s(4), "orva.status.device_id": s(ZOD),
                 "orva.status.zone_flags": ["0x00"], "orva.status.flag_zones": ["none"]},
                dport=PORT_CONTROLLER, experts={"orva.short"}, size=60)
    out.append(short)

    hdr = cmd("short header", 0x0125, NODE, ZOD, b"", {}, experts={"orva.short"}, size=10)
    hdr.fields = {"orva.source": s(NODE), "orva.target": s(0), "orva.command": ["0x0000"]}
    hdr.experts = {"orva.short", "orva.unknown_code"}
    out.append(hdr)

    out.append(cmd("code zero", 0x0000, NODE, ZOD, b"", {}, experts={"orva.unknown_code"}))
    out.append(cmd("unknown code", 0x1234, NODE, ZOD, bytes(5), {},
                   experts={"orva.unknown_code"}))
    out.append(cmd("wrong payload length", 0x0125, NODE, ZOD, struct.pack("<I", NODE),
                   {"orva.node_id": s(NODE)}, experts={"orva.bad_length"}, length=5))
    out.append(cmd("payload length overflow", 0x8109, ZOD, NODE, b"", {},
                   dport=PORT_CONTROLLER, experts={"orva.length_overflow"}, length=600))
    out.append(cmd("station task without its fixed part", 0x0702, NODE, VUMA,
                   struct.pack("<IBB", 7, 1, 200), {"orva.station_task": s(7)},
                   experts={"orva.bad_length"}, length=20))
    out.append(cmd("wrong version", 0x0125, NODE, ZOD, struct.pack("<I", NODE),
                   {}, version=2, experts={"orva.bad_version"}))
    return out


# type: (payload size, codec text, samples)
AUDIO_TYPES = {
    341: (1024, "IMA ADPCM, two predictors", 2048),
    342: (1024, "IMA ADPCM, two predictors", 2048),
    343: (1024, "IMA ADPCM, one predictor", 2048),
    344: (1024, "IMA ADPCM, one predictor", 2048),
    345: (441, "IMA ADPCM, one predictor", 882),
    352: (441, "IMA ADPCM, one predictor", 882),
    353: (3528, "PCM 16-bit", 1764),
    354: (4096, "PCM 16-bit", 2048),
    355: (1764, "PCM 16-bit", 882),
    356: (4096, "PCM 16-bit", 2048),
    357: (1764, "PCM 16-bit", 882),
    359: (882, "IMA ADPCM, one predictor", 1764),
    360: (882, "IMA ADPCM, one predictor", 1764),
}
EXIT_MULTICAST = 0x8112


def audio(ptype, source, target, size, data_length, end_state=(0, 0, 0, 0), fill=0):
    payload = bytes((fill + i * 7) & 0xFF for i in range(size)) if fill else bytes(size)
    head = struct.pack("<H4xIIHH", MAGIC, source, target, ptype, data_length)
    return head + payload + struct.pack("<hhBB4x", *end_state)


def audio_packets():
    out = []
    for n, (ptype, (size, codec, samples)) in enumerate(sorted(AUDIO_TYPES.items())):
        adpcm = "ADPCM" in codec
        state = (-1234 - n, 567 + n, 40 + n, 88 - n) if adpcm else (0, 0, 0, 0)
        dlen = 520 if size == 441 else 1032
        pkt = Packet("audio type %d" % ptype,
                     audio(ptype, NODE, 1, size, dlen, state, fill=n + 1),
                     PORT_MULTICAST_AUDIO, dest="group:" + GROUP_A, proto="orva_audio")
        pkt.fields = {
            "orva_audio.magic": ["0x4a79"], "orva_audio.source": s(NODE),
            "orva_audio.target": s(1), "orva_audio.type": s(ptype),
            "orva_audio.data_length": s(dlen), "orva_audio.payload_size": s(size),
            "orva_audio.codec": [codec], "orva_audio.samples": s(samples),
        }
        if adpcm:
            pkt.fields.update({
                "orva_audio.end_predictor_a": s(state[0]),
                "orva_audio.end_predictor_b": s(state[1]),
                "orva_audio.end_step_index_a": s(state[2]),
                "orva_audio.end_step_index_b": s(state[3]),
            })
        out.append(pkt)

    for size, dlen in ((1024, 1032), (512, 520)):
        pkt = Packet("exit multicast %d" % (size + 28),
                     audio(EXIT_MULTICAST, NODE, ZOD, size, dlen),
                     PORT_MULTICAST_AUDIO, dest="group:" + GROUP_A, proto="orva_audio")
        pkt.fields = {"orva_audio.type": s(EXIT_MULTICAST), "orva_audio.target": s(ZOD),
                      "orva_audio.data_length": s(dlen), "orva_audio.payload_size": s(size),
                      "orva_audio.exit": ["1"]}
        pkt.experts = {"orva_audio.exit_info"}
        out.append(pkt)

    talk = Packet("intercom audio", audio(341, INTERCOM, VUMA, 1024, 1032, (100, -100, 5, 6), 9),
                  PORT_INTERCOM_AUDIO, proto="orva_audio")
    talk.fields = {"orva_audio.source": s(INTERCOM), "orva_audio.target": s(VUMA),
                   "orva_audio.type": s(341), "orva_audio.end_predictor_a": s(100),
                   "orva_audio.end_predictor_b": s(-100)}
    out.append(talk)
    return out


def malformed_audio_packets():
    out = []
    unknown = Packet("audio type 358", audio(358, NODE, 1, 1024, 1032),
                     PORT_MULTICAST_AUDIO, dest="group:" + GROUP_A, proto="orva_audio")
    unknown.fields = {"orva_audio.type": s(358)}
    unknown.experts = {"orva_audio.unknown_type"}
    out.append(unknown)

    short = Packet("short audio", audio(341, NODE, 1, 1024, 1032, (1, 2, 3, 4))[:600],
                   PORT_MULTICAST_AUDIO, dest="group:" + GROUP_A, proto="orva_audio")
    short.fields = {"orva_audio.type": s(341), "orva_audio.end_predictor_a": s(0),
                    "orva_audio.end_step_index_b": s(0)}
    short.experts = {"orva_audio.short"}
    out.append(short)

    bad = Packet("audio wrong magic", b"\x00\x00" + audio(341, NODE, 1, 1024, 1032)[2:],
                 PORT_MULTICAST_AUDIO, dest="group:" + GROUP_A, proto="orva_audio")
    bad.experts = {"orva_audio.bad_magic"}
    out.append(bad)

    step = Packet("bad step index", audio(343, NODE, 1, 1024, 1032, (0, 0, 99, 0)),
                  PORT_MULTICAST_AUDIO, dest="group:" + GROUP_A, proto="orva_audio")
    step.fields = {"orva_audio.end_step_index_a": s(99)}
    step.experts = {"orva_audio.bad_step"}
    out.append(step)
    return out


def heuristic_packets():
    hb = cmd("heartbeat on another port", 0x0125, NODE, ZOD, struct.pack("<I", NODE),
             {"orva.node_id": s(NODE)}, dport=PORT_HEURISTIC_COMMAND)
    stream = Packet("audio on another port", audio(341, NODE, 1, 1024, 1032, (5, 6, 7, 8), 3),
                    PORT_HEURISTIC_AUDIO, dest="group:" + GROUP_HEURISTIC, proto="orva_audio")
    stream.fields = {"orva_audio.type": s(341), "orva_audio.end_step_index_b": s(8)}
    other = Packet("not orva", b"\x01\x02" + bytes(530), PORT_NOT_ORVA, proto=None)
    return [hb, stream, other]


def all_packets():
    return (command_packets() + malformed_command_packets() + audio_packets()
            + malformed_audio_packets() + heuristic_packets())
