// Runs the library on a lab host so that its traffic can be captured: sets
// the node id, registers the devices named on the command line and waits
// until every zone control station among them has reported itself online to
// the host, then shuts the library down.
//
//   wireshark_library_run [--run-ms N] NODE ID:TYPE:IP [ID:TYPE:IP ...]
//
// --run-ms keeps the library running until N ms after its start, so that
// periodic traffic (the heartbeat round every 10 s) is captured too.
// Prints one line "zod ID state S fault F" per station report it saw first.
// Exit status 0 when every station was reported online within 8 seconds.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "orvasdk.h"
#include "support/lab.h"

namespace {

std::mutex g_mutex;
std::map<int, std::pair<int, int>> g_online;  // station -> (state, fault)

void OnStation(int id, int state, int fault, int* /*amps*/, int /*value5*/, int /*value6*/) {
  if (state == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_online.emplace(id, std::make_pair(state, fault));
}

bool AllOnline(const std::set<int>& stations) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int id : stations)
    if (!g_online.count(id)) return false;
  return true;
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
      Orva_SetDeviceCallback(OnStation, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr) != 0) {
    fprintf(stderr, "library did not start\n");
    return 1;
  }
  std::set<int> stations;
  for (int i = first + 1; i < argc; ++i) {
    int id = 0, type = 0;
    char ip[64] = {0};
    if (sscanf(argv[i], "%d:%d:%63s", &id, &type, ip) != 3) {
      fprintf(stderr, "bad device %s\n", argv[i]);
      return 2;
    }
    if (Orva_AddDevice(id, type, ip) != 0) {
      fprintf(stderr, "Orva_AddDevice(%d, %d, %s) failed\n", id, type, ip);
      return 1;
    }
    if (type == 0 || type == 1) stations.insert(id);
  }
  bool online = orva::lab::WaitFor([&] { return AllOnline(stations); }, 8000, 10);
  orva::lab::WaitFor(
      [&] { return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(runMs); },
      runMs + 1000, 20);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& entry : g_online)
      printf("zod %d state %d fault %d\n", entry.first, entry.second.first,
             entry.second.second);
  }
  fflush(stdout);
  Orva_Deinitialize();
  return online ? 0 : 1;
}
