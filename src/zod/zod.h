#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "audio/adpcm.h"
#include "kit/zr_sem.h"
#include "orvasdk.h"
#include "protocol/vox_cmd_packet.h"
#include "zod/virtual_client.h"
#include "zod/zod_answer_records.h"
#include "zod/zod_status_record.h"
#include "zod/zod_volume_record.h"

class CZRUDP;

class COrvaControlApp;

// The ZOD client: the library as a client of the zone control stations, and
// the virtual zone control station it plays. Each concern lives in its own
// source file: zod.cpp (frame and threads), zod_status.cpp (heartbeats,
// status table, offline detection), zod_trigger.cpp (play requests and
// their answers), zod_zones.cpp (zones, audio close, voice-alarm mode,
// versions, zone groups), zod_volume.cpp, zod_virtual.cpp and
// zod_virtual_audio.cpp (the virtual station).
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
  // Straight into the table; drops what is still queued for the station.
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

  // Volume (zod_volume.cpp). Readings wait for ThreadTriggerEvents2.
  static constexpr size_t kMaxVolumeQueries = 4096;
  static constexpr size_t kMaxVolumeReadings = 2048;
  int ZOD_Request_AdjustVolume(const tagADJUST_DEVICE_VOLUME_REQ_V2* request);
  int ZOD_Request_AdjustVolume(const tagADJUST_DEVICE_VOLUME_REQ_V3* request);
  int ZOD_Request_GetVolume_V2(int deviceId);
  int ZOD_Request_GetVolume_V3(int deviceId);
  // Sends the read-back of the oldest acknowledgement older than 199 ms;
  // true when one was served.
  bool ServeVolumeQuery();
  // Whether a volume read-back is queued (due or not).
  bool VolumeQueryQueued();
  void TakeVolumeReadings(std::deque<tagZOD_GETVOLUME_V2>& v2,
                          std::deque<tagZOD_GETVOLUME_V3>& v3);
  size_t PendingVolumeQueries();

  // Requests to the virtual stations the library plays.
  void ReceiveCloseAudioResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveCloseZoneResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveHandshake(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveGetVersion(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceivePlayTaskResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveGetMulticastIP(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveAddTaskExtend(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void ReceiveDelTaskExtend(_vox_cmd_packet_t* packet, const std::string& senderIp);

  // Zones, audio close, voice-alarm mode, versions and zone groups
  // (zod_zones.cpp).
  int ZOD_Request_CloseZones(int zodId, unsigned short zoneMask);
  int ZOD_Request_CloseAudio(int zodId, unsigned int taskId);
  int ZOD_Request_EnterEmergency(int zodId, int priority);
  int ZOD_Request_ExitEmergency(int zodId, int priority);
  // 0 and out filled; -3 no socket; -2 no answer within 4 s.
  int GetDeviceVersion(int deviceId, tagQUERY_DEVICE_VERSION_RSP* out);
  // True when an answer came; error -3 for a null out, -9 on time-out.
  bool ZOD_Request_GetZoneMCastIP(int zodId, tagQUERY_ZONE_MCAST_IP_RSP* out, int& error);

  // Task triggering and multicast join (zod_trigger.cpp).
  int ZOD_Request_TriggerNetTask(tagZOD_PARAM* param, unsigned int& requesterId,
                                 unsigned int& answeredTaskId, unsigned char& willJoin,
                                 bool& noJoinAnswer, short& triggerResult, short& joinResult);
  int ZOD_Request_TriggerQELTask_V2(tagZOD_PARAM* param, unsigned int& requesterId,
                                    unsigned int& answeredTaskId, unsigned char& willJoin,
                                    bool& noJoinAnswer, short& triggerResult, short& joinResult);
  void ClearOutDateJoinMCastResponse();
  static unsigned short ConvertPriority(unsigned short priority);
  int ZOD_Request_ExitMultiCast_4K(CZRUDP* socket, int destinationId);
  int ZOD_Request_ExitMultiCast_2K(CZRUDP* socket, int destinationId);
  // Thread bodies; each owns and deletes its tagZOD_PARAM.
  static void* ThreadTriggerZODJoinNetStream(void* param);
  static void* ThreadTriggerZODJoinNetAUX(void* param);
  size_t TriggerAnswerCount();
  size_t JoinAnswerCount();

 private:
  void QueueStatus(const tagZOD_QUERYSTATUS2& record);

  COrvaControlApp* app_;
  CZRSem statusTableLock;
  // Latest status of each station, in order of first insertion.
  std::vector<tagZOD_QUERYSTATUS2> statusTable;
  CZRSem statusQueueLock;
  // Reports received and not yet merged, in order of arrival.
  std::deque<tagZOD_QUERYSTATUS2> statusQueue;

  // Volume: the readings share responseLock with the answer lists below.
  int SendVolumeCommand(int deviceId, uint16_t command, const unsigned char* payload,
                        uint16_t length);
  CZRSem volumeQueryLock;
  std::deque<tagGETVOLUME_PARAM> volumeQueries;
  std::deque<tagZOD_GETVOLUME_V2> volumesV2;
  std::deque<tagZOD_GETVOLUME_V3> volumesV3;

  // Answer lists of triggering, versions and zone groups, each at most
  // kMaxAnswers long; responseLock guards them all.
  static constexpr size_t kMaxAnswers = 2048;
  int Trigger(tagZOD_PARAM* param, bool aux, unsigned int& requesterId,
              unsigned int& answeredTaskId, unsigned char& willJoin, bool& noJoinAnswer,
              short& triggerResult, short& joinResult);
  int SendExitMultiCast(CZRUDP* socket, int destinationId, int datagramBytes, int lengthField);
  int SendToDevice(int deviceId, const unsigned char* wire, size_t length);
  CZRSem responseLock;
  std::deque<tagZOD_TRIGGERTASK> triggerResponses;
  std::deque<tagZOD_JOINMCAST> joinResponses;
  std::deque<tagQUERY_DEVICE_VERSION_RSP> versionResponses;
  std::deque<tagQUERY_ZONE_MCAST_IP_RSP> zoneMcastResponses;

  // Virtual station
 public:
  // Task bookkeeping of the virtual stations (zod_virtual.cpp).
  void NewTaskZones(int sourceId, int zodId, const _vox_play_task_req_t_V2& request);
  // mode 1: the first zone of zodId from task (sourceId, taskId); mode 3:
  // every zone of zodId from every task. 1 if a zone was removed.
  int RemoveTaskZones(int sourceId, int taskId, int zodId, int mode);
  int GetZoneTask(int zodId, unsigned short& sourceId, unsigned short& taskId,
                  unsigned int& mcastIp, unsigned int& mcastPort);
  std::vector<int> GetTaskZOD(int sourceId, int taskId);
  int64_t GetTaskPlayTime(int sourceId, int taskId);
  // Zone 1 of the station's status; a station without an entry is left alone.
  void SetTaskAudioID(int zodId, int sourceId, int taskId);
  void RemoveInvalidVirtualZODClients();
  void SendVirtualZODStatus();
  std::vector<tagVIRTUAL_ZOD_CLIENT_SOCKET> CopyVirtualClients();
  size_t TaskExtendCount();
  // Serves the queued play requests of the virtual stations until none is
  // left; at most kMaxPlayWorkers run at once.
  static void* ThreadResponsePlayTask(void* app);
  static void* ThreadSendVirutalZODStatus(void* app);
  static void* ThreadRecvMulticastAudio(void* reception);
  // What the reception does with one datagram read into packet (a zeroed
  // buffer of kMCastMaxPacketBytes): decodes it with the task's codec state
  // into pcm (kMCastMaxPcmBytes) and hands the audio to PTRAINAUDIO; an
  // exit packet (-2, the reception then ends) takes the station off the
  // task while serial is still the station's current reception. Returns the
  // decoder's result.
  static int HandleVirtualAudio(COrvaControlApp& app, int sourceId, int taskId, int zodId,
                                uint32_t serial, unsigned char* packet, adpcm_state& state,
                                short* pcm);
  // A socket that has joined the request's group (or, when the join failed,
  // one that receives nothing); the caller owns it.
  static CZRUDP* JoinTaskGroup(COrvaControlApp& app, const _vox_play_task_req_t_V2& request);
  static constexpr size_t kMaxVirtualClients = 1024;
  static constexpr size_t kMaxVirtualTasks = 10240;
  static constexpr size_t kMaxTaskExtends = 50000;
  static constexpr int kVirtualClientTimeoutSeconds = 60;
  static constexpr int kMaxPlayWorkers = 8;
  // Answer threads that serve the requests of one sender address at once.
  static constexpr int kMaxPlayWorkersPerSender = 4;
  // False once a newer play request for the station has started a
  // reception of its own (or is about to).
  bool ReceptionCurrent(uint32_t zodId, uint32_t serial);
  void ReceptionEnded(uint32_t zodId);

 private:
  // Play requests are answered one at a time per station: a request that
  // arrives while an earlier one for the same station still waits replaces
  // it, since serving the newer one would end the older task at once; a
  // copy of the request in service is dropped, its answers being under way.
  void ServePlayRequest(const tagVIRTUAL_PLAY_BLOCK& block);
  CZRSem playQueueLock;
  std::map<uint32_t, tagVIRTUAL_PLAY_BLOCK> pendingPlays;  // the latest per station
  std::deque<uint32_t> readyStations;  // stations with a request and no worker
  std::map<uint32_t, tagVIRTUAL_PLAY_BLOCK> servingStations;  // the request in service
  int playWorkers = 0;
  unsigned int replacedPlays = 0;
  std::map<std::string, int> servingSenders;  // answer threads per sender address
  // One reception per station: each served play request supersedes the
  // station's earlier receptions, even of the same task, and its own
  // starts once they have ended.
  struct tagRECEPTION_SLOT {
    uint32_t serial;
    int alive;
  };
  uint32_t SupersedeReceptions(uint32_t zodId);
  void WaitReceptionsEnded(uint32_t zodId, unsigned int timeoutMs);
  void ReceptionStarting(uint32_t zodId);
  CZRSem receptionLock;
  std::map<uint32_t, tagRECEPTION_SLOT> receptions;
  bool IsVirtualStation(uint32_t zodId);
  CZRSem virtualClientLock;
  std::deque<tagVIRTUAL_ZOD_CLIENT_SOCKET> virtualClients;
  CZRSem taskZoneLock;
  std::deque<tagVIRTUAL_TASK_ZONES> taskZones;
  CZRSem taskExtendLock;
  std::deque<tagPLAY_TASK_EXTEND> taskExtends;
};
