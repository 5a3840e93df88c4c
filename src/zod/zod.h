#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "kit/zr_sem.h"
#include "orvasdk.h"
#include "protocol/vox_cmd_packet.h"
#include "zod/zod_status_record.h"

class COrvaControlApp;

// The ZOD client: the library as a client of the zone control stations, and
// the virtual zone control station it plays. Each concern lives in its own
// source file: zod.cpp (frame and threads), zod_status.cpp (heartbeats,
// status table, offline detection). The handlers not yet built are in
// protocol/pending_handlers.cpp and drop their packets.
class ORVA_EXPORT CZOD {
 public:
  static constexpr size_t kMaxStations = 500;
  // The queue is drained every 50 ms; the bound only matters if the merge
  // thread stalls under a flood of reports.
  static constexpr size_t kMaxQueuedReports = 10000;
  static constexpr int kOfflineAfterSeconds = 60;

  CZOD();
  virtual ~CZOD();
  CZOD(const CZOD&) = delete;
  CZOD& operator=(const CZOD&) = delete;

  // Records the application object and starts the threads.
  int Initialization(COrvaControlApp* app);
  // Records the application object without starting threads.
  void Attach(COrvaControlApp* app) { app_ = app; }

  // Station status, heartbeat and offline detection (zod_status.cpp).
  void SendHeartBeat(int deviceId);
  int ZOD_Request_HeartBeat(int deviceId);
  void ZOD_Response_ZODStatusReq(_vox_cmd_packet_t* packet);
  void OffLine_ZOD(int deviceId);
  void UpdateZODStatus();
  void UpdateZODStatus(tagZOD_QUERYSTATUS2 record);
  int GetZODStatus(int deviceId, tagZOD_QUERYSTATUS2& out);
  void SetDeviceOffLine();
  void RemoveZODStatus(int deviceId);
  void CopyStatusTable(std::vector<tagZOD_QUERYSTATUS2>& out);
  size_t QueuedStatusReports();

  static void* ThreadRefreshDeviceStatus(void* app);
  static void* ThreadDeviceHandshake(void* app);

  // Answers from the stations (the transport has checked the sender).
  void ZOD_Response_AdjustVolume_V2(_vox_cmd_packet_t* packet);
  void ZOD_Response_GetVolume_V2(_vox_cmd_packet_t* packet);
  void DEV_Response_GetVersion(_vox_cmd_packet_t* packet);
  void ZOD_Response_TriggerTask(_vox_cmd_packet_t* packet);
  void ZOD_Response_JoinMultiCast(_vox_cmd_packet_t* packet);
  void ZOD_Response_AdjustVolume_V3(_vox_cmd_packet_t* packet);
  void ZOD_Response_GetVolume_V3(_vox_cmd_packet_t* packet);
  void ZOD_Response_GetZoneMCastIP(_vox_cmd_packet_t* packet);

  // Requests to the virtual stations the library plays.
  void ReceiveCloseAudioResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveCloseZoneResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveHandshake(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveGetVersion(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceivePlayTaskResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveGetMulticastIP(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveAddTaskExtend(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveDelTaskExtend(_vox_cmd_packet_t* packet, const std::string& senderIp);

 private:
  void QueueStatus(const tagZOD_QUERYSTATUS2& record);

  COrvaControlApp* app_;
  CZRSem statusTableLock;
  // Latest status of each station, in order of first insertion.
  std::vector<tagZOD_QUERYSTATUS2> statusTable;
  CZRSem statusQueueLock;
  // Reports received and not yet merged, in order of arrival.
  std::deque<tagZOD_QUERYSTATUS2> statusQueue;
};
