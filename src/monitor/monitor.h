#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "audio/adpcm.h"
#include "kit/zr_sem.h"
#include "orvasdk.h"

class COrvaControlApp;

// One zone's entry of a station's zone multicast table: the group address
// as a number whose most significant byte is the first number of the dotted
// text, then the port (not read here).
#pragma pack(push, 1)
struct _zone_mcast_t {
  uint32_t address;
  uint32_t port;
};

struct tagMONITOR_ZONES {
  int32_t deviceId;
  int32_t zone;         // 1 to 8
  _zone_mcast_t group;  // as last reported; zero until the first answer
  unsigned long queryThread;
  unsigned long receiverThread;
  uint32_t serial;
};
#pragma pack(pop)

static_assert(sizeof(_zone_mcast_t) == 8, "zone group size");
static_assert(sizeof(tagMONITOR_ZONES) == 36, "monitor record size");
static_assert(offsetof(tagMONITOR_ZONES, zone) == 4, "zone offset");
static_assert(offsetof(tagMONITOR_ZONES, group) == 8, "group offset");
static_assert(offsetof(tagMONITOR_ZONES, queryThread) == 16, "queryThread offset");
static_assert(offsetof(tagMONITOR_ZONES, receiverThread) == 24, "receiverThread offset");
static_assert(offsetof(tagMONITOR_ZONES, serial) == 32, "serial offset");

// The zone monitor: up to five monitored zones, each with a thread that
// asks its station for the zone's group every 3 s and one that receives the
// group and hands the decoded audio to PMONITORZONE.
class ORVA_EXPORT CMonitor {
 public:
  static constexpr size_t kMaxMonitors = 5;

  CMonitor();
  virtual ~CMonitor();
  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  void Initialization(COrvaControlApp* app);

  // 0 started, 1 already monitored, -2 five monitors already run.
  int StartMonitorZone(int deviceId, int zone);
  int StopMonitorZone(int deviceId, int zone);
  // True while the monitor with this serial runs: threads of a stopped
  // monitor end even when the zone is monitored again at once.
  bool IsMonitorZoneExists(int deviceId, int zone, unsigned int serial);
  void SetMonitorZoneMCast(int deviceId, int zone, unsigned int serial, const _zone_mcast_t* group);
  void GetMonitorZoneMCast(int deviceId, int zone, unsigned int serial, _zone_mcast_t* group);
  size_t MonitorCount();

  static void* ThreadGetMonitoZoneMCastIP(void* arg);
  static void* ThreadRecvMultiData(void* arg);
  // What the receiver does with one datagram read into packet (a zeroed
  // buffer of kMCastMaxPacketBytes): decodes it with the monitor's codec
  // state into pcm (8192 bytes) and hands the audio to PMONITORZONE.
  // Returns the decoder's result.
  static int HandleZoneAudio(COrvaControlApp& app, int deviceId, int zone, unsigned char* packet,
                             adpcm_state& state, short* pcm);

 private:
  COrvaControlApp* app_;
  uint32_t serial_;
  std::vector<tagMONITOR_ZONES> monitors_;
  CZRSem lock_;
};
