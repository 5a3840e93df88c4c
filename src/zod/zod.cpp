#include "zod/zod.h"

#include "core/orva_control_app.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"

CZOD::CZOD() : app_(nullptr) {}

CZOD::~CZOD() {}

int CZOD::Initialization(COrvaControlApp* app) {
  // Set before the threads start, because methods they call return early while it is null.
  app_ = app;
  unsigned long id = 0;
  createThread(id, ThreadRefreshDeviceStatus, app, 1);
  createThread(id, ThreadDeviceHandshake, app, 1);
  return createThread(id, ThreadSendVirutalZODStatus, app, 1);
}

void* CZOD::ThreadRefreshDeviceStatus(void* arg) {
  COrvaControlApp* app = static_cast<COrvaControlApp*>(arg);
  if (app == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  CZRTime statusWatch;
  CZRTime volumeWatch;
  while (!app->Stopping()) {
    if (statusWatch.TimeEnd() > 49) {
      app->zod.UpdateZODStatus();
      app->vuma.UpdateVUMAStatus();
      statusWatch.TimeStart();
    }
    // One read-back per 20 ms at most, looked for every 10 ms while one is
    // queued so that it goes out soon after its 200 ms. With none queued
    // the thread sleeps until the next merge: a query queued meanwhile is
    // seen within 50 ms, long before it is due.
    if (volumeWatch.TimeEnd() >= 20 && app->zod.ServeVolumeQuery()) volumeWatch.TimeStart();
    const unsigned int sinceMerge = statusWatch.TimeEnd();
    const unsigned int toMerge = sinceMerge < 50 ? 50 - sinceMerge : 1;
    app->sleepSem.TryLock_ms(app->zod.VolumeQueryQueued() ? (toMerge < 10 ? toMerge : 10)
                                                          : toMerge);
  }
  return nullptr;
}

void* CZOD::ThreadDeviceHandshake(void* arg) {
  COrvaControlApp* app = static_cast<COrvaControlApp*>(arg);
  if (app == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  CZRTime heartbeatWatch;
  CZRTime offlineWatch;
  while (!app->Stopping()) {
    if (heartbeatWatch.TimeEnd() >= 10000) {
      heartbeatWatch.TimeStart();
      app->zod.SendHeartBeat(0);
    }
    if (offlineWatch.TimeEnd() >= 3000) {
      app->zod.SetDeviceOffLine();
      offlineWatch.TimeStart();
    }
    // Asleep until the sooner of the two is due (at most 20 ms late, as
    // when the thread looked every 20 ms), rather than 50 wake-ups a
    // second; the stop wakes it through sleepSem.
    const unsigned int sinceBeat = heartbeatWatch.TimeEnd();
    const unsigned int sinceCheck = offlineWatch.TimeEnd();
    const unsigned int toBeat = sinceBeat < 10000 ? 10000 - sinceBeat : 1;
    const unsigned int toCheck = sinceCheck < 3000 ? 3000 - sinceCheck : 1;
    app->sleepSem.TryLock_ms(toBeat < toCheck ? toBeat : toCheck);
  }
  return nullptr;
}
