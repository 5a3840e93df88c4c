// Broadcast tasks under faults: random loss between the library (host 0)
// and its play stations, a station killed in the middle of a broadcast, and
// the library stopped under full load. Three stations in three processes:
// 33 on host 1, 34 on host 2 and 35 on a second address of host 2.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "lab/broadcast_helpers.h"
#include "lab/fault_helpers.h"

namespace {

using namespace broadcast;
using faults::Fixed;
using faults::Nft;
using faults::NftCount;
using faults::Record;
using faults::ThreadCount;

const char kZones[] = "0021FF;0022FF;0023FF";
const int kFrameBytes = 4096;

// Sanitizers slow every thread several times; the bounds are for real builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const double kSlack = 3.0;
#else
const double kSlack = 1.0;
#endif

struct StationEvent {
  double t;
  int id, state;
};

const Clock::time_point g_epoch = Clock::now();
double Now() { return std::chrono::duration<double>(Clock::now() - g_epoch).count(); }

std::mutex& StationMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::vector<StationEvent>& StationEvents() {
  static std::vector<StationEvent>* e = new std::vector<StationEvent>();
  return *e;
}

void OnStation(int id, int state, int, int*, int, int) {
  std::lock_guard<std::mutex> lock(StationMutex());
  StationEvents().push_back({Now(), id, state});
}

bool Online(int state) { return state >= 1 && state <= 3; }

// The first event of station `id` at or after `since` whose state is
// online (`online`) or not; its time in *at.
bool FindState(int id, bool online, double since, double* at = nullptr) {
  std::lock_guard<std::mutex> lock(StationMutex());
  for (const StationEvent& e : StationEvents())
    if (e.id == id && e.t >= since && Online(e.state) == online) {
      if (at != nullptr) *at = e.t;
      return true;
    }
  return false;
}

void RegisterAll() {
  ASSERT_EQ(Orva_SetDeviceCallback(OnStation, nullptr, nullptr, OnTaskStatus, nullptr, nullptr,
                                   nullptr),
            0);
}

struct Station {
  int id;
  int host;
  std::string ip;
  std::unique_ptr<FakeDevice> fake;
};

// The three play stations, registered and online. `pushSeconds` > 0 makes
// them push their status that often, so the last report before a fault is
// recent.
std::vector<Station> StartStations(int pushSeconds = 0) {
  std::vector<Station> out(3);
  out[0] = {33, 1, orva::lab::HostIp(1), nullptr};
  out[1] = {34, 2, orva::lab::HostIp(2), nullptr};
  out[2] = {35, 2, faults::SubnetIp(40), nullptr};
  EXPECT_TRUE(faults::AddAddress(2, out[2].ip));
  for (Station& s : out) {
    std::vector<std::string> args = {"playstation", "--id", std::to_string(s.id)};
    if (pushSeconds > 0) {
      args.push_back("--push-interval");
      args.push_back(std::to_string(pushSeconds));
    }
    s.fake.reset(new FakeDevice(s.host, s.ip, args));
  }
  for (Station& s : out) {
    EXPECT_TRUE(s.fake->WaitReady());
    EXPECT_EQ(Orva_AddDevice(s.id, 1, s.ip.c_str()), 0);
  }
  for (Station& s : out)
    EXPECT_TRUE(WaitFor([&] { return FindState(s.id, true, 0); }, 5000)) << s.id;
  return out;
}

// Counters on the library's output, by the code at offset 14 of the
// datagram: the raw payload offset counts the 8 bytes of the UDP header,
// and nftables reads the little-endian code's bytes in network order.
std::string OutputCounters(const std::vector<Station>& stations) {
  std::string rules =
      "table inet orvacount { chain out { type filter hook output priority 0;\n"
      "udp dport 28001 @th,176,16 0x0502 counter comment \"play\"\n"
      "udp dport 28001 @th,176,16 0x0101 counter comment \"close\"\n"
      "udp dport 28100 @th,176,16 0x1281 counter comment \"exit\"\n"
      "udp dport 28100 @th,176,16 0x5501 counter comment \"audio\"\n";
  for (const Station& s : stations)
    rules += "ip daddr " + s.ip + " udp dport 28001 @th,176,16 0x0101 counter comment \"close-" +
             std::to_string(s.id) + "\"\n";
  return rules + "}\n}\n";
}

long long Counted(const std::string& name) { return NftCount(0, "inet orvacount", name); }

// Every value of "key": <number> in a reply, in order.
std::vector<long long> AllNumbers(const std::string& json, const std::string& key) {
  std::vector<long long> out;
  const std::string pattern = "\"" + key + "\": ";
  for (size_t at = json.find(pattern); at != std::string::npos; at = json.find(pattern, at + 1))
    out.push_back(std::strtoll(json.c_str() + at + pattern.size(), nullptr, 10));
  return out;
}

// Audio packets per group a station has received so far.
std::map<std::string, long long> AudioByGroup(FakeDevice& fake) {
  const std::string reply = fake.Request("{\"op\": \"audio\"}");
  const std::vector<std::string> groups = JsonStrings(reply, "group");
  const std::vector<long long> counts = AllNumbers(reply, "count");
  std::map<std::string, long long> out;
  for (size_t i = 0; i < groups.size() && i < counts.size(); ++i) out[groups[i]] = counts[i];
  return out;
}

// The group of each task a station got a play request for: it joined it.
std::map<int, std::string> JoinedTasks(FakeDevice& fake) {
  const std::string reply = fake.Request("{\"op\": \"requests\", \"limit\": 100000}");
  const std::vector<std::string> hex = JsonStrings(reply, "hex");
  const std::vector<std::string> groups = JsonStrings(reply, "group");
  std::map<int, std::string> out;
  for (size_t i = 0; i < hex.size() && i < groups.size(); ++i)
    out[static_cast<int>(Le32(Unhex(hex[i]), 17))] = groups[i];
  return out;
}

class TaskFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
  }
};

// Stream tasks to three stations while `percent` of the command traffic
// both ways and of the audio is lost. There is no retransmission, so a
// station confirms only when its request and both answers get through; a
// task starts when one of its three does. Starts are repeated in rounds, and
// the rate is judged against that chance, the audio each station received
// against what was sent on the groups it joined.
void TasksUnderLoss(int percent) {
  RegisterAll();
  std::vector<Station> stations = StartStations();
  ASSERT_EQ(stations.size(), 3u);
  std::string saddr;
  for (const Station& s : stations) saddr += (saddr.empty() ? "" : ", ") + s.ip;
  const std::string p = std::to_string(percent);
  const std::string stationRules =
      "table inet orvafault { chain in { type filter hook input priority 0; "
      "udp dport { 28001, 28100 } numgen random mod 100 < " + p + " drop; }\n}\n";
  ASSERT_TRUE(Nft(1, stationRules));
  ASSERT_TRUE(Nft(2, stationRules));
  ASSERT_TRUE(Nft(0, "table inet orvafault { chain in { type filter hook input priority 0; "
                     "ip saddr { " + saddr + " } udp dport 29001 numgen random mod 100 < " + p +
                     " drop; }\n}\n"));
  ASSERT_TRUE(Nft(0, OutputCounters(stations)));
  // Let the heartbeats in flight settle, then count the library's threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long threadsBefore = ThreadCount();

  constexpr int kRounds = 3, kTasks = 20, kFrames = 10;
  const std::vector<short> pcm = TestPcm(2048 * kFrames, 11);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
  int started = 0, tried = 0;
  long long refused = 0;
  std::vector<long long> sent(stations.size(), 0), received(stations.size(), 0);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::map<std::string, long long>> before;
    for (Station& s : stations) before.push_back(AudioByGroup(*s.fake));
    std::vector<int> ids;
    for (int i = 1; i <= kTasks; ++i) ids.push_back(100 * (round + 1) + i);
    for (int id : ids) {
      char zones[sizeof(kZones)];
      memcpy(zones, kZones, sizeof(kZones));
      ASSERT_EQ(Orva_StartAudioStreamTask(id, 100, 100, 0, zones, 0), 0) << id;
    }
    tried += kTasks;
    // A start needs one confirmation within 4 s; the rest fail with -3.
    ASSERT_TRUE(WaitFor(
        [&] {
          for (int id : ids)
            if (Orva_GetTaskStatus(id) == 1) return false;
          return true;
        },
        static_cast<int>(9000 * kSlack)));
    // Stations that got a request answer at once; give the last ones time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::map<int, std::string>> joined;
    for (Station& s : stations) joined.push_back(JoinedTasks(*s.fake));
    std::vector<int> broadcasting;
    for (int id : ids) {
      const int status = Orva_GetTaskStatus(id);
      ASSERT_TRUE(status == 2 || status == -3) << "task " << id << " status " << status;
      if (status != 2) continue;
      broadcasting.push_back(id);
      bool reached = false;
      for (const auto& j : joined) reached = reached || j.count(id) > 0;
      EXPECT_TRUE(reached) << "task " << id << " started though no station got its request";
    }
    started += static_cast<int>(broadcasting.size());

    // About real time: one frame per task every 46 ms.
    for (int f = 0; f < kFrames; ++f) {
      for (int id : broadcasting)
        if (Orva_SendAudioStreamProc(id, const_cast<unsigned char*>(bytes + f * kFrameBytes),
                                     kFrameBytes) != 0)
          ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(46));
    }
    EXPECT_TRUE(WaitFor([&] { return Counted("audio") >= 1LL * started * kFrames; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t s = 0; s < stations.size(); ++s) {
      const std::map<std::string, long long> now = AudioByGroup(*stations[s].fake);
      for (int id : broadcasting) {
        auto j = joined[s].find(id);
        if (j == joined[s].end()) continue;
        auto n = now.find(j->second);
        const long long got = (n == now.end() ? 0 : n->second) -
                              (before[s].count(j->second) ? before[s].at(j->second) : 0);
        EXPECT_LE(got, kFrames) << "station " << stations[s].id << " task " << id;
        sent[s] += kFrames;
        received[s] += got;
      }
    }

    for (int id : ids) ASSERT_EQ(Orva_StopTask(id), 0);
    for (int id : ids) {
      const bool wasStarted =
          std::find(broadcasting.begin(), broadcasting.end(), id) != broadcasting.end();
      EXPECT_TRUE(WaitFor([&] { return SawStatus(id, 0); }, static_cast<int>(3000 * kSlack)));
      EXPECT_EQ(StatusesOf(id), wasStarted ? (std::vector<int>{1, 2, 0})
                                           : (std::vector<int>{1, -3, 0}))
          << "task " << id;
    }
  }
  EXPECT_EQ(refused, 0);

  // Each started task told every station of its zones to leave (twice) and
  // to close; a failed one told none.
  int ids[8];
  const int running = Orva_GetRunningTasks(ids, 8);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(Counted("play"), 3LL * tried);
  EXPECT_TRUE(WaitFor([&] { return Counted("close") >= 3LL * started; }, 3000));
  EXPECT_EQ(Counted("close"), 3LL * started);
  for (const Station& s : stations)
    EXPECT_EQ(Counted("close-" + std::to_string(s.id)), started) << s.id;
  EXPECT_EQ(Counted("exit"), 6LL * started);
  EXPECT_EQ(Counted("audio"), 1LL * kFrames * started);
  // Trigger threads of unanswered stations run on for up to 10 s.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore; },
                      static_cast<int>(15000 * kSlack), 50))
      << ThreadCount() << " threads, " << threadsBefore << " before the tasks";

  const double loss = percent / 100.0;
  const double confirm = std::pow(1 - loss, 3);  // request, answer, join answer
  const double startChance = 1 - std::pow(1 - confirm, 3);
  EXPECT_GE(started, faults::BinomialLowerBound(tried, startChance))
      << started << " of " << tried << " tasks started, chance " << startChance;
  std::string perStation;
  for (size_t s = 0; s < stations.size(); ++s) {
    EXPECT_GE(received[s], faults::BinomialLowerBound(sent[s], 1 - loss))
        << "station " << stations[s].id << ": " << received[s] << " of " << sent[s];
    // The loss was real: the station did not hear every packet.
    EXPECT_LE(received[s], faults::BinomialUpperBound(sent[s], 1 - loss))
        << "station " << stations[s].id << ": " << received[s] << " of " << sent[s];
    perStation += (perStation.empty() ? "" : " ") + std::to_string(stations[s].id) + ":" +
                  std::to_string(received[s]) + "/" + std::to_string(sent[s]);
  }
  long long allSent = 0, allReceived = 0;
  for (size_t s = 0; s < stations.size(); ++s) {
    allSent += sent[s];
    allReceived += received[s];
  }
  Record("tasks_loss_" + p,
         "loss_percent=" + p + "\nstations_per_task=3\nstarts_tried=" + std::to_string(tried) +
             "\nstarts_ok=" + std::to_string(started) +
             "\nstart_rate=" + Fixed(static_cast<double>(started) / tried) +
             "\nstart_chance=" + Fixed(startChance) +
             "\naudio_sent_to_joined=" + std::to_string(allSent) +
             "\naudio_received=" + std::to_string(allReceived) +
             "\naudio_per_station=" + perStation +
             "\nclose_requests=" + std::to_string(Counted("close")) +
             "\nexit_packets=" + std::to_string(Counted("exit")) +
             "\nrunning_after_stop=" + std::to_string(running) + "\nthreads_left=" +
             std::to_string(ThreadCount() - threadsBefore) +
             "\ncommand=scripts/test -- -R lab.TaskFaults.TasksUnderLoss" + p + "\n");
}

TEST_F(TaskFaults, TasksUnderLoss10) { TasksUnderLoss(10); }
TEST_F(TaskFaults, TasksUnderLoss30) { TasksUnderLoss(30); }

std::vector<double> KernelTimes(FakeDevice& fake, const std::string& group) {
  return ParseTimes(fake.Request("{\"op\": \"times\", \"group\": \"" + group +
                                 "\", \"kernel\": true, \"limit\": 100000}"));
}

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A station of a running task dies (SIGKILL) a second into the broadcast.
// The other two hear every packet, in order and bit for bit, each within
// the pacing of the pushes; the task stops cleanly, still telling the dead
// station to leave and close; and the dead station goes offline after the
// 60 s without a report, the others never.
TEST_F(TaskFaults, StationKilledMidBroadcastLeavesTheOthersUndisturbed) {
  RegisterAll();
  std::vector<Station> stations = StartStations(1);
  ASSERT_EQ(stations.size(), 3u);
  ASSERT_TRUE(Nft(0, OutputCounters(stations)));
  const long threadsBefore = ThreadCount();
  char zones[sizeof(kZones)];
  memcpy(zones, kZones, sizeof(kZones));
  ASSERT_EQ(Orva_StartAudioStreamTask(5, 100, 100, 0, zones, 0), 0);
  ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(5) == 2; }, 8000));
  for (Station& s : stations)
    ASSERT_TRUE(WaitFor([&] { return PlayRequests(*s.fake) == 1; }, 2000)) << s.id;

  // 3 s of audio in 20 ms blocks, on a steady beat; the kill comes from
  // another thread after 1 s so that it cannot bend the beat.
  const int blocks = 150;
  const std::vector<short> pcm = TestPcm(882 * blocks, 5);
  const std::string path = WriteFile("killed.pcm", pcm.data(), pcm.size() * 2);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
  std::vector<double> completing;  // wall-clock time of the push that completes frame n
  std::atomic<bool> kill{false};
  double killedAt = 0;
  long long killedHeard = -1;
  std::thread killer([&] {
    while (!kill.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    killedHeard = AudioCount(*stations[0].fake, "225.0.0.1");
    stations[0].fake->Kill();
    killedAt = Now();
  });
  size_t pushed = 0;
  Clock::time_point next = Clock::now();
  for (int i = 0; i < blocks; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(20);
    if (i == 50) kill = true;
    const double t = WallNow();
    ASSERT_EQ(Orva_SendAudioStreamProc(5, const_cast<unsigned char*>(bytes + pushed), 1764), 0);
    const size_t before = pushed / kFrameBytes;
    pushed += 1764;
    for (size_t f = before; f < pushed / kFrameBytes; ++f) completing.push_back(t);
  }
  killer.join();
  const long long frames = static_cast<long long>(completing.size());
  for (size_t s = 1; s < stations.size(); ++s)
    EXPECT_TRUE(WaitFor([&] { return AudioCount(*stations[s].fake, "225.0.0.1") >= frames; },
                        3000))
        << stations[s].id;
  ASSERT_EQ(Orva_StopTask(5), 0);
  ASSERT_TRUE(WaitFor([] { return SawStatus(5, 0); }, static_cast<int>(2000 * kSlack)));
  EXPECT_EQ(StatusesOf(5), (std::vector<int>{1, 2, 0}));
  int ids[4];
  EXPECT_EQ(Orva_GetRunningTasks(ids, 4), 0);

  // The survivors: every packet, in order, bit-exact, none late.
  double worstDelay = 0, worstGap = 0;
  for (size_t s = 1; s < stations.size(); ++s) {
    FakeDevice& fake = *stations[s].fake;
    const Verdict v = Verify(fake, "225.0.0.1", path, 100);
    EXPECT_EQ(v.expected, frames);
    EXPECT_EQ(v.received, frames) << stations[s].id << ": none lost, none duplicated";
    EXPECT_EQ(v.matched, frames) << stations[s].id << ": first differing packet " << v.firstBad;
    const std::vector<double> arrived = KernelTimes(fake, "225.0.0.1");
    ASSERT_EQ(arrived.size(), completing.size());
    for (size_t i = 0; i < arrived.size(); ++i) {
      worstDelay = std::max(worstDelay, arrived[i] - completing[i]);
      if (i > 0) worstGap = std::max(worstGap, arrived[i] - arrived[i - 1]);
    }
    ASSERT_TRUE(WaitFor([&] { return fake.Count(0x0101) == 1; }, 2000)) << stations[s].id;
    EXPECT_EQ(ExitCount(fake, "225.0.0.1"), 6) << "two rounds to each of three stations";
  }
  // Packets leave after every second or third 20 ms push: 60 ms apart at most.
  EXPECT_LT(worstDelay, 0.05 * kSlack) << "worst push-to-arrival delay";
  EXPECT_LT(worstGap, 0.06 + 0.05 * kSlack) << "worst gap between two arrivals";
  EXPECT_GT(killedHeard, 0) << "the killed station was hearing the task";
  EXPECT_LT(killedHeard, frames);
  // The dead station was still told to leave and to close.
  EXPECT_TRUE(WaitFor([&] { return Counted("close-33") == 1; }, 2000));
  EXPECT_EQ(Counted("exit"), 6);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore; }, 5000, 20));

  double offlineAt = 0;
  ASSERT_TRUE(WaitFor([&] { return FindState(33, false, killedAt, &offlineAt); }, 70000, 50));
  // The last report left at most a second before the kill; the sweep runs
  // every 3 s.
  EXPECT_GT(offlineAt - killedAt, 58.5);
  EXPECT_LT(offlineAt - killedAt, 64.5 + kSlack);
  const int othersOffline = FindState(34, false, 0) + FindState(35, false, 0);
  EXPECT_EQ(othersOffline, 0);
  Record("killed_station",
         "stations=3\nframes=" + std::to_string(frames) +
             "\nkilled_heard_before_kill=" + std::to_string(killedHeard) +
             "\nsurvivor_frames_received=" +
             std::to_string(AudioCount(*stations[1].fake, "225.0.0.1")) + "," +
             std::to_string(AudioCount(*stations[2].fake, "225.0.0.1")) +
             "\nworst_delay_ms=" + Fixed(worstDelay * 1000, 1) +
             "\nworst_gap_ms=" + Fixed(worstGap * 1000, 1) +
             "\nclose_to_killed=" + std::to_string(Counted("close-33")) +
             "\noffline_after_kill_ms=" +
             std::to_string(static_cast<int>((offlineAt - killedAt) * 1000)) +
             "\nothers_offline=" + std::to_string(othersOffline) + "\ncommand=scripts/test -- -R "
             "lab.TaskFaults.StationKilledMidBroadcastLeavesTheOthersUndisturbed\n");
}

// What the library does under load, measured in a child process that
// starts it, drives it and then stops it: the child must be the whole life
// of the library so that its exit is the library's.
struct LoadFigures {
  int tasks = 0, broadcasting = 0, pushers = 0;
  long long pushesBefore = 0, refusedBefore = 0, pushesAfter = 0, acceptedAfter = 0;
  long long monitorCallbacks = 0;
  long deinitMs = -1, threadsLeft = -1, statusCallbacks = 0;
  int deinitResult = -99;
};

// The names of this process's threads, for a report.
std::string ThreadNames() {
  std::string out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) out += (out.empty() ? "" : ",") + name;
  }
  closedir(dir);
  return out;
}

std::atomic<long long> g_monitorCallbacks{0};
void OnZoneAudio(int, int, unsigned char*, int) { ++g_monitorCallbacks; }

void DriveAndStop(int tasks, int pushers, const std::string& out) {
  // ThreadSanitizer starts a thread of its own with the first thread of
  // the process: have it running before counting.
  // A joined thread can still be listed for a moment after the join
  // returns, while the kernel reaps it: count once the figure holds still.
  std::thread([] {}).join();
  long threadsBefore = ThreadCount();
  for (int settled = 0, tries = 0; settled < 5 && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long now = ThreadCount();
    settled = now == threadsBefore ? settled + 1 : 0;
    threadsBefore = now;
  }
  LoadFigures f;
  f.tasks = tasks;
  f.pushers = pushers;
  Orva_SetDeviceCallback(OnStation, nullptr, nullptr, OnTaskStatus, OnZoneAudio, nullptr, nullptr);
  Orva_AddDevice(33, 1, orva::lab::HostIp(1).c_str());
  Orva_AddDevice(34, 1, orva::lab::HostIp(2).c_str());
  Orva_AddDevice(36, 0, faults::SubnetIp(41).c_str());
  WaitFor([] { return FindState(33, true, 0) && FindState(34, true, 0) && FindState(36, true, 0); },
          5000);
  Orva_MonitorZone(36, 1, 1);
  for (int id = 1; id <= tasks; ++id) {
    const char zones[] = "0021FF;0022FF";
    Orva_StartAudioStreamTask(id, 80, 100, 0, zones, 0);
  }
  WaitFor(
      [&] {
        for (int id = 1; id <= tasks; ++id)
          if (Orva_GetTaskStatus(id) != 2) return false;
        return true;
      },
      static_cast<int>(10000 * kSlack), 20);
  for (int id = 1; id <= tasks; ++id) f.broadcasting += Orva_GetTaskStatus(id) == 2;

  // Host threads push 20 ms blocks in real time, each into its share of the
  // tasks, until well after the stop.
  std::atomic<bool> stopped{false}, end{false};
  std::atomic<long long> before{0}, refused{0}, after{0}, accepted{0};
  const std::vector<short> pcm = TestPcm(882 * 50, 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < pushers; ++t)
    threads.emplace_back([&, t] {
      Clock::time_point next = Clock::now();
      for (int block = 0; !end.load(); ++block) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(20);
        unsigned char* data =
            reinterpret_cast<unsigned char*>(const_cast<short*>(pcm.data())) + (block % 50) * 1764;
        for (int id = 1 + t; id <= tasks; id += pushers) {
          const bool late = stopped.load();
          const int r = Orva_SendAudioStreamProc(id, data, 1764);
          if (late) {
            ++after;
            accepted += r != -1;
          } else {
            ++before;
            refused += r != 0;
          }
        }
      }
    });
  WaitFor([] { return g_monitorCallbacks.load() >= 20; }, static_cast<int>(5000 * kSlack));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.monitorCallbacks = g_monitorCallbacks.load();

  const Clock::time_point start = Clock::now();
  f.deinitResult = Orva_Deinitialize();
  f.deinitMs = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  stopped = true;
  // Only the main thread and the pushers may be left.
  WaitFor([&] { return ThreadCount() <= threadsBefore + pushers; }, 1000, 10);
  f.threadsLeft = ThreadCount() - threadsBefore - pushers;
  const std::string names = ThreadNames();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  end = true;
  for (std::thread& t : threads) t.join();
  f.pushesBefore = before;
  f.refusedBefore = refused;
  f.pushesAfter = after;
  f.acceptedAfter = accepted;
  {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const StatusEvent& e : Events()) f.statusCallbacks += e.status == 0;
  }
  std::ofstream(out) << "tasks=" << f.tasks << "\nbroadcasting=" << f.broadcasting
                     << "\npushers=" << f.pushers << "\npushes_before=" << f.pushesBefore
                     << "\nrefused_before=" << f.refusedBefore
                     << "\npushes_after=" << f.pushesAfter
                     << "\naccepted_after=" << f.acceptedAfter
                     << "\nmonitor_callbacks=" << f.monitorCallbacks
                     << "\ndeinitialize_result=" << f.deinitResult
                     << "\ndeinitialize_ms=" << f.deinitMs << "\nthreads_left=" << f.threadsLeft
                     << "\nended_callbacks=" << f.statusCallbacks
                     << "\nthread_names=" << names << "\n";
}

std::map<std::string, std::string> ReadFigures(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

long long Figure(const std::map<std::string, std::string>& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? -1000000 : atoll(it->second.c_str());
}

// Many stream tasks pushed by host threads, status stations reporting and a
// zone monitor receiving, then Orva_Deinitialize from the host: it returns
// within its bound with no library thread left, later pushes are refused,
// every task still closes its stations, and the process exits with status 0
// and nothing from the sanitizers.
TEST_F(TaskFaults, DeinitializeUnderFullLoadReturnsInTimeAndTheProcessExitsCleanly) {
  // Under the sanitizers each sender costs several times its CPU; fewer
  // tasks keep the suite's timing tests that run alongside undisturbed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int tasks = 32;
#else
  const int tasks = 100;
#endif
  const int pushers = 4;
  std::vector<std::unique_ptr<FakeDevice>> play;
  for (int host : {1, 2}) {
    play.emplace_back(new FakeDevice(host, {"playstation", "--id", std::to_string(32 + host),
                                            "--push-interval", "1"}));
  }
  const std::string zoneIp = faults::SubnetIp(41);
  ASSERT_TRUE(faults::AddAddress(2, zoneIp));
  FakeDevice zone(2, zoneIp, {"zone-station", "--id", "36", "--push-interval", "1"});
  for (auto& p : play) {
    ASSERT_TRUE(p->WaitReady());
    ASSERT_TRUE(p->Ok("{\"op\": \"mode\", \"mode\": \"accept\", \"keep\": false}"));
  }
  ASSERT_TRUE(zone.WaitReady());
  ASSERT_TRUE(zone.Ok("{\"op\": \"zones\", \"groups\": {\"1\": \"239.1.1.2\"}}"));
  ASSERT_TRUE(zone.Ok("{\"op\": \"stream\", \"hold\": true, \"slot\": 0, \"group\": \"239.1.1.2\", "
                      "\"count\": 500, \"seed\": 4, \"interval\": 0.04}",
                      20000));
  ASSERT_TRUE(zone.Ok("{\"op\": \"stream_go\"}"));

  // Fork before the library starts, so the child starts it afresh; its
  // standard error is kept for the sanitizers' reports.
  const std::string figures = "load.txt", errors = "load-stderr.txt";
  const pid_t child = fork();
  if (child == 0) {
    FILE* err = freopen(errors.c_str(), "w", stderr);
    (void)err;
    DriveAndStop(tasks, pushers, figures);
    exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; },
                             static_cast<int>(60000 * kSlack), 20);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not exit";
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  std::stringstream stderrText;
  stderrText << std::ifstream(errors).rdbuf();
  const std::string report = stderrText.str();
  const bool sanitizerReport = report.find("Sanitizer") != std::string::npos ||
                               report.find("runtime error") != std::string::npos;
  EXPECT_FALSE(sanitizerReport) << report.substr(0, 4000);

  const std::map<std::string, std::string> f = ReadFigures(figures);
  ASSERT_FALSE(f.empty()) << "the child wrote no figures";
  EXPECT_EQ(Figure(f, "broadcasting"), tasks);
  EXPECT_GT(Figure(f, "pushes_before"), 0);
  EXPECT_GT(Figure(f, "monitor_callbacks"), 0) << "the monitor received";
  EXPECT_EQ(Figure(f, "deinitialize_result"), 0);
  EXPECT_GE(Figure(f, "deinitialize_ms"), 0);
  EXPECT_LT(Figure(f, "deinitialize_ms"), 5500) << "the library's bound is about 5 s";
  EXPECT_EQ(Figure(f, "threads_left"), 0) << f.at("thread_names");
  EXPECT_GT(Figure(f, "pushes_after"), 0);
  EXPECT_EQ(Figure(f, "accepted_after"), 0) << "a stopped library takes no audio (-1)";
  EXPECT_EQ(Figure(f, "ended_callbacks"), tasks) << "every task told the host it ended";
  // Each task still told both stations to leave and to close.
  for (auto& p : play) {
    EXPECT_TRUE(WaitFor([&] { return p->Count(0x0101) == tasks; }, 3000)) << p->Count(0x0101);
    const std::vector<long long> exits = AllNumbers(p->Request("{\"op\": \"audio\"}"), "exits");
    long long sum = 0;
    for (long long e : exits) sum += e;
    EXPECT_EQ(sum, 4LL * tasks) << "two rounds to each of two stations, per task";
  }
  Record("deinit_load",
         "tasks=" + std::to_string(tasks) + "\npushers=" + std::to_string(pushers) +
             "\nmonitor_callbacks=" + std::to_string(Figure(f, "monitor_callbacks")) +
             "\ndeinitialize_ms=" + std::to_string(Figure(f, "deinitialize_ms")) +
             "\nthreads_left=" + std::to_string(Figure(f, "threads_left")) +
             "\npushes_after=" + std::to_string(Figure(f, "pushes_after")) +
             "\naccepted_after=" + std::to_string(Figure(f, "accepted_after")) +
             "\nexit_status=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
             "\nsanitizer_report=" + (sanitizerReport ? "yes" : "no") +
             "\ncommand=scripts/test -- -R "
             "lab.TaskFaults.DeinitializeUnderFullLoadReturnsInTimeAndTheProcessExitsCleanly\n");
}

}  // namespace
