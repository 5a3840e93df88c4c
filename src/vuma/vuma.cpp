#include "vuma/vuma.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <ctime>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_string.h"
#include "kit/zr_time.h"
#include "protocol/command_codes.h"

namespace {

// Both ends belong to the range. The wide parameter takes an unsigned packet id as well as an int
// without wrapping.
bool IsPagingId(long long id) { return id >= 5000 && id <= 5999; }

long long AgeSeconds(int64_t now, int64_t then) {
  return static_cast<long long>(std::difftime(static_cast<time_t>(now), static_cast<time_t>(then)));
}

// Makes room before appending, so the size never passes the bound: with 4096 entries and a bound
// of 4096 the oldest goes and the size is 4096 again. The bound must be at least 1, because bound
// - 1 would wrap at 0.
template <typename Queue, typename Entry>
void AppendBounded(Queue& queue, const Entry& entry, size_t bound) {
  if (queue.size() > bound - 1) queue.erase(queue.begin());
  queue.push_back(entry);
}

// 26 fixed payload bytes of the station task request before the zone text.
const uint16_t kTaskPayloadBytes = 26;

}  // namespace

CVUMA::CVUMA() : app_(nullptr) {}

CVUMA::~CVUMA() {}

void CVUMA::Initialization(COrvaControlApp* app) { app_ = app; }

CZRSem& CVUMA::Turn(Turns& turns, int stationId) {
  CZRSemLocker locker(&turnLock_);
  std::unique_ptr<CZRSem>& turn = turns[stationId];
  if (!turn) turn.reset(new CZRSem());
  return *turn;
}

// Decodes nine payload bytes, the words in little-endian order, and stamps them with the local
// time of arrival. Only the queue is touched here, so the receiving side never waits for the table
// lock.
void CVUMA::VUMA_Response_VUMAStatus(_vox_cmd_packet_t* packet) {
  if (packet == nullptr || !IsPagingId(packet->sourceId)) return;
  tagVUMA_QUERYSTATUS record;
  record.deviceId = static_cast<int32_t>(packet->sourceId);
  const unsigned char* p = packet->payload;
  record.state = p[0];
  record.talkState = p[1];
  record.reserved[0] = p[2];
  record.reserved[1] = p[3];
  record.statusWord1 = GetLE16(p + 4);
  record.statusWord2 = GetLE16(p + 6);
  record.statusByte = p[8];
  record.lastUpdate = SteadySeconds();
  QueueStatus(record);
}

void CVUMA::QueueStatus(const tagVUMA_QUERYSTATUS& record) {
  CZRSemLocker locker(&queueLock_);
  AppendBounded(statusQueue_, record, kMaxQueuedStatus);
}

// Feeds a zeroed offline record through the same queue as real answers, so it is merged in order
// with them. Ids outside the paging range are ignored.
void CVUMA::OffLine_VUMA(int deviceId) {
  if (!IsPagingId(deviceId)) return;
  tagVUMA_QUERYSTATUS record;
  memset(&record, 0, sizeof(record));
  record.deviceId = deviceId;
  record.state = kVumaStateOffline;
  record.talkState = kVumaTalkIdle;
  record.lastUpdate = SteadySeconds();
  QueueStatus(record);
}

namespace {

void CopyStatusBytes(tagVUMA_QUERYSTATUS& to, const tagVUMA_QUERYSTATUS& from) {
  to.state = from.state;
  to.talkState = from.talkState;
  memcpy(to.reserved, from.reserved, sizeof(to.reserved));
  to.statusWord1 = from.statusWord1;
  to.statusWord2 = from.statusWord2;
  to.statusByte = from.statusByte;
  to.lastUpdate = from.lastUpdate;
}

}  // namespace

// Merges the queued records, then ages the table, then drops stations that are no longer
// registered.
void CVUMA::UpdateVUMAStatus() {
  COrvaControlApp* const app = app_.load();
  if (app == nullptr) return;
  std::deque<tagVUMA_QUERYSTATUS> drained;
  {
    // The swap empties the queue in one step and frees its lock before the table lock is taken.
    // SetVUMAOffLine nests the two the other way, table first and then queue, so holding the queue
    // lock while waiting for the table could deadlock.
    CZRSemLocker locker(&queueLock_);
    drained.swap(statusQueue_);
  }
  const int64_t now = SteadySeconds();
  CZRSemLocker locker(&tableLock_);
  // Records are applied in queue order, so the last one for a station wins.
  for (const tagVUMA_QUERYSTATUS& record : drained) {
    if (app->device.IsDeviceIDValid(record.deviceId) != 1) continue;
    auto it =
        std::find_if(statusTable_.begin(), statusTable_.end(),
                     [&](const tagVUMA_QUERYSTATUS& e) { return e.deviceId == record.deviceId; });
    if (it != statusTable_.end())
      CopyStatusBytes(*it, record);
    else
      AppendBounded(statusTable_, record, kMaxStations);
  }
  // The limit is exclusive: a record 60 seconds old keeps its state, one of 61 seconds turns
  // offline. The other fields keep their last reported values.
  for (tagVUMA_QUERYSTATUS& entry : statusTable_)
    if (AgeSeconds(now, entry.lastUpdate) > kOfflineAfterSeconds) entry.state = kVumaStateOffline;
  statusTable_.erase(std::remove_if(statusTable_.begin(), statusTable_.end(),
                                    [&](const tagVUMA_QUERYSTATUS& e) {
                                      return app->device.IsDeviceIDValid(e.deviceId) != 1;
                                    }),
                     statusTable_.end());
}

// Queues offline records for registered stations that are missing from the table or silent for too
// long. The table itself changes only when UpdateVUMAStatus merges them.
void CVUMA::SetVUMAOffLine() {
  COrvaControlApp* const app = app_.load();
  if (app == nullptr) return;
  const std::vector<tagDEVICE_INFO> stations = app->device.GetAllVUMADevices();
  const int64_t now = SteadySeconds();
  for (const tagDEVICE_INFO& station : stations) {
    if (app->Stopping()) break;
    // Taken anew for each station, so readers and the merge can get in between during a long
    // sweep.
    CZRSemLocker locker(&tableLock_);
    auto it =
        std::find_if(statusTable_.begin(), statusTable_.end(),
                     [&](const tagVUMA_QUERYSTATUS& e) { return e.deviceId == station.deviceId; });
    // A station that has never answered has no values to preserve, so a zeroed record is enough to
    // give it a table entry.
    if (it == statusTable_.end()) {
      OffLine_VUMA(station.deviceId);
    } else if (AgeSeconds(now, it->lastUpdate) > kOfflineAfterSeconds &&
               it->state != kVumaStateOffline) {
      // Offline with the last values it reported: a zeroed offline record
      // would wipe them whenever this sweep came before the table's own
      // ageing.
      tagVUMA_QUERYSTATUS record = *it;
      record.state = kVumaStateOffline;
      record.lastUpdate = now;
      QueueStatus(record);
    }
  }
}

void CVUMA::CopyStatusTable(std::vector<tagVUMA_QUERYSTATUS>& out) {
  CZRSemLocker locker(&tableLock_);
  out = statusTable_;
}

size_t CVUMA::QueuedStatus() {
  CZRSemLocker locker(&queueLock_);
  return statusQueue_.size();
}

// Stores a task answer for the thread waiting in StartStopVUMATask. Ids above 0x7FFFFFFF are
// refused because they would turn negative in the cast to int.
void CVUMA::ReceivePlayPTTAUXResponse(_vox_cmd_packet_t* packet, const std::string& /*senderIp*/) {
  COrvaControlApp* const app = app_.load();
  if (packet == nullptr || app == nullptr || packet->sourceId > 0x7FFFFFFFu) return;
  if (app->device.IsDeviceIDValid(static_cast<int>(packet->sourceId)) != 1) return;
  tagVUMA_TASK_RESULT record;
  record.deviceId = static_cast<int32_t>(packet->sourceId);
  record.payloadWord = GetLE32(packet->payload);
  record.result = GetLE16(packet->payload + 4);
  record.receivedAt = SteadySeconds();
  CZRSemLocker locker(&resultLock_);
  AppendBounded(results_, record, kMaxResults);
}

// Packs each entry into upper-case hex without separators: a station value of 0x3E9 with a mask of
// 0x0F becomes "3E90F". The widths are minimums, so an entry takes five characters as long as the
// station value fits three hex digits and the mask two.
std::string CVUMA::MakeVUMAZoneString(const std::vector<std::string>& entries) {
  std::string text;
  char field[16];
  for (const std::string& entry : entries) {
    const unsigned int station = HSTR2DWORD(entry.substr(0, 4));
    const unsigned int mask = HSTR2DWORD(entry.size() > 4 ? entry.substr(4, 2) : std::string());
    snprintf(field, sizeof(field), "%03X", station);
    text += field;
    snprintf(field, sizeof(field), "%02X", mask);
    text += field;
  }
  return text;
}

int CVUMA::StartStopVUMATask(int deviceId, int taskId, int priority, const char* zones, int start) {
  COrvaControlApp* const app = app_.load();
  if (app == nullptr) return -1;
  CLog& log = app->log;
  if (!IsPagingId(deviceId)) {
    log.PushLog("", 4, "vuma device id is error.");
    return -1;
  }
  if (app->device.GetDeviceType(deviceId) != 2) {
    log.PushLog("", 4, "vuma device type is error.");
    return -1;
  }
  if (taskId != 3 && taskId != 7) {
    log.PushLog("", 4, "vuma task id is error.");
    return -1;
  }
  std::string zoneText;
  if (start == 1) {
    std::string copy = zones != nullptr ? zones : "";
    if (app->device.IsZoneStringValid(copy) != 1) {
      log.PushLog("", 4, "zone is error.");
      return -1;
    }
    std::vector<std::string> entries;
    zrstring().SplitStringToVector(copy, ";", entries);
    zoneText = MakeVUMAZoneString(entries);
    if (zoneText.empty()) {
      log.PushLog("", 4, "zone is error 2.");
      return -1;
    }
    // Cutting the list would start the task on fewer zones than asked for.
    if (zoneText.size() > kMaxZoneText) {
      log.PushLogF("", 4, "zone is too long, %d zones, at most %d.",
                   static_cast<int>(zoneText.size() / 5), static_cast<int>(kMaxZoneText / 5));
      return -1;
    }
    if (priority < 56 || priority > 255) {
      log.PushLog("", 4, "priority is error.");
      return -1;
    }
  }

  // A request waits for the one before it, so the answer it takes is its
  // own; one that came when nobody waited (after its request's time-out)
  // answers nothing.
  CZRSemLocker turn(&Turn(taskTurns_, deviceId));
  {
    CZRSemLocker locker(&resultLock_);
    results_.erase(std::remove_if(results_.begin(), results_.end(),
                                  [&](const tagVUMA_TASK_RESULT& r) {
                                    return r.deviceId == deviceId;
                                  }),
                   results_.end());
  }

  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, app->nodeId.load(), static_cast<unsigned int>(deviceId),
                        orva::kCmdVumaTask,
                        static_cast<uint16_t>(kTaskPayloadBytes + zoneText.size()));
  PutLE32(packet.payload, static_cast<uint32_t>(taskId));
  packet.payload[4] = start == 1 ? 1 : 0;
  packet.payload[5] = static_cast<unsigned char>(priority);
  memcpy(packet.payload + kTaskPayloadBytes, zoneText.data(), zoneText.size());

  std::shared_ptr<CZRUDP> udp = app->device.GetDeviceUDP(deviceId);
  if (!udp) return -1;
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  udp->send_udp_data(reinterpret_cast<const char*>(wire), static_cast<int>(sizeof(wire)));

  {
    const int64_t now = SteadySeconds();
    CZRSemLocker locker(&resultLock_);
    results_.erase(std::remove_if(results_.begin(), results_.end(),
                                  [&](const tagVUMA_TASK_RESULT& r) {
                                    return std::difftime(static_cast<time_t>(now),
                                                         static_cast<time_t>(r.receivedAt)) >=
                                           120.0;
                                  }),
                   results_.end());
    if (results_.empty()) results_.shrink_to_fit();
  }

  const char* what = start == 1 ? "start" : "stop";
  CZRTime watch;
  watch.TimeStart();
  while (watch.TimeEnd() <= 3999) {
    app->sleepSem.TryLock_ms(20);
    bool found = false;
    uint16_t result = 0;
    {
      CZRSemLocker locker(&resultLock_);
      for (auto it = results_.rbegin(); it != results_.rend(); ++it) {
        if (it->deviceId != deviceId) continue;
        result = it->result;
        results_.erase(std::next(it).base());
        found = true;
        break;
      }
    }
    if (found) {
      const int ret = result == 1 ? 0 : -3;
      log.PushLog("", 0, std::string("receive vuma ") + what + " task response, " + NUM2STR(ret));
      return ret;
    }
  }
  log.PushLog("", 4, std::string("receive vuma ") + what + " task response timeout, -2");
  return -2;
}
