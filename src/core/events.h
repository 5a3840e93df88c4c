#pragma once

#include <vector>

#include "orvasdk.h"
#include "zod/zod_status_record.h"

class COrvaControlApp;

// Starts the station event thread (the volume event thread joins it later).
ORVA_EXPORT void StartEventThreads(COrvaControlApp* app);

// Station and zone status to the host: changes every 500 ms, every station
// again every 5 s.
ORVA_EXPORT void* ThreadTriggerEvents1(void* app);

// One pass of each report, also used by the benchmark. ReportStationChanges
// reports the stations whose status differs from `previous` (or that are new
// there) and then makes `previous` the current table.
ORVA_EXPORT void ReportAllStations(COrvaControlApp* app, unsigned int sleepMs);
ORVA_EXPORT void ReportStationChanges(COrvaControlApp* app,
                                      std::vector<tagZOD_QUERYSTATUS2>& previous,
                                      unsigned int sleepMs);

// Reports one station through PZODSTATUS and PZONESTATUS. Returns 1 when the
// station is online (state 1, 2 or 3), else 0.
ORVA_EXPORT unsigned char PostZODDeviceStatus(const tagZOD_QUERYSTATUS2* record);
