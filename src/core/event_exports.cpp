/*
 * Stores the host's callback pointers in the application object, from which library threads load
 * them. Each export makes sure the library is started, stores its group of pointers, then logs,
 * and turns an exception into -1 so that none crosses the C boundary. A call replaces its whole
 * group: to change one callback, the host must pass the others again.
 */
#include "core/orva_control_app.h"

// Registration stores every argument, null included, and logs the ones set.
namespace {

// Takes an untyped pointer so that one helper serves every callback type; the caller supplies the
// name.
void LogRegistered(const void* callback, const char* typeName) {
  if (callback != nullptr) g_app.log.PushLogF("", 0, "Register callback %s()", typeName);
}

}  // namespace

extern "C" {

ORVA_EXPORT int Orva_SetDeviceCallback(PZODSTATUS zodStatus, PZONESTATUS zoneStatus,
                                       PZODVOLUME zodVolume, PTASKSTATUS taskStatus,
                                       PMONITORZONE monitorZone, PVUMASTATUS vumaStatus,
                                       PVUMAPTTAUDIO vumaPttAudio) {
  try {
    // Must come before the stores: a first start runs Initialize, which clears all callbacks and
    // would wipe pointers stored earlier.
    if (!g_app.EnsureStarted()) return -1;
    // Each store is atomic, the group is not: a thread may briefly see a new zodStatus beside an
    // old zoneStatus.
    g_app.pZodStatus = zodStatus;
    g_app.pZoneStatus = zoneStatus;
    g_app.pZodVolume = zodVolume;
    g_app.pTaskStatus = taskStatus;
    g_app.pMonitorZone = monitorZone;
    g_app.pVumaStatus = vumaStatus;
    g_app.pVumaPttAudio = vumaPttAudio;
    LogRegistered(reinterpret_cast<const void*>(zodStatus), "PZODSTATUS");
    LogRegistered(reinterpret_cast<const void*>(zoneStatus), "PZONESTATUS");
    LogRegistered(reinterpret_cast<const void*>(zodVolume), "PZODVOLUME");
    LogRegistered(reinterpret_cast<const void*>(monitorZone), "PMONITORZONE");
    LogRegistered(reinterpret_cast<const void*>(taskStatus), "PTASKSTATUS");
    LogRegistered(reinterpret_cast<const void*>(vumaStatus), "PVUMASTATUS");
    LogRegistered(reinterpret_cast<const void*>(vumaPttAudio), "PVUMAPTTAUDIO");
    return 0;
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_SetTrainCallback(PTRAINMESSAGE trainMessage, PTRAINAUDIO trainAudio) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    g_app.pTrainMessage = trainMessage;
    g_app.pTrainAudio = trainAudio;
    LogRegistered(reinterpret_cast<const void*>(trainMessage), "PTRAINMESSAGE");
    LogRegistered(reinterpret_cast<const void*>(trainAudio), "PTRAINAUDIO");
    return 0;
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_SetIntercomCallback(PINTERCOMMESSAGE intercomMessage,
                                         PINTERCOMAUDIO intercomAudio) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    g_app.pIntercomMessage = intercomMessage;
    g_app.pIntercomAudio = intercomAudio;
    LogRegistered(reinterpret_cast<const void*>(intercomMessage), "PINTERCOMMESSAGE");
    LogRegistered(reinterpret_cast<const void*>(intercomAudio), "PINTERCOMAUDIO");
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
