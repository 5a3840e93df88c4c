/*
 * Moves command packets between the UDP sockets and the rest of the library. Two receiver threads
 * share one loop that reads a datagram, decodes it and hands it to ProcessResponse, which picks
 * the handler by command code; the handler runs on the receiver's thread, so a slow one delays its
 * port. Outgoing datagrams take the other path: AddSendBuffer queues them under queueLock_ and
 * gives queued_ a unit, which wakes the send thread to take the whole queue and send it at a slow
 * pace. The three loops end once the application reports that it is stopping.
 */
#include "protocol/communication.h"

#include <algorithm>
#include <vector>

#include "core/orva_control_app.h"
#include "kit/zr_thread.h"
#include "kit/zr_udp.h"
#include "protocol/command_codes.h"

using namespace orva;

namespace {

// The longest the send queue's thread waits for an entry before it looks
// again; entries and the library's stop end the wait at once.
constexpr unsigned int kQueueIdleWaitMs = 1000;

}  // namespace

// Takes the semaphore's unit at the start, so the send thread's wait blocks until AddSendBuffer or
// WakeSender gives one.
CCommunication::CCommunication() : rx29001Fd(-1), rx28001Fd(-1), app_(nullptr) { queued_.Lock(); }

CCommunication::~CCommunication() {}

// app_ must be set before the threads start, since ProcessResponse drops packets while it is null.
// The threads come back to this object through app->communication.
void CCommunication::Initialization(COrvaControlApp* app) {
  app_ = app;
  unsigned long id = 0;
  createThread(id, ThreadReceiver29001, app, 1);
  createThread(id, ThreadReceiver28001, app, 1);
  createThread(id, ThreadSender, app, 1);
}

void CCommunication::AddSendBuffer(const tagSEND_BUFFER& entry) {
  {
    CZRSemLocker locker(&queueLock_);
    if (sendQueue_.size() >= kMaxSendQueue) return;
    sendQueue_.push_back(entry);
  }
  // The unit is given after the entry is in the queue and the lock is free, so the woken thread
  // finds the entry at once. A refused entry gives none.
  queued_.UnLock();
}

// Counts only what still waits; a batch that DrainSendQueue has already taken is no longer
// included.
size_t CCommunication::QueuedSends() {
  CZRSemLocker locker(&queueLock_);
  return sendQueue_.size();
}

void CCommunication::ProcessResponse(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  // A datagram too short to hold the magic decodes with zeros in its place and is dropped here.
  if (packet == nullptr || app_ == nullptr || packet->magic != kVoxMagic) return;
  const uint16_t command = packet->command;
  // For example, 0x8302 has the high bit and is checked against the sender's address, while 0x0125
  // goes straight to the switch.
  if ((command & kCmdResponseBit) != 0 &&
      !app_->device.IsSenderAccepted(packet->sourceId, senderIp))
    return;
  CZOD& zod = app_->zod;
  switch (command) {
    case kCmdCloseAudio: zod.ReceiveCloseAudioResponse(packet, senderIp); break;
    case kCmdCloseZones: zod.ReceiveCloseZoneResponse(packet, senderIp); break;
    case kCmdZodHeartBeat: zod.ReceiveHandshake(packet, senderIp); break;
    case kCmdGetVersion: zod.ReceiveGetVersion(packet, senderIp); break;
    case kCmdPlayTask: zod.ReceivePlayTaskResponse(packet, senderIp); break;
    case kCmdGetZoneMcastIp: zod.ReceiveGetMulticastIP(packet, senderIp); break;
    case kCmdAddTaskExtend: zod.ReceiveAddTaskExtend(packet, senderIp); break;
    case kCmdDelTaskExtend: zod.ReceiveDelTaskExtend(packet, senderIp); break;
    case kCmdVumaHeartBeat: app_->talker.ReceiveTalkerHandshake(packet, senderIp); break;
    case kCmdIntercomInvite: app_->talker.ReceiveVUMAInviteTalker(packet, senderIp); break;
    case kRspSetVolumeV2: zod.ZOD_Response_AdjustVolume_V2(packet); break;
    case kRspZodStatus: zod.ZOD_Response_ZODStatusReq(packet); break;
    case kRspGetVolumeV2: zod.ZOD_Response_GetVolume_V2(packet); break;
    case kRspGetVersion: zod.DEV_Response_GetVersion(packet); break;
    case kRspPlayTask: zod.ZOD_Response_TriggerTask(packet); break;
    case kRspJoinMulticast: zod.ZOD_Response_JoinMultiCast(packet); break;
    case kRspSetVolumeV3: zod.ZOD_Response_AdjustVolume_V3(packet); break;
    case kRspGetVolumeV3: zod.ZOD_Response_GetVolume_V3(packet); break;
    case kRspGetZoneMcastIp: zod.ZOD_Response_GetZoneMCastIP(packet); break;
    case kRspVumaMonitor: app_->vuma.ReceiveMonitorResponse(packet, senderIp); break;
    case kRspVumaStatus: app_->vuma.VUMA_Response_VUMAStatus(packet); break;
    case kRspIntercom: app_->talker.ReceiveTalkerProcess(packet, senderIp); break;
    case kRspVumaTask: app_->vuma.ReceivePlayPTTAUXResponse(packet, senderIp); break;
    default: break;  // a real station's 0x8125 among them
  }
}

void* CCommunication::ThreadReceiver29001(void* app) {
  COrvaControlApp* a = static_cast<COrvaControlApp*>(app);
  if (a == nullptr) return reinterpret_cast<void*>(1);
  return RunReceiver(a, kControllerPort, a->communication.rx29001Fd);
}

void* CCommunication::ThreadReceiver28001(void* app) {
  COrvaControlApp* a = static_cast<COrvaControlApp*>(app);
  if (a == nullptr) return reinterpret_cast<void*>(1);
  return RunReceiver(a, kDevicePort, a->communication.rx28001Fd);
}

void* CCommunication::RunReceiver(COrvaControlApp* app, int port, std::atomic<int>& fd) {
  CZRThreadScope counted;
  CZRUDP udp;
  fd = udp.create_udp_host(port);
  if (fd < 0) {
    app->log.PushLogF("", 4, "Failed to bind udp port %d", port);
    return reinterpret_cast<void*>(1);
  }
  std::vector<unsigned char> buffer(kReceiveBufferSize);
  std::string senderIp;
  _vox_cmd_packet_t packet;
  while (!app->Stopping()) {
    // A bounded wait, so the thread sees stopFlag without its socket being
    // closed under it.
    const int length = udp.recv_udp_data(reinterpret_cast<char*>(buffer.data()),
                                         kReceiveBufferSize, 100, &senderIp);
    // -2 is the quiet case and loops at once to look at the stop state. Other negative results
    // pause first, so that a lasting socket error does not spin the thread.
    if (length == -2) continue;
    if (length < 0) {
      app->sleepSem.TryLock_ms(100);
      continue;
    }
    // Empty datagrams and the null sender are dropped without a pause, so a
    // flood of them cannot stall the port.
    if (length == 0 || senderIp == "0.0.0.0") continue;
    // The buffer and the packet are reused, but decoding writes every field, so nothing of the
    // previous datagram shows through.
    DecodeCmdPacket(buffer.data(), static_cast<size_t>(length), packet);
    app->communication.ProcessResponse(&packet, senderIp);
  }
  fd = -1;
  return nullptr;
}

void* CCommunication::ThreadSender(void* app) {
  COrvaControlApp* a = static_cast<COrvaControlApp*>(app);
  if (a == nullptr) return reinterpret_cast<void*>(1);
  CZRThreadScope counted;
  while (!a->Stopping()) {
    // The queue is empty nearly always: rather than look every 5 ms, wait
    // until an entry comes (or the library stops). Entries still leave at
    // most one per millisecond, with a 5 ms pause after each batch.
    a->communication.queued_.Drain();
    // The units are drained before the queue is read. An entry added after that read leaves its
    // unit behind and ends the wait below at once; draining later could lose that wake-up.
    if (a->communication.DrainSendQueue() > 0) a->sleepSem.TryLock_ms(5);
    if (a->Stopping()) break;
    a->communication.queued_.TryLock_ms(kQueueIdleWaitMs);
  }
  return nullptr;
}

size_t CCommunication::DrainSendQueue() {
  std::deque<tagSEND_BUFFER> entries;
  {
    CZRSemLocker locker(&queueLock_);
    if (sendQueue_.empty()) return 0;
    // Swapping the queue out keeps the lock short: callers can go on queuing while this batch is
    // paced out, and the taken entries no longer count towards kMaxSendQueue.
    entries.swap(sendQueue_);
  }
  for (const tagSEND_BUFFER& entry : entries) {
    if (app_->Stopping()) break;
    if (entry.sendLength == 0) continue;
    // The shared pointer keeps the socket object alive through the send, even if the device lets
    // go of it meanwhile.
    std::shared_ptr<CZRUDP> udp = app_->device.GetDeviceUDP(entry.deviceId);
    if (!udp) continue;
    // A length beyond the buffer would read past it.
    const int length = std::min<int>(entry.sendLength, static_cast<int>(sizeof(entry.data)));
    {
      CZRSemLocker locker(&app_->sendLock);
      udp->send_udp_data(reinterpret_cast<const char*>(entry.data), length);
    }
    app_->sleepSem.TryLock_ms(1);
  }
  // Skipped entries count too, so the caller pauses after any batch that was not empty.
  return entries.size();
}
