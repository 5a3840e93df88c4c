// Runs the library on a lab host so that its traffic can be captured: sets
// the node id, registers the devices named on the command line, waits until
// every zone control station among them has reported itself online to the
// host, drives every call that puts a command on the wire for the devices
// registered, then shuts the library down.
//
//   wireshark_library_run [--run-ms N] NODE ID:TYPE:IP [ID:TYPE:IP ...]
//
// Per device (the values are the ones check_dissector.py expects):
//   station 33 (type 0, plays tasks): zones closed, voice-alarm mode entered
//     and left, version read, a stream task "002103" (id 7, priority 200,
//     dry contact) with three audio packets, stopped.
//   any other station (a volume station): volumes set, read back, read.
//   paging station 5001: task 7 started on "002101;002102;" and stopped, the
//     monitor of station 33 zone 2 started and stopped.
//   a virtual zone control station (type 9): the library answers the
//     requests of a fake controller that the test sends.
//   another paging station, when an intercom terminal (type 10) is
//     registered: the terminal invites it, talks (audio both ways), hangs up.
// --run-ms keeps the library running until N ms after its start, so that
// periodic traffic (the heartbeat round every 10 s) is captured too.
// Prints one line "zod ID state S fault F" per station report it saw first,
// then one line "step NAME RESULT" per call.
// Exit status 0 when every station was reported online within 8 seconds and
// every call succeeded.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvasdk.h"
#include "support/lab.h"

namespace {

std::mutex g_mutex;
std::map<int, std::pair<int, int>> g_online;  // station -> (state, fault)
std::map<int, int> g_task;                    // task -> last status
std::set<int> g_volumeReadings;               // stations whose volumes were read
bool g_failed = false;

void OnStation(int id, int state, int fault, int* /*amps*/, int /*value5*/, int /*value6*/) {
  if (state == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_online.emplace(id, std::make_pair(state, fault));
}

void OnTask(int task, int status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_task[task] = status;
}

void OnVolume(int id, int* /*volumes*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_volumeReadings.insert(id);
}

bool AllOnline(const std::set<int>& stations) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int id : stations)
    if (!g_online.count(id)) return false;
  return true;
}

int TaskStatus(int task) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_task.find(task);
  return it == g_task.end() ? -100 : it->second;
}

bool VolumeRead(int id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_volumeReadings.count(id) != 0;
}

void Step(const char* name, int result, int want) {
  printf("step %s %d\n", name, result);
  fflush(stdout);
  if (result != want) {
    fprintf(stderr, "%s gave %d, expected %d\n", name, result, want);
    g_failed = true;
  }
}

void Check(const char* name, bool ok) { Step(name, ok ? 1 : 0, 1); }

// Zone control station 33, a fake that plays broadcast tasks.
void DriveStation() {
  const char zones[] = "002105";
  Step("close_zones", Orva_CloseZones(zones), 0);
  Step("enter_va", Orva_EnterVAMode(33, 200), 0);
  Step("exit_va", Orva_ExitVAMode(33, 1), 0);
  char version[256];
  Check("version", Orva_GetDeviceVersion(33, version, sizeof version) > 0);

  const char task[] = "002103";
  Step("stream_task", Orva_StartAudioStreamTask(7, 50, 200, 0, task, 1), 0);
  Check("broadcasting", orva::lab::WaitFor([] { return TaskStatus(7) == 2; }, 8000, 10));
  // Three packets of 2048 samples, pushed in blocks the library accepts.
  std::vector<unsigned char> block(4096);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 37);
  int pushed = 0;
  for (int tries = 0; pushed < 3 && tries < 400; ++tries) {
    if (Orva_SendAudioStreamProc(7, block.data(), static_cast<int>(block.size())) == 0)
      ++pushed;
    else
      orva::lab::WaitFor([] { return false; }, 10, 5);
  }
  Step("pushed", pushed, 3);
  orva::lab::WaitFor([] { return false; }, 300, 10);  // let the packets leave
  Step("stop_task", Orva_StopTask(7), 0);
  Check("stopped", orva::lab::WaitFor([] { return TaskStatus(7) == 0; }, 3000, 10));
}

// A volume station: type 0 takes one command per channel, type 1 one for
// all eight; each change is read back by the library.
void DriveVolumeStation(int id, int type) {
  int v2[8] = {15, 12, 0, 19, -1, -1, -1, -1};
  int v3[8] = {0, 19, 5, 7, 9, 11, 13, 17};
  Step(type == 0 ? "set_volume_v2" : "set_volume_v3", Orva_SetVolume(id, type == 0 ? v2 : v3), 0);
  Check("volume_read_back", orva::lab::WaitFor([id] { return VolumeRead(id); }, 3000, 10));
  Step("get_volume", Orva_GetVolume(id), 0);
}

std::set<int> g_intercomMessages;  // messages 1 to 3 seen
int g_intercomAudio = 0;           // audio calls from the station

void OnIntercomMessage(int /*station*/, int /*intercom*/, int message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_intercomMessages.insert(message);
}

void OnIntercomAudio(int /*station*/, unsigned char* /*audio*/, int /*length*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_intercomAudio;
}

bool IntercomMessage(int message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_intercomMessages.count(message) != 0;
}

int IntercomAudio() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_intercomAudio;
}

// The host's intercom terminal calls a paging station that accepts; during
// the call both send audio (the station when the test sees the step line).
void DriveIntercom(int terminal, int station) {
  Step("intercom_invite", Orva_Invite(terminal, station), 0);
  Check("intercom_accepted", orva::lab::WaitFor([] { return IntercomMessage(3); }, 5000, 10));
  Check("intercom_audio", orva::lab::WaitFor([] { return IntercomAudio() >= 3; }, 8000, 10));
  int state = 0, peer = 0;
  Orva_GetIntercomStatus(terminal, &state, &peer);
  Step("intercom_talking", state, 2);
  Step("intercom_hangup", Orva_HangUp(terminal), 0);
}

void DrivePaging(int id) {
  Step("vuma_task_start", Orva_StartVUMATask(id, 7, 200, "002101;002102;"), 0);
  Step("vuma_task_stop", Orva_StopVUMATask(id, 7), 0);
  Step("vuma_monitor_start", Orva_StartVUMAMonitor(id, 33, 2), 0);
  Step("vuma_monitor_stop", Orva_StopVUMAMonitor(id), 0);
}

}  // namespace

int main(int argc, char** argv) {
  orva::lab::RequireLab();
  auto start = std::chrono::steady_clock::now();
  int runMs = 0;
  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "--run-ms") {
    runMs = atoi(argv[2]);
    first = 3;
  }
  if (argc < first + 2) {
    fprintf(stderr, "usage: %s [--run-ms N] NODE ID:TYPE:IP...\n", argv[0]);
    return 2;
  }
  if (Orva_SetNodeID(atoi(argv[first])) != 0 ||
      Orva_SetDeviceCallback(OnStation, nullptr, OnVolume, OnTask, nullptr, nullptr, nullptr) !=
          0) {
    fprintf(stderr, "library did not start\n");
    return 1;
  }
  if (Orva_SetIntercomCallback(OnIntercomMessage, OnIntercomAudio) != 0) {
    fprintf(stderr, "intercom callbacks refused\n");
    return 1;
  }
  std::set<int> stations;
  std::map<int, int> types;
  for (int i = first + 1; i < argc; ++i) {
    int id = 0, type = 0;
    char ip[64] = {0};
    // Devices played by the library have no address: "5500:10:", "900:9:".
    const int fields = sscanf(argv[i], "%d:%d:%63s", &id, &type, ip);
    if (fields != 3 && !(fields == 2 && (type == 10 || type == 9))) {
      fprintf(stderr, "bad device %s\n", argv[i]);
      return 2;
    }
    if (Orva_AddDevice(id, type, ip) != 0) {
      fprintf(stderr, "Orva_AddDevice(%d, %d, %s) failed\n", id, type, ip);
      return 1;
    }
    types[id] = type;
    if (type == 0 || type == 1) stations.insert(id);
  }
  if (Orva_SetTrainCallback(nullptr, nullptr) != 0) {
    fprintf(stderr, "train callbacks refused\n");
    return 1;
  }
  bool online = orva::lab::WaitFor([&] { return AllOnline(stations); }, 8000, 10);
  int terminal = 0;
  for (const auto& device : types)
    if (device.second == 10) terminal = device.first;
  for (const auto& device : types) {
    if (device.first == 33 && device.second == 0) DriveStation();
    if (device.second == 2 && terminal && device.first != 5001)
      DriveIntercom(terminal, device.first);
    if (device.first != 33 && device.second <= 1) DriveVolumeStation(device.first, device.second);
    if (device.first == 5001 && device.second == 2) DrivePaging(device.first);
  }
  orva::lab::WaitFor(
      [&] { return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(runMs); },
      runMs + 1000, 20);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& entry : g_online)
      printf("zod %d state %d fault %d\n", entry.first, entry.second.first, entry.second.second);
  }
  fflush(stdout);
  Orva_Deinitialize();
  return online && !g_failed ? 0 : 1;
}
