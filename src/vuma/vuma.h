#pragma once

#include <string>

#include "orvasdk.h"
#include "protocol/vox_cmd_packet.h"

class COrvaControlApp;

// The paging-station client.
class ORVA_EXPORT CVUMA {
 public:
  CVUMA();
  virtual ~CVUMA();

  void Initialization(COrvaControlApp* app);

  // Answers from the paging stations (the transport has checked the sender).
  void ReceiveMonitorResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void VUMA_Response_VUMAStatus(_vox_cmd_packet_t* packet);
  void ReceivePlayPTTAUXResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);

 private:
  COrvaControlApp* app_;
};
