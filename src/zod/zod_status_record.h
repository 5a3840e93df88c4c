#pragma once

#include <stddef.h>
#include <stdint.h>

// Payload of the station status report 0x8126. Offsets count from the start
// of the payload; read and written byte-wise with the le.h helpers.
#pragma pack(push, 1)
struct _zod_status_report_t {
  uint8_t deviceStatus;
  uint8_t zoneState[8];
  uint8_t ampStateA[4];
  uint32_t deviceId;
  uint8_t deviceFault;
  uint32_t zoneSource[8];
  uint8_t reserved1[7];
  uint8_t zoneFlags;
  uint8_t statusValue5;
  uint8_t statusValue6;
  uint8_t ampStateB[4];
  uint8_t extraState[2];
  uint8_t reserved2[19];
};
#pragma pack(pop)

static_assert(sizeof(_zod_status_report_t) == 85, "status report size");
static_assert(offsetof(_zod_status_report_t, deviceStatus) == 0, "deviceStatus offset");
static_assert(offsetof(_zod_status_report_t, zoneState) == 1, "zoneState offset");
static_assert(offsetof(_zod_status_report_t, ampStateA) == 9, "ampStateA offset");
static_assert(offsetof(_zod_status_report_t, deviceId) == 13, "deviceId offset");
static_assert(offsetof(_zod_status_report_t, deviceFault) == 17, "deviceFault offset");
static_assert(offsetof(_zod_status_report_t, zoneSource) == 18, "zoneSource offset");
static_assert(offsetof(_zod_status_report_t, reserved1) == 50, "reserved1 offset");
static_assert(offsetof(_zod_status_report_t, zoneFlags) == 57, "zoneFlags offset");
static_assert(offsetof(_zod_status_report_t, statusValue5) == 58, "statusValue5 offset");
static_assert(offsetof(_zod_status_report_t, statusValue6) == 59, "statusValue6 offset");
static_assert(offsetof(_zod_status_report_t, ampStateB) == 60, "ampStateB offset");
static_assert(offsetof(_zod_status_report_t, extraState) == 64, "extraState offset");
static_assert(offsetof(_zod_status_report_t, reserved2) == 66, "reserved2 offset");

const size_t kZodStatusSize = sizeof(_zod_status_report_t);
// deviceStatus written by the library itself for a station gone silent.
const uint8_t kZodStatusOffline = 0xFF;

// One station's latest report: the unit of the status table and its queue.
#pragma pack(push, 1)
struct tagZOD_QUERYSTATUS2 {
  uint32_t deviceId;
  unsigned char status[85];
  int64_t lastUpdate;  // calendar seconds
};
#pragma pack(pop)

static_assert(sizeof(tagZOD_QUERYSTATUS2) == 97, "status record size");
static_assert(offsetof(tagZOD_QUERYSTATUS2, status) == 4, "status offset");
static_assert(offsetof(tagZOD_QUERYSTATUS2, lastUpdate) == 89, "lastUpdate offset");
