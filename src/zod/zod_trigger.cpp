/*
 * Asks a station to play a task and waits for its answers. Trigger() sends the play request, then
 * polls triggerResponses and, if the station says it will join the multicast group, joinResponses;
 * the response handlers fill these lists from received packets under responseLock. Several threads
 * can wait at once, since each removes the answer that matches its own request. The two waits can
 * block for about 10 s together, so the thread bodies at the end run the exchange and then free
 * its tagZOD_PARAM. Exit-multicast packets are built here too, apart from that exchange.
 */
#include <string.h>

#include <ctime>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"
#include "kit/zr_udp.h"
#include "protocol/command_codes.h"
#include "zod/zod.h"

namespace {

bool IsStationId(long long id) { return id >= 1 && id <= 999; }

// Drops answers that no request has claimed within 120 s. The caller holds responseLock.
template <typename List>
void PurgeStale(List& list) {
  const time_t now = static_cast<time_t>(SteadySeconds());
  for (auto it = list.begin(); it != list.end();) {
    if (std::difftime(now, static_cast<time_t>(it->receivedAt)) >= 120.0)
      it = list.erase(it);
    else
      ++it;
  }
  // Swapping with a fresh list gives back storage that erase() may keep.
  if (list.empty()) List().swap(list);
}

// The last field written starts at payload offset 62 and takes 4 bytes, hence 66.
constexpr uint16_t kPlayRequestLength = 66;
constexpr unsigned int kAnswerWaitMs = 4999;

}  // namespace

// Reverses the scale: 0 becomes 256, 255 becomes 1. Trigger() admits priorities up to 255, so its
// result there is never 0.
unsigned short CZOD::ConvertPriority(unsigned short priority) {
  return static_cast<unsigned short>(256 - priority);
}

void CZOD::ZOD_Response_TriggerTask(_vox_cmd_packet_t* packet) {
  if (packet == nullptr || !IsStationId(packet->sourceId)) return;
  const unsigned char* p = packet->payload;
  tagZOD_TRIGGERTASK record;
  // Zeroing leaves used at 0; Trigger() passes over records where it is set.
  memset(&record, 0, sizeof(record));
  record.willJoin = p[0];
  record.result = GetLE16(p + 1);
  record.taskSequence = GetLE16(p + 3);
  record.requesterId = GetLE32(p + 5);
  record.taskId = GetLE32(p + 9);
  record.echo13 = GetLE32(p + 13);
  record.echo17 = GetLE32(p + 17);
  record.echo25 = GetLE32(p + 25);
  record.taskIdLow = GetLE16(p + 21);
  record.receivedAt = SteadySeconds();
  record.zodId = packet->sourceId;
  CZRSemLocker locker(&responseLock);
  // At 2048 answers the oldest is dropped, even if a request still waits for it.
  if (triggerResponses.size() > kMaxAnswers - 1) triggerResponses.pop_front();
  triggerResponses.push_back(record);
}

// The answer is stored whether or not anyone is waiting, so one that arrives before Trigger()
// reaches its join wait is still found.
void CZOD::ZOD_Response_JoinMultiCast(_vox_cmd_packet_t* packet) {
  if (packet == nullptr || !IsStationId(packet->sourceId)) return;
  const unsigned char* p = packet->payload;
  tagZOD_JOINMCAST record;
  memset(&record, 0, sizeof(record));
  record.result = GetLE16(p);
  record.requesterId = GetLE32(p + 2);
  record.taskId = GetLE32(p + 6);
  record.echo10 = GetLE32(p + 10);
  record.echo14 = GetLE32(p + 14);
  record.echo22 = GetLE32(p + 22);
  record.echo18 = GetLE32(p + 18);
  record.receivedAt = SteadySeconds();
  record.zodId = packet->sourceId;
  CZRSemLocker locker(&responseLock);
  if (joinResponses.size() > kMaxAnswers - 1) joinResponses.pop_front();
  joinResponses.push_back(record);
}

void CZOD::ClearOutDateJoinMCastResponse() {
  CZRSemLocker locker(&responseLock);
  PurgeStale(triggerResponses);
  PurgeStale(joinResponses);
}

size_t CZOD::TriggerAnswerCount() {
  CZRSemLocker locker(&responseLock);
  return triggerResponses.size();
}

size_t CZOD::JoinAnswerCount() {
  CZRSemLocker locker(&responseLock);
  return joinResponses.size();
}

int CZOD::ZOD_Request_TriggerNetTask(tagZOD_PARAM* param, unsigned int& requesterId,
                                     unsigned int& answeredTaskId, unsigned char& willJoin,
                                     bool& noJoinAnswer, short& triggerResult, short& joinResult) {
  return Trigger(param, false, requesterId, answeredTaskId, willJoin, noJoinAnswer, triggerResult,
                 joinResult);
}

int CZOD::ZOD_Request_TriggerQELTask_V2(tagZOD_PARAM* param, unsigned int& requesterId,
                                        unsigned int& answeredTaskId, unsigned char& willJoin,
                                        bool& noJoinAnswer, short& triggerResult,
                                        short& joinResult) {
  return Trigger(param, true, requesterId, answeredTaskId, willJoin, noJoinAnswer, triggerResult,
                 joinResult);
}

// Returns 1 on success. Otherwise it returns 0 with the reason in the two results: -3 for invalid
// input, -9 for no answer in time or a shutdown, -1 for a refusal. If sending fails both stay 0,
// so the return value has to be looked at first.
int CZOD::Trigger(tagZOD_PARAM* param, bool aux, unsigned int& requesterId,
                  unsigned int& answeredTaskId, unsigned char& willJoin, bool& noJoinAnswer,
                  short& triggerResult, short& joinResult) {
  requesterId = 0;
  answeredTaskId = 0;
  willJoin = 0;
  noJoinAnswer = false;
  triggerResult = 0;
  joinResult = 0;
  bool valid = param != nullptr && IsStationId(param->zodId) && param->priority <= 255 &&
               param->zoneMask >= 1 && param->zoneMask <= 255;
  // A recovery above 1 fails an aux request, while a network one goes on with 0, which is written
  // into the caller's param.
  if (valid && param->recovery > 1) {
    if (aux)
      valid = false;
    else
      param->recovery = 0;
  }
  if (!valid || app_ == nullptr) {
    triggerResult = -3;
    joinResult = -3;
    return 0;
  }
  ClearOutDateJoinMCastResponse();

  const uint32_t nodeId = app_->nodeId.load();
  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, aux ? nodeId : param->sourceId, param->zodId, orva::kCmdPlayTask,
                        kPlayRequestLength);
  unsigned char* p = packet.payload;
  const bool dry = param->dryContactOutput == 1;
  PutLE16(p + 0, param->taskSequence);
  PutLE16(p + 4, ConvertPriority(param->priority));
  p[6] = dry ? 1 : 0;
  p[7] = p[6];
  p[8] = dry ? static_cast<unsigned char>(param->zoneMask & 0xFF) : 0;
  // The port is widened as a signed value: 40000 goes out as 0xFFFF9C40.
  const int32_t auxPort = static_cast<int16_t>(param->auxPort);
  PutLE32(p + 13, aux ? static_cast<uint32_t>(auxPort) : param->taskId);
  PutLE32(p + 17, param->taskId);
  PutLE32(p + 21, 3);
  p[25] = static_cast<unsigned char>(param->recovery);
  PutLE16(p + 29, 0xFFFF);
  PutLE32(p + 38, param->zoneMask);
  PutLE32(p + 50, 32);
  PutLE32(p + 54, param->mcastIp);
  PutLE32(p + 58, param->mcastPort);
  PutLE32(p + 62, aux ? param->auxDeviceId : param->sourceId);
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  if (SendToDevice(static_cast<int>(param->zodId), wire, sizeof(wire)) == 0) return 0;

  const int zodId = static_cast<int>(param->zodId);
  const int taskId = static_cast<int>(param->taskId);
  CZRTime watch;
  watch.TimeStart();
  // -9 stands until an answer replaces it; the code after the loop knows a time-out by it.
  triggerResult = -9;
  for (bool found = false; !found;) {
    {
      CZRSemLocker locker(&responseLock);
      for (auto it = triggerResponses.rbegin(); it != triggerResponses.rend(); ++it) {
        // The answer carries 16 bits of the task id here, so task 0x00012345 is matched by 0x2345;
        // sequence number and station must agree as well.
        if (it->taskSequence != param->taskSequence || it->taskIdLow != (param->taskId & 0xFFFF) ||
            it->zodId != param->zodId || it->used != 0)
          continue;
        requesterId = it->requesterId;
        answeredTaskId = it->taskId;
        willJoin = it->willJoin;
        // 1 and 0xFF both accept the task; 0xFF also means that no join answer is awaited, so the
        // second wait is skipped.
        triggerResult = (it->result == 1 || it->result == 0xFF) ? 0 : -1;
        noJoinAnswer = it->result == 0xFF;
        // erase() needs a forward iterator, and next(it).base() is the one for the element that it
        // refers to. The scan must stop here, as it is no longer valid afterwards.
        triggerResponses.erase(std::next(it).base());
        found = true;
        break;
      }
    }
    // Checked after the scan, so the list is searched at least once. The pause comes after
    // responseLock is released, or the handlers could not add the answer.
    if (found || watch.TimeEnd() > kAnswerWaitMs || app_->Stopping()) break;
    app_->sleepSem.TryLock_ms(10);
  }
  if (triggerResult == -9) {
    if (aux) {
      // Without an answer the station may still have begun the task, so an aux task is closed
      // explicitly.
      ZOD_Request_CloseAudio(zodId, param->taskId);
      app_->log.PushLog("ZOD", 4, "Trigger ZOD task timeout.");
    } else {
      app_->log.PushLogF("ZOD", 4, "Trigger ZOD %d timeout, task ID %d", zodId, taskId);
    }
    return 0;
  }
  if (triggerResult == -1) {
    app_->log.PushLogF("ZOD", 4, "Failed to trigger ZOD %d, task ID %d", zodId, taskId);
    return 0;
  }
  if (noJoinAnswer || willJoin == 0) return 1;

  // The join gets a full wait of its own, whatever the trigger answer took.
  watch.TimeStart();
  joinResult = -9;
  for (bool found = false; !found;) {
    {
      CZRSemLocker locker(&responseLock);
      for (auto it = joinResponses.rbegin(); it != joinResponses.rend(); ++it) {
        // Join answers are matched by the ids the station returned in its trigger answer, not by
        // those in param.
        if (it->requesterId != requesterId || it->taskId != answeredTaskId ||
            it->zodId != param->zodId || it->used != 0)
          continue;
        joinResult = it->result == 1 ? 0 : -1;
        joinResponses.erase(std::next(it).base());
        found = true;
        break;
      }
    }
    if (found || watch.TimeEnd() > kAnswerWaitMs || app_->Stopping()) break;
    app_->sleepSem.TryLock_ms(10);
  }
  if (joinResult == -9) {
    if (aux) {
      ZOD_Request_CloseAudio(zodId, param->taskId);
      app_->log.PushLog("ZOD", 4, "ZOD join multicast timeout.");
    } else {
      app_->log.PushLogF("ZOD", 4, "ZOD %d join multicast timeout, task ID %d", zodId, taskId);
    }
    return 0;
  }
  if (joinResult == -1) {
    app_->log.PushLogF("ZOD", 4, "Failed to join multicast, ZOD %d, task ID %d", zodId, taskId);
    return 0;
  }
  app_->log.PushLogF("ZOD", 0, "Success to trigger task, ZOD %d, task ID %d", zodId, taskId);
  return 1;
}

// Returns 1 once the packet is handed to the socket, whatever the send reports; 0 without a
// socket, multicast descriptor or application object. datagramBytes must not exceed the 1052-byte
// buffer.
int CZOD::SendExitMultiCast(CZRUDP* socket, int destinationId, int datagramBytes, int lengthField) {
  if (socket == nullptr || socket->mcastFd() < 0 || app_ == nullptr) return 0;
  unsigned char packet[1052];
  memset(packet, 0, sizeof(packet));
  PutLE16(packet, 0x4A79);
  PutLE32(packet + 6, app_->nodeId.load());
  PutLE32(packet + 10, static_cast<uint32_t>(destinationId));
  PutLE16(packet + 14, 33042);
  PutLE16(packet + 16, static_cast<uint16_t>(lengthField));
  socket->send_multicast_data(reinterpret_cast<const char*>(packet), datagramBytes);
  return 1;
}

// The length field is 20 less than the datagram: 1052 and 1032 here, 540 and 520 in the 2K form.
int CZOD::ZOD_Request_ExitMultiCast_4K(CZRUDP* socket, int destinationId) {
  return SendExitMultiCast(socket, destinationId, 1052, 1032);
}

int CZOD::ZOD_Request_ExitMultiCast_2K(CZRUDP* socket, int destinationId) {
  return SendExitMultiCast(socket, destinationId, 540, 520);
}

namespace {

// Takes ownership of param and frees it after the call, since Trigger() reads it through both
// waits. The thread result is 0 for success and 1 for a failure or a null param.
void* RunTrigger(void* arg, bool aux) {
  tagZOD_PARAM* param = static_cast<tagZOD_PARAM*>(arg);
  if (param == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  unsigned int requesterId = 0;
  unsigned int answeredTaskId = 0;
  unsigned char willJoin = 0;
  bool noJoinAnswer = false;
  short triggerResult = 0;
  short joinResult = 0;
  const int r =
      aux ? g_app.zod.ZOD_Request_TriggerQELTask_V2(param, requesterId, answeredTaskId, willJoin,
                                                    noJoinAnswer, triggerResult, joinResult)
          : g_app.zod.ZOD_Request_TriggerNetTask(param, requesterId, answeredTaskId, willJoin,
                                                 noJoinAnswer, triggerResult, joinResult);
  delete param;
  return reinterpret_cast<void*>(static_cast<intptr_t>(r == 1 ? 0 : 1));
}

}  // namespace

void* CZOD::ThreadTriggerZODJoinNetStream(void* param) { return RunTrigger(param, false); }

void* CZOD::ThreadTriggerZODJoinNetAUX(void* param) { return RunTrigger(param, true); }
