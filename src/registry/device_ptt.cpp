/*
 * Switches the multicast address a paging station's push-to-talk audio is received on, letting the
 * old receiving thread end before a new one starts.
 */
#include "core/orva_control_app.h"
#include "kit/zr_string.h"
#include "kit/zr_time.h"
#include "registry/device.h"

int CDevice::SetVUMAPTTMulticastIP(int stationId, std::string& address) {
  if (app_ == nullptr || GetDeviceType(stationId) != 2) return -1;
  address = zrstring().trimString(address);
  if (!address.empty() && (address.size() < 9 || IsMulticastIPValid(address) != 0)) return -2;
  // Two overlapping calls would otherwise both see the old thread gone and
  // both start one.
  CZRSemLocker handOver(&pttHandOverLock_);
  // ThreadMonitorPTT leaves its loop when it reads an empty address and then drops its flag, which
  // the loop below waits for.
  UpdateVUMAMulticastIP(stationId, "");
  CZRTime watch;
  watch.TimeStart();
  while (app_->vuma.GetMonitorPTTFlag(stationId) != 0) {
    if (watch.TimeEnd() >= 3000) return -3;
    app_->sleepSem.TryLock_ms(20);
  }
  UpdateVUMAMulticastIP(stationId, address);
  app_->vuma.StartMonitorPTT(stationId);
  return 0;
}
