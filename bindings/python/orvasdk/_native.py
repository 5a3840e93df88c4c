"""Finds and loads liborvasdk and declares the exports' C prototypes."""

import ctypes
import glob
import os

from . import lab

c_int_p = ctypes.POINTER(ctypes.c_int)
c_uint_p = ctypes.POINTER(ctypes.c_uint)
c_uchar_p = ctypes.POINTER(ctypes.c_ubyte)


class SleepRecord(ctypes.Structure):
    """The 40-byte pacing record of Orva_SleepStart / Orva_SleepEnd."""
    _fields_ = [("startSeconds", ctypes.c_int64),
                ("startMicroseconds", ctypes.c_int64),
                ("reserved", ctypes.c_ubyte * 20),
                ("carriedError", ctypes.c_int32)]


assert ctypes.sizeof(SleepRecord) == 40

PZODSTATUS = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_int, c_int_p,
                              ctypes.c_int, ctypes.c_int)
PVUMASTATUS = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                               ctypes.c_int, ctypes.c_int)
PZONESTATUS = ctypes.CFUNCTYPE(None, ctypes.c_int, c_int_p, c_uint_p)
PZODVOLUME = ctypes.CFUNCTYPE(None, ctypes.c_int, c_int_p)
PTASKSTATUS = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int)
PMONITORZONE = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, c_uchar_p, ctypes.c_int)
PTRAINMESSAGE = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_int)
PTRAINAUDIO = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, c_uchar_p, ctypes.c_int)
PVUMAPTTAUDIO = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, c_uchar_p, ctypes.c_int)
PINTERCOMMESSAGE = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_int)
PINTERCOMAUDIO = ctypes.CFUNCTYPE(None, ctypes.c_int, c_uchar_p, ctypes.c_int)

_I = ctypes.c_int
_S = ctypes.c_char_p
PROTOTYPES = {
    "Orva_Initialize": (_I, []),
    "Orva_Deinitialize": (_I, []),
    "Orva_SetNodeID": (_I, [_I]),
    "Orva_SetAudioStreamFormat": (_I, [_I]),
    "Orva_SetFirstMulticastIP": (_I, [_S]),
    "Orva_SetNIC": (_I, [_S]),
    "Orva_SleepStart": (None, [ctypes.POINTER(SleepRecord)]),
    "Orva_SleepEnd": (_I, [ctypes.c_uint, ctypes.POINTER(SleepRecord)]),
    "Orva_EnableCallbackLog": (_I, [_I]),
    "Orva_SetDeviceCallback": (_I, [PZODSTATUS, PZONESTATUS, PZODVOLUME, PTASKSTATUS,
                                    PMONITORZONE, PVUMASTATUS, PVUMAPTTAUDIO]),
    "Orva_SetTrainCallback": (_I, [PTRAINMESSAGE, PTRAINAUDIO]),
    "Orva_SetIntercomCallback": (_I, [PINTERCOMMESSAGE, PINTERCOMAUDIO]),
    "Orva_AddDevice": (_I, [_I, _I, _S]),
    "Orva_GetDeviceList": (_I, [ctypes.c_char_p, _I]),
    "Orva_RemoveDevice": (_I, [_I]),
    "Orva_SetVolume": (_I, [_I, c_int_p]),
    "Orva_GetVolume": (_I, [_I]),
    "Orva_CloseZones": (_I, [_S]),
    "Orva_EnterVAMode": (_I, [_I, _I]),
    "Orva_ExitVAMode": (_I, [_I, _I]),
    "Orva_GetDeviceVersion": (_I, [_I, ctypes.c_char_p, _I]),
    "Orva_StopTask": (_I, [_I]),
    "Orva_GetTaskStatus": (_I, [_I]),
    "Orva_GetRunningTasks": (_I, [c_int_p, _I]),
    "Orva_SendAudioStreamProc": (_I, [_I, c_uchar_p, _I]),
    "Orva_StartAudioStreamTask": (_I, [_I, _I, _I, _I, _S, _I]),
    "Orva_StartNetAUXTask": (_I, [_I, _I, _I, _S, _I, _I, _S, _I]),
    "Orva_StartAudioFileTask": (_I, [_I, _I, _I, _I, _S, _I, _S, _I]),
    "Orva_AddZones": (_I, [_I, _S]),
    "Orva_StartVUMATask": (_I, [_I, _I, _I, _S]),
    "Orva_StopVUMATask": (_I, [_I, _I]),
    "Orva_StartVUMAMonitor": (_I, [_I, _I, _I]),
    "Orva_StopVUMAMonitor": (_I, [_I]),
    "Orva_SetVUMAPTTMulticastIP": (_I, [_I, _S]),
    "Orva_MonitorZone": (_I, [_I, _I, _I]),
    "Orva_Invite": (_I, [_I, _I]),
    "Orva_Accept": (_I, [_I, _I]),
    "Orva_HangUp": (_I, [_I]),
    "Orva_GetIntercomStatus": (_I, [_I, c_int_p, c_int_p]),
    "Orva_SendIntercomAudio": (_I, [_I, c_uchar_p, _I]),
    "Orva_SetTrainStatus": (_I, [_I, _I]),
}


class LibraryNotFound(OSError):
    """liborvasdk could not be found or loaded."""


def _candidates():
    env = os.environ.get("ORVASDK_LIBRARY")
    if env:
        yield env
        return
    build = os.environ.get("ORVA_BUILD_DIR")
    if build:
        yield os.path.join(build, "liborvasdk.so")
    # Used from the source tree (bindings/python/orvasdk), the tree's builds
    # come first; an installed package goes straight to the loader.
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    in_tree = os.path.exists(os.path.join(root, "include", "orvasdk.h"))
    for pattern in ("build/liborvasdk.so", "build/*/liborvasdk.so") if in_tree else ():
        for path in sorted(glob.glob(os.path.join(root, pattern)),
                           key=lambda p: -os.path.getmtime(p)):
            yield path
    yield "liborvasdk.so.1"


def load():
    """Loads the library once. With ORVA_REQUIRE_LAB=1 in the environment it
    refuses to load outside the private network lab."""
    if os.environ.get("ORVA_REQUIRE_LAB") == "1":
        lab.require_lab()
    errors = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            errors.append(path + ": no such file")
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            errors.append(str(e))
            continue
        for name, (restype, argtypes) in PROTOTYPES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        lib.path = path
        return lib
    raise LibraryNotFound("liborvasdk not found (set ORVASDK_LIBRARY): " + "; ".join(errors))
