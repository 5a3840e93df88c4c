// A host that keeps the library busy for a bounded time against a fleet of
// fake stations in the lab and reports what it saw: status changes that
// reached it and those it missed, memory and threads over the run, and how
// long the stop took. Run by scripts/soak; prints key=value lines.
//
//   soak_host SECONDS STATIONS FIRST_IP
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvasdk.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxStations = 999;

struct StationSeen {
  int lastValue = -1;
  long changes = 0;
  long lost = 0;  // changes never seen: a later one came first
  long events = 0;
  Clock::time_point lastChange;
  long longestQuietMs = 0;  // longest time without a change after the warm-up
};

std::mutex g_lock;
StationSeen g_seen[kMaxStations + 1];
std::atomic<long> g_zoneEvents{0};

void OnStation(int id, int, int, int*, int value5, int) {
  if (id < 1 || id > kMaxStations) return;
  std::lock_guard<std::mutex> lock(g_lock);
  StationSeen& s = g_seen[id];
  s.events++;
  if (s.lastValue >= 0 && value5 != s.lastValue) {
    const int delta = (value5 - s.lastValue) & 0xFF;
    const Clock::time_point now = Clock::now();
    if (s.changes > 0) {
      const long quiet = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - s.lastChange).count());
      if (quiet > s.longestQuietMs) s.longestQuietMs = quiet;
    }
    s.lastChange = now;
    s.changes++;
    s.lost += delta - 1;
  }
  s.lastValue = value5;
}

void OnZones(int, int*, unsigned int*) { g_zoneEvents++; }

long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, n, name) == 0) return atol(line.c_str() + n);
  return -1;
}

// The fleet's addresses: .1 to .250 of consecutive /24 subnets.
std::vector<std::string> Addresses(const std::string& first, int count) {
  unsigned a, b, c, d;
  std::vector<std::string> out;
  if (sscanf(first.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return out;
  while (static_cast<int>(out.size()) < count) {
    if (d > 250) {
      ++c;
      d = 1;
    }
    out.push_back(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                  std::to_string(d));
    ++d;
  }
  return out;
}

long Ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

int main(int argc, char** argv) {
  orva::lab::RequireLab();
  if (argc != 4) {
    fprintf(stderr, "usage: soak_host SECONDS STATIONS FIRST_IP\n");
    return 2;
  }
  const int seconds = atoi(argv[1]);
  const int stations = atoi(argv[2]);
  if (seconds < 10 || stations < 1 || stations > 500) return 2;

  const long threadsBefore = StatusField("Threads:");
  if (Orva_Initialize() != 0) return 1;
  Orva_SetDeviceCallback(OnStation, OnZones, nullptr, nullptr, nullptr, nullptr, nullptr);
  Orva_EnableCallbackLog(1);
  int registered = 0;
  for (const std::string& ip : Addresses(argv[3], stations))
    if (Orva_AddDevice(registered + 1, 1, ip.c_str()) == 0) ++registered;

  // Memory and threads are compared from the end of a warm-up: by then every
  // list has met its steady size.
  const int warmup = seconds / 5 < 10 ? 10 : seconds / 5;
  long rssStart = 0, threadsStart = 0, rssMax = 0, threadsMax = 0;
  const Clock::time_point start = Clock::now();
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    const long rss = StatusField("VmRSS:");
    const long threads = StatusField("Threads:");
    if (s == warmup) {
      rssStart = rss;
      threadsStart = threads;
      std::lock_guard<std::mutex> lock(g_lock);
      for (StationSeen& seen : g_seen) seen.changes = seen.lost = seen.longestQuietMs = 0;
    }
    if (s >= warmup) {
      if (rss > rssMax) rssMax = rss;
      if (threads > threadsMax) threadsMax = threads;
    }
  }
  const long rssEnd = StatusField("VmRSS:");
  const long threadsEnd = StatusField("Threads:");

  long changes = 0, lost = 0, events = 0, silent = 0, longestQuiet = 0;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    for (int id = 1; id <= registered; ++id) {
      changes += g_seen[id].changes;
      lost += g_seen[id].lost;
      events += g_seen[id].events;
      if (g_seen[id].changes == 0) ++silent;
      if (g_seen[id].longestQuietMs > longestQuiet) longestQuiet = g_seen[id].longestQuietMs;
    }
  }
  const Clock::time_point stop = Clock::now();
  const int deinit = Orva_Deinitialize();
  const long stopMs = Ms(stop);
  // Every worker counted itself out; give the last ones a moment to return.
  long threadsAfter = StatusField("Threads:");
  for (int i = 0; i < 20 && threadsAfter > threadsBefore; ++i) {
    usleep(50000);
    threadsAfter = StatusField("Threads:");
  }

  printf("seconds=%d\nstations=%d\nwarmup_seconds=%d\n", seconds, registered, warmup);
  printf("status_events=%ld\nzone_events=%ld\n", events, g_zoneEvents.load());
  printf("status_changes_seen=%ld\nstatus_changes_coalesced=%ld\nstations_without_change=%ld\n",
         changes, lost, silent);
  printf("longest_ms_without_change=%ld\n", longestQuiet);
  printf("rss_kib_after_warmup=%ld\nrss_kib_end=%ld\nrss_kib_max=%ld\nrss_growth_kib=%ld\n",
         rssStart, rssEnd, rssMax, rssEnd - rssStart);
  printf("threads_before_start=%ld\nthreads_after_warmup=%ld\nthreads_end=%ld\n", threadsBefore,
         threadsStart, threadsEnd);
  printf("threads_max=%ld\nthreads_after_stop=%ld\n", threadsMax, threadsAfter);
  printf("deinitialize_result=%d\ndeinitialize_ms=%ld\n", deinit, stopMs);
  fflush(stdout);
  return 0;
}
