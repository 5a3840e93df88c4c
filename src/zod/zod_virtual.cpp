// The virtual zone control stations: the library answers the installation's
// controllers on their behalf, keeps track of the tasks they play and pushes
// their status.
#include <string.h>

#include <algorithm>
#include <ctime>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"
#include "kit/zr_udp.h"
#include "protocol/command_codes.h"
#include "zod/zod.h"

namespace {

const char kVirtualAppVersion[] = ORVA_SDK_VERSION;  // the build's version
const unsigned int kReceptionHandOverMs = 500;
const uint8_t kZoneIdle = 4;
const uint8_t kZonePlaying = 5;
// Byte offsets into the status report, for code that reads and writes the report as raw bytes.
// With no array index they address the first zone's entry.
const size_t kZone1State = offsetof(_zod_status_report_t, zoneState);
const size_t kZone1Source = offsetof(_zod_status_report_t, zoneSource);

// Copies at most 49 characters and always ends with a terminator, so longer text is cut rather
// than overrunning the array.
void CopyText(char (&out)[50], const std::string& text) {
  const size_t n = std::min(text.size(), sizeof(out) - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Sends the whole encoded packet, kCmdPacketSize bytes, however short the payload length given in
// its header.
void SendAnswer(const _vox_cmd_packet_t& packet, const std::string& ip, int port) {
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  CZRUDP::SendUDPData(ip, port, wire, static_cast<int>(sizeof(wire)));
}

// The extension answers go to the requester's device port through a socket
// of their own.
void SendToRequesterDevicePort(const _vox_cmd_packet_t& packet, const std::string& ip) {
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  CZRUDP udp;
  udp.set_udp_host(ip.c_str(), orva::kDevicePort);
  udp.send_udp_data(reinterpret_cast<const char*>(wire), static_cast<int>(sizeof(wire)));
  udp.close_udp();
}

// The same controller asking the same again.
bool SamePlayRequest(const tagVIRTUAL_PLAY_BLOCK& a, const tagVIRTUAL_PLAY_BLOCK& b) {
  // The station is not compared, because the caller has already looked up the served request by
  // station. The task sequence is part of the compared payload, so a request with a new sequence
  // number counts as a new request even for the same task.
  return a.packet.sourceId == b.packet.sourceId &&
         strncmp(a.senderIp, b.senderIp, sizeof(a.senderIp)) == 0 &&
         memcmp(a.packet.payload, b.packet.payload, kPlayTaskRequestSize) == 0;
}

}  // namespace

// Reads each field at its fixed little-endian offset rather than overlaying a struct, since
// several 32-bit fields start at odd offsets such as 9, 13 and 17. The caller must supply the full
// request: the last field starts at 62 and ends at byte 66.
void DecodePlayTaskRequest(const unsigned char* p, _vox_play_task_req_t_V2& out) {
  memset(&out, 0, sizeof(out));
  out.taskSequence = GetLE16(p + 0);
  out.reserved2 = GetLE16(p + 2);
  out.priority = GetLE16(p + 4);
  out.dryContact = p[6];
  out.dryContact2 = p[7];
  out.dryContactMask = p[8];
  out.echo9 = GetLE32(p + 9);
  out.echo13 = GetLE32(p + 13);
  out.taskId = GetLE32(p + 17);
  out.echo21 = GetLE32(p + 21);
  out.recovery = p[25];
  out.reserved26 = p[26];
  out.reserved27 = GetLE16(p + 27);
  out.reserved29 = GetLE16(p + 29);
  out.reserved31 = GetLE16(p + 31);
  out.reserved33 = GetLE32(p + 33);
  out.reserved37 = p[37];
  out.zoneMask = GetLE32(p + 38);
  memcpy(out.reserved42, p + 42, sizeof(out.reserved42));
  out.reserved50 = GetLE32(p + 50);
  out.mcastIp = GetLE32(p + 54);
  out.mcastPort = GetLE32(p + 58);
  out.sourceId = GetLE32(p + 62);
}

// The inverse of DecodePlayTaskRequest, with the same offsets. Reserved and echo fields are
// written back too, so a decoded request keeps their values when encoded again. A change to one
// function's layout must be made in the other.
void EncodePlayTaskRequest(const _vox_play_task_req_t_V2& r,
                           unsigned char (&p)[kPlayTaskRequestSize]) {
  memset(p, 0, sizeof(p));
  PutLE16(p + 0, r.taskSequence);
  PutLE16(p + 2, r.reserved2);
  PutLE16(p + 4, r.priority);
  p[6] = r.dryContact;
  p[7] = r.dryContact2;
  p[8] = r.dryContactMask;
  PutLE32(p + 9, r.echo9);
  PutLE32(p + 13, r.echo13);
  PutLE32(p + 17, r.taskId);
  PutLE32(p + 21, r.echo21);
  p[25] = r.recovery;
  p[26] = r.reserved26;
  PutLE16(p + 27, r.reserved27);
  PutLE16(p + 29, r.reserved29);
  PutLE16(p + 31, r.reserved31);
  PutLE32(p + 33, r.reserved33);
  p[37] = r.reserved37;
  PutLE32(p + 38, r.zoneMask);
  memcpy(p + 42, r.reserved42, sizeof(r.reserved42));
  PutLE32(p + 50, r.reserved50);
  PutLE32(p + 54, r.mcastIp);
  PutLE32(p + 58, r.mcastPort);
  PutLE32(p + 62, r.sourceId);
}

bool CZOD::IsVirtualStation(uint32_t zodId) {
  // Device types are looked up by int, so an id above 0x7FFFFFFF is turned away before the cast
  // could make it negative.
  if (app_ == nullptr || zodId > 0x7FFFFFFFu) return false;
  return app_->device.GetDeviceType(static_cast<int>(zodId)) == 9;
}

// Requests ------------------------------------------------------------------

void CZOD::ReceiveHandshake(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  // A handshake is answered first and then registers its sender as a client of the station, which
  // is what makes SendVirtualZODStatus push to it. Unspecified and loopback senders get neither.
  if (packet == nullptr || senderIp == "0.0.0.0" || senderIp == "127.0.0.1") return;
  _vox_cmd_packet_t answer;
  // The length 6 is the 16-bit value at offset 0 plus the 32-bit station id at offset 2.
  FillOrvaPackageHeader(answer, packet->targetId, packet->sourceId, orva::kRspZodHeartBeat, 6);
  PutLE16(answer.payload, 1);
  PutLE32(answer.payload + 2, packet->targetId);
  SendAnswer(answer, senderIp, orva::kControllerPort);

  const int64_t now = SteadySeconds();
  CZRSemLocker locker(&virtualClientLock);
  // A client is known by station and address together, so a controller that talks to two stations
  // has two entries. A repeated handshake renews lastSeen and adds nothing, which keeps the entry
  // from expiring in RemoveInvalidVirtualZODClients.
  for (tagVIRTUAL_ZOD_CLIENT_SOCKET& client : virtualClients) {
    if (client.virtualZodId == packet->targetId && senderIp == client.clientIp) {
      client.lastSeen = now;
      return;
    }
  }
  // At the limit the entry registered longest ago gives way, whatever its lastSeen, because
  // renewing an entry does not move it in the list.
  if (virtualClients.size() > kMaxVirtualClients - 1) virtualClients.pop_front();
  tagVIRTUAL_ZOD_CLIENT_SOCKET client;
  memset(&client, 0, sizeof(client));
  client.virtualZodId = packet->targetId;
  client.clientId = packet->sourceId;
  client.lastSeen = now;
  CopyText(client.clientIp, senderIp);
  virtualClients.push_back(client);
}

void CZOD::ReceiveGetVersion(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  if (packet == nullptr || senderIp == "0.0.0.0" || !IsVirtualStation(packet->targetId)) return;
  _vox_cmd_packet_t answer;
  FillOrvaPackageHeader(answer, packet->targetId, packet->sourceId, orva::kRspGetVersion, 118);
  unsigned char text[24];
  // The text is padded with zeros to 24 bytes, so no stack contents go out after the version's
  // terminator.
  memset(text, 0, sizeof(text));
  memcpy(text, kVirtualAppVersion, sizeof(kVirtualAppVersion));
  memcpy(answer.payload + 36, text, sizeof(text));
  // The low 16 bits of the station id fill bytes 116 and 117, the end of the 118-byte payload.
  PutLE16(answer.payload + 116, static_cast<uint16_t>(packet->targetId));
  SendAnswer(answer, senderIp, orva::kControllerPort);
}

void CZOD::ReceiveGetMulticastIP(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  if (packet == nullptr || senderIp == "0.0.0.0") return;
  unsigned short sourceId = 0;
  unsigned short taskId = 0;
  unsigned int mcastIp = 0;
  unsigned int mcastPort = 0;
  // The result is not checked: GetZoneTask zeroes its outputs first, so a station without a task
  // is answered with address 0 and port 0.
  GetZoneTask(static_cast<int>(packet->targetId), sourceId, taskId, mcastIp, mcastPort);
  _vox_cmd_packet_t answer;
  FillOrvaPackageHeader(answer, packet->targetId, packet->sourceId, orva::kRspGetZoneMcastIp, 65);
  answer.payload[0] = 1;
  PutLE32(answer.payload + 1, mcastIp);
  PutLE32(answer.payload + 5, mcastPort);
  SendAnswer(answer, senderIp, orva::kControllerPort);
}

void CZOD::ReceivePlayTaskResponse(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  if (packet == nullptr || app_ == nullptr || !IsVirtualStation(packet->targetId)) return;
  tagVIRTUAL_PLAY_BLOCK block;
  memset(&block, 0, sizeof(block));
  block.packet = *packet;
  CopyText(block.senderIp, senderIp);
  const uint32_t station = packet->targetId;
  bool startWorker = false;
  {
    CZRSemLocker locker(&playQueueLock);
    auto serving = servingStations.find(station);
    if (serving != servingStations.end() && SamePlayRequest(serving->second, block)) {
      ++replacedPlays;
      return;
    }
    auto it = pendingPlays.find(station);
    if (it != pendingPlays.end()) {
      it->second = block;
      ++replacedPlays;
    } else {
      pendingPlays[station] = block;
      if (serving == servingStations.end()) readyStations.push_back(station);
    }
    // A sender at its limit has threads at work that take its requests as
    // they finish: no thread is started just to find nothing to do.
    auto sender = servingSenders.find(senderIp);
    const bool senderBusy = sender != servingSenders.end() && sender->second >= kMaxPlayWorkersPerSender;
    if (!readyStations.empty() && playWorkers < kMaxPlayWorkers && !senderBusy) {
      ++playWorkers;
      startWorker = true;
    }
  }
  if (!startWorker) return;
  unsigned long id = 0;
  if (createThread(id, ThreadResponsePlayTask, app_, 1) != 0) {
    // The request stays queued for the next worker.
    CZRSemLocker locker(&playQueueLock);
    --playWorkers;
  }
}

void CZOD::ReceiveCloseAudioResponse(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  if (packet == nullptr || app_ == nullptr || !IsVirtualStation(packet->targetId)) return;
  const int station = static_cast<int>(packet->targetId);
  const int requester = static_cast<int>(packet->sourceId);
  const int taskId = static_cast<int>(GetLE32(packet->payload));
  app_->log.PushLogF("", 0,
                     "-----Virutla ZOD receive a close audio request, ZOD %d, source device %d, "
                     "task %d, %s",
                     station, requester, taskId, senderIp.c_str());
  // Mode 1 needs both source and task to match, and the status is reset only if a zone was really
  // removed. If the station has moved on to task 5, a late close for task 4 returns 0 and leaves
  // the status of task 5 alone.
  if (RemoveTaskZones(requester, taskId, station, 1) == 1) SetTaskAudioID(station, 0, 0);
}

void CZOD::ReceiveCloseZoneResponse(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  if (packet == nullptr || app_ == nullptr || !IsVirtualStation(packet->targetId)) return;
  const int station = static_cast<int>(packet->targetId);
  const int requester = static_cast<int>(packet->sourceId);
  app_->log.PushLogF("", 0,
                     "-----Virutla ZOD receive a close zone request, ZOD %d, source device %d, %s",
                     station, requester, senderIp.c_str());
  // Mode 3 takes the station out of every task, whoever started it; the requester is passed but
  // not compared. The running reception finds its station gone from GetTaskZOD at its next
  // presence check and ends itself.
  RemoveTaskZones(requester, -1, station, 3);
  SetTaskAudioID(station, 0, 0);
}

void CZOD::ReceiveAddTaskExtend(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  if (packet == nullptr || app_ == nullptr) return;
  tagPLAY_TASK_EXTEND extend;
  extend.extendKey1 = GetLE32(packet->payload);
  extend.extendKey2 = GetLE32(packet->payload + 4);
  memcpy(extend.extendData, packet->payload + 8, sizeof(extend.extendData));
  {
    CZRSemLocker locker(&taskExtendLock);
    // The two keys together identify an entry. An existing one has its data overwritten in place,
    // so it keeps its position and its turn to be dropped; a new one pushes out the oldest when
    // the list is full.
    auto it = std::find_if(taskExtends.begin(), taskExtends.end(), [&](const tagPLAY_TASK_EXTEND& e) {
      return e.extendKey1 == extend.extendKey1 && e.extendKey2 == extend.extendKey2;
    });
    if (it != taskExtends.end()) {
      memcpy(it->extendData, extend.extendData, sizeof(extend.extendData));
    } else {
      if (taskExtends.size() > kMaxTaskExtends - 1) taskExtends.pop_front();
      taskExtends.push_back(extend);
    }
  }
  _vox_cmd_packet_t answer;
  FillOrvaPackageHeader(answer, app_->nodeId.load(), packet->sourceId, orva::kRspAddTaskExtend, 1);
  answer.payload[0] = 1;
  SendToRequesterDevicePort(answer, senderIp);
}

void CZOD::ReceiveDelTaskExtend(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  if (packet == nullptr || app_ == nullptr) return;
  const uint32_t key1 = GetLE32(packet->payload);
  const uint32_t key2 = GetLE32(packet->payload + 4);
  bool found = false;
  {
    CZRSemLocker locker(&taskExtendLock);
    auto it = std::find_if(taskExtends.begin(), taskExtends.end(), [&](const tagPLAY_TASK_EXTEND& e) {
      return e.extendKey1 == key1 && e.extendKey2 == key2;
    });
    if (it != taskExtends.end()) {
      taskExtends.erase(it);
      found = true;
    }
  }
  _vox_cmd_packet_t answer;
  FillOrvaPackageHeader(answer, app_->nodeId.load(), packet->sourceId, orva::kRspDelTaskExtend, 1);
  // Must follow FillOrvaPackageHeader, so that this value is the one sent.
  answer.version = 0;
  // The requester is answered either way: 1 if an entry was erased, 0 if no entry had these keys.
  answer.payload[0] = found ? 1 : 0;
  SendToRequesterDevicePort(answer, senderIp);
}

size_t CZOD::TaskExtendCount() {
  CZRSemLocker locker(&taskExtendLock);
  return taskExtends.size();
}

void* CZOD::ThreadResponsePlayTask(void* arg) {
  COrvaControlApp* app = static_cast<COrvaControlApp*>(arg);
  if (app == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  CZOD& zod = app->zod;
  for (;;) {
    tagVIRTUAL_PLAY_BLOCK block;
    uint32_t station = 0;
    unsigned int replaced = 0;
    bool found = false;
    std::string sender;
    {
      CZRSemLocker locker(&zod.playQueueLock);
      replaced = zod.replacedPlays;
      zod.replacedPlays = 0;
      // The first station whose request comes from a sender that is not
      // already served by as many threads as one sender may have.
      for (auto ready = zod.readyStations.begin(); !app->Stopping() && ready != zod.readyStations.end();
           ++ready) {
        auto it = zod.pendingPlays.find(*ready);
        const std::string ip(it->second.senderIp, strnlen(it->second.senderIp, sizeof(it->second.senderIp)));
        auto serving = zod.servingSenders.find(ip);
        if (serving != zod.servingSenders.end() && serving->second >= kMaxPlayWorkersPerSender) continue;
        station = *ready;
        block = it->second;
        sender = ip;
        zod.readyStations.erase(ready);
        zod.pendingPlays.erase(it);
        zod.servingStations[station] = block;
        ++zod.servingSenders[sender];
        found = true;
        break;
      }
      // Requests of senders at their limit are taken by those senders'
      // threads as they finish.
      if (!found) --zod.playWorkers;
    }
    if (replaced > 0)
      app->log.PushLogF("", 4,
                        "Virtual ZOD dropped %u play requests, replaced by newer ones or "
                        "already being answered",
                        replaced);
    if (!found) break;
    zod.ServePlayRequest(block);
    CZRSemLocker locker(&zod.playQueueLock);
    zod.servingStations.erase(station);
    auto serving = zod.servingSenders.find(sender);
    if (serving != zod.servingSenders.end() && --serving->second <= 0) zod.servingSenders.erase(serving);
    if (zod.pendingPlays.count(station) != 0) zod.readyStations.push_back(station);
  }
  return nullptr;
}

uint32_t CZOD::SupersedeReceptions(uint32_t zodId) {
  CZRSemLocker locker(&receptionLock);
  return ++receptions[zodId].serial;
}

bool CZOD::ReceptionCurrent(uint32_t zodId, uint32_t serial) {
  CZRSemLocker locker(&receptionLock);
  auto it = receptions.find(zodId);
  return it != receptions.end() && it->second.serial == serial;
}

void CZOD::WaitReceptionsEnded(uint32_t zodId, unsigned int timeoutMs) {
  CZRTime watch;
  watch.TimeStart();
  for (;;) {
    {
      CZRSemLocker locker(&receptionLock);
      auto it = receptions.find(zodId);
      if (it == receptions.end() || it->second.alive <= 0) return;
    }
    if (watch.TimeEnd() >= timeoutMs || app_->Stopping()) return;
    usTimer(5);
  }
}

void CZOD::ReceptionStarting(uint32_t zodId) {
  CZRSemLocker locker(&receptionLock);
  ++receptions[zodId].alive;
}

void CZOD::ReceptionEnded(uint32_t zodId) {
  CZRSemLocker locker(&receptionLock);
  auto it = receptions.find(zodId);
  if (it != receptions.end() && it->second.alive > 0) --it->second.alive;
}

// The play request's answers, then its bookkeeping and its reception.
void CZOD::ServePlayRequest(const tagVIRTUAL_PLAY_BLOCK& block) {
  const _vox_cmd_packet_t& packet = block.packet;
  const std::string senderIp(block.senderIp, strnlen(block.senderIp, sizeof(block.senderIp)));
  COrvaControlApp& app = *app_;
  _vox_play_task_req_t_V2 request;
  DecodePlayTaskRequest(packet.payload, request);
  const int zodId = static_cast<int>(packet.targetId);
  const int sourceId = static_cast<int>(packet.sourceId);
  const int taskId = static_cast<int>(request.taskId);
  app.log.PushLogF("", 0,
                   "=====Virutla ZOD receive a play request, ZOD %d, source device %d, task %d, %s",
                   zodId, sourceId, taskId, senderIp.c_str());

  // Joined before the join answer, after which the audio comes.
  CZRUDP* udp = JoinTaskGroup(app, request);

  _vox_cmd_packet_t answer;
  FillOrvaPackageHeader(answer, packet.targetId, packet.sourceId, orva::kRspPlayTask, 29);
  answer.payload[0] = 1;
  PutLE16(answer.payload + 1, 1);
  PutLE16(answer.payload + 3, request.taskSequence);
  PutLE32(answer.payload + 5, packet.sourceId);
  PutLE32(answer.payload + 9, request.taskId);
  PutLE32(answer.payload + 13, request.echo9);
  PutLE32(answer.payload + 17, request.echo13);
  PutLE32(answer.payload + 21, request.taskId);
  PutLE32(answer.payload + 25, request.echo21);
  SendAnswer(answer, senderIp, orva::kControllerPort);
  usTimer(2);
  FillOrvaPackageHeader(answer, packet.targetId, packet.sourceId, orva::kRspJoinMulticast, 26);
  PutLE16(answer.payload + 0, 1);
  PutLE32(answer.payload + 2, packet.sourceId);
  PutLE32(answer.payload + 6, request.taskId);
  PutLE32(answer.payload + 10, request.echo9);
  PutLE32(answer.payload + 14, request.echo13);
  PutLE32(answer.payload + 18, request.taskId);
  PutLE32(answer.payload + 22, request.echo21);
  SendAnswer(answer, senderIp, orva::kControllerPort);

  const uint32_t serial = SupersedeReceptions(packet.targetId);
  RemoveTaskZones(sourceId, -1, zodId, 3);
  NewTaskZones(sourceId, zodId, request);
  SetTaskAudioID(zodId, sourceId, taskId);

  usTimer(80);
  // The earlier reception sees within one presence check (or one receive
  // time-out) that it was superseded; the host hears its end first.
  WaitReceptionsEnded(packet.targetId, kReceptionHandOverMs);
  tagVIRTUAL_RECEPTION* reception = new tagVIRTUAL_RECEPTION;
  memset(&reception->block, 0, sizeof(reception->block));
  reception->block.packet = packet;
  CopyText(reception->block.senderIp, senderIp);
  reception->udp = udp;
  reception->serial = serial;
  ReceptionStarting(packet.targetId);
  unsigned long id = 0;
  if (createThread(id, ThreadRecvMulticastAudio, reception, 1) != 0) {
    ReceptionEnded(packet.targetId);
    udp->close_multicast();
    delete udp;
    delete reception;
  }

  PTRAINMESSAGE message = app.pTrainMessage.load();
  if (message != nullptr) {
    message(sourceId, zodId, 1);
    if (app.CallbackLogOn())
      app.log.PushLog2F("PTRAINMESSAGE", "PTRAINMESSAGE(%u, %u, %u)", static_cast<unsigned>(sourceId),
                        static_cast<unsigned>(zodId), 1u);
  }
}

// Task bookkeeping ------------------------------------------------------------

void CZOD::NewTaskZones(int sourceId, int zodId, const _vox_play_task_req_t_V2& request) {
  tagDEVICE_ZONE zone{static_cast<uint32_t>(zodId), 0, request.zoneMask};
  CZRSemLocker locker(&taskZoneLock);
  // Stations playing the same task of the same source share one record. Later stations only add
  // their zone; the stored request and creation time stay those of the first.
  for (tagVIRTUAL_TASK_ZONES& task : taskZones) {
    if (task.taskId == request.taskId && task.sourceId == static_cast<uint32_t>(sourceId)) {
      task.zones.push_back(zone);
      return;
    }
  }
  if (taskZones.size() > kMaxVirtualTasks - 1) taskZones.pop_front();
  tagVIRTUAL_TASK_ZONES task;
  task.taskId = request.taskId;
  task.sourceId = static_cast<uint32_t>(sourceId);
  task.zones.push_back(zone);
  // The request is kept in wire form, split into a main part and its last 16 bits. GetZoneTask
  // reads the group address and port from it at offsets 54 and 58, so the layout must stay that of
  // EncodePlayTaskRequest.
  unsigned char wire[kPlayTaskRequestSize];
  EncodePlayTaskRequest(request, wire);
  memcpy(task.request, wire, sizeof(task.request));
  task.requestTail = GetLE16(wire + sizeof(task.request));
  task.createdAt = SteadySeconds();
  taskZones.push_back(task);
}

// Mode 1 removes the station from the one task that matches source and task id. Mode 3 removes it
// from every task and ignores both, which is why callers pass -1 as the task. Returns 1 if
// something was removed, otherwise 0.
int CZOD::RemoveTaskZones(int sourceId, int taskId, int zodId, int mode) {
  int removed = 0;
  CZRSemLocker locker(&taskZoneLock);
  if (mode == 1) {
    for (tagVIRTUAL_TASK_ZONES& task : taskZones) {
      if (task.taskId != static_cast<uint32_t>(taskId) ||
          task.sourceId != static_cast<uint32_t>(sourceId))
        continue;
      auto it = std::find(task.zones.begin(), task.zones.end(), zodId);
      if (it != task.zones.end()) {
        task.zones.erase(it);
        removed = 1;
      }
      // NewTaskZones keeps one record per source and task, so there is no second match to look
      // for.
      break;
    }
  } else if (mode == 3) {
    for (tagVIRTUAL_TASK_ZONES& task : taskZones) {
      const size_t before = task.zones.size();
      task.zones.erase(std::remove(task.zones.begin(), task.zones.end(), zodId), task.zones.end());
      if (task.zones.size() != before) removed = 1;
    }
  }
  // A task lives as long as it has a zone. Dropping empty ones keeps them from using up the
  // kMaxVirtualTasks places, and a later request for the same task starts with a fresh record and
  // time.
  taskZones.erase(std::remove_if(taskZones.begin(), taskZones.end(),
                                 [](const tagVIRTUAL_TASK_ZONES& t) { return t.zones.empty(); }),
                  taskZones.end());
  return removed;
}

int CZOD::GetZoneTask(int zodId, unsigned short& sourceId, unsigned short& taskId,
                      unsigned int& mcastIp, unsigned int& mcastPort) {
  // Cleared before the search, so on -1 the caller has zeros rather than its earlier values.
  // Source and task ids are returned as their low 16 bits.
  sourceId = 0;
  taskId = 0;
  mcastIp = 0;
  mcastPort = 0;
  CZRSemLocker locker(&taskZoneLock);
  for (const tagVIRTUAL_TASK_ZONES& task : taskZones) {
    if (std::find(task.zones.begin(), task.zones.end(), zodId) == task.zones.end()) continue;
    sourceId = static_cast<unsigned short>(task.sourceId);
    taskId = static_cast<unsigned short>(task.taskId);
    mcastIp = GetLE32(task.request + 54);
    mcastPort = GetLE32(task.request + 58);
    return 0;
  }
  return -1;
}

// Returns a copy made under the lock, empty when the task is unknown. The reception thread calls
// it repeatedly to learn whether its station still plays the task.
std::vector<int> CZOD::GetTaskZOD(int sourceId, int taskId) {
  std::vector<int> stations;
  CZRSemLocker locker(&taskZoneLock);
  for (const tagVIRTUAL_TASK_ZONES& task : taskZones) {
    if (task.taskId != static_cast<uint32_t>(taskId) ||
        task.sourceId != static_cast<uint32_t>(sourceId))
      continue;
    for (const tagDEVICE_ZONE& zone : task.zones) stations.push_back(static_cast<int>(zone.deviceId));
    break;
  }
  return stations;
}

// Returns the steady-clock second at which the task was recorded, not the time elapsed; 0 means
// there is no such task.
int64_t CZOD::GetTaskPlayTime(int sourceId, int taskId) {
  CZRSemLocker locker(&taskZoneLock);
  for (const tagVIRTUAL_TASK_ZONES& task : taskZones)
    if (task.taskId == static_cast<uint32_t>(taskId) &&
        task.sourceId == static_cast<uint32_t>(sourceId))
      return task.createdAt;
  return 0;
}

void CZOD::SetTaskAudioID(int zodId, int sourceId, int taskId) {
  const uint32_t source = (static_cast<uint32_t>(sourceId) << 16) | static_cast<uint32_t>(taskId);
  {
    // Changed in place under one hold of the lock: a copy written back
    // would undo a report merged in between.
    CZRSemLocker locker(&statusTableLock);
    auto it = std::find_if(statusTable.begin(), statusTable.end(),
                           [&](const tagZOD_QUERYSTATUS2& e) {
                             return static_cast<int>(e.deviceId) == zodId;
                           });
    // The sweep gives a new station its entry within 3 s; until then there
    // is nothing to change, and making an entry here would hide the
    // station's offline state.
    if (it == statusTable.end()) return;
    PutLE32(it->status + kZone1Source, source);
    if (sourceId == 0 || taskId == 0) it->status[kZone1State] = kZoneIdle;
  }
  SendVirtualZODStatus();
}

// Status push -------------------------------------------------------------------

std::vector<tagVIRTUAL_ZOD_CLIENT_SOCKET> CZOD::CopyVirtualClients() {
  CZRSemLocker locker(&virtualClientLock);
  return std::vector<tagVIRTUAL_ZOD_CLIENT_SOCKET>(virtualClients.begin(), virtualClients.end());
}

void CZOD::RemoveInvalidVirtualZODClients() {
  const int64_t now = SteadySeconds();
  CZRSemLocker locker(&virtualClientLock);
  virtualClients.erase(
      std::remove_if(virtualClients.begin(), virtualClients.end(),
                     [&](const tagVIRTUAL_ZOD_CLIENT_SOCKET& c) {
                       // A client whose silence has just reached the limit is removed as well. A
                       // handshake is what renews lastSeen.
                       return now - c.lastSeen >= kVirtualClientTimeoutSeconds;
                     }),
      virtualClients.end());
}

void CZOD::SendVirtualZODStatus() {
  // Sent from a copy, so no send happens under the client list's lock.
  const std::vector<tagVIRTUAL_ZOD_CLIENT_SOCKET> clients = CopyVirtualClients();
  for (const tagVIRTUAL_ZOD_CLIENT_SOCKET& client : clients) {
    tagZOD_QUERYSTATUS2 record;
    // Stations with no status entry yet, or marked offline, are passed over, so their clients get
    // no push in this round.
    if (GetZODStatus(static_cast<int>(client.virtualZodId), record) != 0) continue;
    if (record.status[offsetof(_zod_status_report_t, deviceStatus)] == kZodStatusOffline) continue;
    _vox_cmd_packet_t push;
    FillOrvaPackageHeader(push, client.virtualZodId, client.clientId, orva::kRspZodStatus,
                          static_cast<unsigned short>(kZodStatusSize));
    memcpy(push.payload, record.status, kZodStatusSize);
    // Changes the outgoing copy only; the stored record keeps its own state byte. It has to follow
    // the memcpy, which would overwrite it.
    if (GetLE32(record.status + kZone1Source) != 0) push.payload[kZone1State] = kZonePlaying;
    SendAnswer(push, std::string(client.clientIp, strnlen(client.clientIp, sizeof(client.clientIp))),
               orva::kControllerPort);
  }
}

void* CZOD::ThreadSendVirutalZODStatus(void* arg) {
  COrvaControlApp* app = static_cast<COrvaControlApp*>(arg);
  if (app == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  while (!app->Stopping()) {
    // Expired clients are removed before the push, so they get no further status from this round.
    app->zod.RemoveInvalidVirtualZODClients();
    app->zod.SendVirtualZODStatus();
    // Waits up to 2000 ms on a semaphore instead of sleeping, so a release of it can end the pause
    // early and let the loop test Stopping again.
    app->sleepSem.TryLock_ms(2000);
  }
  return nullptr;
}
