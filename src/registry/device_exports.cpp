/*
 * Plain C entry points that start the library on demand and forward to the device registry. Every
 * body catches all exceptions and returns -1, so none can cross the C boundary.
 */
#include <string.h>

#include "core/orva_control_app.h"

extern "C" {

ORVA_EXPORT int Orva_AddDevice(int deviceId, int deviceType, const char* ip) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    return g_app.device.AddDevice(deviceId, deviceType, ip);
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_GetDeviceList(char* buffer, int size) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    const std::string text = g_app.device.GetDeviceList();
    // The copy is cut to size - 1 bytes plus a terminator, but the return value stays the full
    // length: 10 bytes into size 4 copies 3 and returns 10.
    if (buffer != nullptr && size >= 1) {
      const size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size()
                                                                   : static_cast<size_t>(size - 1);
      memcpy(buffer, text.data(), n);
      buffer[n] = '\0';
    }
    return static_cast<int>(text.size());
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_RemoveDevice(int deviceId) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    return g_app.device.RemoveDevice(deviceId);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
