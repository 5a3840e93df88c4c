// The lifecycle, settings and pacing exports.
#include <string.h>
#include <sys/time.h>

#include "core/export_frame.h"
#include "kit/zr_string.h"
#include "kit/zr_time.h"
#include "orvasdk.h"

extern "C" {

ORVA_EXPORT int Orva_Initialize(void) { return g_app.Initialize(); }

ORVA_EXPORT int Orva_Deinitialize(void) {
  ORVA_FRAME();
  return g_app.Deinitialize();
}

ORVA_EXPORT int Orva_SetNodeID(int id) {
  ORVA_FRAME();
  // Both ends are accepted; 9500 is also the value Initialize sets.
  if (id < 9500 || id > 9999) return -1;
  g_app.nodeId = static_cast<uint32_t>(id);
  g_app.log.PushLogF("", 0, "Orva_SetNodeID(%d)", id);
  return 0;
}

ORVA_EXPORT int Orva_SetAudioStreamFormat(int format) {
  // The frame must precede the store: a first start resets the format to 0.
  ORVA_FRAME();
  if (format != 0 && format != 1) return -1;
  g_app.streamFormat = format;
  g_app.log.PushLogF("", 0, "Orva_SetAudioStreamFormat(%d)", format);
  return 0;
}

ORVA_EXPORT int Orva_SetFirstMulticastIP(const char* ip) {
  ORVA_FRAME();
  if (ip == nullptr) return -1;
  std::string stripped = zrstring().trimString(ip);
  // Here 0 means acceptable, whereas IsIPValid in Orva_SetNIC gives non-zero for a good address.
  if (IsMulticastIPValid(stripped) != 0) return -1;
  g_app.SetFirstMulticastIp(stripped);
  g_app.log.PushLogF("", 0, "Orva_SetFirstMulticastIP('%s')", stripped.c_str());
  return 0;
}

ORVA_EXPORT int Orva_SetNIC(const char* ip) {
  ORVA_FRAME();
  if (ip == nullptr) return -1;
  if (!IsIPValid(ip)) return -1;
  g_app.SetNicIp(ip);
  g_app.log.PushLogF("", 0, "Orva_SetNIC('%s')", ip);
  return 0;
}

// Works on the caller's record alone, so pacing does not start the library. It leaves carriedError
// as it is, so the host must set that before the first round.
ORVA_EXPORT void Orva_SleepStart(ORVA_SLEEP_RECORD* record) {
  if (record == nullptr) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  record->startSeconds = static_cast<int64_t>(now.tv_sec);
  record->startMicroseconds = static_cast<int64_t>(now.tv_usec);
}

// A positive carriedError means earlier rounds ran late and shortens this sleep; a negative one
// lengthens it.
ORVA_EXPORT int Orva_SleepEnd(unsigned int periodMs, ORVA_SLEEP_RECORD* record) {
  if (record == nullptr) return -1;
  struct timeval start;
  start.tv_sec = static_cast<time_t>(record->startSeconds);
  start.tv_usec = static_cast<suseconds_t>(record->startMicroseconds);
  int error = record->carriedError;
  // Limits the correction to 5 ms per round: after a 40 ms stall, a 20 ms period still sleeps 15
  // ms.
  if (error > 5) error = 5;
  if (error < -5) error = -5;
  record->carriedError = error;
  long sleepMs = static_cast<long>(periodMs) - error;
  if (sleepMs > 0) usTimer(sleepMs);
  int elapsed = GetTimePeriod(start);
  // With period 20 and error 3 the sleep is 17 ms; if 18 ms elapsed, 3 - 20 + 18 carries 1
  // forward.
  record->carriedError = error - static_cast<int>(periodMs) + elapsed;
  return elapsed;
}

ORVA_EXPORT int Orva_EnableCallbackLog(int enable) {
  ORVA_FRAME();
  if (enable != 0 && enable != 1) return -1;
  g_app.callbackLogEnabled = enable;
  g_app.log.PushLogF("", 0, "Orva_EnableCallbackLog(%d)", enable);
  return 0;
}

}  // extern "C"
