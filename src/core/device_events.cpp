/*
 * Turns volume readings and paging-station records into host callbacks. The volume thread takes
 * the queued readings from app->zod and hands on those with state 1; station records come from a
 * copy of the vuma status table. Both paths load the callback pointer from the application object
 * just before the call. The pauses are waits on sleepSem, so units given to it at shutdown cut
 * them short.
 */
#include "core/device_events.h"

#include <deque>
#include <vector>

#include "core/orva_control_app.h"
#include "kit/zr_thread.h"

void ReportVolumeReadings(COrvaControlApp* app) {
  std::deque<tagZOD_GETVOLUME_V2> v2;
  std::deque<tagZOD_GETVOLUME_V3> v3;
  app->zod.TakeVolumeReadings(v2, v3);
  for (const tagZOD_GETVOLUME_V2& reading : v2) {
    if (reading.state != 1) continue;
    // Loaded once into a local: the host may clear the pointer between the test and the call.
    if (PZODVOLUME callback = app->pZodVolume.load()) {
      int volumes[8];
      for (int i = 0; i < 4; ++i) volumes[i] = VolumeFromLevel(reading.levels[i]);
      // A V2 reading fills four entries; the host still gets eight, the rest marked -1.
      for (int i = 4; i < 8; ++i) volumes[i] = -1;
      callback(static_cast<int>(reading.deviceId), volumes);
    }
    app->sleepSem.TryLock_ms(3);
  }
  for (const tagZOD_GETVOLUME_V3& reading : v3) {
    if (reading.state != 1) continue;
    if (PZODVOLUME callback = app->pZodVolume.load()) {
      int volumes[10];
      for (int i = 0; i < 10; ++i) volumes[i] = VolumeFromLevel(reading.levels[i]);
      callback(static_cast<int>(reading.deviceId), volumes);
    }
    app->sleepSem.TryLock_ms(2);
  }
}

void* ThreadTriggerEvents2(void* arg) {
  COrvaControlApp* app = static_cast<COrvaControlApp*>(arg);
  if (app == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  while (!app->Stopping()) {
    ReportVolumeReadings(app);
    app->sleepSem.TryLock_ms(50);
  }
  return nullptr;
}

unsigned char PostVUMADeviceStatus(const tagVUMA_QUERYSTATUS* record) {
  if (record == nullptr) return 0;
  COrvaControlApp& app = g_app;
  // State 2 passes through, kVumaStateOffline becomes 0 and every other value becomes 1.
  const int state = record->state == 2 ? 2 : (record->state == kVumaStateOffline ? 0 : 1);
  if (app.device.IsDeviceIDValid(record->deviceId) != 1) return 0;
  PVUMASTATUS callback = app.pVumaStatus.load();
  if (callback == nullptr) return 0;
  // Reported one higher than stored: 0 in the record reaches the host as 1.
  const int talkState = record->talkState + 1;
  const int word1 = record->statusWord1;
  const int statusByte = record->statusByte;
  const int word2 = record->statusWord2;
  callback(record->deviceId, state, talkState, word1, statusByte, word2);
  if (app.CallbackLogOn())
    app.log.PushLog2F("PVUMASTATUS", "PVUMASTATUS(%u, %u, %u, %u, %u, %u)",
                      static_cast<unsigned>(record->deviceId), static_cast<unsigned>(state),
                      static_cast<unsigned>(talkState), static_cast<unsigned>(word1),
                      static_cast<unsigned>(statusByte), static_cast<unsigned>(word2));
  return 0;
}

void ReportAllVUMAStations(COrvaControlApp* app, unsigned int sleepMs) {
  std::vector<tagVUMA_QUERYSTATUS> table;
  app->vuma.CopyStatusTable(table);
  for (const tagVUMA_QUERYSTATUS& record : table) {
    // Tested per record, so a stop ends a long pass early.
    if (app->Stopping()) break;
    PostVUMADeviceStatus(&record);
    if (sleepMs > 0) app->sleepSem.TryLock_ms(sleepMs);
  }
}
