#include "host.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "orvasdk.h"

namespace orvactl {

namespace {

void OnZodStatus(int id, int state, int fault, int* amps, int v5, int v6) {
  Events& e = TheEvents();
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    // The first report for an id creates its entry, so a missing entry means nothing has been
    // heard from that station.
    StationState& s = e.stations[id];
    s.state = state;
    s.fault = fault;
    // A null `amps` leaves the previous amplifier values in place.
    for (int i = 0; i < 8 && amps; ++i) s.amplifiers[i] = amps[i];
    s.value5 = v5;
    s.value6 = v6;
    // Only this handler raises `reports`; a station known from OnZoneStatus alone still has state
    // -1 and 0 reports.
    ++s.reports;
  }
  e.changed.notify_all();
}

// Either array may be null, and the stored half it would have replaced then stays as it was.
void OnZoneStatus(int id, int* zones, unsigned int* sources) {
  Events& e = TheEvents();
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    StationState& s = e.stations[id];
    for (int i = 0; i < 8; ++i) {
      if (zones) s.zones[i] = zones[i];
      if (sources) s.sources[i] = sources[i];
    }
  }
  e.changed.notify_all();
}

const Installation* g_installation = nullptr;
std::atomic<int> g_stopSignal{0};

void OnVolume(int id, int* volumes) {
  const DeviceEntry* d = g_installation ? g_installation->Find(id) : nullptr;
  // The callback passes no length, so the device type decides it: 10 values for type 1, 8 for
  // other types and for ids not in the installation.
  const int count = d && d->type == 1 ? 10 : 8;
  Events& e = TheEvents();
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    // A null pointer stores an empty vector, yet still counts as a reading below.
    e.volumes[id].assign(volumes, volumes + (volumes ? count : 0));
    ++e.volumeReadings[id];
  }
  e.changed.notify_all();
}

void OnTask(int task, int status) {
  Events& e = TheEvents();
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    // Keeps the latest status only: if 1 is followed quickly by 2, a waiter may never see the 1.
    e.tasks[task] = status;
  }
  e.changed.notify_all();
}

void OnMonitor(int id, int zone, unsigned char* audio, int length) {
  // An unset sink drops the audio. The mutex is not held here, so a sink may lock it itself.
  if (TheEvents().monitorAudio) TheEvents().monitorAudio(id, zone, audio, length);
}

void OnVumaStatus(int id, int state, int talk, int w1, int b, int w2) {
  Events& e = TheEvents();
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    e.paging[id] = PagingState{state, talk, w1, b, w2};
  }
  e.changed.notify_all();
}

void OnPtt(int id, int, unsigned char* audio, int length) {
  if (TheEvents().pttAudio) TheEvents().pttAudio(id, audio, length);
}

void AddMessage(const std::string& text) {
  Events& e = TheEvents();
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    e.messages.push_back(text);
  }
  e.changed.notify_all();
}

void OnTrainMessage(int source, int zod, int message) {
  AddMessage("train source=" + std::to_string(source) + " station=" + std::to_string(zod) +
             " message=" + std::to_string(message));
}

void OnTrainAudio(int source, int task, unsigned char* audio, int length) {
  if (TheEvents().trainAudio) TheEvents().trainAudio(source, task, audio, length);
}

void OnIntercomMessage(int station, int intercom, int message) {
  AddMessage("intercom station=" + std::to_string(station) +
             " terminal=" + std::to_string(intercom) + " message=" + std::to_string(message));
}

void OnIntercomAudio(int station, unsigned char* audio, int length) {
  if (TheEvents().intercomAudio) TheEvents().intercomAudio(station, audio, length);
}

// True when another program of this host holds the UDP port, as a second
// library instance would: the devices' answers then never reach this one.
bool PortTaken(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Only EADDRINUSE counts as taken; other failures, like a failed socket() above, report the port
  // as free. The probe socket is closed at once so that it doesn't hold the port itself.
  const bool taken =
      bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

}  // namespace

Events& TheEvents() {
  // Never destroyed: the signal watcher and the library's threads may still
  // notify it while the main thread runs the exit handlers.
  static Events* events = new Events;
  return *events;
}

int Fail(int code, const std::string& message) {
  fprintf(stderr, "orvactl: %s\n", message.c_str());
  return code;
}

// Without a meaning the text points to the log: ("Orva_EnableCallbackLog(1)", -1) prints "orvactl:
// Orva_EnableCallbackLog(1) refused with -1 (see orvalog/orvasdk.log)" and returns 1.
int Refused(const std::string& call, int rc, const std::string& meaning) {
  return Fail(kRefused, call + " refused with " + std::to_string(rc) +
                            (meaning.empty() ? " (see orvalog/orvasdk.log)" : " (" + meaning + ")"));
}

std::string TaskStatusText(int status) {
  switch (status) {
    case 1: return "queued";
    case 2: return "broadcasting";
    case 0: return "none or stopped";
    case -1: return "no channel or too many tasks";
    case -2: return "multicast join failed";
    case -3: return "no station confirmed";
    default: return "status " + std::to_string(status);
  }
}

int StartHost(const Installation& inst) {
  g_installation = &inst;
  for (int port : {29001, 28001})
    if (PortTaken(port))
      fprintf(stderr,
              "orvactl: warning: UDP port %d is taken on this host (another orvactl or host of "
              "the installation?): the devices' answers will not reach this one\n",
              port);
  // A node id of 0 skips the call and leaves the library's own setting alone.
  if (inst.nodeId && Orva_SetNodeID(inst.nodeId) != 0)
    return Refused("Orva_SetNodeID(" + std::to_string(inst.nodeId) + ")", -1,
                   "node id 9500 to 9999");
  if (!inst.firstMulticast.empty() && Orva_SetFirstMulticastIP(inst.firstMulticast.c_str()) != 0)
    return Refused("Orva_SetFirstMulticastIP(" + inst.firstMulticast + ")", -1,
                   "a multicast address 224 to 239 is needed");
  if (!inst.nic.empty() && Orva_SetNIC(inst.nic.c_str()) != 0)
    return Refused("Orva_SetNIC(" + inst.nic + ")", -1, "not a usable interface address");
  if (inst.callbackLog && Orva_EnableCallbackLog(1) != 0)
    return Refused("Orva_EnableCallbackLog(1)", -1);
  // Registered before any device is added, so the handlers are already in place for a device's
  // first report.
  int rc = Orva_SetDeviceCallback(OnZodStatus, OnZoneStatus, OnVolume, OnTask, OnMonitor,
                                  OnVumaStatus, OnPtt);
  if (rc != 0) return Refused("Orva_SetDeviceCallback", rc, "not available in this library");
  // These two are optional for most commands; their commands check again.
  Orva_SetTrainCallback(OnTrainMessage, OnTrainAudio);
  Orva_SetIntercomCallback(OnIntercomMessage, OnIntercomAudio);
  for (const DeviceEntry& d : inst.devices) {
    rc = Orva_AddDevice(d.id, d.type, d.ip.c_str());
    // The first refused device ends the start; those added before it stay registered.
    if (rc != 0)
      return Refused("Orva_AddDevice(" + std::to_string(d.id) + ", " + std::to_string(d.type) +
                         ", " + d.ip + ")",
                     rc, "bad, duplicate or unsupported device; see orvalog/orvasdk.log");
  }
  return kOk;
}

void StopHost() {
  Orva_SetDeviceCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  Orva_SetTrainCallback(nullptr, nullptr);
  Orva_SetIntercomCallback(nullptr, nullptr);
  Orva_Deinitialize();
}

bool WaitEvents(const std::function<bool(Events&)>& pred, int ms, bool interruptible) {
  Events& e = TheEvents();
  std::unique_lock<std::mutex> lock(e.mutex);
  e.changed.wait_for(lock, std::chrono::milliseconds(ms),
                     [&] { return pred(e) || (interruptible && g_stopSignal.load() != 0); });
  return pred(e);
}

void CatchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (g_stopSignal.load() != 0) {
        // The first one is still being handled: the user insists.
        static const char text[] = "orvactl: second signal, exiting at once\n";
        if (write(2, text, sizeof text - 1) < 0) {}
        _exit(128 + sig);
      }
      {
        std::lock_guard<std::mutex> lock(TheEvents().mutex);
        g_stopSignal.store(sig);
      }
      TheEvents().changed.notify_all();
    }
  }).detach();
}

int StopSignal() { return g_stopSignal.load(); }

bool Pause(long ms) {
  Events& e = TheEvents();
  std::unique_lock<std::mutex> lock(e.mutex);
  return !e.changed.wait_for(lock, std::chrono::milliseconds(ms),
                             [] { return g_stopSignal.load() != 0; });
}

}  // namespace orvactl
