#pragma once

#include "orvasdk.h"
#include "vuma/vuma_record.h"

class COrvaControlApp;

// Volume readings to the host, every 50 ms.
ORVA_EXPORT void* ThreadTriggerEvents2(void* app);
// One pass of the volume thread: reports and drops every queued reading.
ORVA_EXPORT void ReportVolumeReadings(COrvaControlApp* app);

// Reports one paging station through PVUMASTATUS; returns 0.
ORVA_EXPORT unsigned char PostVUMADeviceStatus(const tagVUMA_QUERYSTATUS* record);
// The paging-station pass of the full report.
ORVA_EXPORT void ReportAllVUMAStations(COrvaControlApp* app, unsigned int sleepMs);
