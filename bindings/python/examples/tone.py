"""A 2 s tone of 1 kHz into every zone of one zone control station.

    python3 tone.py [STATION_IP [STATION_ID]]      (default 10.213.0.2, 33)

Prints the station's version and its status reports; exits 1 when the
station does not answer or the task never broadcasts.
"""

import math
import sys
import threading

import orvasdk

ip = sys.argv[1] if len(sys.argv) > 1 else "10.213.0.2"
station = int(sys.argv[2]) if len(sys.argv) > 2 else 33
print("orvasdk", orvasdk.__version__)

broadcasting = threading.Event()


def on_task(event):                       # called on a library thread
    task, status = event
    if status == orvasdk.TaskStatus.BROADCASTING:
        broadcasting.set()


orvasdk.set_node_id(9501)
orvasdk.set_device_callback(
    zod_status=lambda s: print("station", s.device_id, "state", s.state, "fault", s.fault),
    task_status=on_task)
orvasdk.add_device(station, orvasdk.DeviceType.ZOD_V3, ip)
print("version:", orvasdk.get_device_version(station))  # NoAnswerError after 4 s of silence
orvasdk.start_audio_stream_task(1, {station: "all"}, volume=80, priority=100)
if not broadcasting.wait(5):
    sys.exit("the task did not broadcast")
pacer = orvasdk.Pacer(20)                 # 20 ms blocks of 44.1 kHz mono PCM
for n in range(100):
    pacer.start()
    block = [int(8000 * math.sin(2 * math.pi * 1000 * (n * 882 + i) / 44100)) for i in range(882)]
    orvasdk.send_audio_stream(1, b"".join(v.to_bytes(2, "little", signed=True) for v in block))
    pacer.end()
orvasdk.stop_task(1)
print("tone sent")
