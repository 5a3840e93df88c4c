/*
 * Turns one exported call into a start or stop of zone monitoring: the application must have
 * started first, then the station and zone are checked before the monitor is asked.
 */
#include "core/orva_control_app.h"

namespace {

int MonitorZone(int deviceId, int zone, int enable) {
  CLog& log = g_app.log;
  log.PushLogF("Player", 0, "Orva_MonitorZone(%d, %d, %d)", deviceId, zone, enable);
  int result = -1;
  // The first failing check decides the message. An `enable` other than 0 or 1 matches no branch,
  // so `result` stays -1 and only the general failure line is logged.
  if (!CDevice::IsZodType(g_app.device.GetDeviceType(deviceId)))
    log.PushLogF("Player", 4, "Orva_MonitorZone(%d, %d, %d), device id is error.", deviceId, zone,
                 enable);
  else if (zone < 1 || zone > 8)
    log.PushLogF("Player", 4, "Orva_MonitorZone(%d, %d, %d), zone id is error.", deviceId, zone,
                 enable);
  else if (enable == 1)
    result = g_app.monitor.StartMonitorZone(deviceId, zone);
  else if (enable == 0)
    result = g_app.monitor.StopMonitorZone(deviceId, zone);
  if (result < 0)
    log.PushLogF("Player", 4, "Failed to Orva_MonitorZone(%d, %d, %d), return %d.", deviceId, zone,
                 enable, result);
  return result;
}

}  // namespace

extern "C" {

ORVA_EXPORT int Orva_MonitorZone(int deviceId, int zone, int enable) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    return MonitorZone(deviceId, zone, enable);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
