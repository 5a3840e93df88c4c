// Cost of the station status path for 500 stations that each report once a
// second: dispatch with the sender check, the 50 ms merge, the 500 ms change
// report and the 5 s full report, with every report a change (worst case).
//
//   scripts/netlab run -- build/bench/bench_status_events [seconds]
//
// Two figures: "work" runs the steps back to back on one thread and divides
// the CPU time by the simulated seconds; "live" starts the library with its
// threads and feeds the same reports in real time, measuring the process.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/events.h"
#include "core/orva_control_app.h"
#include "kit/le.h"
#include "protocol/vox_cmd_packet.h"

namespace {

const int kStations = 500;
std::atomic<long> g_calls{0};

std::atomic<long> g_sink{0};

void OnStation(int, int state, int, int* amps, int, int) {
  ++g_calls;
  g_sink += state + amps[7];
}
void OnZones(int, int* zones, unsigned int* sources) {
  ++g_calls;
  g_sink += zones[0] + static_cast<long>(sources[7]);
}

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

std::string StationIp(int id) {
  return "10.100." + std::to_string(id / 200) + "." + std::to_string(1 + id % 200);
}

// One wire datagram from station `id`; `round` changes a zone byte.
void Datagram(int id, unsigned round, unsigned char (&wire)[kCmdPacketSize]) {
  _vox_cmd_packet_t p;
  FillOrvaPackageHeader(p, id, 9500, 0x8126, 85);
  p.payload[0] = 1;
  for (int z = 0; z < 8; ++z) p.payload[1 + z] = 4;
  p.payload[1 + round % 8] = static_cast<unsigned char>(5 + round % 2);
  PutLE32(p.payload + 13, id);
  PutLE32(p.payload + 18, 0x13880000u + round);
  EncodeCmdPacket(p, wire);
}

// Receive path of one datagram from the station's own address.
void Deliver(int id, unsigned round, const std::string& ip) {
  unsigned char wire[kCmdPacketSize];
  Datagram(id, round, wire);
  _vox_cmd_packet_t packet;
  DecodeCmdPacket(wire, sizeof(wire), packet);
  g_app.communication.ProcessResponse(&packet, ip);
}

double Work(int seconds, bool callbackLog) {
  g_app.callbackLogEnabled = callbackLog ? 1 : 0;
  std::string ips[kStations + 1];
  for (int id = 1; id <= kStations; ++id) ips[id] = StationIp(id);
  std::vector<tagZOD_QUERYSTATUS2> previous;
  const double start = CpuSeconds();
  for (int slot = 0; slot < seconds * 20; ++slot) {
    // 25 stations per 50 ms slot: each of the 500 once a second.
    for (int k = 0; k < kStations / 20; ++k) {
      const int id = 1 + (slot % 20) * (kStations / 20) + k;
      Deliver(id, static_cast<unsigned>(slot / 20), ips[id]);
    }
    g_app.zod.UpdateZODStatus();
    if (slot % 10 == 0) ReportStationChanges(&g_app, previous, 0);
    if (slot % 100 == 0) ReportAllStations(&g_app, 0);
    if (callbackLog && slot % 4 == 0) g_app.log.SaveCallbackLog();
  }
  return CpuSeconds() - start;
}

// With feed false the stations stay silent: the cost of the running threads
// alone, to tell the status path apart from the library's idle polling.
double Live(int seconds, bool feed) {
  std::string ips[kStations + 1];
  for (int id = 1; id <= kStations; ++id) ips[id] = StationIp(id);
  // Settle after start-up, then measure whole seconds of traffic.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const double start = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int slot = 0; slot < seconds * 20; ++slot) {
    for (int k = 0; feed && k < kStations / 20; ++k) {
      const int id = 1 + (slot % 20) * (kStations / 20) + k;
      Deliver(id, static_cast<unsigned>(slot / 20), ips[id]);
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(50 * (slot + 1)));
  }
  return CpuSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 20;
  if (seconds < 1 || seconds > 600) return 2;
  g_app.device.Initialization(&g_app);
  g_app.zod.Attach(&g_app);
  g_app.communication.Attach(&g_app);
  g_app.pZodStatus = OnStation;
  g_app.pZoneStatus = OnZones;
  for (int id = 1; id <= kStations; ++id)
    if (g_app.device.AddDevice(id, 1, StationIp(id).c_str()) != 0) return 1;
  g_app.zod.UpdateZODStatus();

  for (bool log : {false, true}) {
    const long before = g_calls;
    const double cpu = Work(seconds, log);
    printf("work, callback log %s: %.4f s CPU for %d simulated s = %.3f %% of one core "
           "(%ld callbacks)\n",
           log ? "on " : "off", cpu, seconds, 100.0 * cpu / seconds, g_calls - before);
  }
  Orva_Initialize();
  Orva_SetDeviceCallback(OnStation, OnZones, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (bool feed : {false, true}) {
    const long before = g_calls;
    const double cpu = Live(seconds, feed);
    printf("live library, %s: %.4f s CPU in %d s = %.3f %% of one core (%ld callbacks)\n",
           feed ? "500 stations reporting" : "stations silent", cpu, seconds,
           100.0 * cpu / seconds, g_calls - before);
  }
  Orva_Deinitialize();
  return 0;
}
