/*
 * Builds a full status record for a virtual station from the host's train state and hands it to
 * the same status update the zod client offers. Train states 1 to 3 count as in service; a running
 * zone task overrides the state of the first zone.
 */
#include "zod/train.h"

#include <string.h>

#include <ctime>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_time.h"

CTRAIN::CTRAIN() : app_(nullptr) {}

CTRAIN::~CTRAIN() {}

void CTRAIN::Initialization(COrvaControlApp* app) { app_ = app; }

int CTRAIN::NewTrainStatus(tagTRAIN_STATUS status) {
  if (app_ == nullptr || status.zodId > 999) return -1;
  const int zodId = static_cast<int>(status.zodId);
  if (app_->device.GetDeviceType(zodId) != 9) return -1;

  tagZOD_QUERYSTATUS2 record;
  memset(&record, 0, sizeof(record));
  record.deviceId = status.zodId;
  unsigned char* s = record.status;
  const bool inService = status.trainState >= 1 && status.trainState <= 3;
  s[offsetof(_zod_status_report_t, deviceStatus)] = inService ? 4 : kZodStatusOffline;
  uint8_t zone1 = 4;
  if (status.trainState == 2) zone1 = 5;
  if (status.trainState == 3) zone1 = 8;
  unsigned short sourceId = 0;
  unsigned short taskId = 0;
  unsigned int mcastIp = 0;
  unsigned int mcastPort = 0;
  // A task found for the station sets the first zone to 5 whatever the train state, so state 3
  // yields 5 here and not 8.
  if (app_->zod.GetZoneTask(zodId, sourceId, taskId, mcastIp, mcastPort) == 0) zone1 = 5;
  s[offsetof(_zod_status_report_t, zoneState)] = zone1;
  memset(s + offsetof(_zod_status_report_t, zoneState) + 1, 0x26, 7);
  memset(s + offsetof(_zod_status_report_t, ampStateA), 1, 4);
  memset(s + offsetof(_zod_status_report_t, ampStateB), 1, 4);
  PutLE32(s + offsetof(_zod_status_report_t, deviceId), status.zodId);
  // The source goes in the upper half and the task in the lower: 0x0012 and 0x0034 give
  // 0x00120034. Widening before the shift keeps it unsigned.
  PutLE32(s + offsetof(_zod_status_report_t, zoneSource),
          (static_cast<uint32_t>(sourceId) << 16) | taskId);
  memset(s + offsetof(_zod_status_report_t, extraState), 1, 2);
  record.lastUpdate = SteadySeconds();
  app_->zod.UpdateZODStatus(record);
  return 0;
}
