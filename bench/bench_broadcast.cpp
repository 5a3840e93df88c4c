// 200 concurrent stream tasks pushed in real time by host threads, to a fake
// play station on another lab host.
//
//   scripts/bench-broadcast [seconds]      (runs this inside the lab)
//
// ORVA_BENCH_CODER=scalar|avx2 caps the frame coder's path, to see what a
// processor without AVX-512 (or AVX2) would cost.
//
// Figures: CPU of the library's own threads (process CPU minus the host's
// pushing threads and the main thread) per second of audio, resident memory
// with every task running, packets received against packets due, the
// inter-departure intervals at the station and the delay from the push that
// completes a frame to the frame's arrival.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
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

}  // namespace

int main(int argc, char** argv) {
  orva::lab::RequireLab();
  const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
  int cap = kAdpcmPathAvx512;
  if (const char* coder = getenv("ORVA_BENCH_CODER")) {
    if (strcmp(coder, "scalar") == 0) cap = kAdpcmPathScalar;
    if (strcmp(coder, "avx2") == 0) cap = kAdpcmPathAvx2;
  }
  static const char* const kPathNames[] = {"scalar", "AVX2", "AVX-512"};
  printf("frame coder: %s\n", kPathNames[adpcm_limit_frames_path(cap)]);
  orva::fakes::FakeDevice station(1, {"playstation", "--id", "33"});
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
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const double main0 = CpuSeconds(RUSAGE_THREAD);
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      const double mine0 = CpuSeconds(RUSAGE_THREAD);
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
  for (std::thread& t : pushers) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rss = ResidentKiB();
  // Let the last packets arrive before the books are closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double hostCpu = CpuSeconds(RUSAGE_THREAD) - main0;
  for (double c : pusherCpu) hostCpu += c;
  const double libCpu = CpuSeconds(RUSAGE_SELF) - cpu0 - hostCpu;

  long long due = 0, got = 0;
  std::vector<double> gaps, delays;
  for (int id = 1; id <= kTasks; ++id) {
    due += static_cast<long long>(completing[id].size());
    const std::vector<double> times =
        ParseTimes(station.Request("{\"op\": \"times\", \"group\": \"" + groups[id] +
                                       "\", \"limit\": 100000, \"kernel\": true}",
                                   5000));
    got += static_cast<long long>(times.size());
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back((times[i] - times[i - 1]) * 1000);
    for (size_t i = 0; i < times.size() && i < completing[id].size(); ++i)
      delays.push_back((times[i] - completing[id][i]) * 1000);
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
  printf(
      "library threads CPU: %.3f s user+sys over %.2f s = %.1f %% of one core "
      "(%.2f ms per second of audio per stream)\n",
      libCpu, wall, 100.0 * libCpu / wall, 1000.0 * libCpu / wall / kTasks);
  printf("host pushing threads CPU: %.3f s\n", hostCpu);
  printf("resident memory with %d running tasks: %.1f MiB\n", kTasks, rss / 1024.0);
  printf("inter-departure at the station: p50 %.2f ms, p99 %.2f ms\n", Percentile(gaps, 0.5),
         Percentile(gaps, 0.99));
  printf("push-to-arrival delay: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", Percentile(delays, 0.5),
         Percentile(delays, 0.99), Percentile(delays, 1.0));
  return due == got ? 0 : 2;
}
