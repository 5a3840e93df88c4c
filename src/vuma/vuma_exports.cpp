/*
 * Plain C entry points for paging-station tasks, the station monitor and the push-to-talk address.
 * Each starts the library if needed, logs its arguments and returns the client's or registry's
 * result, with -1 for a failed start or an exception.
 */
#include <string>

#include "core/orva_control_app.h"

extern "C" {

ORVA_EXPORT int Orva_StartVUMATask(int deviceId, int taskId, int priority, const char* zones) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    g_app.log.PushLogF("", 0, "Orva_StartVUMATask(%d, %d, %d, '%s')", deviceId, taskId, priority,
                       zones != nullptr ? zones : "");
    return g_app.vuma.StartStopVUMATask(deviceId, taskId, priority, zones, 1);
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_StopVUMATask(int deviceId, int taskId) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    g_app.log.PushLogF("", 0, "Orva_StopVUMATask(%d, %d)", deviceId, taskId);
    // The stop path checks neither priority nor zones. The 100 still travels in the packet's
    // priority byte.
    return g_app.vuma.StartStopVUMATask(deviceId, taskId, 100, "", 0);
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_StartVUMAMonitor(int stationId, int zodId, int zone) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    g_app.log.PushLogF("", 0, "Orva_StartVUMAMonitor(%d, %d, %d)", stationId, zodId, zone);
    return g_app.vuma.StartStopVUMAMonitor(stationId, zodId, zone, 1);
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_StopVUMAMonitor(int stationId) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    g_app.log.PushLogF("", 0, "Orva_StopVUMAMonitor(%d)", stationId);
    // The two ones are fallbacks: StartStopVUMAMonitor replaces them with the pair remembered from
    // the last start, if there is one.
    return g_app.vuma.StartStopVUMAMonitor(stationId, 1, 1, 0);
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_SetVUMAPTTMulticastIP(int stationId, const char* address) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    std::string text = address != nullptr ? address : "";
    // The setter trims the text in place, so the log line after it shows the trimmed address.
    const int result = g_app.device.SetVUMAPTTMulticastIP(stationId, text);
    g_app.log.PushLogF("", 0, "Orva_SetVUMAPTTMulticastIP(%d, '%s')", stationId, text.c_str());
    return result;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
