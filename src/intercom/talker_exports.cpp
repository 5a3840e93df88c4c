/*
 * Gives C callers the intercom operations of the shared g_app. Each function needs EnsureStarted
 * to succeed, then checks its own preconditions before handing the work to g_app.talker. A failed
 * check returns -1, and so does an exception, which is caught here so that none unwinds into a C
 * caller.
 */
#include "core/orva_control_app.h"

extern "C" {

ORVA_EXPORT int Orva_Invite(int intercomId, int stationId) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    // Inviting, accepting and hanging up are all refused while pIntercomMessage is null.
    if (g_app.pIntercomMessage.load() == nullptr) return -1;
    const int result = g_app.talker.Invite(intercomId, stationId);
    g_app.log.PushLogF("", 0, "Orva_Invite(%d, %d)", intercomId, stationId);
    return result;
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_Accept(int intercomId, int stationId) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    if (g_app.pIntercomMessage.load() == nullptr) return -1;
    const int result = g_app.talker.Accept(intercomId, stationId);
    g_app.log.PushLogF("", 0, "Orva_Accept(%d, %d)", intercomId, stationId);
    return result;
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_HangUp(int intercomId) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    if (g_app.pIntercomMessage.load() == nullptr) return -1;
    const int result = g_app.talker.HangUp(intercomId);
    g_app.log.PushLogF("", 0, "Orva_HangUp(%d)", intercomId);
    return result;
  } catch (...) {
    return -1;
  }
}

// States go out one higher than stored: ringing 0 becomes 1, talking 2, idle 3. A kTalkNoRecord is
// turned into idle first, so it gives 3 rather than 0. A -1 return leaves both outputs unwritten.
ORVA_EXPORT int Orva_GetIntercomStatus(int intercomId, int* state, int* stationId) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    if (state == nullptr || stationId == nullptr) return -1;
    if (g_app.device.GetDeviceType(intercomId) != 10) return -1;
    tagTALK_STATUS status;
    g_app.talker.GetTalkerStatus(intercomId, status);
    *state = (status.callState == kTalkNoRecord ? kTalkIdle : status.callState) + 1;
    *stationId = status.peerId;
    return 0;
  } catch (...) {
    return -1;
  }
}

ORVA_EXPORT int Orva_SendIntercomAudio(int intercomId, unsigned char* data, int length) {
  try {
    if (!g_app.EnsureStarted()) return -1;
    if (data == nullptr || length < 1) return -1;
    return g_app.talker.PushTalkAudio(intercomId, data, length);
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
