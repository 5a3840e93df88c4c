#pragma once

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
#include "vuma/vuma_record.h"

class COrvaControlApp;

// The paging-station client: station status, the stations' own tasks, the
// station monitor and push-to-talk reception. vuma.cpp holds status and
// tasks, vuma_monitor.cpp the monitor and push-to-talk.
class ORVA_EXPORT CVUMA {
 public:
  static constexpr size_t kMaxQueuedStatus = 4096;
  static constexpr size_t kMaxStations = 1024;
  static constexpr size_t kMaxResults = 2048;
  static constexpr size_t kMaxMonitorRecords = 2048;
  static constexpr int kOfflineAfterSeconds = 60;
  // 532 - 18 header bytes - 26 task payload bytes.
  static constexpr size_t kMaxZoneText = 488;

  CVUMA();
  virtual ~CVUMA();
  CVUMA(const CVUMA&) = delete;
  CVUMA& operator=(const CVUMA&) = delete;

  void Initialization(COrvaControlApp* app);

  // Status (the transport has checked the sender).
  void VUMA_Response_VUMAStatus(_vox_cmd_packet_t* packet);
  void OffLine_VUMA(int deviceId);
  // Appends to the incoming queue, dropping the oldest record when full.
  void QueueStatus(const tagVUMA_QUERYSTATUS& record);
  void UpdateVUMAStatus();
  // The offline rule of the 3 s sweep, for every registered paging station.
  void SetVUMAOffLine();
  void CopyStatusTable(std::vector<tagVUMA_QUERYSTATUS>& out);
  size_t QueuedStatus();

  // Station tasks.
  void ReceivePlayPTTAUXResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);
  int StartStopVUMATask(int deviceId, int taskId, int priority, const char* zones, int start);
  static std::string MakeVUMAZoneString(const std::vector<std::string>& entries);

  // Station monitor.
  int StartStopVUMAMonitor(int stationId, int zodId, int zone, int start);
  void ReceiveMonitorResponse(_vox_cmd_packet_t* packet, const std::string& senderIp);
  void NewMonitorZone(int stationId, int zodId, int zone);
  int GetMonitorZone(int stationId, tagVUMA_MONITOR_ZONE& out);
  int RemoveMonitorZone(int stationId);

  // Push-to-talk reception: one thread per station, marked by its flag.
  void NewMonitorPTTFlag(int stationId);
  void RemoveMonitorPTTFlag(int stationId);
  // -1 when the station has a flag, 0 when it has none.
  int GetMonitorPTTFlag(int stationId);
  void StartMonitorPTT(int stationId);
  static void* ThreadMonitorPTT(void* arg);
  // What the receiver does with one datagram read into packet (a zeroed
  // buffer of kMCastMaxPacketBytes): decodes it with the station's codec
  // state into pcm (8192 bytes) and hands the audio to PVUMAPTTAUDIO.
  // Returns the decoder's result.
  static int HandlePTTAudio(COrvaControlApp& app, int stationId, unsigned char* packet,
                            adpcm_state& state, short* pcm);

 private:
  using Turns = std::map<int, std::unique_ptr<CZRSem>>;
  // The lock that gives a station's requests of one kind their turns: an
  // answer carries nothing of its request, so only one may wait at a time.
  CZRSem& Turn(Turns& turns, int stationId);

  // Set by Initialization while the status thread may already merge.
  std::atomic<COrvaControlApp*> app_;
  CZRSem queueLock_;
  std::deque<tagVUMA_QUERYSTATUS> statusQueue_;
  CZRSem tableLock_;
  std::vector<tagVUMA_QUERYSTATUS> statusTable_;
  CZRSem resultLock_;
  std::deque<tagVUMA_TASK_RESULT> results_;
  CZRSem monitorResponseLock_;
  std::deque<tagMONITOR_RESPONSE> monitorResponses_;
  CZRSem pttLock_;
  std::deque<tagVUMA_MONITOR_PTT> pttFlags_;
  CZRSem monitorLock_;
  std::deque<tagVUMA_MONITOR_ZONE> monitorZones_;
  // One entry per paging station that was sent a request; never removed.
  CZRSem turnLock_;
  Turns taskTurns_;
  Turns monitorTurns_;
};
