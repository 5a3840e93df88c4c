#include "monitor/monitor.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "audio/mcast_package.h"
#include "core/orva_control_app.h"
#include "kit/zr_string.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"
#include "kit/zr_udp.h"
#include "zod/zod_answer_records.h"

namespace {

// Handed to each thread of a monitor, owned and freed by the thread.
struct tagMONITOR_THREAD_ARG {
  int32_t deviceId;
  int32_t zone;
  // Tells this monitor from an earlier one of the same device and zone. After a stop and a quick
  // restart, the old threads find no entry with their serial and end.
  uint32_t serial;
};

const unsigned int kJoinRetryMs = 1000;

bool Same(const tagMONITOR_ZONES& m, int deviceId, int zone) {
  return m.deviceId == deviceId && m.zone == zone;
}

}  // namespace

CMonitor::CMonitor() : app_(nullptr), serial_(0) {}

CMonitor::~CMonitor() {}

void CMonitor::Initialization(COrvaControlApp* app) {
  CZRSemLocker locker(&lock_);
  app_ = app;
  // Swapping with an empty vector also releases the storage, which clear() would keep.
  std::vector<tagMONITOR_ZONES>().swap(monitors_);
  serial_ = 0;
}

int CMonitor::StartMonitorZone(int deviceId, int zone) {
  // Held until the entry is in the list. The new threads look themselves up under this lock, so
  // without it they could find no entry and quit at once.
  CZRSemLocker locker(&lock_);
  // The limit is tested before the duplicate check, so a full list gives -2 even for a zone that
  // is already monitored; otherwise a duplicate gives 1.
  if (monitors_.size() > kMaxMonitors - 1) return -2;
  for (const tagMONITOR_ZONES& m : monitors_)
    if (Same(m, deviceId, zone)) return 1;
  // Skips 0 on wrap-around: after 4294967295 the next serial is 1.
  if (serial_ == 4294967295u) serial_ = 0;
  ++serial_;
  tagMONITOR_ZONES entry;
  memset(&entry, 0, sizeof(entry));
  entry.deviceId = deviceId;
  entry.zone = zone;
  entry.serial = serial_;
  // Each thread gets its own copy, so either can end first and free its argument. If a thread
  // fails to start, nobody else would free that copy, so it is deleted here.
  tagMONITOR_THREAD_ARG* query = new tagMONITOR_THREAD_ARG{deviceId, zone, serial_};
  tagMONITOR_THREAD_ARG* receiver = new tagMONITOR_THREAD_ARG{deviceId, zone, serial_};
  unsigned long id = 0;
  if (createThread(id, ThreadGetMonitoZoneMCastIP, query, 1) == 0)
    entry.queryThread = id;
  else
    delete query;
  if (createThread(id, ThreadRecvMultiData, receiver, 1) == 0)
    entry.receiverThread = id;
  else
    delete receiver;
  monitors_.push_back(entry);
  return 0;
}

// Removing the entry is the stop signal, and the call returns without waiting for the threads, so
// a callback may still arrive shortly afterwards. The result is 0 even when nothing matched.
int CMonitor::StopMonitorZone(int deviceId, int zone) {
  CZRSemLocker locker(&lock_);
  monitors_.erase(
      std::remove_if(monitors_.begin(), monitors_.end(),
                     [&](const tagMONITOR_ZONES& m) { return Same(m, deviceId, zone); }),
      monitors_.end());
  return 0;
}

bool CMonitor::IsMonitorZoneExists(int deviceId, int zone, unsigned int serial) {
  CZRSemLocker locker(&lock_);
  for (const tagMONITOR_ZONES& m : monitors_)
    if (Same(m, deviceId, zone) && m.serial == serial) return true;
  return false;
}

void CMonitor::SetMonitorZoneMCast(int deviceId, int zone, unsigned int /*serial*/,
                                   const _zone_mcast_t* group) {
  if (group == nullptr) return;
  CZRSemLocker locker(&lock_);
  for (tagMONITOR_ZONES& m : monitors_)
    if (Same(m, deviceId, zone)) m.group = *group;
}

void CMonitor::GetMonitorZoneMCast(int deviceId, int zone, unsigned int serial,
                                   _zone_mcast_t* group) {
  if (group == nullptr) return;
  CZRSemLocker locker(&lock_);
  // Cleared first, so a monitor that is no longer listed yields address 0 rather than leftover
  // data.
  memset(group, 0, sizeof(*group));
  for (const tagMONITOR_ZONES& m : monitors_) {
    if (Same(m, deviceId, zone) && m.serial == serial) {
      *group = m.group;
      return;
    }
  }
}

size_t CMonitor::MonitorCount() {
  CZRSemLocker locker(&lock_);
  return monitors_.size();
}

void* CMonitor::ThreadGetMonitoZoneMCastIP(void* arg) {
  tagMONITOR_THREAD_ARG* self = static_cast<tagMONITOR_THREAD_ARG*>(arg);
  if (self == nullptr) return reinterpret_cast<void*>(1);
  COrvaControlApp& app = g_app;
  {
    CZRThreadScope counted;
    if (self->zone >= 1 && self->zone <= 8) {
      // The watch is deliberately left unstarted here: it then reads as expired, and the first
      // query goes out at once instead of after 3 seconds.
      CZRTime watch;
      tagQUERY_ZONE_MCAST_IP_RSP answer;
      while (!app.Stopping() &&
             app.monitor.IsMonitorZoneExists(self->deviceId, self->zone, self->serial)) {
        if (watch.TimeEnd() >= 3000) {
          int status = 0;
          if (app.zod.ZOD_Request_GetZoneMCastIP(self->deviceId, &answer, status)) {
            // The answer holds two consecutive values per zone, so zone 3 uses indexes 4 and 5.
            // The range check on zone above keeps the index within 0 to 15.
            const int at = 2 * (self->zone - 1);
            const _zone_mcast_t group = {answer.zoneStreams[at], answer.zoneStreams[at + 1]};
            app.monitor.SetMonitorZoneMCast(self->deviceId, self->zone, self->serial, &group);
          }
          // Restarted after a failed query as well, so retries are also 3 seconds apart.
          watch.TimeStart();
        }
        app.sleepSem.TryLock_ms(20);
      }
    }
  }
  delete self;
  return nullptr;
}

int CMonitor::HandleZoneAudio(COrvaControlApp& app, int deviceId, int zone, unsigned char* packet,
                              adpcm_state& state, short* pcm) {
  const int bytes = DecodeRecivePackage(packet, state, pcm);
  if (bytes < 1) return bytes;
  PMONITORZONE callback = app.pMonitorZone.load();
  if (callback == nullptr) return bytes;
  unsigned char* audio = reinterpret_cast<unsigned char*>(pcm);
  callback(deviceId, zone, audio, bytes);
  if (app.CallbackLogOn())
    app.log.PushLog2F("PMONITORZONE", "PMONITORZONE(%u, %u, {%u,%u,%u,%u,%u,%u,%u,%u ...}, %u)",
                      static_cast<unsigned>(deviceId), static_cast<unsigned>(zone), audio[0],
                      audio[1], audio[2], audio[3], audio[4], audio[5], audio[6], audio[7],
                      static_cast<unsigned>(bytes));
  return bytes;
}

void* CMonitor::ThreadRecvMultiData(void* arg) {
  tagMONITOR_THREAD_ARG* self = static_cast<tagMONITOR_THREAD_ARG*>(arg);
  if (self == nullptr) return reinterpret_cast<void*>(1);
  COrvaControlApp& app = g_app;
  {
    CZRUDP udp;
    std::vector<unsigned char> packet(kMCastMaxPacketBytes);
    std::vector<short> pcm(8192 / sizeof(short));
    adpcm_state state;
    memset(&state, 0, sizeof(state));
    std::string current;
    // A group whose join failed is tried again now and then, quietly: the
    // station may report it for a while yet.
    bool joined = false;
    CZRTime retryWatch;
    CZRTime watch;
    watch.TimeStart();
    CZRThreadScope counted;
    while (!app.Stopping()) {
      if (watch.TimeEnd() > 20) {
        if (!app.monitor.IsMonitorZoneExists(self->deviceId, self->zone, self->serial)) break;
        watch.TimeStart();
      }
      _zone_mcast_t group;
      app.monitor.GetMonitorZoneMCast(self->deviceId, self->zone, self->serial, &group);
      const std::string address = ConvertIPToString(group.address);
      if (address.empty() || address == "0.0.0.0") {
        current = address;
        app.sleepSem.TryLock_ms(20);
        continue;
      }
      const bool changed = address != current;
      if (changed || (!joined && retryWatch.TimeEnd() >= kJoinRetryMs)) {
        joined = udp.join_multicast_recv(address, app.multicastPort.load(), app.GetNicIp(), 200) == 0;
        if (!joined && changed)
          app.log.PushLogF("Player", 4, "Failed to join multicast group %s, monitor of ZOD %d zone %d",
                           address.c_str(), self->deviceId, self->zone);
        retryWatch.TimeStart();
        current = address;
      }
      if (!joined) {
        app.sleepSem.TryLock_ms(20);
        continue;
      }
      std::fill(packet.begin(), packet.end(), 0);
      // Read whole: the PCM packet types are longer than 4096 bytes.
      const int n = udp.recv_multicast_data(reinterpret_cast<char*>(packet.data()),
                                            static_cast<int>(packet.size()));
      if (n <= 0) {
        app.sleepSem.TryLock_ms(3);
        continue;
      }
      HandleZoneAudio(app, self->deviceId, self->zone, packet.data(), state, pcm.data());
    }
    udp.close_multicast();
  }
  delete self;
  return nullptr;
}
