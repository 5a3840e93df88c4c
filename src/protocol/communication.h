#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <string>

#include "kit/zr_sem.h"
#include "orvasdk.h"
#include "protocol/vox_cmd_packet.h"

class COrvaControlApp;

// One queued datagram for a registered device; sendLength 0 is skipped.
struct tagSEND_BUFFER {
  int32_t deviceId;
  unsigned char data[2048];
  uint16_t sendLength;
};

// The transport: the listening ports 29001 (answers and reports) and 28001
// (requests to the devices the library plays), the one dispatch by command
// code, and a paced send queue.
//
// Sender rule: an answer or report (high bit of the code set) whose sourceId
// names a registered device is dispatched only when it comes from that
// device's registered address. Requests to the played devices come from
// unregistered controllers and pass as they are.
class ORVA_EXPORT CCommunication {
 public:
  static constexpr size_t kMaxSendQueue = 5000;
  static constexpr int kReceiveBufferSize = 5120;

  CCommunication();
  virtual ~CCommunication();
  CCommunication(const CCommunication&) = delete;
  CCommunication& operator=(const CCommunication&) = delete;

  // Starts the two receivers and the sender.
  void Initialization(COrvaControlApp* app);
  // Records the application object without starting threads.
  void Attach(COrvaControlApp* app) { app_ = app; }
  // Nothing to close from outside: each receiver waits at most 100 ms at a
  // time, sees stopFlag and closes its own socket. Closing it from another
  // thread could hand its descriptor number to a new socket mid-read.
  void CloseListeningSockets() {}
  // Ends the send queue's wait for work, so that it sees stopFlag at once.
  void WakeSender() { queued_.UnLock(); }

  // Refused silently when the queue is full.
  void AddSendBuffer(const tagSEND_BUFFER& entry);
  size_t QueuedSends();
  void ProcessResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);

  static void* ThreadReceiver29001(void* app);
  static void* ThreadReceiver28001(void* app);
  static void* ThreadSender(void* app);

  // Descriptors of the listening sockets, -1 when none. The receivers own
  // the sockets and close them when they end, at most 100 ms after stopFlag.
  std::atomic<int> rx29001Fd;
  std::atomic<int> rx28001Fd;

 private:
  static void* RunReceiver(COrvaControlApp* app, int port, std::atomic<int>& fd);
  // Sends what is queued; returns the entries taken.
  size_t DrainSendQueue();

  COrvaControlApp* app_;
  CZRSem queueLock_;
  std::deque<tagSEND_BUFFER> sendQueue_;
  // Held (count 0) while nothing was queued since the last look.
  CZRSem queued_;
};
