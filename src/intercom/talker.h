#pragma once

#include <string>

#include "orvasdk.h"
#include "protocol/vox_cmd_packet.h"

class COrvaControlApp;

// The intercom terminals: call control and call audio.
class ORVA_EXPORT CTALKER {
 public:
  CTALKER();
  virtual ~CTALKER();

  void Initialization(COrvaControlApp* app);
  // Closes the listening sockets from outside the receiving threads.
  void CloseListeningSockets();

  // Requests to the intercom terminals and call messages from the stations.
  void ReceiveTalkerHandshake(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveVUMAInviteTalker(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveTalkerProcess(_vox_cmd_packet_t* packet, const std::string& senderIp);

 private:
  COrvaControlApp* app_;
};
