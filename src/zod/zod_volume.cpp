/*
 * Sends volume set and get commands to stations and collects their replies. An adjust reply does
 * not lead to a read at once: it queues a timed query, which ServeVolumeQuery later turns into a
 * get command of the same protocol version. Get replies are stored as readings until
 * TakeVolumeReadings hands them over. The queries are guarded by volumeQueryLock and the readings
 * by responseLock, and both queues are bounded.
 */
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>

#include "core/orva_control_app.h"
#include "kit/zr_time.h"
#include "protocol/command_codes.h"
#include "zod/zod.h"

namespace {

// The wide parameter holds signed and unsigned 32-bit ids without changing their value, so -1 and
// 4294967295 are both refused.
bool IsStationId(long long id) { return id >= 1 && id <= 999; }

}  // namespace

// Returns -1 when there is no app or no socket for the device. A 0 means only that the packet was
// passed to the socket, as the send result is not looked at. length must fit packet.payload.
int CZOD::SendVolumeCommand(int deviceId, uint16_t command, const unsigned char* payload,
                            uint16_t length) {
  if (app_ == nullptr) return -1;
  // The shared pointer keeps the socket object alive until the send is over.
  std::shared_ptr<CZRUDP> udp = app_->device.GetDeviceUDP(deviceId);
  if (!udp) return -1;
  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, app_->nodeId.load(), static_cast<unsigned int>(deviceId), command,
                        length);
  if (length > 0) memcpy(packet.payload, payload, length);
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  CZRSemLocker locker(&app_->sendLock);
  udp->send_udp_data(reinterpret_cast<const char*>(wire), static_cast<int>(sizeof(wire)));
  return 0;
}

// Channels 0 to 3 and levels 0 to 19 are accepted: channel 3 at level 19 goes out as the bytes 3,
// 19, while level 20 returns -1 and sends nothing.
int CZOD::ZOD_Request_AdjustVolume(const tagADJUST_DEVICE_VOLUME_REQ_V2* request) {
  if (request == nullptr || !IsStationId(request->deviceId) || request->channel > 3 ||
      request->level > 19)
    return -1;
  const unsigned char payload[2] = {request->channel, request->level};
  return SendVolumeCommand(static_cast<int>(request->deviceId), orva::kCmdSetVolumeV2, payload,
                           sizeof(payload));
}

int CZOD::ZOD_Request_AdjustVolume(const tagADJUST_DEVICE_VOLUME_REQ_V3* request) {
  if (request == nullptr || !IsStationId(request->deviceId)) return -1;
  return SendVolumeCommand(static_cast<int>(request->deviceId), orva::kCmdSetVolumeV3,
                           request->levels, sizeof(request->levels));
}

int CZOD::ZOD_Request_GetVolume_V2(int deviceId) {
  if (!IsStationId(deviceId)) return -1;
  return SendVolumeCommand(deviceId, orva::kCmdGetVolumeV2, nullptr, 0);
}

int CZOD::ZOD_Request_GetVolume_V3(int deviceId) {
  if (!IsStationId(deviceId)) return -1;
  return SendVolumeCommand(deviceId, orva::kCmdGetVolumeV3, nullptr, 0);
}

namespace {

// selector picks the get command sent later: 0 for V2, otherwise V3. The time comes from the
// steady clock that GetSteadyPeriod is later measured against.
tagGETVOLUME_PARAM MakeQuery(uint32_t deviceId, uint8_t selector) {
  tagGETVOLUME_PARAM query;
  struct timeval now;
  SteadyTimeOfDay(&now);
  query.deviceId = deviceId;
  query.selector = selector;
  query.queuedAt = static_cast<int64_t>(now.tv_sec);
  query.queuedAtSec = static_cast<int64_t>(now.tv_sec);
  query.queuedAtUsec = static_cast<int64_t>(now.tv_usec);
  return query;
}

// Drops the oldest entry to make room: with a bound of 3, a fourth entry pushes out the first. The
// caller holds the queue's lock, and bound must be at least 1.
template <typename Queue, typename Entry>
void AppendBounded(Queue& queue, const Entry& entry, size_t bound) {
  if (queue.size() > bound - 1) queue.pop_front();
  queue.push_back(entry);
}

}  // namespace

// Two replies from one station queue two queries, since duplicates are not merged.
void CZOD::ZOD_Response_AdjustVolume_V2(_vox_cmd_packet_t* packet) {
  if (packet == nullptr || !IsStationId(packet->sourceId)) return;
  const tagGETVOLUME_PARAM query = MakeQuery(packet->sourceId, 0);
  CZRSemLocker locker(&volumeQueryLock);
  AppendBounded(volumeQueries, query, kMaxVolumeQueries);
}

void CZOD::ZOD_Response_AdjustVolume_V3(_vox_cmd_packet_t* packet) {
  if (packet == nullptr || !IsStationId(packet->sourceId)) return;
  const tagGETVOLUME_PARAM query = MakeQuery(packet->sourceId, 1);
  CZRSemLocker locker(&volumeQueryLock);
  AppendBounded(volumeQueries, query, kMaxVolumeQueries);
}

// Payload byte 0 is the state and the levels start at byte 1.
void CZOD::ZOD_Response_GetVolume_V2(_vox_cmd_packet_t* packet) {
  if (packet == nullptr || !IsStationId(packet->sourceId)) return;
  tagZOD_GETVOLUME_V2 reading;
  reading.state = packet->payload[0];
  memcpy(reading.levels, packet->payload + 1, sizeof(reading.levels));
  memcpy(reading.unused, packet->payload + 5, sizeof(reading.unused));
  reading.deviceId = packet->sourceId;
  reading.receivedAt = SteadySeconds();
  CZRSemLocker locker(&responseLock);
  AppendBounded(volumesV2, reading, kMaxVolumeReadings);
}

void CZOD::ZOD_Response_GetVolume_V3(_vox_cmd_packet_t* packet) {
  if (packet == nullptr || !IsStationId(packet->sourceId)) return;
  tagZOD_GETVOLUME_V3 reading;
  reading.state = packet->payload[0];
  memcpy(reading.levels, packet->payload + 1, sizeof(reading.levels));
  reading.unused = packet->payload[11];
  reading.deviceId = packet->sourceId;
  reading.receivedAt = SteadySeconds();
  CZRSemLocker locker(&responseLock);
  AppendBounded(volumesV3, reading, kMaxVolumeReadings);
}

// True also for queries that are still too young for ServeVolumeQuery to send.
bool CZOD::VolumeQueryQueued() {
  CZRSemLocker locker(&volumeQueryLock);
  return !volumeQueries.empty();
}

// Sends at most one query per call, the first in the queue whose age exceeds 199, and returns
// false if none is due.
bool CZOD::ServeVolumeQuery() {
  tagGETVOLUME_PARAM due;
  {
    // The lock ends with this block, so replies can be queued while the command is being sent.
    CZRSemLocker locker(&volumeQueryLock);
    auto it =
        std::find_if(volumeQueries.begin(), volumeQueries.end(), [](const tagGETVOLUME_PARAM& q) {
          struct timeval at;
          at.tv_sec = static_cast<time_t>(q.queuedAtSec);
          at.tv_usec = static_cast<suseconds_t>(q.queuedAtUsec);
          return GetSteadyPeriod(at) > 199;
        });
    if (it == volumeQueries.end()) return false;
    due = *it;
    // Removed before sending, so a failed send is not retried and the call still returns true.
    volumeQueries.erase(it);
  }
  if (due.selector == 0)
    ZOD_Request_GetVolume_V2(static_cast<int>(due.deviceId));
  else
    ZOD_Request_GetVolume_V3(static_cast<int>(due.deviceId));
  return true;
}

void CZOD::TakeVolumeReadings(std::deque<tagZOD_GETVOLUME_V2>& v2,
                              std::deque<tagZOD_GETVOLUME_V3>& v3) {
  // Emptied first, so that the swap leaves the stored queues empty and each reading is handed out
  // once.
  v2.clear();
  v3.clear();
  CZRSemLocker locker(&responseLock);
  v2.swap(volumesV2);
  v3.swap(volumesV3);
}

size_t CZOD::PendingVolumeQueries() {
  CZRSemLocker locker(&volumeQueryLock);
  return volumeQueries.size();
}
