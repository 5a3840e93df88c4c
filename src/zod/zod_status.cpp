#include <string.h>

#include <algorithm>
#include <ctime>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_time.h"
#include "protocol/command_codes.h"
#include "registry/device.h"
#include "zod/zod.h"

namespace {

bool IsStationId(long long id) { return id >= 1 && id <= 999; }

// Whole seconds since lastUpdate, truncated toward zero.
long long AgeSeconds(int64_t now, int64_t lastUpdate) {
  return static_cast<long long>(std::difftime(static_cast<time_t>(now),
                                              static_cast<time_t>(lastUpdate)));
}

}  // namespace

void CZOD::SendHeartBeat(int deviceId) {
  if (app_ == nullptr) return;
  if (deviceId >= 1) {
    ZOD_Request_HeartBeat(deviceId);
    return;
  }
  for (const tagDEVICE_INFO& device : app_->device.CopyDevices()) {
    if (app_->Stopping()) break;
    ZOD_Request_HeartBeat(device.deviceId);
  }
}

// Returns 1 once the device type has a heartbeat command, even when the device has no socket and
// nothing is sent; 0 means another type or no application object.
int CZOD::ZOD_Request_HeartBeat(int deviceId) {
  uint16_t command = 0;
  switch (GetDevTypeFromDevID(deviceId)) {
    case 1:
    case 3:
      command = orva::kCmdZodHeartBeat;
      break;
    case 2:
      command = orva::kCmdVumaHeartBeat;
      break;
    default:
      return 0;
  }
  if (app_ == nullptr) return 0;
  const uint32_t nodeId = app_->nodeId.load();
  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, nodeId, static_cast<unsigned int>(deviceId), command, 4);
  PutLE32(packet.payload, nodeId);
  std::shared_ptr<CZRUDP> udp = app_->device.GetDeviceUDP(deviceId);
  if (!udp) return 1;
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  CZRSemLocker locker(&app_->sendLock);
  udp->send_udp_data(reinterpret_cast<const char*>(wire), static_cast<int>(sizeof(wire)));
  return 1;
}

void CZOD::QueueStatus(const tagZOD_QUERYSTATUS2& record) {
  CZRSemLocker locker(&statusQueueLock);
  // Dropping the oldest loses least, as a later report from the same station would overwrite it in
  // the table.
  if (statusQueue.size() >= kMaxQueuedReports) statusQueue.pop_front();
  statusQueue.push_back(record);
}

void CZOD::ZOD_Response_ZODStatusReq(_vox_cmd_packet_t* packet) {
  if (packet == nullptr || !IsStationId(packet->sourceId)) return;
  tagZOD_QUERYSTATUS2 record;
  // The id comes from the packet header, not from the deviceId field inside the payload.
  record.deviceId = packet->sourceId;
  memcpy(record.status, packet->payload, kZodStatusSize);
  record.lastUpdate = SteadySeconds();
  QueueStatus(record);
}

// Queues a report that is zero but for the offline mark and the station id; the table changes at
// the next merge.
void CZOD::OffLine_ZOD(int deviceId) {
  if (!IsStationId(deviceId)) return;
  tagZOD_QUERYSTATUS2 record;
  memset(&record, 0, sizeof(record));
  record.deviceId = static_cast<uint32_t>(deviceId);
  record.status[offsetof(_zod_status_report_t, deviceStatus)] = kZodStatusOffline;
  PutLE32(record.status + offsetof(_zod_status_report_t, deviceId),
          static_cast<uint32_t>(deviceId));
  record.lastUpdate = SteadySeconds();
  QueueStatus(record);
}

void CZOD::UpdateZODStatus() {
  if (app_ == nullptr) return;
  const int64_t now = SteadySeconds();
  // The queue is drained under the table lock, so a record merged straight
  // into the table cannot fall between the drain and the merge and then be
  // overwritten by an older queued one.
  CZRSemLocker locker(&statusTableLock);
  std::deque<tagZOD_QUERYSTATUS2> drained;
  {
    CZRSemLocker queueLocker(&statusQueueLock);
    drained.swap(statusQueue);
  }
  for (const tagZOD_QUERYSTATUS2& record : drained) {
    if (app_->device.IsDeviceIDValid(static_cast<int>(record.deviceId)) != 1) continue;
    auto it = std::find_if(statusTable.begin(), statusTable.end(),
                           [&](const tagZOD_QUERYSTATUS2& e) { return e.deviceId == record.deviceId; });
    if (it != statusTable.end()) {
      it->lastUpdate = record.lastUpdate;
      memcpy(it->status, record.status, kZodStatusSize);
    } else {
      if (statusTable.size() > kMaxStations - 1) statusTable.erase(statusTable.begin());
      statusTable.push_back(record);
    }
  }
  for (tagZOD_QUERYSTATUS2& entry : statusTable) {
    if (app_->Stopping()) break;
    if (AgeSeconds(now, entry.lastUpdate) > kOfflineAfterSeconds)
      entry.status[offsetof(_zod_status_report_t, deviceStatus)] = kZodStatusOffline;
  }
}

void CZOD::UpdateZODStatus(tagZOD_QUERYSTATUS2 record) {
  CZRSemLocker locker(&statusTableLock);
  // Records still queued for the station are older than this one; merged
  // later they would undo it (the offline record of the registration would
  // hide the host's first train status).
  {
    CZRSemLocker queueLocker(&statusQueueLock);
    statusQueue.erase(std::remove_if(statusQueue.begin(), statusQueue.end(),
                                     [&](const tagZOD_QUERYSTATUS2& e) {
                                       return e.deviceId == record.deviceId;
                                     }),
                      statusQueue.end());
  }
  auto it = std::find_if(statusTable.begin(), statusTable.end(),
                         [&](const tagZOD_QUERYSTATUS2& e) { return e.deviceId == record.deviceId; });
  if (it != statusTable.end()) {
    it->lastUpdate = record.lastUpdate;
    memcpy(it->status, record.status, kZodStatusSize);
    return;
  }
  if (statusTable.size() > kMaxStations - 1) statusTable.erase(statusTable.begin());
  statusTable.push_back(record);
}

// For a station without an entry the result is -1 and out is all zero.
int CZOD::GetZODStatus(int deviceId, tagZOD_QUERYSTATUS2& out) {
  CZRSemLocker locker(&statusTableLock);
  memset(&out, 0, sizeof(out));
  for (const tagZOD_QUERYSTATUS2& entry : statusTable) {
    if (static_cast<int>(entry.deviceId) == deviceId) {
      out = entry;
      return 0;
    }
  }
  return -1;
}

void CZOD::SetDeviceOffLine() {
  if (app_ == nullptr) return;
  const std::vector<tagDEVICE_INFO> devices = app_->device.CopyDevices();
  const int64_t now = SteadySeconds();
  for (const tagDEVICE_INFO& device : devices) {
    if (app_->Stopping()) break;
    if (!CDevice::IsZodType(device.deviceType)) continue;  // paging stations: their client
    CZRSemLocker locker(&statusTableLock);
    auto it = std::find_if(statusTable.begin(), statusTable.end(), [&](const tagZOD_QUERYSTATUS2& e) {
      return static_cast<int>(e.deviceId) == device.deviceId;
    });
    // A station that has not reported yet gets its entry this way. One already marked offline is
    // not queued again, whether the mark came from here or from the ageing loop in
    // UpdateZODStatus().
    if (it == statusTable.end() ||
        (AgeSeconds(now, it->lastUpdate) > kOfflineAfterSeconds &&
         it->status[offsetof(_zod_status_report_t, deviceStatus)] != kZodStatusOffline))
      OffLine_ZOD(device.deviceId);
  }
  app_->vuma.SetVUMAOffLine();
}

// remove_if keeps the order of the remaining entries, on which the eviction of the first inserted
// one relies.
void CZOD::RemoveZODStatus(int deviceId) {
  CZRSemLocker locker(&statusTableLock);
  statusTable.erase(std::remove_if(statusTable.begin(), statusTable.end(),
                                   [&](const tagZOD_QUERYSTATUS2& e) {
                                     return static_cast<int>(e.deviceId) == deviceId;
                                   }),
                    statusTable.end());
}

void CZOD::CopyStatusTable(std::vector<tagZOD_QUERYSTATUS2>& out) {
  CZRSemLocker locker(&statusTableLock);
  out = statusTable;
}

size_t CZOD::QueuedStatusReports() {
  CZRSemLocker locker(&statusQueueLock);
  return statusQueue.size();
}
