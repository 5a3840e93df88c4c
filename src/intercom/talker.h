#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/adpcm.h"
#include "kit/zr_sem.h"
#include "orvasdk.h"
#include "protocol/vox_cmd_packet.h"

class COrvaControlApp;

// Call states of an intercom terminal.
const int kTalkRinging = 0;
const int kTalkTalking = 1;
const int kTalkIdle = 2;
const int kTalkNoRecord = -1;

// Call answers, byte 0 of 0x8701.
const int kTalkAnswerRing = 0;
const int kTalkAnswerAccept = 1;
const int kTalkAnswerHangUp = 2;

// Host messages of PINTERCOMMESSAGE.
const int kTalkMessageInvited = 1;
const int kTalkMessageHungUp = 2;
const int kTalkMessageAccepted = 3;

// The call state of one intercom terminal.
struct tagTALK_STATUS {
  int32_t intercomId;
  int32_t peerId;
  // Calendar seconds of the last change of callState or peerId.
  int64_t changedAt;
  int32_t callState;

  bool operator==(int id) const { return intercomId == id; }
};

// One intercom's outgoing audio, waiting at the start of buffer.
struct tagTALK_STREAM {
  int32_t intercomId;
  std::unique_ptr<unsigned char[]> buffer;
  int32_t capacity;
  int32_t used;

  bool operator==(int id) const { return intercomId == id; }
};

// One datagram received on the audio port. Datagrams are kept whole up to
// the largest audio packet (a PCM packet is longer than 1300 bytes), with
// their length, so the decoder can refuse a packet that arrived cut short.
struct tagINTERCOM_VUMA_AUDIO {
  std::vector<unsigned char> data;
};

// Heap record handed to a call's sending thread, which frees it.
struct tagTALK_SENDER {
  int32_t intercomId;
  int32_t stationId;
  uint32_t token;
};

// The intercom terminals: call control and call audio.
class ORVA_EXPORT CTALKER {
 public:
  static constexpr size_t kMaxTalkers = 1024;
  static constexpr size_t kMaxReceivedAudio = 10000;
  static constexpr int kStreamCapacity = 1048576;
  static constexpr int kAudioPort = 29002;
  static constexpr int kRingTimeoutSeconds = 60;
  static constexpr int kBlockBytes = 4096;
  static constexpr int kSilentPackets = 12;
  static constexpr unsigned int kSenderStartDelayMs = 2500;
  static constexpr int kReceiveBytes = 5120;
  static constexpr int kStoredPacketBytes = 4124;
  // Decoder states kept for the stations whose audio arrives.
  static constexpr size_t kMaxDecoderStates = 1024;

  CTALKER();
  virtual ~CTALKER();
  CTALKER(const CTALKER&) = delete;
  CTALKER& operator=(const CTALKER&) = delete;

  void Initialization(COrvaControlApp* app);
  // Records the application object without starting threads.
  void Attach(COrvaControlApp* app) { app_ = app; }
  // Nothing to close from outside: the audio receiver waits at most 50 ms at
  // a time, sees the stop flag and closes its own socket. Closing it from
  // another thread could hand its descriptor number to a new socket mid-read.
  void CloseListeningSockets() {}
  // Ends the audio delivery's wait for a packet, so that it sees the stop
  // flag at once.
  void WakeDelivery() { audioQueued_.UnLock(); }

  // Call control.
  int SetTalkerStatus(int intercomId, int peerId, int callState);
  int GetTalkerStatus(int intercomId, tagTALK_STATUS& out);
  bool IsTalkingWithVUMA(int stationId);
  void TalkerResponseVUMA(int intercomId, int stationId, int answer);

  // Requests to the intercom terminals and call messages from the stations.
  void ReceiveTalkerHandshake(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveVUMAInviteTalker(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveTalkerProcess(_vox_cmd_packet_t* packet, const std::string& senderIp);

  int Invite(int intercomId, int stationId);
  int Accept(int intercomId, int stationId);
  int HangUp(int intercomId);
  int ProcessVUMAAccept(int intercomId, int stationId);
  int ProcessVUMAHangUp(int intercomId, int stationId);
  // Ends calls that rang too long.
  void MaintainTalkStatus();

  // Call audio.
  int PushTalkAudio(int intercomId, unsigned char* data, int length);
  int GetTalkerAudio(int intercomId, unsigned char* out, int length);
  int RemoveTalkerAudio(int intercomId);
  int NewIntercomVUMAAudio(unsigned char* data, int length);
  int GetFirstIntercomVUMAAudio(tagINTERCOM_VUMA_AUDIO& out);
  size_t QueuedVUMAAudio();
  // The delivery's codec states: each station's stream goes on from its
  // own last packet, so packets of two stations that alternate do not
  // decode from each other's state.
  struct VUMADecoders {
    struct StationState {
      adpcm_state state;
      uint64_t lastUse;
    };
    std::map<int, StationState> states;
    uint64_t uses = 0;
  };
  // What the delivery does with one received datagram: checks its length
  // against its packet type, decodes it with its station's codec state
  // through packet (kStoredPacketBytes) into output (8192 bytes) and hands
  // the audio of a station in a call to PINTERCOMAUDIO. Returns the
  // decoder's result, or kNotDecoded for a datagram too short to decode.
  static constexpr int kNotDecoded = -1000;
  int DeliverVUMAAudio(const tagINTERCOM_VUMA_AUDIO& record, VUMADecoders& decoders,
                       unsigned char* packet, short* output);

  static void* ThreadTalkerMaintain(void* app);
  static void* ThreadSendAudioToVUMA(void* sender);
  static void* ThreadReceiveVUMAAudio(void* app);
  static void* ThreadNotifyInercomAudio(void* app);

  // Descriptor of the audio receiving socket, -1 while none is open.
  int ReceivingSocket() const { return rxFd_.load(); }

 private:
  void StartSender(int intercomId, int stationId);
  // False once a newer call of the intercom has started its own sender.
  bool SenderCurrent(int intercomId, uint32_t token);
  void NotifyHost(int stationId, int intercomId, int message);
  void SendCommand(int intercomId, int stationId, uint16_t command, const unsigned char* payload,
                   uint16_t payloadLength, const std::string& ip, int port);
  void SendAudio(const tagTALK_SENDER& sender);
  void ReceiveAudio();
  void DeliverAudio();
  void Sleep(unsigned int ms);

  COrvaControlApp* app_;

  CZRSem statusLock_;
  std::deque<tagTALK_STATUS> talkers_;
  // Sender token per intercom, under statusLock_.
  std::map<int, uint32_t> senderTokens_;
  uint32_t nextToken_;

  CZRSem streamLock_;
  std::vector<tagTALK_STREAM> streams_;

  CZRSem callLock_;

  CZRSem audioLock_;
  std::deque<tagINTERCOM_VUMA_AUDIO> receivedAudio_;
  // Held (count 0) while no packet was queued since the last look.
  CZRSem audioQueued_;

  std::atomic<int> rxFd_;
};
