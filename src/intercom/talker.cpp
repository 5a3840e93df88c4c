#include "intercom/talker.h"

#include <string.h>
#include <time.h>

#include <algorithm>

#include "audio/adpcm.h"
#include "audio/mcast_package.h"
#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"
#include "kit/zr_udp.h"
#include "player/multicast_sleep.h"
#include "protocol/command_codes.h"

namespace {

const int kTypeIntercom = 10;
const int kTypeVuma = 2;
// Compared with "greater than", so a sender looks at the call state from 200 ms on.
const unsigned int kStateCheckMs = 199;
// The receiver wakes this often to see the stop flag.
const int kReceiveWaitMs = 50;
// The longest the delivery thread waits for a packet before it looks again.
const unsigned int kDeliveryIdleWaitMs = 1000;

}  // namespace

// Starts taken, so the delivery thread's wait blocks until a packet or a wake-up gives a unit.
CTALKER::CTALKER() : app_(nullptr), nextToken_(0), rxFd_(-1) { audioQueued_.Lock(); }

CTALKER::~CTALKER() {}

// app_ is set before the threads start because they use it at once.
void CTALKER::Initialization(COrvaControlApp* app) {
  app_ = app;
  unsigned long id = 0;
  createThread(id, ThreadTalkerMaintain, app, 1);
  createThread(id, ThreadReceiveVUMAAudio, app, 1);
  createThread(id, ThreadNotifyInercomAudio, app, 1);
}

// Waits on the semaphore shared by all workers, so a unit given at shutdown ends it early; treat
// ms as an upper aim, not an exact delay.
void CTALKER::Sleep(unsigned int ms) { app_->sleepSem.TryLock_ms(ms); }

// ---------------------------------------------------------------------------
// Call list

int CTALKER::SetTalkerStatus(int intercomId, int peerId, int callState) {
  CZRSemLocker locker(&statusLock_);
  if (app_->device.GetDeviceType(intercomId) != kTypeIntercom) return -1;
  const int64_t now = SteadySeconds();
  auto it = std::find(talkers_.begin(), talkers_.end(), intercomId);
  if (it != talkers_.end()) {
    it->peerId = peerId;
    it->callState = callState;
    // Every call restamps the record, even with an unchanged state, so the ring timeout counts
    // from the latest one.
    it->changedAt = now;
    return 0;
  }
  int result = 0;
  // A full list gives up its front entry, the one added longest ago. The new record is stored all
  // the same, so -1 does not mean here that nothing changed.
  if (talkers_.size() > kMaxTalkers - 1) {
    talkers_.pop_front();
    result = -1;
  }
  talkers_.push_back(tagTALK_STATUS{intercomId, peerId, now, callState});
  return result;
}

int CTALKER::GetTalkerStatus(int intercomId, tagTALK_STATUS& out) {
  CZRSemLocker locker(&statusLock_);
  // Without a record the ids stay 0 and the state becomes kTalkNoRecord, so callers can ignore the
  // result and test callState.
  memset(&out, 0, sizeof(out));
  auto it = std::find(talkers_.begin(), talkers_.end(), intercomId);
  if (it == talkers_.end()) {
    out.callState = kTalkNoRecord;
    return -1;
  }
  out = *it;
  return 0;
}

// Searches by peer because an audio packet is matched by its station, not by its intercom.
bool CTALKER::IsTalkingWithVUMA(int stationId) {
  CZRSemLocker locker(&statusLock_);
  for (const tagTALK_STATUS& t : talkers_)
    if (t.peerId == stationId && t.callState == kTalkTalking) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Packets to the stations

void CTALKER::SendCommand(int intercomId, int stationId, uint16_t command,
                          const unsigned char* payload, uint16_t payloadLength,
                          const std::string& ip, int port) {
  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, static_cast<unsigned int>(intercomId),
                        static_cast<unsigned int>(stationId), command, payloadLength);
  // payloadLength must fit packet.payload; the callers here pass 8 or 9 bytes.
  memcpy(packet.payload, payload, payloadLength);
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  // The whole fixed-size packet is sent, however short the payload.
  CZRUDP::SendUDPData(ip, port, wire, static_cast<int>(sizeof(wire)));
}

void CTALKER::TalkerResponseVUMA(int intercomId, int stationId, int answer) {
  // The answer travels in byte 0 and the other eight bytes stay zero; the handshake reply uses
  // byte 1 instead.
  unsigned char payload[9] = {0};
  payload[0] = static_cast<unsigned char>(answer);
  SendCommand(intercomId, stationId, orva::kRspIntercom, payload, sizeof(payload),
              app_->device.GetDeviceIP(stationId), orva::kControllerPort);
}

// Call it without callLock_ held: the host's handler runs inside and may itself call Accept or
// Invite, which take that lock.
void CTALKER::NotifyHost(int stationId, int intercomId, int message) {
  PINTERCOMMESSAGE callback = app_->pIntercomMessage.load();
  if (callback == nullptr) return;
  callback(stationId, intercomId, message);
  if (app_->CallbackLogOn())
    app_->log.PushLog2F("PINTERCOMMESSAGE", "PINTERCOMMESSAGE(%u, %u, %u)",
                        static_cast<unsigned int>(stationId), static_cast<unsigned int>(intercomId),
                        static_cast<unsigned int>(message));
}

// ---------------------------------------------------------------------------
// Requests and answers from the stations

void CTALKER::ReceiveTalkerHandshake(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  if (packet == nullptr) return;
  const int station = static_cast<int>(packet->sourceId);
  const int intercom = static_cast<int>(packet->targetId);
  if (app_->device.GetDeviceType(intercom) != kTypeIntercom) return;
  if (app_->device.GetDeviceType(station) != kTypeVuma) return;
  // A heartbeat naming a registered station must come from that station.
  if (!app_->device.IsSenderAccepted(packet->sourceId, senderIp)) return;
  tagTALK_STATUS status;
  GetTalkerStatus(intercom, status);
  // An intercom that has had no call yet is shown to the station as idle.
  const int state = status.callState == kTalkNoRecord ? kTalkIdle : status.callState;
  unsigned char payload[9] = {0};
  payload[1] = static_cast<unsigned char>(state);
  SendCommand(intercom, station, orva::kRspVumaStatus, payload, sizeof(payload), senderIp,
              orva::kControllerPort);
}

void CTALKER::ReceiveVUMAInviteTalker(_vox_cmd_packet_t* packet, const std::string& senderIp) {
  if (packet == nullptr) return;
  const int station = static_cast<int>(packet->sourceId);
  const int intercom = static_cast<int>(packet->targetId);
  // Without a callback nobody could take the call, so the invitation is logged and left
  // unanswered.
  if (app_->pIntercomMessage.load() == nullptr) {
    app_->log.PushLogF(
        "", 4, "Receive VUMA %d invite intercom %d, but has not set SDK callback PINTERCOMMESSAGE.",
        station, intercom);
    return;
  }
  if (app_->device.GetDeviceType(intercom) != kTypeIntercom) {
    app_->log.PushLogF("", 4,
                       "Receive VUMA %d invite intercom %d, but intercom device id is invalid.",
                       station, intercom);
    return;
  }
  if (app_->device.GetDeviceType(station) != kTypeVuma) {
    app_->log.PushLogF("", 4, "Receive VUMA %d invite intercom %d, but VUMA device id is invalid.",
                       station, intercom);
    return;
  }
  if (!app_->device.IsSenderAccepted(packet->sourceId, senderIp)) return;

  {
    // Held from the test to the change, so two stations inviting the same intercom cannot both
    // find it free.
    CZRSemLocker call(&callLock_);
    tagTALK_STATUS status;
    GetTalkerStatus(intercom, status);
    // A repeated invitation gets the ring answer again, but the host is not told twice and
    // changedAt stays, so repeats do not prolong the ringing.
    if (status.callState == kTalkRinging) {
      TalkerResponseVUMA(intercom, station, kTalkAnswerRing);
      return;
    }
    if (status.callState == kTalkTalking) {
      // Another station is turned away with a hang-up; a repeat from the current peer is ignored,
      // since an answer would end its own call.
      if (status.peerId != station) TalkerResponseVUMA(intercom, station, kTalkAnswerHangUp);
      return;
    }
    SetTalkerStatus(intercom, station, kTalkRinging);
  }
  TalkerResponseVUMA(intercom, station, kTalkAnswerRing);
  NotifyHost(station, intercom, kTalkMessageInvited);
  app_->log.PushLogF("", 0, "=====Receive VUMA %d invite intercom %d.", station, intercom);
}

void CTALKER::ReceiveTalkerProcess(_vox_cmd_packet_t* packet, const std::string&) {
  if (packet == nullptr) return;
  const int station = static_cast<int>(packet->sourceId);
  const int intercom = static_cast<int>(packet->targetId);
  if (app_->pIntercomMessage.load() == nullptr) {
    app_->log.PushLogF(
        "", 4,
        "Receive VUMA %d response intercom %d, but has not set SDK callback PINTERCOMMESSAGE.",
        station, intercom);
    return;
  }
  if (app_->device.GetDeviceType(intercom) != kTypeIntercom) {
    app_->log.PushLogF("", 4,
                       "Receive VUMA %d response intercom %d, but intercom device id is invalid.",
                       station, intercom);
    return;
  }
  if (app_->device.GetDeviceType(station) != kTypeVuma) {
    app_->log.PushLogF("", 4,
                       "Receive VUMA %d response intercom %d, but VUMA device id is invalid.",
                       station, intercom);
    return;
  }
  // The first payload byte alone decides. A ring answer is just logged, because Invite has already
  // set the ringing state.
  switch (packet->payload[0]) {
    case kTalkAnswerRing:
      app_->log.PushLogF("", 0, "Receive VUMA %d ring intercom %d", station, intercom);
      break;
    case kTalkAnswerAccept:
      app_->log.PushLogF("", 0, "Receive VUMA %d accept intercom %d.", station, intercom);
      ProcessVUMAAccept(intercom, station);
      break;
    case kTalkAnswerHangUp:
      app_->log.PushLogF("", 0, "Receive VUMA %d hang up intercom %d.", station, intercom);
      ProcessVUMAHangUp(intercom, station);
      break;
    default:
      break;
  }
}

int CTALKER::ProcessVUMAAccept(int intercomId, int stationId) {
  if (app_->pIntercomMessage.load() == nullptr) return -1;
  {
    CZRSemLocker call(&callLock_);
    tagTALK_STATUS status;
    GetTalkerStatus(intercomId, status);
    // A late or duplicate accept no longer finds the call ringing and stops here, so it cannot
    // start a second sender.
    if (status.callState != kTalkRinging) return -1;
    SetTalkerStatus(intercomId, stationId, kTalkTalking);
  }
  // Started after the state is talking, since SendAudio ends when it finds the call idle. The host
  // is told last, when PushTalkAudio already takes its audio.
  StartSender(intercomId, stationId);
  NotifyHost(stationId, intercomId, kTalkMessageAccepted);
  return 0;
}

int CTALKER::ProcessVUMAHangUp(int intercomId, int stationId) {
  // The sender is not stopped directly: it sees the idle state at its next check, ends, and
  // removes the stream itself.
  SetTalkerStatus(intercomId, stationId, kTalkIdle);
  NotifyHost(stationId, intercomId, kTalkMessageHungUp);
  return 0;
}

// ---------------------------------------------------------------------------
// Host calls

int CTALKER::Invite(int intercomId, int stationId) {
  // Results: -1 without a callback, -2 for a wrong device type at either end, -3 when the intercom
  // is already ringing or talking.
  if (app_->pIntercomMessage.load() == nullptr) return -1;
  if (app_->device.GetDeviceType(intercomId) != kTypeIntercom ||
      app_->device.GetDeviceType(stationId) != kTypeVuma)
    return -2;
  {
    CZRSemLocker call(&callLock_);
    tagTALK_STATUS status;
    GetTalkerStatus(intercomId, status);
    if (status.callState == kTalkRinging || status.callState == kTalkTalking) return -3;
    // Set before the invitation is sent, so that a very quick accept from the station already
    // finds the call ringing.
    SetTalkerStatus(intercomId, stationId, kTalkRinging);
  }
  const unsigned char payload[8] = {0};
  // An invitation goes to the station's device port, while answers and status replies go to the
  // controller port.
  SendCommand(intercomId, stationId, orva::kCmdIntercomInvite, payload, sizeof(payload),
              app_->device.GetDeviceIP(stationId), orva::kDevicePort);
  return 0;
}

int CTALKER::Accept(int intercomId, int stationId) {
  if (app_->device.GetDeviceType(intercomId) != kTypeIntercom ||
      app_->device.GetDeviceType(stationId) != kTypeVuma)
    return -2;
  {
    CZRSemLocker call(&callLock_);
    tagTALK_STATUS status;
    GetTalkerStatus(intercomId, status);
    // Only a ringing call can be accepted; no record, idle and talking all give -3.
    if (status.callState != kTalkRinging) return -3;
    SetTalkerStatus(intercomId, stationId, kTalkTalking);
  }
  StartSender(intercomId, stationId);
  TalkerResponseVUMA(intercomId, stationId, kTalkAnswerAccept);
  return 0;
}

int CTALKER::HangUp(int intercomId) {
  if (app_->device.GetDeviceType(intercomId) != kTypeIntercom) return -2;
  tagTALK_STATUS status;
  GetTalkerStatus(intercomId, status);
  // Read before the change: both the new record and the hang-up packets need the station's id.
  const int peer = status.peerId;
  // Idle comes first: PushTalkAudio then refuses new data, so the stream removed at the end cannot
  // be filled again.
  SetTalkerStatus(intercomId, peer, kTalkIdle);
  // Sent twice: a lost hang-up is not repeated otherwise.
  for (int i = 0; i < 2; ++i) {
    TalkerResponseVUMA(intercomId, peer, kTalkAnswerHangUp);
    // The pauses follow both sends, so the caller is held for about 40 ms.
    Sleep(20);
  }
  RemoveTalkerAudio(intercomId);
  return 0;
}

void CTALKER::MaintainTalkStatus() {
  std::deque<tagTALK_STATUS> copy;
  {
    // Copied so that the lock is free again in the loop: HangUp takes statusLock_ itself.
    CZRSemLocker locker(&statusLock_);
    copy = talkers_;
  }
  const int64_t now = SteadySeconds();
  for (const tagTALK_STATUS& t : copy) {
    // Times are whole seconds, and a call is ended once its age reaches the limit, not only when
    // it exceeds it.
    if (t.callState != kTalkRinging || now - t.changedAt < kRingTimeoutSeconds) continue;
    HangUp(t.intercomId);
    app_->log.PushLogF("", 0, "Intercom %d hang up for ring is timeout.", t.intercomId);
  }
}

void* CTALKER::ThreadTalkerMaintain(void* app) {
  COrvaControlApp* a = static_cast<COrvaControlApp*>(app);
  CZRThreadScope scope;
  while (!a->Stopping()) {
    a->talker.MaintainTalkStatus();
    a->sleepSem.TryLock_ms(200);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Outgoing audio

int CTALKER::PushTalkAudio(int intercomId, unsigned char* data, int length) {
  if (data == nullptr || length < 1) return -1;
  // Covers both the state test and the append. A push that saw the call talking therefore finishes
  // before RemoveTalkerAudio can take the stream.
  CZRSemLocker locker(&streamLock_);
  if (app_->pIntercomMessage.load() == nullptr) return -1;
  tagTALK_STATUS status;
  GetTalkerStatus(intercomId, status);
  if (status.callState != kTalkTalking) return -2;
  auto it = std::find(streams_.begin(), streams_.end(), intercomId);
  if (it == streams_.end()) {
    if (length >= kStreamCapacity) return -3;
    tagTALK_STREAM stream;
    stream.intercomId = intercomId;
    // Allocated at the first push of a call and never enlarged; pushes beyond the capacity are
    // refused.
    stream.buffer.reset(new unsigned char[kStreamCapacity]);
    stream.capacity = kStreamCapacity;
    memcpy(stream.buffer.get(), data, static_cast<size_t>(length));
    stream.used = length;
    streams_.push_back(std::move(stream));
    return 0;
  }
  // Widened so that a huge length cannot wrap the sum.
  if (static_cast<int64_t>(it->used) + length > it->capacity) return -3;
  memcpy(it->buffer.get() + it->used, data, static_cast<size_t>(length));
  it->used += length;
  return 0;
}

int CTALKER::GetTalkerAudio(int intercomId, unsigned char* out, int length) {
  CZRSemLocker locker(&streamLock_);
  auto it = std::find(streams_.begin(), streams_.end(), intercomId);
  // All or nothing: with 100 bytes held and 200 asked for, the call gives -1 and the 100 stay.
  if (it == streams_.end() || out == nullptr || length < 0 || it->used < length) return -1;
  memcpy(out, it->buffer.get(), static_cast<size_t>(length));
  // The rest moves to the front, where the next push appends at `used`: 5000 bytes held and 2000
  // taken leave 3000. The ranges may overlap, hence memmove.
  memmove(it->buffer.get(), it->buffer.get() + length, static_cast<size_t>(it->used - length));
  it->used -= length;
  return 0;
}

int CTALKER::RemoveTalkerAudio(int intercomId) {
  // Declared outside the locked block, so the buffer is freed after the lock is released.
  tagTALK_STREAM removed;
  {
    CZRSemLocker locker(&streamLock_);
    auto it = std::find(streams_.begin(), streams_.end(), intercomId);
    if (it == streams_.end()) return -1;
    removed = std::move(*it);
    streams_.erase(it);
  }
  return 0;
}

void CTALKER::StartSender(int intercomId, int stationId) {
  // On the heap because it must outlive this call. The new thread owns and deletes it; if no
  // thread starts, it is deleted here.
  tagTALK_SENDER* sender = new tagTALK_SENDER{intercomId, stationId, 0};
  {
    CZRSemLocker locker(&statusLock_);
    // A new token makes the sender of an earlier call out of date. Without it, a quick hang-up and
    // new call could leave two threads draining one stream.
    sender->token = ++nextToken_;
    senderTokens_[intercomId] = sender->token;
  }
  unsigned long id = 0;
  if (createThread(id, ThreadSendAudioToVUMA, sender, 1) != 0) delete sender;
}

bool CTALKER::SenderCurrent(int intercomId, uint32_t token) {
  CZRSemLocker locker(&statusLock_);
  auto it = senderTokens_.find(intercomId);
  return it != senderTokens_.end() && it->second == token;
}

void* CTALKER::ThreadSendAudioToVUMA(void* arg) {
  CZRThreadScope scope;
  // Copied and freed at once, so no exit path of SendAudio has to think about ownership.
  tagTALK_SENDER sender = *static_cast<tagTALK_SENDER*>(arg);
  delete static_cast<tagTALK_SENDER*>(arg);
  g_app.talker.SendAudio(sender);
  return nullptr;
}

void CTALKER::SendAudio(const tagTALK_SENDER& sender) {
  const int intercom = sender.intercomId;
  const std::string ip = app_->device.GetDeviceIP(sender.stationId);
  // Accept sends its answer after starting this thread; the delay gives that answer time to leave
  // before the first audio.
  Sleep(kSenderStartDelayMs);

  CZRUDP udp;
  udp.set_udp_host(ip.c_str(), kAudioPort);
  _vox_data_packet_t_mcast packet;
  memset(&packet, 0, sizeof(packet));
  SetMCastPackageHeader(packet, 0, intercom, sender.stationId);
  adpcm_state state;
  memset(&state, 0, sizeof(state));
  // Points at the packet itself, so later changes to its data and end state go out without another
  // copy.
  const char* wire = reinterpret_cast<const char*>(&packet);

  // The lead-in packets have a valid header and zeroed data, and are paced at 46.4 ms.
  for (int i = 0; i < kSilentPackets && !app_->Stopping(); ++i) {
    udp.send_udp_data(wire, static_cast<int>(sizeof(packet)));
    app_->sleepSem.TryLock_us(46400);
  }
  // Whatever the host pushed during the lead-in is dropped, so the call does not begin with a
  // backlog.
  RemoveTalkerAudio(intercom);

  unsigned char block[kBlockBytes];
  short pcm[kBlockBytes / 2];
  int drift = 0;
  int count = 0;
  CZRTime stateWatch;
  CZRTime paceWatch;
  stateWatch.TimeStart();
  while (!app_->Stopping()) {
    // Restarted each round, so the watch given to MultiCastSleep464 includes the time spent coding
    // and sending.
    paceWatch.TimeStart();
    if (stateWatch.TimeEnd() > kStateCheckMs) {
      stateWatch.TimeStart();
      tagTALK_STATUS status;
      GetTalkerStatus(intercom, status);
      if (status.callState == kTalkNoRecord || status.callState == kTalkIdle) break;
      // A later call of the same intercom has its own sender.
      if (!SenderCurrent(intercom, sender.token)) break;
    }
    // Less than a whole block is left in the stream for later pushes to complete; nothing is sent
    // meanwhile.
    if (GetTalkerAudio(intercom, block, kBlockBytes) != 0) {
      Sleep(2);
      continue;
    }
    // The host's bytes are read as little-endian samples whatever the machine's order: 0x34, 0x12
    // gives 0x1234.
    for (int i = 0; i < kBlockBytes / 2; ++i) pcm[i] = static_cast<short>(GetLE16(block + 2 * i));
    // The coder state runs on from packet to packet; clearing it between blocks would break the
    // continuity of the signal.
    adpcm_coder(pcm, reinterpret_cast<char*>(packet.data), kMCastAdpcmPayloadBytes, &state, 0);
    SetMCastPackageEndState(packet, state);
    udp.send_udp_data(wire, static_cast<int>(sizeof(packet)));
    MultiCastSleep464(drift, count, paceWatch);
  }

  udp.Close();
  // If a newer sender has taken over, the stream now holds its audio and must be left alone.
  if (SenderCurrent(intercom, sender.token)) RemoveTalkerAudio(intercom);
  app_->log.PushLogF("", 0, "Intercom %d stop send audio.", intercom);
}

// ---------------------------------------------------------------------------
// Incoming audio

int CTALKER::NewIntercomVUMAAudio(unsigned char* data, int length) {
  if (data == nullptr || length < 1) return -1;
  tagINTERCOM_VUMA_AUDIO record;
  // Cut to the size of the buffer DeliverAudio copies into, so that the copy there always fits.
  record.data.assign(data, data + std::min(length, kStoredPacketBytes));
  {
    CZRSemLocker locker(&audioLock_);
    // When the queue is full the oldest packet goes, so a slow host loses old sound and the delay
    // stays bounded.
    if (receivedAudio_.size() > kMaxReceivedAudio - 1) receivedAudio_.pop_front();
    receivedAudio_.push_back(std::move(record));
  }
  // Given after the record is queued and the lock released, so the woken thread finds it.
  audioQueued_.UnLock();
  return 0;
}

int CTALKER::GetFirstIntercomVUMAAudio(tagINTERCOM_VUMA_AUDIO& out) {
  // Cleared first, so an empty queue cannot leave the caller with the previous packet.
  out.data.clear();
  CZRSemLocker locker(&audioLock_);
  if (receivedAudio_.empty()) return -1;
  out = std::move(receivedAudio_.front());
  receivedAudio_.pop_front();
  return 0;
}

size_t CTALKER::QueuedVUMAAudio() {
  CZRSemLocker locker(&audioLock_);
  return receivedAudio_.size();
}

void* CTALKER::ThreadReceiveVUMAAudio(void* app) {
  CZRThreadScope scope;
  static_cast<COrvaControlApp*>(app)->talker.ReceiveAudio();
  return nullptr;
}

void CTALKER::ReceiveAudio() {
  CZRUDP udp;
  const int fd = udp.create_udp_host(kAudioPort);
  // Without the port this thread ends, and no station audio is received until it is started again.
  if (fd < 0) {
    udp.Close();
    rxFd_ = -1;
    app_->log.PushLog("Player", 4, "Failed to bind udp port " + std::to_string(kAudioPort));
    return;
  }
  rxFd_ = fd;
  std::vector<unsigned char> buffer(kReceiveBytes);
  while (!app_->Stopping()) {
    // Only -1 is followed by a pause, which keeps a lasting error from spinning; other results
    // without data go straight back to waiting.
    const int n =
        udp.recv_udp_data(reinterpret_cast<char*>(buffer.data()), kReceiveBytes, kReceiveWaitMs);
    if (n > 0)
      NewIntercomVUMAAudio(buffer.data(), n);
    else if (n == -1)
      Sleep(5);
  }
  rxFd_ = -1;
  udp.Close();
}

void* CTALKER::ThreadNotifyInercomAudio(void* app) {
  CZRThreadScope scope;
  static_cast<COrvaControlApp*>(app)->talker.DeliverAudio();
  return nullptr;
}

void CTALKER::DeliverAudio() {
  VUMADecoders decoders;
  std::vector<unsigned char> packet(kStoredPacketBytes);
  std::vector<short> output(8192 / sizeof(short));
  tagINTERCOM_VUMA_AUDIO record;
  while (!app_->Stopping()) {
    if (GetFirstIntercomVUMAAudio(record) != 0) {
      // Nothing queued: wait for the receiver's next packet (or the stop)
      // instead of looking every 5 ms; the bound only covers a lost unit.
      audioQueued_.Drain();
      if (QueuedVUMAAudio() == 0 && !app_->Stopping()) audioQueued_.TryLock_ms(kDeliveryIdleWaitMs);
      continue;
    }
    const int result = DeliverVUMAAudio(record, decoders, packet.data(), output.data());
    if (result != kNotDecoded && result < 1) Sleep(5);
  }
}

int CTALKER::DeliverVUMAAudio(const tagINTERCOM_VUMA_AUDIO& record, VUMADecoders& decoders,
                              unsigned char* packet, short* output) {
  const size_t received = record.data.size();
  if (received < static_cast<size_t>(kMCastHeaderBytes)) return kNotDecoded;
  // The decoder reads the whole size of the packet's type: a datagram cut
  // short would be decoded from bytes that never arrived.
  const MCastTypeInfo info = GetMCastTypeInfo(GetLE16(record.data.data() + 14));
  const bool audio = info.kind == MCastPayloadKind::kAdpcm0 ||
                     info.kind == MCastPayloadKind::kAdpcm1 || info.kind == MCastPayloadKind::kPcm;
  if (audio &&
      received < static_cast<size_t>(info.payloadBytes + kMCastHeaderBytes + kMCastTrailerBytes))
    return kNotDecoded;
  memset(packet, 0, kStoredPacketBytes);
  std::copy(record.data.begin(), record.data.end(), packet);
  const int station = static_cast<int>(GetLE32(packet + 6));
  auto& states = decoders.states;
  auto it = states.find(station);
  if (it == states.end()) {
    // Any sender can name any source: the oldest state makes room.
    if (states.size() >= kMaxDecoderStates)
      states.erase(std::min_element(states.begin(), states.end(), [](const auto& a, const auto& b) {
        return a.second.lastUse < b.second.lastUse;
      }));
    VUMADecoders::StationState fresh;
    memset(&fresh, 0, sizeof(fresh));
    it = states.emplace(station, fresh).first;
  }
  it->second.lastUse = ++decoders.uses;
  const int result = DecodeRecivePackage(packet, it->second.state, output);
  if (result < 1) return result;
  PINTERCOMAUDIO callback = app_->pIntercomAudio.load();
  if (callback == nullptr) return result;
  if (!IsTalkingWithVUMA(station)) return result;
  callback(station, reinterpret_cast<unsigned char*>(output), result);
  if (app_->CallbackLogOn()) {
    unsigned int s[8];
    for (int i = 0; i < 8; ++i) s[i] = static_cast<unsigned int>(static_cast<int>(output[i]));
    app_->log.PushLog2F("PINTERCOMAUDIO", "PINTERCOMAUDIO(%u, {%u,%u,%u,%u,%u,%u,%u,%u ...}, %u)",
                        static_cast<unsigned int>(station), s[0], s[1], s[2], s[3], s[4], s[5],
                        s[6], s[7], static_cast<unsigned int>(result));
  }
  return result;
}
