// The library's CPU while it broadcasts and while it idles.
//
//   bench_broadcast [broadcast] SECONDS
//     200 concurrent stream tasks pushed in real time by host threads, to a
//     fake play station on another lab host.
//   bench_broadcast idle SECONDS FIRST_IP COUNT
//     no task; COUNT fake stations (a fleet from FIRST_IP, started by the
//     caller) register and report their status.
//
//   scripts/bench-broadcast     (builds this and the previous commit, runs
//                                both inside the lab, prints them side by side)
//
// ORVA_BENCH_STATION_CPUS=LIST (e.g. "5-7" or "5,6") runs the fake play
// station on those cores instead of the benchmark's own: a station is
// another machine, and on the library's cores its Python receiver competes
// with the senders for the processor (the kernel's delivery to it stays on
// the sending thread either way).
//
// ORVA_BENCH_DUMP=FILE appends a line per frame received, "task frame push
// arrival" (seconds), to study how the frames of one burst leave.
//
// ORVA_BENCH_CODER=scalar|avx2 caps the frame coder's path, to see what a
// processor without AVX-512 (or AVX2) would cost.
//
// Figures: CPU of the library's own threads, read per thread id from
// /proc/self/task (user and system apart; every thread but the main thread
// and the host's pushing threads), with the process CPU minus the host's
// threads as a cross-check; resident memory with every task running;
// packets received against packets due; the delay from the push that
// completes a frame to the frame's arrival at the station (kernel receive
// time stamps; on the lab's veth links arrival is departure); the
// inter-departure jitter: how far each interval between a task's packets
// strays from the interval between the pushes that completed them.
// Lines of the form "key=value" are for scripts/bench-broadcast.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/adpcm.h"
#include "core/orva_control_app.h"
#include "fakes/fake_device.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;
// Measures what 200 live audio streams cost, from the host's push to the packet's arrival at a
// fake station. The main thread starts the station, then the library, then the tasks, and lets the
// pushers go only once every task reports status 2, so start-up stays out of the CPU figures. The
// pushers record when each frame became complete, and the main thread later pairs those times with
// the arrival times the station reports. Groups are read and arrival times fetched before the
// tasks are stopped. A block of 1764 bytes is 882 16-bit samples, 20 ms at 44.1 kHz mono.
const int kTasks = 200;
const int kPushers = 8;
const int kBlockBytes = 1764;

double CpuSeconds(int who) {
  rusage u;
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using orva::lab::ResidentKiB;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Wall clock, to compare with the station's kernel receive time stamps.
double Wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Picks the numbers out of the first bracketed list in the reply, so "[1.5, 2.5]" gives two
// values. A reply without a bracket gives an empty list, which main counts as no packets received.
std::vector<double> ParseTimes(const std::string& reply) {
  std::vector<double> out;
  const size_t open = reply.find('[');
  if (open == std::string::npos) return out;
  for (size_t at = open + 1; at < reply.size() && reply[at] != ']';) {
    char* end = nullptr;
    out.push_back(strtod(reply.c_str() + at, &end));
    at = static_cast<size_t>(end - reply.c_str());
    while (at < reply.size() && (reply[at] == ',' || reply[at] == ' ')) ++at;
  }
  return out;
}


// User and system CPU seconds of each of the process's threads, by id.
struct ThreadCpu {
  double user = 0;
  double sys = 0;
  // On-CPU time from the scheduler, in nanoseconds rather than clock
  // ticks: the total the figures give (user and system only split it).
  double total = 0;
  // Times the scheduler ran the thread: about its wake-ups.
  double runs = 0;
};
using CpuByThread = std::map<long, ThreadCpu>;

CpuByThread ReadThreadCpu() {
  CpuByThread out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    const long tid = atol(entry->d_name);
    if (tid <= 0) continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char line[1024];
    const size_t n = fread(line, 1, sizeof(line) - 1, f);
    fclose(f);
    line[n] = '\0';
    // The fields after the command name (which may hold spaces) in
    // parentheses: state is field 3, utime 14, stime 15.
    const char* at = strrchr(line, ')');
    if (at == nullptr) continue;
    unsigned long long utime = 0, stime = 0;
    if (sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
               &stime) != 2)
      continue;
    ThreadCpu cpu{utime / tick, stime / tick, (utime + stime) / tick};
    const std::string sched = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
    if (FILE* g = fopen(sched.c_str(), "r")) {
      unsigned long long ns = 0, waited = 0, runs = 0;
      if (fscanf(g, "%llu %llu %llu", &ns, &waited, &runs) == 3) {
        cpu.total = ns / 1e9;
        cpu.runs = static_cast<double>(runs);
      }
      fclose(g);
    }
    out[tid] = cpu;
  }
  closedir(dir);
  return out;
}

// CPU the threads not in `host` took between the two readings; a thread
// that started in between counts from zero (one that ended is missing, and
// shows only in the process figure).
ThreadCpu LibraryCpu(const CpuByThread& before, const CpuByThread& after,
                     const std::set<long>& host) {
  ThreadCpu sum;
  for (const auto& [tid, cpu] : after) {
    if (host.count(tid) != 0) continue;
    const auto was = before.find(tid);
    sum.user += cpu.user - (was != before.end() ? was->second.user : 0);
    sum.sys += cpu.sys - (was != before.end() ? was->second.sys : 0);
    sum.total += cpu.total - (was != before.end() ? was->second.total : 0);
    sum.runs += cpu.runs - (was != before.end() ? was->second.runs : 0);
  }
  return sum;
}

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

void PrintCpu(const char* what, const ThreadCpu& cpu, double processCpu, double wall) {
  const double total = cpu.total;
  printf(
      "%s: library threads %.2f %% of one core (user %.2f %%, system %.2f %%, in clock ticks); "
      "process minus "
      "host threads %.1f %%\n",
      what, 100.0 * total / wall, 100.0 * cpu.user / wall, 100.0 * cpu.sys / wall,
      100.0 * processCpu / wall);
  printf("%s: library threads ran %.0f times a second\n", what, cpu.runs / wall);
  printf("key=%s_runs_per_s=%.1f\n", what, cpu.runs / wall);
  printf("key=%s_cpu_pct=%.3f\nkey=%s_user_pct=%.3f\nkey=%s_sys_pct=%.3f\nkey=%s_process_pct=%.3f\n",
         what, 100.0 * total / wall, what, 100.0 * cpu.user / wall, what,
         100.0 * cpu.sys / wall, what, 100.0 * processCpu / wall);
}

// The fleet's addresses: .1 to .250 of consecutive /24 subnets (as
// orvafake.fleet.addresses gives them).
std::vector<std::string> Addresses(const std::string& first, int count) {
  unsigned a = 0, b = 0, c = 0, d = 0;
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

// The idle library: COUNT stations registered and reporting, no task.
int RunIdle(double seconds, const std::string& firstIp, int count) {
  if (Orva_Initialize() != 0) return 1;
  int registered = 0;
  for (const std::string& ip : Addresses(firstIp, count))
    if (Orva_AddDevice(registered + 1, 1, ip.c_str()) == 0) ++registered;
  // Let every station be heard and the first full reports pass.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const std::set<long> host = {ThreadId()};
  const CpuByThread before = ReadThreadCpu();
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const double main0 = CpuSeconds(RUSAGE_THREAD);
  const Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const CpuByThread after = ReadThreadCpu();
  const double processCpu = CpuSeconds(RUSAGE_SELF) - cpu0 - (CpuSeconds(RUSAGE_THREAD) - main0);
  printf("idle: %d stations registered, %.2f s\n", registered, wall);
  PrintCpu("idle", LibraryCpu(before, after, host), processCpu, wall);
  return registered == count ? 0 : 2;
}

// Parses a CPU list such as "5-7,9" into set; false when it names none.
bool ParseCpuList(const char* text, cpu_set_t* set) {
  CPU_ZERO(set);
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    const long first = strtol(p, &end, 10);
    if (end == p || first < 0 || first >= CPU_SETSIZE) return false;
    long last = first;
    p = end;
    if (*p == '-') {
      last = strtol(p + 1, &end, 10);
      if (end == p + 1 || last < first || last >= CPU_SETSIZE) return false;
      p = end;
    }
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), set);
    if (*p == ',') ++p;
    else if (*p != '\0') return false;
  }
  return CPU_COUNT(set) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  orva::lab::RequireLab();
  int arg = 1;
  if (argc > 1 && strcmp(argv[1], "idle") == 0) {
    if (argc != 5) {
      fprintf(stderr, "usage: bench_broadcast idle SECONDS FIRST_IP COUNT\n");
      return 2;
    }
    return RunIdle(atof(argv[2]), argv[3], atoi(argv[4]));
  }
  if (argc > 1 && strcmp(argv[1], "broadcast") == 0) ++arg;
  const double seconds = argc > arg ? atof(argv[arg]) : 10.0;
  int cap = kAdpcmPathAvx512;
  if (const char* coder = getenv("ORVA_BENCH_CODER")) {
    if (strcmp(coder, "scalar") == 0) cap = kAdpcmPathScalar;
    if (strcmp(coder, "avx2") == 0) cap = kAdpcmPathAvx2;
  }
  static const char* const kPathNames[] = {"scalar", "AVX2", "AVX-512"};
  printf("frame coder: %s\n", kPathNames[adpcm_limit_frames_path(cap)]);
  // The station inherits the affinity this thread has when it is started.
  cpu_set_t own;
  sched_getaffinity(0, sizeof(own), &own);
  if (const char* list = getenv("ORVA_BENCH_STATION_CPUS")) {
    cpu_set_t stationCpus;
    if (!ParseCpuList(list, &stationCpus) ||
        sched_setaffinity(0, sizeof(stationCpus), &stationCpus) != 0) {
      fprintf(stderr, "bad ORVA_BENCH_STATION_CPUS: %s\n", list);
      return 2;
    }
    printf("station pinned to: %s\n", list);
  }
  orva::fakes::FakeDevice station(1, {"playstation", "--id", "33"});
  sched_setaffinity(0, sizeof(own), &own);
  if (!station.WaitReady() ||
      !station.Ok("{\"op\": \"mode\", \"mode\": \"accept\", \"keep\": false}")) {
    fprintf(stderr, "fake station did not start\n");
    return 1;
  }
  if (Orva_Initialize() != 0 || Orva_AddDevice(33, 1, station.ip().c_str()) != 0) return 1;
  const char zones[] = "0021FF";
  for (int id = 1; id <= kTasks; ++id) {
    if (Orva_StartAudioStreamTask(id, 80, 100, 0, zones, 0) != 0) {
      fprintf(stderr, "task %d refused\n", id);
      return 1;
    }
  }
  if (!orva::lab::WaitFor(
          [] {
            for (int id = 1; id <= kTasks; ++id)
              if (Orva_GetTaskStatus(id) != 2) return false;
            return true;
          },
          15000, 20)) {
    fprintf(stderr, "not every task reached broadcasting\n");
    return 1;
  }
  std::map<int, std::string> groups;
  for (int id = 1; id <= kTasks; ++id) {
    tagTASK_STATUS entry;
    g_app.player.GetTaskStatus(id, entry);
    groups[id] = entry.mcastIp;
  }

  std::vector<unsigned char> pcm(kBlockBytes);
  for (int i = 0; i < kBlockBytes / 2; ++i) {
    const short s = static_cast<short>((i * 977) % 20000 - 10000);
    memcpy(&pcm[static_cast<size_t>(i) * 2], &s, 2);
  }
  const int blocks = static_cast<int>(seconds * 50);
  std::vector<std::vector<double>> completing(kTasks + 1);
  std::atomic<long> refused{0};
  std::vector<double> pusherCpu(kPushers, 0);
  std::vector<long> pusherTid(kPushers, 0);
  std::atomic<int> started{0};
  const CpuByThread before = ReadThreadCpu();
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const double main0 = CpuSeconds(RUSAGE_THREAD);
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      const double mine0 = CpuSeconds(RUSAGE_THREAD);
      pusherTid[p] = ThreadId();
      ++started;
      std::vector<size_t> pushed(kTasks + 1, 0);
      Clock::time_point next = t0;
      for (int b = 0; b < blocks; ++b) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(20);
        for (int id = 1 + p; id <= kTasks; id += kPushers) {
          const double t = Wall();
          if (Orva_SendAudioStreamProc(id, pcm.data(), kBlockBytes) != 0) {
            ++refused;
            continue;
          }
          const size_t before = pushed[id] / 4096;
          pushed[id] += kBlockBytes;
          for (size_t f = before; f < pushed[id] / 4096; ++f) completing[id].push_back(t);
        }
      }
      pusherCpu[p] = CpuSeconds(RUSAGE_THREAD) - mine0;
    });
  }
  // The pushers' figures are read while they still run.
  while (started.load() < kPushers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::set<long> host(pusherTid.begin(), pusherTid.end());
  host.insert(ThreadId());
  for (std::thread& t : pushers) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const CpuByThread after = ReadThreadCpu();
  double hostCpu = CpuSeconds(RUSAGE_THREAD) - main0;
  for (double c : pusherCpu) hostCpu += c;
  const double libCpu = CpuSeconds(RUSAGE_SELF) - cpu0 - hostCpu;
  const long rss = ResidentKiB();
  // Let the last packets arrive before the books are closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  long long due = 0, got = 0;
  std::vector<double> gaps, delays, jitter;
  double worstTaskJitter = 0;
  for (int id = 1; id <= kTasks; ++id) {
    due += static_cast<long long>(completing[id].size());
    const std::vector<double> times =
        ParseTimes(station.Request("{\"op\": \"times\", \"group\": \"" + groups[id] +
                                       "\", \"limit\": 100000, \"kernel\": true}",
                                   5000));
    got += static_cast<long long>(times.size());
    if (const char* dump = getenv("ORVA_BENCH_DUMP")) {
      if (FILE* f = fopen(dump, "a")) {
        for (size_t i = 0; i < times.size() && i < completing[id].size(); ++i)
          fprintf(f, "%d %zu %.6f %.6f\n", id, i, completing[id][i], times[i]);
        fclose(f);
      }
    }
    const std::vector<double>& pushes = completing[id];
    std::vector<double> mine;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back((times[i] - times[i - 1]) * 1000);
    for (size_t i = 0; i < times.size() && i < pushes.size(); ++i) {
      delays.push_back((times[i] - pushes[i]) * 1000);
      if (i > 0)
        mine.push_back(
            std::fabs((times[i] - times[i - 1]) - (pushes[i] - pushes[i - 1])) * 1000);
    }
    worstTaskJitter = std::max(worstTaskJitter, Percentile(mine, 0.99));
    jitter.insert(jitter.end(), mine.begin(), mine.end());
  }
  for (int id = 1; id <= kTasks; ++id) Orva_StopTask(id);
  orva::lab::WaitFor(
      [] {
        return Orva_GetRunningTasks(nullptr, 0) == -1 && g_app.player.GetRunningTaskCounter() == 0;
      },
      5000, 20);

  printf("tasks %d, pushed %.2f s of audio each (wall %.2f s), refused pushes %ld\n", kTasks,
         blocks * 0.02, wall, refused.load());
  printf("packets due %lld, received %lld (%s)\n", due, got, due == got ? "all" : "MISSING");
  PrintCpu("broadcast", LibraryCpu(before, after, host), libCpu, wall);
  printf("host pushing threads CPU: %.3f s\n", hostCpu);
  printf("resident memory with %d running tasks: %.1f MiB\n", kTasks, rss / 1024.0);
  printf("inter-departure at the station: p50 %.2f ms, p99 %.2f ms\n", Percentile(gaps, 0.5),
         Percentile(gaps, 0.99));
  printf("inter-departure jitter against the pushes: p50 %.3f ms, p99 %.3f ms, worst task's p99 "
         "%.3f ms\n",
         Percentile(jitter, 0.5), Percentile(jitter, 0.99), worstTaskJitter);
  printf("push-to-arrival delay: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", Percentile(delays, 0.5),
         Percentile(delays, 0.99), Percentile(delays, 1.0));
  printf("key=packets_missing=%lld\nkey=delay_p99_ms=%.3f\nkey=jitter_p99_ms=%.3f\n"
         "key=jitter_worst_task_p99_ms=%.3f\nkey=rss_mib=%.1f\n",
         due - got, Percentile(delays, 0.99), Percentile(jitter, 0.99), worstTaskJitter,
         rss / 1024.0);
  return due == got ? 0 : 2;
}
