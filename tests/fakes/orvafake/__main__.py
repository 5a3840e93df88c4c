"""python3 -m orvafake <device> [options]: run one fake device in the lab.

  station --id 33 --bind 10.213.0.2 [--control-port 28999] [--push-interval S]
  intercom --id 5001 --bind 10.213.0.2   (a paging station's intercom side)
  controller --id 4321 --bind 10.213.0.2
  playstation --id 33 --bind 10.213.0.2 (a station that plays broadcast tasks)
  paging | volume-station | zone-station: the same options
  flood   --bind 10.213.0.3 --to 10.213.0.1 [--count 50000] [--seed 1]
  sniff   --group 225.0.0.1 --bind 10.213.0.3 --out FILE [--duration S]
  decode  --capture FILE --zero FILE --chained FILE
  fleet   --first-id 1 --first-ip 10.213.1.1 --count 500 [--push-interval S] [--tick]
"""

import argparse
import sys

from .device import CONTROL_PORT, flood
from .controller import Controller
from .intercom_peer import IntercomPeer
from .paging import PagingStation
from .playstation import PlayStation
from .sniffer import decode_capture, sniff
from .station import ZodStation
from .volume import VolumeStation
from .zonecast import ZoneCastStation

DEVICES = {
    "station": ZodStation,
    "playstation": PlayStation,
    "controller": Controller,
    "intercom": IntercomPeer,
    "paging": PagingStation,
    "volume-station": VolumeStation,
    "zone-station": ZoneCastStation,
}


def main(argv=None):
    parser = argparse.ArgumentParser(prog="orvafake")
    sub = parser.add_subparsers(dest="device", required=True)
    for name in DEVICES:
        p = sub.add_parser(name)
        p.add_argument("--id", type=int, required=True)
        p.add_argument("--bind", required=True)
        p.add_argument("--control-port", type=int, default=CONTROL_PORT)
        p.add_argument("--push-interval", type=float, default=0.0)
        p.add_argument("--duration", type=float, default=900.0,
                       help="exit after this many seconds, even if nobody stops us")
    p = sub.add_parser("flood")
    p.add_argument("--bind", default="0.0.0.0")
    p.add_argument("--to", required=True)
    p.add_argument("--ports", default="28001,29001")
    p.add_argument("--count", type=int, default=50000)
    p.add_argument("--seed", type=int, default=1)
    p = sub.add_parser("sniff")
    p.add_argument("--group", required=True)
    p.add_argument("--port", type=int, default=28100)
    p.add_argument("--bind", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--duration", type=float, default=120.0)
    p = sub.add_parser("decode")
    p.add_argument("--capture", required=True)
    p.add_argument("--zero", required=True)
    p.add_argument("--chained", required=True)
    p = sub.add_parser("fleet")
    p.add_argument("--first-id", type=int, default=1)
    p.add_argument("--first-ip", required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--push-interval", type=float, default=1.0)
    p.add_argument("--tick", action="store_true")
    p.add_argument("--duration", type=float, default=900.0)
    args = parser.parse_args(argv)

    if args.device == "fleet":
        from .fleet import Fleet
        fleet = Fleet(args.first_id, args.first_ip, args.count, args.push_interval, args.tick)
        print("ready", flush=True)
        fleet.run(args.duration)
        print("pushes %d" % fleet.pushes, flush=True)
        return 0

    if args.device == "sniff":
        sniff(args.group, args.port, args.bind, args.out, args.duration)
        return 0
    if args.device == "decode":
        audio, exits = decode_capture(args.capture, args.zero, args.chained)
        print("audio %d exits %d" % (audio, exits), flush=True)
        return 0

    if args.device == "flood":
        sent, seconds = flood(args.to, [int(x) for x in args.ports.split(",")], args.count,
                              args.seed, args.bind)
        print("sent %d datagrams in %.2f s" % (sent, seconds))
        return 0
    device = DEVICES[args.device](args.id, args.bind, push_interval=args.push_interval,
                                  control_port=args.control_port)
    print("ready", flush=True)
    device.run(args.duration)
    return 0


if __name__ == "__main__":
    sys.exit(main())
