"""Python binding of liborvasdk, the client library for networked
public-address and voice-alarm installations.

Pure ctypes, standard library only. The library is found through the
``ORVASDK_LIBRARY`` environment variable (a path to ``liborvasdk.so``), a
build directory of the source tree, or the system's loader path. With
``ORVA_REQUIRE_LAB=1`` set, loading refuses to happen outside the project's
private network lab.

Every function raises an :class:`OrvaError` subclass for a negative return
code. Callbacks are plain Python callables. They are called on the library's
threads, must return quickly, and an exception they raise is contained: it
is handed to :data:`callback_error_hook` (by default one line on stderr)
and never reaches the library.

    import orvasdk
    orvasdk.set_node_id(9501)
    orvasdk.set_device_callback(zod_status=lambda s: print(s))
    orvasdk.add_device(33, orvasdk.DeviceType.ZOD_V3, "10.213.0.2")
"""

import atexit
import ctypes
import enum
import sys
import threading
from typing import Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from . import _native
from ._native import LibraryNotFound
from .errors import (BadArgumentError, BusyError, NoAnswerError, NotReadyError, OrvaError,
                     RefusedError)
from .lab import LabRequired, in_lab, require_lab

__all__ = [
    "OrvaError", "BadArgumentError", "NoAnswerError", "RefusedError", "BusyError",
    "NotReadyError", "LibraryNotFound", "LabRequired", "in_lab", "require_lab",
    "DeviceType", "TaskStatus", "IntercomState", "Device", "ZodStatus", "ZoneStatus",
    "VumaStatus", "Pacer", "zone_string", "library_path", "device_type", "DEVICE_TYPE_NAMES",
    "initialize", "deinitialize", "set_node_id", "set_audio_stream_format",
    "set_first_multicast_ip", "set_nic", "enable_callback_log",
    "set_device_callback", "set_train_callback", "set_intercom_callback",
    "add_device", "get_device_list", "get_device_list_text", "remove_device",
    "set_volume", "get_volume", "close_zones", "enter_va_mode", "exit_va_mode",
    "get_device_version", "stop_task", "get_task_status", "get_running_tasks",
    "send_audio_stream", "start_audio_stream_task", "start_net_aux_task",
    "start_audio_file_task", "add_zones", "start_vuma_task", "stop_vuma_task",
    "start_vuma_monitor", "stop_vuma_monitor", "set_vuma_ptt_multicast_ip", "monitor_zone",
    "invite", "accept", "hang_up", "get_intercom_status", "send_intercom_audio",
    "set_train_status",
]


class DeviceType(enum.IntEnum):
    """Device types of :func:`add_device`."""
    ZOD_V2 = 0          #: zone control station, first generation (4 volume channels)
    ZOD_V3 = 1          #: zone control station, second generation (10 volume channels)
    VUMA = 2            #: paging station, ids 5000 to 5999
    QEL = 3             #: network AUX interface, ids 7000 to 7999
    OTHER_4 = 4
    OTHER_5 = 5
    OTHER_6 = 6
    OTHER_7 = 7
    OTHER_8 = 8
    VIRTUAL_ZOD = 9     #: a zone control station played by the library itself
    INTERCOM = 10       #: an intercom terminal played by the library itself


class TaskStatus(enum.IntEnum):
    """Values of :func:`get_task_status` and of the task-status callback."""
    NO_STATION = -3     #: no station confirmed the task
    JOIN_FAILED = -2    #: the multicast join failed
    NO_CHANNEL = -1     #: no free channel, or too many tasks
    NONE = 0            #: no such task, or stopped
    QUEUED = 1
    BROADCASTING = 2


class IntercomState(enum.IntEnum):
    RINGING = 1
    TALKING = 2
    IDLE = 3


class Device(NamedTuple):
    id: int
    type: int
    ip: str


class ZodStatus(NamedTuple):
    """A zone control station's status: state 0 offline, 1 to 3 online, 4
    online and idle-class."""
    device_id: int
    state: int
    fault: int
    amplifiers: Tuple[int, ...]
    value5: int
    value6: int


class ZoneStatus(NamedTuple):
    """The eight zone states (bit 0x40 marks a flagged zone) and sources
    (source device id << 16 | task id) of a station."""
    device_id: int
    states: Tuple[int, ...]
    sources: Tuple[int, ...]


class VumaStatus(NamedTuple):
    device_id: int
    state: int
    talk_state: int
    status_word1: int
    status_byte: int
    status_word2: int


_lib = None
_lib_lock = threading.Lock()
_started = False
_stopped = False
_callbacks: Dict[str, object] = {}   # the registered C thunks, by callback name
_retired: List[object] = []
_device_types: Dict[int, int] = {}   # to size the volume arrays of PZODVOLUME
callback_errors = 0


def _report_callback_error(name: str, exc: BaseException) -> None:
    sys.stderr.write("orvasdk: %s callback raised %s: %s\n" % (name, type(exc).__name__, exc))


#: Called as hook(callback_name, exception) when a callback raises.
callback_error_hook: Callable[[str, BaseException], None] = _report_callback_error


def _lib_():
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _native.load()
            atexit.register(_stop_at_exit)
        return _lib


def library_path() -> str:
    """The path of the loaded library (loads it)."""
    return _lib_().path


def _mark_started():
    global _started
    _started = True


def _stop_at_exit():
    # Library threads must not call into a finalising interpreter.
    if _started and not _stopped:
        try:
            deinitialize()
        except OrvaError:
            pass


_GENERIC = "a bad argument, or a library that cannot start"

# What each negative code means, per export: (exception class, meaning).
_MEANINGS: Dict[str, Dict[int, Tuple[type, str]]] = {
    "Orva_Initialize": {-1: (BadArgumentError, "already started (or stopped) in this process")},
    "Orva_Deinitialize": {-1: (BadArgumentError, "the library could not be started")},
    "Orva_SetNodeID": {-1: (BadArgumentError, "id outside 9500 to 9999, or a library that "
                                              "cannot start")},
    "Orva_SetAudioStreamFormat": {-1: (BadArgumentError, "format is not 0 or 1, or a library "
                                                         "that cannot start")},
    "Orva_SetFirstMulticastIP": {-1: (BadArgumentError, "not a multicast address 224 to 239, "
                                                        "or a library that cannot start")},
    "Orva_SetNIC": {-1: (BadArgumentError, "not a usable interface address, or a library "
                                           "that cannot start")},
    "Orva_SleepEnd": {-1: (BadArgumentError, "null record")},
    "Orva_EnableCallbackLog": {-1: (BadArgumentError, "value not 0 or 1, or a library that "
                                                      "cannot start")},
    "Orva_SetDeviceCallback": {-1: (BadArgumentError, "the library cannot start")},
    "Orva_SetTrainCallback": {-1: (BadArgumentError, "the library cannot start")},
    "Orva_SetIntercomCallback": {-1: (BadArgumentError, "the library cannot start")},
    "Orva_AddDevice": {-1: (BadArgumentError, "bad type, id or address, a duplicate id or "
                                              "address, a full registry, or a library that "
                                              "cannot start")},
    "Orva_GetDeviceList": {-1: (BadArgumentError, "the library cannot start")},
    "Orva_RemoveDevice": {-1: (BadArgumentError, "the id is not registered, or a library that "
                                                 "cannot start")},
    "Orva_SetVolume": {-1: (BadArgumentError, "not a registered zone control station of type "
                                              "0 or 1, the request could not be sent, or a "
                                              "library that cannot start"),
                       -2: (BadArgumentError, "a volume outside -1 to 19")},
    "Orva_GetVolume": {-1: (BadArgumentError, "not a zone control station of type 0 or 1, or "
                                              "a library that cannot start")},
    "Orva_CloseZones": {-1: (BadArgumentError, "invalid zone string, or a library that cannot "
                                               "start")},
    "Orva_EnterVAMode": {-1: (BadArgumentError, "station id not 1 to 999, priority not 1 to "
                                                "255, a station without a socket, or a library "
                                                "that cannot start")},
    "Orva_ExitVAMode": {-1: (BadArgumentError, "station id not 1 to 999, priority not 1 to "
                                               "255, a station without a socket, or a library "
                                               "that cannot start")},
    "Orva_GetDeviceVersion": {-1: (BadArgumentError, "unregistered device, or a library that "
                                                     "cannot start"),
                              -2: (NoAnswerError, "no answer within 4 s"),
                              -3: (BadArgumentError, "the device has no socket")},
    "Orva_StopTask": {-1: (BadArgumentError, "task id outside 1 to 50000, or a library that "
                                             "cannot start")},
    "Orva_GetTaskStatus": {-1: (BadArgumentError, "task id outside 1 to 50000, or a library "
                                                  "that cannot start")},
    "Orva_GetRunningTasks": {-1: (BadArgumentError, "null array or non-positive count")},
    "Orva_SendAudioStreamProc": {
        -1: (BusyError, "the buffer has no room for the block, a bad block, or a library "
                        "that is stopping or cannot start"),
        -2: (NotReadyError, "the task holds no channel (no such task, not started, or ended)"),
        -3: (NotReadyError, "the task is not broadcasting")},
    "Orva_StartAudioStreamTask": {-1: (BadArgumentError, _GENERIC),
                                  -2: (BusyError, "the task is already queued or broadcasting"),
                                  -3: (BusyError, "no free channel (running-task limit)")},
    "Orva_StartAudioFileTask": {-1: (BadArgumentError, _GENERIC),
                                -2: (BusyError, "the task is already queued or broadcasting"),
                                -3: (BusyError, "no free channel (running-task limit)"),
                                -4: (NoAnswerError, "the task did not reach broadcasting")},
    "Orva_StartNetAUXTask": {-1: (BadArgumentError, _GENERIC),
                             -2: (BusyError, "the task is already queued or broadcasting")},
    "Orva_AddZones": {-1: (BadArgumentError, "an invalid zone string, or a library that "
                                             "cannot start"),
                      -2: (NotReadyError, "the task is not broadcasting")},
    "Orva_SetVUMAPTTMulticastIP": {
        -1: (BadArgumentError, "not a paging station, or a library that cannot start"),
        -2: (BadArgumentError, "bad multicast address"),
        -3: (BusyError, "the previous receiving thread did not end within 3 s")},
    "Orva_MonitorZone": {-1: (BadArgumentError, "not a zone control station, a zone outside "
                                                "1 to 8, or a library that cannot start"),
                         -2: (BusyError, "five zones are already monitored")},
    "Orva_GetIntercomStatus": {-1: (BadArgumentError, "not a registered intercom terminal, or "
                                                      "a library that cannot start")},
    "Orva_SendIntercomAudio": {-1: (BadArgumentError, "empty audio, or a library that cannot "
                                                      "start"),
                               -2: (NotReadyError, "the terminal is not talking"),
                               -3: (BusyError, "the call's buffer is full")},
    "Orva_SetTrainStatus": {-1: (BadArgumentError, "not a registered virtual station, or a "
                                                   "library that has not started")},
}
_VUMA_CODES = {-1: (BadArgumentError, _GENERIC),
               -2: (NoAnswerError, "the station did not answer within about 4 s"),
               -3: (RefusedError, "the station refused")}
for _name in ("Orva_StartVUMATask", "Orva_StopVUMATask", "Orva_StartVUMAMonitor",
              "Orva_StopVUMAMonitor"):
    _MEANINGS[_name] = _VUMA_CODES
_INTERCOM_CODES = {-1: (BadArgumentError, "no intercom message callback set, or a library "
                                          "that cannot start"),
                   -2: (BadArgumentError, "not an intercom terminal (type 10) and a paging "
                                          "station (type 2)")}
for _name, _busy in (("Orva_Invite", "the terminal is ringing or talking"),
                    ("Orva_Accept", "the terminal is not ringing"),
                    ("Orva_HangUp", "the terminal is not in a call")):
    _MEANINGS[_name] = {**_INTERCOM_CODES, -3: (RefusedError, _busy)}


def _check(name: str, rc: int) -> int:
    if rc is not None and rc < 0:
        cls, meaning = _MEANINGS.get(name, {}).get(rc, (OrvaError, "failed"))
        raise cls(name, rc, meaning)
    return rc


def _call(name: str, *args, starts: bool = True) -> int:
    rc = getattr(_lib_(), name)(*args)
    if starts:
        _mark_started()
    return _check(name, rc)


def _text(value: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError("expected a str, got %s" % type(value).__name__)
    return value.encode("ascii")


# Lifecycle and settings ---------------------------------------------------

def initialize() -> None:
    """Starts the library explicitly (any other call starts it too).
    Raises BadArgumentError when it was already started or stopped."""
    _call("Orva_Initialize")


def deinitialize() -> None:
    """Stops the library's threads and ports (blocks up to about 5 s). The
    library cannot be started again in this process."""
    global _stopped
    try:
        _call("Orva_Deinitialize")
    finally:
        _stopped = True


def set_node_id(node_id: int) -> None:
    """Sets the library's node id, 9500 to 9999."""
    _call("Orva_SetNodeID", node_id)


def set_audio_stream_format(fmt: int) -> None:
    """0: the host pushes 44.1 kHz 16-bit PCM; 1: 22.05 kHz (upsampled)."""
    _call("Orva_SetAudioStreamFormat", fmt)


def set_first_multicast_ip(ip: str) -> None:
    """Sets the first of the 200 broadcast channel groups."""
    _call("Orva_SetFirstMulticastIP", _text(ip))


def set_nic(ip: str) -> None:
    """Sets the address of the interface used for multicast."""
    _call("Orva_SetNIC", _text(ip))


def enable_callback_log(enable: bool) -> None:
    """Switches the per-callback log files under orvalog/ on or off."""
    _call("Orva_EnableCallbackLog", 1 if enable else 0)


class Pacer:
    """Paces a loop on a steady period with Orva_SleepStart / Orva_SleepEnd:

        pacer = Pacer(20)
        for block in blocks:
            pacer.start(); send(block); pacer.end()
    """

    def __init__(self, period_ms: int):
        self.period_ms = period_ms
        self.record = _native.SleepRecord()

    def start(self) -> None:
        _lib_().Orva_SleepStart(ctypes.byref(self.record))

    def end(self) -> int:
        """Sleeps the rest of the period; returns the elapsed milliseconds."""
        return _check("Orva_SleepEnd",
                      _lib_().Orva_SleepEnd(self.period_ms, ctypes.byref(self.record)))


# Callbacks ----------------------------------------------------------------

def _contained(name: str, fn: Callable, convert: Callable):
    def thunk(*args):
        global callback_errors
        try:
            fn(convert(*args))
        except BaseException as exc:  # never let an exception reach the library
            callback_errors += 1
            try:
                callback_error_hook(name, exc)
            except BaseException:
                pass
    return thunk


def _bytes(ptr, length: int) -> bytes:
    return ctypes.string_at(ptr, length) if ptr and length > 0 else b""


def _volume_count(device_id: int) -> int:
    return 10 if _device_types.get(device_id) == DeviceType.ZOD_V3 else 8


_CONVERTERS = {
    "zod_status": (_native.PZODSTATUS, lambda d, s, f, a, v5, v6:
                   ZodStatus(d, s, f, tuple(a[i] for i in range(8)) if a else (), v5, v6)),
    "zone_status": (_native.PZONESTATUS, lambda d, z, s:
                    ZoneStatus(d, tuple(z[i] for i in range(8)) if z else (),
                               tuple(s[i] for i in range(8)) if s else ())),
    "zod_volume": (_native.PZODVOLUME, lambda d, v:
                   (d, [v[i] for i in range(_volume_count(d))] if v else [])),
    "task_status": (_native.PTASKSTATUS, lambda t, s: (t, s)),
    "monitor_zone": (_native.PMONITORZONE, lambda d, z, a, n: (d, z, _bytes(a, n))),
    "vuma_status": (_native.PVUMASTATUS, lambda *a: VumaStatus(*a)),
    "vuma_ptt_audio": (_native.PVUMAPTTAUDIO, lambda d, s, a, n: (d, s, _bytes(a, n))),
    "train_message": (_native.PTRAINMESSAGE, lambda s, z, m: (s, z, m)),
    "train_audio": (_native.PTRAINAUDIO, lambda s, t, a, n: (s, t, _bytes(a, n))),
    "intercom_message": (_native.PINTERCOMMESSAGE, lambda s, i, m: (s, i, m)),
    "intercom_audio": (_native.PINTERCOMAUDIO, lambda s, a, n: (s, _bytes(a, n))),
}


def _thunk(name: str, fn: Optional[Callable]):
    ctype, convert = _CONVERTERS[name]
    if fn is None:
        return ctype()
    if not callable(fn):
        raise TypeError("%s must be callable or None" % name)
    return ctype(_contained(name, fn, convert))


def _register(export: str, names: Sequence[str], fns: Sequence[Optional[Callable]]) -> None:
    thunks = [_thunk(n, f) for n, f in zip(names, fns)]
    _call(export, *thunks)
    # A replaced thunk may still be running on a library thread: keep every
    # thunk alive for the life of the process.
    _retired.extend(_callbacks.get(n) for n in names if n in _callbacks)
    _callbacks.update(zip(names, thunks))


def set_device_callback(zod_status: Optional[Callable[[ZodStatus], None]] = None,
                        zone_status: Optional[Callable[[ZoneStatus], None]] = None,
                        zod_volume: Optional[Callable[[Tuple[int, List[int]]], None]] = None,
                        task_status: Optional[Callable[[Tuple[int, int]], None]] = None,
                        monitor_zone: Optional[Callable[[Tuple[int, int, bytes]], None]] = None,
                        vuma_status: Optional[Callable[[VumaStatus], None]] = None,
                        vuma_ptt_audio: Optional[Callable[[Tuple[int, int, bytes]], None]] = None
                        ) -> None:
    """Registers the device callbacks; None unregisters. Each receives one
    argument: a ZodStatus, a ZoneStatus, (device_id, volumes),
    (task_id, status), (device_id, zone, pcm), a VumaStatus, or
    (station_id, source, pcm). Called on library threads."""
    _register("Orva_SetDeviceCallback",
              ["zod_status", "zone_status", "zod_volume", "task_status", "monitor_zone",
               "vuma_status", "vuma_ptt_audio"],
              [zod_status, zone_status, zod_volume, task_status, monitor_zone, vuma_status,
               vuma_ptt_audio])


def set_train_callback(message: Optional[Callable[[Tuple[int, int, int]], None]] = None,
                       audio: Optional[Callable[[Tuple[int, int, bytes]], None]] = None) -> None:
    """Registers the virtual-station callbacks: message gets
    (source_id, zod_id, message), audio gets (source_id, task_id, pcm)."""
    _register("Orva_SetTrainCallback", ["train_message", "train_audio"], [message, audio])


def set_intercom_callback(message: Optional[Callable[[Tuple[int, int, int]], None]] = None,
                          audio: Optional[Callable[[Tuple[int, bytes]], None]] = None) -> None:
    """Registers the intercom callbacks: message gets
    (station_id, intercom_id, message), audio gets (station_id, pcm)."""
    _register("Orva_SetIntercomCallback", ["intercom_message", "intercom_audio"],
              [message, audio])


# Device registry ------------------------------------------------------------

# The type names orvactl and its configuration files take.
DEVICE_TYPE_NAMES: Dict[str, DeviceType] = {
    "zod2": DeviceType.ZOD_V2, "zod3": DeviceType.ZOD_V3, "vuma": DeviceType.VUMA,
    "qel": DeviceType.QEL, "virtual": DeviceType.VIRTUAL_ZOD, "intercom": DeviceType.INTERCOM,
}


def device_type(value: Union[int, str]) -> int:
    """A device type from a DeviceType, a number, a number in text, or a name:
    those of orvactl ("zod2", "zod3", "vuma", "qel", "virtual", "intercom") or
    of DeviceType ("ZOD_V3"), in any case."""
    if isinstance(value, str):
        text = value.strip()
        if text.isdigit():
            return int(text)
        if text.lower() in DEVICE_TYPE_NAMES:
            return int(DEVICE_TYPE_NAMES[text.lower()])
        if text.upper() in DeviceType.__members__:
            return int(DeviceType[text.upper()])
        raise ValueError("unknown device type %r (%s, or 0 to 10)"
                         % (value, ", ".join(DEVICE_TYPE_NAMES)))
    return int(value)


def add_device(device_id: int, device_type_: Union[int, str], ip: str = "") -> None:
    """Registers a device (see DeviceType for the id ranges). The type is a
    DeviceType, a number or a name as orvactl takes it: ``add_device(33,
    "zod3", "10.213.0.2")``."""
    kind = device_type(device_type_)
    _call("Orva_AddDevice", device_id, kind, _text(ip))
    _device_types[device_id] = kind


def get_device_list_text() -> str:
    """The library's device list text, "id   type address;" per device."""
    size = _call("Orva_GetDeviceList", None, 0)
    buf = ctypes.create_string_buffer(size + 1)
    _call("Orva_GetDeviceList", buf, size + 1)
    return buf.value.decode("ascii", "replace")


def get_device_list() -> List[Device]:
    """The registered devices, sorted by id."""
    out = []
    for entry in get_device_list_text().split(";"):
        fields = entry.split()
        if len(fields) == 3:
            out.append(Device(int(fields[0]), int(fields[1]), fields[2]))
    return out


def remove_device(device_id: int) -> None:
    _call("Orva_RemoveDevice", device_id)
    _device_types.pop(device_id, None)


# Volume, zones, voice-alarm mode, versions ------------------------------------

def set_volume(device_id: int, volumes: Sequence[Optional[int]]) -> None:
    """Sets up to eight zone volumes (0 to 19); None or -1 leaves a zone
    unchanged. The reading that follows comes to the zod_volume callback."""
    if len(volumes) > 8:
        raise ValueError("at most 8 volumes")
    values = [-1 if v is None else int(v) for v in volumes] + [-1] * (8 - len(volumes))
    _call("Orva_SetVolume", device_id, (ctypes.c_int * 8)(*values))


def get_volume(device_id: int) -> None:
    """Asks for the volumes; the reading comes to the zod_volume callback."""
    _call("Orva_GetVolume", device_id)


def close_zones(zones: str) -> None:
    _call("Orva_CloseZones", _text(zones))


def enter_va_mode(zod_id: int, priority: int) -> None:
    _call("Orva_EnterVAMode", zod_id, priority)


def exit_va_mode(zod_id: int, priority: int) -> None:
    _call("Orva_ExitVAMode", zod_id, priority)


def get_device_version(device_id: int) -> str:
    """The device's version text; blocks up to 4 s (NoAnswerError)."""
    buf = ctypes.create_string_buffer(1024)
    _call("Orva_GetDeviceVersion", device_id, buf, len(buf))
    return buf.value.decode("latin-1")


# Broadcast tasks ------------------------------------------------------------------

def _zone_numbers(text: str) -> List[int]:
    """The zones of "1-3,5"."""
    numbers = []
    for item in text.split(","):
        low, dash, high = item.strip().partition("-")
        if not low.strip().isdigit() or (dash and not high.strip().isdigit()):
            raise ValueError("bad zone %r (zones are 1 to 8, ranges as 1-3)" % (item,))
        first, last = int(low), int(high) if dash else int(low)
        if first > last:
            raise ValueError("bad zone range %r" % (item,))
        numbers.extend(range(first, last + 1))
    return numbers


def zone_string(zones: Union[str, Mapping[int, object]]) -> str:
    """Builds a zone string. Accepts a ready string, or a mapping of station
    id to "all", a zone number 1 to 8, an iterable of zone numbers, or a text
    of zone numbers and ranges as orvactl takes it:
    ``zone_string({33: "all", 34: [1, 2]}) == "0021FF;002203;"``,
    ``zone_string({33: "1-3,5"}) == "002117;"``."""
    if isinstance(zones, str):
        return zones
    out = []
    for station, sel in zones.items():
        if not 0 <= int(station) <= 0xFFFF:
            raise ValueError("station id %r out of range" % (station,))
        if sel == "all":
            mask = 0xFF
        else:
            numbers = _zone_numbers(sel) if isinstance(sel, str) else \
                [sel] if isinstance(sel, int) else list(sel)
            mask = 0
            for z in numbers:
                if not 1 <= int(z) <= 8:
                    raise ValueError("zone %r outside 1 to 8" % (z,))
                mask |= 1 << (int(z) - 1)
        if mask == 0:
            raise ValueError("no zone named for station %d" % station)
        out.append("%04X%02X;" % (int(station), mask))
    return "".join(out)


def stop_task(task_id: int) -> None:
    _call("Orva_StopTask", task_id)


def get_task_status(task_id: int) -> int:
    """A TaskStatus value (negative statuses are returned, not raised)."""
    rc = getattr(_lib_(), "Orva_GetTaskStatus")(task_id)
    _mark_started()
    if rc == -1:
        # -1 is both a task status and the refusal code; only an id out of
        # range or a failed start make it a refusal.
        if not 1 <= task_id <= 50000:
            _check("Orva_GetTaskStatus", rc)
    return rc


def get_running_tasks(max_count: int = 200) -> List[int]:
    """The ids of the running tasks (does not start the library)."""
    arr = (ctypes.c_int * max_count)()
    n = _call("Orva_GetRunningTasks", arr, max_count, starts=False)
    # The count is that of the whole status table; only running ids are copied.
    return [i for i in arr[:min(n, max_count)] if i > 0]


def send_audio_stream(task_id: int, pcm: bytes) -> None:
    """Pushes one block of 16-bit PCM (at most 4096 bytes at 44.1 kHz) into a
    broadcasting stream task. A full buffer raises BusyError: retry later."""
    data = bytes(pcm)
    buf = (ctypes.c_ubyte * max(1, len(data))).from_buffer_copy(data or b"\0")
    _call("Orva_SendAudioStreamProc", task_id, buf, len(data))


def start_audio_stream_task(task_id: int, zones: Union[str, Mapping[int, object]],
                            volume: int = 100, priority: int = 100, recovery: int = 0,
                            dry_contact_output: int = 0) -> None:
    """Queues a live stream task (volume in percent, priority 56 to 255);
    push audio once it reports BROADCASTING."""
    _call("Orva_StartAudioStreamTask", task_id, volume, priority, recovery,
          _text(zone_string(zones)), dry_contact_output)


def start_net_aux_task(task_id: int, aux_device_id: int, aux_port: int, mcast_ip: str,
                       zones: Union[str, Mapping[int, object]], priority: int = 100,
                       recovery: int = 0, dry_contact_output: int = 0) -> None:
    """Queues a task that broadcasts a network AUX interface's input."""
    _call("Orva_StartNetAUXTask", task_id, aux_device_id, aux_port, _text(mcast_ip), priority,
          recovery, _text(zone_string(zones)), dry_contact_output)


def start_audio_file_task(task_id: int, zones: Union[str, Mapping[int, object]],
                          files: Union[str, Sequence[str]], volume: int = 100,
                          priority: int = 100, recovery: int = 0, dry_contact_output: int = 0,
                          repeat: int = 1) -> None:
    """Plays raw PCM files (the first 100 bytes of each skipped), `repeat`
    times (0: until stopped). Blocks until the playback ends; stop_task from
    another thread ends it."""
    names = files if isinstance(files, str) else "|".join(files)
    _call("Orva_StartAudioFileTask", task_id, volume, priority, recovery,
          _text(zone_string(zones)), dry_contact_output, names.encode(), repeat)


def add_zones(task_id: int, zones: Union[str, Mapping[int, object]]) -> None:
    _call("Orva_AddZones", task_id, _text(zone_string(zones)))


# Paging stations ------------------------------------------------------------------

def start_vuma_task(device_id: int, task_id: int, priority: int,
                    zones: Union[str, Mapping[int, object]]) -> None:
    """Starts a paging station's own task; blocks up to about 4 s."""
    _call("Orva_StartVUMATask", device_id, task_id, priority, _text(zone_string(zones)))


def stop_vuma_task(device_id: int, task_id: int) -> None:
    _call("Orva_StopVUMATask", device_id, task_id)


def start_vuma_monitor(station_id: int, zod_id: int, zone: int) -> None:
    _call("Orva_StartVUMAMonitor", station_id, zod_id, zone)


def stop_vuma_monitor(station_id: int) -> None:
    _call("Orva_StopVUMAMonitor", station_id)


def set_vuma_ptt_multicast_ip(station_id: int, address: str) -> None:
    """Receives the station's push-to-talk audio from `address` ("" ends it)."""
    _call("Orva_SetVUMAPTTMulticastIP", station_id, _text(address))


# Zone monitor ---------------------------------------------------------------------

def monitor_zone(device_id: int, zone: int, enable: bool = True) -> None:
    """Starts or stops listening to a zone (audio to monitor_zone callback)."""
    _call("Orva_MonitorZone", device_id, zone, 1 if enable else 0)


# Intercom -------------------------------------------------------------------------

def invite(intercom_id: int, station_id: int) -> None:
    _call("Orva_Invite", intercom_id, station_id)


def accept(intercom_id: int, station_id: int) -> None:
    _call("Orva_Accept", intercom_id, station_id)


def hang_up(intercom_id: int) -> None:
    _call("Orva_HangUp", intercom_id)


def get_intercom_status(intercom_id: int) -> Tuple[IntercomState, int]:
    """(state, peer station id) of one of the host's intercom terminals."""
    state, station = ctypes.c_int(0), ctypes.c_int(0)
    _call("Orva_GetIntercomStatus", intercom_id, ctypes.byref(state), ctypes.byref(station))
    try:
        return IntercomState(state.value), station.value
    except ValueError:
        return state.value, station.value


def send_intercom_audio(intercom_id: int, pcm: bytes) -> None:
    data = bytes(pcm)
    buf = (ctypes.c_ubyte * max(1, len(data))).from_buffer_copy(data or b"\0")
    _call("Orva_SendIntercomAudio", intercom_id, buf, len(data))


# Virtual zone control station -----------------------------------------------------

def set_train_status(zod_id: int, train_state: int) -> None:
    """Publishes the host's audio system state as a virtual station's status."""
    _call("Orva_SetTrainStatus", zod_id, train_state, starts=False)
