/*
 * Lets C callers set and query a device's volume, picking the command generation by the type that
 * g_app.device reports: type 0 takes the V2 commands, type 1 the V3 ones, other types yield -1.
 * Both exports need EnsureStarted() to succeed first and turn an exception into -1, so that none
 * crosses the C boundary. A volume query is just sent; its reading is not returned here.
 */
#include <string>

#include "core/orva_control_app.h"

namespace {

bool IsVolume(int v) { return v >= 0 && v <= 19; }

// Needs eight readable entries even for a type 0 device, since all are checked before anything is
// sent; -1 skips a channel.
int SetVolume(int deviceId, const int* volumes) {
  if (volumes == nullptr) return -2;
  for (int i = 0; i < 8; ++i)
    if (volumes[i] < -1 || volumes[i] > 19) return -2;
  const int type = g_app.device.GetDeviceType(deviceId);
  if (type == 0) {
    // The first generation takes one channel per command; its results are
    // not reported, the read-back after each acknowledgement is.
    for (int i = 0; i < 4; ++i) {
      if (!IsVolume(volumes[i])) continue;
      tagADJUST_DEVICE_VOLUME_REQ_V2 request;
      request.deviceId = static_cast<uint32_t>(deviceId);
      request.channel = static_cast<uint8_t>(i);
      // Levels run opposite to the caller's scale: 19 goes out as 0, 5 as 14, 0 as 19.
      request.level = static_cast<uint8_t>(19 - volumes[i]);
      g_app.zod.ZOD_Request_AdjustVolume(&request);
    }
    return 0;
  }
  if (type != 1) return -1;
  tagADJUST_DEVICE_VOLUME_REQ_V3 request;
  request.deviceId = static_cast<uint32_t>(deviceId);
  // 255 stays in the channels the caller passed -1 for.
  for (uint8_t& level : request.levels) level = 255;
  std::string line = "Orva_SetVolume(" + std::to_string(deviceId);
  for (int i = 0; i < 8; ++i) {
    if (IsVolume(volumes[i])) request.levels[i] = static_cast<uint8_t>(19 - volumes[i]);
    line += "," + std::to_string(volumes[i]);
  }
  line += ")";
  const int result = g_app.zod.ZOD_Request_AdjustVolume(&request);
  g_app.log.PushLog("", 0, line);
  return result;
}

}  // namespace

extern "C" {

ORVA_EXPORT int Orva_SetVolume(int deviceId, int* volumes) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    return SetVolume(deviceId, volumes);
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_GetVolume(int deviceId) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    switch (g_app.device.GetDeviceType(deviceId)) {
      case 0:
        g_app.zod.ZOD_Request_GetVolume_V2(deviceId);
        return 0;
      case 1:
        g_app.zod.ZOD_Request_GetVolume_V3(deviceId);
        return 0;
      default:
        return -1;
    }
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
