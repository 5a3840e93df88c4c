/*
 * Runs the periodic work of the ZOD client on background threads that share the application object
 * and loop until it is stopping. One merges status reports and serves volume read-backs, another
 * sends heartbeats and looks for silent stations.
 */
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
    // The watch restarts after the merge, so the time a merge takes adds to the 50 ms.
    if (statusWatch.TimeEnd() > 49) {
      app->zod.UpdateZODStatus();
      app->vuma.UpdateVUMAStatus();
      statusWatch.TimeStart();
    }
    // One read-back per 20 ms at most, looked for on every pass so that it
    // goes out soon after its 200 ms.
    if (volumeWatch.TimeEnd() >= 20 && app->zod.ServeVolumeQuery()) volumeWatch.TimeStart();
    app->sleepSem.TryLock_ms(10);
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
      // Restarted before the sweep, so the time spent sending counts toward the next 10 s.
      heartbeatWatch.TimeStart();
      app->zod.SendHeartBeat(0);
    }
    if (offlineWatch.TimeEnd() >= 3000) {
      app->zod.SetDeviceOffLine();
      offlineWatch.TimeStart();
    }
    app->sleepSem.TryLock_ms(20);
  }
  return nullptr;
}
