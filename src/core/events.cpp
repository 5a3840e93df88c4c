/*
 * Feeds the station and zone callbacks from copies of the station status table. One thread
 * alternates a comparison pass, which posts new or changed records, with a less frequent full pass
 * that also covers the paging stations. Both passes go through PostZODDeviceStatus, which
 * normalises the raw status bytes before the host sees them. The table of the last comparison
 * belongs to the thread and is handed to each pass, which replaces it.
 */
#include "core/events.h"

#include <string.h>

#include <algorithm>

#include "core/device_events.h"
#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"

namespace {

const unsigned int kChangePeriodMs = 500;
// The test is a strict "greater than", so a full report is due from 5000 ms on; it is made once
// per loop round, so the report can come about one change period later.
const unsigned int kFullReportAfterMs = 4999;

// Used for offsetof only; the status itself stays a byte array.
typedef _zod_status_report_t R;

}  // namespace

void StartEventThreads(COrvaControlApp* app) {
  unsigned long id = 0;
  createThread(id, ThreadTriggerEvents1, app, 1);
  createThread(id, ThreadTriggerEvents2, app, 1);
}

unsigned char PostZODDeviceStatus(const tagZOD_QUERYSTATUS2* record) {
  if (record == nullptr) return 0;
  COrvaControlApp& app = g_app;
  const int deviceId = static_cast<int>(record->deviceId);
  const int type = app.device.GetDeviceType(deviceId);
  if (type == 9) return 0;  // the library's own virtual station

  // Normalising works on a copy: the caller's record keeps the raw bytes that ReportStationChanges
  // compares.
  unsigned char status[kZodStatusSize];
  memcpy(status, record->status, sizeof(status));
  // A reference into the copy, so a state forced to 0 below is also what the callback receives.
  unsigned char& state = status[offsetof(R, deviceStatus)];
  const bool online = state >= 1 && state <= 3;
  // States 1 to 3 are online and 4 passes through as not online; anything else, such as 7, becomes
  // 0.
  if (!online && state != 4) state = 0;
  const unsigned char flags = status[offsetof(R, zoneFlags)];
  // Bit i of the flags is folded into zone i as 0x40: flags 0x05 mark zones 0 and 2, and a zone
  // state of 0x01 there is reported as 0x41.
  for (int i = 0; i < 8; ++i)
    if (flags & (1u << i)) status[offsetof(R, zoneState) + i] |= 0x40;
  // With type -1 the host is told nothing, but the caller still learns whether the station is
  // online.
  if (type == -1) return online ? 1 : 0;

  if (PZODSTATUS zodStatus = app.pZodStatus.load()) {
    int amplifiers[8];
    for (int i = 0; i < 4; ++i) {
      amplifiers[i] = status[offsetof(R, ampStateA) + i];
      // Entries 0 to 3 come from ampStateA, 4 to 7 from ampStateB.
      amplifiers[4 + i] = status[offsetof(R, ampStateB) + i];
    }
    const int fault = status[offsetof(R, deviceFault)];
    const int value5 = status[offsetof(R, statusValue5)];
    const int value6 = status[offsetof(R, statusValue6)];
    zodStatus(deviceId, state, fault, amplifiers, value5, value6);
    if (app.CallbackLogOn())
      app.log.PushLog2F("PZODSTATUS", "PZODSTATUS(%u, %u, %u, {%u,%u,%u,%u,%u,%u,%u,%u}, %u, %u)",
                        static_cast<unsigned>(deviceId), static_cast<unsigned>(state),
                        static_cast<unsigned>(fault), static_cast<unsigned>(amplifiers[0]),
                        static_cast<unsigned>(amplifiers[1]), static_cast<unsigned>(amplifiers[2]),
                        static_cast<unsigned>(amplifiers[3]), static_cast<unsigned>(amplifiers[4]),
                        static_cast<unsigned>(amplifiers[5]), static_cast<unsigned>(amplifiers[6]),
                        static_cast<unsigned>(amplifiers[7]), static_cast<unsigned>(value5),
                        static_cast<unsigned>(value6));
  }
  if (PZONESTATUS zoneStatus = app.pZoneStatus.load()) {
    int zones[8];
    unsigned int sources[8];
    for (int i = 0; i < 8; ++i) {
      zones[i] = status[offsetof(R, zoneState) + i];
      // Four little-endian bytes per zone: the source of zone 3 starts 12 bytes into zoneSource.
      sources[i] = GetLE32(status + offsetof(R, zoneSource) + 4 * i);
    }
    zoneStatus(deviceId, zones, sources);
    if (app.CallbackLogOn())
      app.log.PushLog2F(
          "PZONESTATUS", "PZONESTATUS(%u,  {%u,%u,%u,%u,%u,%u,%u,%u}, {%u,%u,%u,%u,%u,%u,%u,%u})",
          static_cast<unsigned>(deviceId), static_cast<unsigned>(zones[0]),
          static_cast<unsigned>(zones[1]), static_cast<unsigned>(zones[2]),
          static_cast<unsigned>(zones[3]), static_cast<unsigned>(zones[4]),
          static_cast<unsigned>(zones[5]), static_cast<unsigned>(zones[6]),
          static_cast<unsigned>(zones[7]), sources[0], sources[1], sources[2], sources[3],
          sources[4], sources[5], sources[6], sources[7]);
  }
  return online ? 1 : 0;
}

void ReportAllStations(COrvaControlApp* app, unsigned int sleepMs) {
  std::vector<tagZOD_QUERYSTATUS2> table;
  app->zod.CopyStatusTable(table);
  for (const tagZOD_QUERYSTATUS2& record : table) {
    if (app->Stopping()) break;
    PostZODDeviceStatus(&record);
    if (sleepMs > 0) app->sleepSem.TryLock_ms(sleepMs);
  }
}

void ReportStationChanges(COrvaControlApp* app, std::vector<tagZOD_QUERYSTATUS2>& previous,
                          unsigned int sleepMs) {
  std::vector<tagZOD_QUERYSTATUS2> current;
  app->zod.CopyStatusTable(current);
  for (const tagZOD_QUERYSTATUS2& record : current) {
    if (app->Stopping()) break;
    // Matched by device id, not by position, so a table whose order or length changed still
    // compares correctly.
    auto before = std::find_if(previous.begin(), previous.end(), [&](const tagZOD_QUERYSTATUS2& p) {
      return p.deviceId == record.deviceId;
    });
    // On the thread's first pass `previous` is empty, so every station counts as new.
    if (before == previous.end()) {
      PostZODDeviceStatus(&record);
    } else if (memcmp(before->status, record.status, kZodStatusSize) != 0) {
      PostZODDeviceStatus(&record);
      if (sleepMs > 0) app->sleepSem.TryLock_ms(sleepMs);
    }
  }
  // The next pass compares with what this one saw: a change merged while
  // this pass was reporting is then still a change.
  previous.swap(current);
}

void* ThreadTriggerEvents1(void* arg) {
  COrvaControlApp* app = static_cast<COrvaControlApp*>(arg);
  if (app == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  CZRTime fullReport;
  std::vector<tagZOD_QUERYSTATUS2> previous;
  while (!app->Stopping()) {
    if (fullReport.TimeEnd() > kFullReportAfterMs) {
      // Restarted before the pass, so the time spent reporting counts towards the next period.
      fullReport.TimeStart();
      ReportAllStations(app, 2);
      ReportAllVUMAStations(app, 2);
    }
    // Also runs after a full report, which leaves `previous` untouched; a fresh change is then
    // posted by both passes.
    ReportStationChanges(app, previous, 1);
    app->sleepSem.TryLock_ms(kChangePeriodMs);
  }
  return nullptr;
}
