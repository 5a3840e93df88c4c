#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "audio/mcast_package.h"
#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_string.h"
#include "kit/zr_thread.h"
#include "kit/zr_time.h"
#include "kit/zr_udp.h"
#include "protocol/command_codes.h"
#include "vuma/vuma.h"

namespace {

// Drops the oldest entry once the bound is reached. The unnamed namespace keeps this template
// apart from its namesake in vuma.cpp.
template <typename Queue, typename Entry>
void AppendBounded(Queue& queue, const Entry& entry, size_t bound) {
  if (queue.size() > bound - 1) queue.erase(queue.begin());
  queue.push_back(entry);
}

const uint16_t kMonitorPayloadBytes = 7;
const unsigned int kJoinRetryMs = 1000;

}  // namespace

int CVUMA::StartStopVUMAMonitor(int stationId, int zodId, int zone, int start) {
  COrvaControlApp* const app = app_.load();
  if (app == nullptr) return -1;
  CLog& log = app->log;
  if (start == 1) {
    if (!CDevice::IsZodType(app->device.GetDeviceType(zodId))) {
      log.PushLog("", 4, "zod device type is error.");
      return -1;
    }
    if (zone < 1 || zone > 8) {
      log.PushLog("", 4, "zone id is error.");
      return -1;
    }
  }
  if (app->device.GetDeviceType(stationId) != 2) {
    log.PushLog("", 4, "vuma device type is error.");
    return -1;
  }
  // A request waits for the one before it, so the answer it takes is its
  // own; one that came when nobody waited (after its request's time-out)
  // answers nothing.
  CZRSemLocker turn(&Turn(monitorTurns_, stationId));
  {
    CZRSemLocker locker(&monitorResponseLock_);
    monitorResponses_.erase(std::remove_if(monitorResponses_.begin(), monitorResponses_.end(),
                                           [&](const tagMONITOR_RESPONSE& r) {
                                             return r.deviceId == stationId;
                                           }),
                            monitorResponses_.end());
  }
  if (start == 1) {
    NewMonitorZone(stationId, zodId, zone);
  } else {
    tagVUMA_MONITOR_ZONE last;
    if (GetMonitorZone(stationId, last) == 0) {
      zodId = last.zodId;
      zone = last.zone;
    }
  }

  _vox_cmd_packet_t packet;
  FillOrvaPackageHeader(packet, app->nodeId.load(), static_cast<unsigned int>(stationId),
                        orva::kCmdVumaMonitor, kMonitorPayloadBytes);
  PutLE32(packet.payload, static_cast<uint32_t>(zodId));
  PutLE16(packet.payload + 4, static_cast<uint16_t>(zone - 1));
  packet.payload[6] = static_cast<unsigned char>(start & 0xFF);

  std::shared_ptr<CZRUDP> udp = app->device.GetDeviceUDP(stationId);
  if (!udp) return -1;
  unsigned char wire[kCmdPacketSize];
  EncodeCmdPacket(packet, wire);
  udp->send_udp_data(reinterpret_cast<const char*>(wire), static_cast<int>(sizeof(wire)));

  const char* what = start == 1 ? "start" : "stop";
  CZRTime watch;
  watch.TimeStart();
  while (watch.TimeEnd() <= 3999) {
    app->sleepSem.TryLock_ms(20);
    bool found = false;
    int16_t result = 0;
    {
      CZRSemLocker locker(&monitorResponseLock_);
      for (auto it = monitorResponses_.rbegin(); it != monitorResponses_.rend(); ++it) {
        if (it->deviceId != stationId) continue;
        result = it->result;
        monitorResponses_.erase(std::next(it).base());
        found = true;
        break;
      }
    }
    if (found) {
      const int ret = result == 1 ? 0 : -3;
      log.PushLog("", 0,
                  std::string("receive vuma ") + what + " monitor response, " + NUM2STR(ret));
      return ret;
    }
  }
  log.PushLog("", 4, std::string("receive vuma ") + what + " monitor response timeout.");
  return -2;
}

// Queues the answer for StartStopVUMAMonitor. Ids that would be negative as an int and ids of
// unregistered devices are dropped.
void CVUMA::ReceiveMonitorResponse(_vox_cmd_packet_t* packet, const std::string& /*senderIp*/) {
  COrvaControlApp* const app = app_.load();
  if (packet == nullptr || app == nullptr || packet->sourceId > 0x7FFFFFFFu) return;
  if (app->device.IsDeviceIDValid(static_cast<int>(packet->sourceId)) != 1) return;
  tagMONITOR_RESPONSE record;
  record.deviceId = static_cast<int32_t>(packet->sourceId);
  record.result = static_cast<int16_t>(GetLE16(packet->payload));
  record.receivedAt = SteadySeconds();
  CZRSemLocker locker(&monitorResponseLock_);
  AppendBounded(monitorResponses_, record, kMaxMonitorRecords);
}

// Keeps one record per station: a repeated start overwrites the old zone in place, so a lookup
// cannot find a stale one.
void CVUMA::NewMonitorZone(int stationId, int zodId, int zone) {
  const tagVUMA_MONITOR_ZONE record{stationId, zodId, zone, SteadySeconds()};
  CZRSemLocker locker(&monitorLock_);
  auto it = std::find_if(monitorZones_.begin(), monitorZones_.end(),
                         [&](const tagVUMA_MONITOR_ZONE& m) { return m.deviceId == stationId; });
  if (it != monitorZones_.end())
    *it = record;
  else
    AppendBounded(monitorZones_, record, kMaxMonitorRecords);
}

int CVUMA::GetMonitorZone(int stationId, tagVUMA_MONITOR_ZONE& out) {
  CZRSemLocker locker(&monitorLock_);
  auto it = std::find_if(monitorZones_.begin(), monitorZones_.end(),
                         [&](const tagVUMA_MONITOR_ZONE& m) { return m.deviceId == stationId; });
  if (it == monitorZones_.end()) return -1;
  out = *it;
  return 0;
}

int CVUMA::RemoveMonitorZone(int stationId) {
  CZRSemLocker locker(&monitorLock_);
  auto it = std::find_if(monitorZones_.begin(), monitorZones_.end(),
                         [&](const tagVUMA_MONITOR_ZONE& m) { return m.deviceId == stationId; });
  if (it == monitorZones_.end()) return -1;
  monitorZones_.erase(it);
  return 0;
}

// Does nothing if the flag is already up. StartMonitorPTT and the thread itself both call this,
// and the station still ends up with one flag and its first creation time.
void CVUMA::NewMonitorPTTFlag(int stationId) {
  CZRSemLocker locker(&pttLock_);
  for (const tagVUMA_MONITOR_PTT& f : pttFlags_)
    if (f.deviceId == stationId) return;
  AppendBounded(pttFlags_, tagVUMA_MONITOR_PTT{stationId, SteadySeconds()}, kMaxMonitorRecords);
}

void CVUMA::RemoveMonitorPTTFlag(int stationId) {
  CZRSemLocker locker(&pttLock_);
  pttFlags_.erase(
      std::remove_if(pttFlags_.begin(), pttFlags_.end(),
                     [&](const tagVUMA_MONITOR_PTT& f) { return f.deviceId == stationId; }),
      pttFlags_.end());
}

int CVUMA::GetMonitorPTTFlag(int stationId) {
  CZRSemLocker locker(&pttLock_);
  for (const tagVUMA_MONITOR_PTT& f : pttFlags_)
    if (f.deviceId == stationId) return -1;
  return 0;
}

void CVUMA::StartMonitorPTT(int stationId) {
  // The flag is raised before the thread exists, so that a following
  // address change waits for this thread even if it has not run yet.
  NewMonitorPTTFlag(stationId);
  unsigned long id = 0;
  // The station id travels in the pointer value itself, so there is no argument block to free. If
  // creation fails the flag must come down again, or SetVUMAPTTMulticastIP would wait its full
  // three seconds for a thread that does not exist.
  if (createThread(id, ThreadMonitorPTT, reinterpret_cast<void*>(static_cast<intptr_t>(stationId)),
                   1) != 0)
    RemoveMonitorPTTFlag(stationId);
}

int CVUMA::HandlePTTAudio(COrvaControlApp& app, int stationId, unsigned char* packet,
                          adpcm_state& state, short* pcm) {
  const int bytes = DecodeRecivePackage(packet, state, pcm);
  if (bytes < 1) return bytes;
  PVUMAPTTAUDIO callback = app.pVumaPttAudio.load();
  if (callback == nullptr) return bytes;
  callback(stationId, 3, reinterpret_cast<unsigned char*>(pcm), bytes);
  if (app.CallbackLogOn()) {
    unsigned int s[8];
    for (int i = 0; i < 8; ++i) s[i] = static_cast<unsigned int>(static_cast<int>(pcm[i]));
    app.log.PushLog2F("PVUMAPTTAUDIO", "PVUMAPTTAUDIO(%u, %u, {%u,%u,%u,%u,%u,%u,%u,%u ...}, %u)",
                      static_cast<unsigned int>(stationId), 3u, s[0], s[1], s[2], s[3], s[4], s[5],
                      s[6], s[7], static_cast<unsigned int>(bytes));
  }
  return bytes;
}

void* CVUMA::ThreadMonitorPTT(void* arg) {
  const int stationId = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  COrvaControlApp& app = g_app;
  {
    CZRThreadScope counted;
    CZRUDP udp;
    std::vector<unsigned char> packet(kMCastMaxPacketBytes);
    std::vector<short> pcm(8192 / sizeof(short));
    adpcm_state state;
    memset(&state, 0, sizeof(state));
    std::string group;
    // A group whose join failed is tried again now and then, quietly.
    bool joined = false;
    CZRTime retryWatch;
    CZRTime registrationWatch;
    CZRTime addressWatch;
    zrstring str;
    app.vuma.NewMonitorPTTFlag(stationId);
    while (!app.Stopping()) {
      if (registrationWatch.TimeEnd() > 199) {
        registrationWatch.TimeStart();
        if (app.device.IsDeviceIDValid(stationId) != 1) break;
      }
      if (addressWatch.TimeEnd() > 99) {
        addressWatch.TimeStart();
        const std::string address = str.trimString(app.device.GetVUMAPTTMulticastIP(stationId));
        if (address.empty()) break;
        const bool changed = address != group;
        if (changed || (!joined && retryWatch.TimeEnd() >= kJoinRetryMs)) {
          joined =
              udp.join_multicast_recv(address, app.multicastPort.load(), app.GetNicIp(), 200) == 0;
          if (!joined && changed)
            app.log.PushLogF("", 4, "Failed to join multicast group %s, push-to-talk of station %d",
                             address.c_str(), stationId);
          retryWatch.TimeStart();
          group = address;
        }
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
        memset(&state, 0, sizeof(state));
        app.sleepSem.TryLock_ms(5);
        continue;
      }
      HandlePTTAudio(app, stationId, packet.data(), state, pcm.data());
    }
    udp.close_multicast();
    app.vuma.RemoveMonitorPTTFlag(stationId);
  }
  return nullptr;
}
