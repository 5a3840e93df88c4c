// Stream tasks end to end: the library on host 0 broadcasts to fake play
// stations on the other lab hosts, which check the audio bit for bit with
// the reference coder.
#include <dirent.h>
#include <linux/io_uring.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>

#include "lab/broadcast_helpers.h"

namespace {

using namespace broadcast;

// The group of channel 0, which the first task gets while no other task holds a channel.
const char kGroup0[] = "225.0.0.1";

TEST(Broadcast, StreamTaskIsTriggeredAndArrivesBitExact) {
  RegisterCallbacks();
  auto station = StartStation(1, 33, "accept");
  const int frames = 30;
  const std::vector<short> pcm = TestPcm(2048 * frames);
  const std::string path = WriteFile("stream.pcm", pcm.data(), pcm.size() * 2);
  const char zones[] = "002103";
  ASSERT_EQ(Orva_StartAudioStreamTask(7, 50, 200, 0, zones, 1), 0);
  ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(7) == 2; }, 8000));

  // The play request, byte by byte.
  const std::vector<std::string> requests = RequestHex(*station);
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<unsigned char> p = Unhex(requests[0]);
  ASSERT_EQ(p.size(), 66u);
  EXPECT_EQ(Le16(p, 0), 1u) << "first sequence number";
  EXPECT_EQ(Le16(p, 2), 0u);
  EXPECT_EQ(Le16(p, 4), 56u) << "wire priority 256 - 200";
  EXPECT_EQ(p[6], 1);
  EXPECT_EQ(p[7], 1);
  EXPECT_EQ(p[8], 0x03) << "dry contact carries the zone mask";
  EXPECT_EQ(Le32(p, 9), 0u);
  EXPECT_EQ(Le32(p, 13), 7u);
  EXPECT_EQ(Le32(p, 17), 7u);
  EXPECT_EQ(Le32(p, 21), 3u);
  EXPECT_EQ(p[25], 0) << "recovery";
  EXPECT_EQ(Le16(p, 29), 0xFFFFu);
  EXPECT_EQ(Le32(p, 38), 3u) << "zone mask";
  EXPECT_EQ(Le32(p, 50), 32u);
  EXPECT_EQ(Le32(p, 54), 0xE1000001u) << "channel 0 is the first multicast address";
  EXPECT_EQ(Le32(p, 58), 28100u);
  EXPECT_EQ(Le32(p, 62), 9500u) << "source id";
  const std::string req = station->Request("{\"op\": \"requests\"}");
  EXPECT_EQ(JsonNumber(req, "source"), 9500);
  EXPECT_EQ(JsonNumber(req, "target"), 33);
  EXPECT_EQ(JsonNumber(req, "length"), 66);
  EXPECT_EQ(JsonNumber(req, "version"), 3);

  // Uneven blocks, paced loosely: the sender must cut exact frames anyway.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
  EXPECT_EQ(PushAll(7, bytes, pcm.size() * 2, 1764, 2), 0);
  EXPECT_TRUE(WaitFor([&] { return AudioCount(*station, kGroup0) >= frames; }, 5000));
  ASSERT_EQ(Orva_StopTask(7), 0);
  ASSERT_TRUE(WaitFor([] { return SawStatus(7, 0); }, 2000));
  EXPECT_EQ(Orva_GetTaskStatus(7), 0);

  const Verdict v = Verify(*station, kGroup0, path, 50);
  EXPECT_EQ(v.expected, frames);
  EXPECT_EQ(v.received, frames) << "none lost, none duplicated";
  EXPECT_EQ(v.matched, frames) << "first differing packet " << v.firstBad;
  EXPECT_EQ(StatusesOf(7), (std::vector<int>{1, 2, 0}));

  // Two rounds of exit packets, then one close request.
  ASSERT_TRUE(WaitFor([&] { return station->Count(0x0101) == 1; }, 2000));
  EXPECT_EQ(ExitCount(*station, kGroup0), 2);
  const std::string audio = station->Request("{\"op\": \"audio\"}");
  EXPECT_EQ(JsonNumber(audio, "size"), 1052);
  EXPECT_EQ(JsonNumber(audio, "target"), 33);
  EXPECT_EQ(JsonNumber(audio, "length"), 1032);
  const std::vector<std::string> close =
      JsonStrings(station->Request("{\"op\": \"received\", \"command\": 257}"), "hex");
  ASSERT_EQ(close.size(), 1u);
  const std::vector<unsigned char> c = Unhex(close[0]);
  EXPECT_EQ(c[2], 0) << "close audio carries version 0";
  EXPECT_EQ(Le16(c, 16), 8u);
  EXPECT_EQ(Le32(c, 18), 7u);
  EXPECT_EQ(Le32(c, 22), 3u);
}

TEST(Broadcast, Format1InputArrivesConvertedAndRecoveryKeepsStationsJoined) {
  RegisterCallbacks();
  ASSERT_EQ(Orva_SetAudioStreamFormat(1), 0);
  auto station = StartStation(1, 33, "accept");
  // 20 ms chunks of 441 samples; 50 chunks make 21 full 44.1 kHz frames.
  const int chunks = 50;
  const std::vector<short> pcm = TestPcm(441 * chunks, 7);
  const std::string path = WriteFile("stream22k.pcm", pcm.data(), pcm.size() * 2);
  const char zones[] = "0021FF";
  ASSERT_EQ(Orva_StartAudioStreamTask(8, 100, 100, 1, zones, 0), 0);
  ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(8) == 2; }, 8000));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
  EXPECT_EQ(PushAll(8, bytes, pcm.size() * 2, 882, 3), 0);
  const long long frames = chunks * 1764 / 4096;
  EXPECT_TRUE(WaitFor([&] { return AudioCount(*station, kGroup0) >= frames; }, 5000));
  ASSERT_EQ(Orva_StopTask(8), 0);
  ASSERT_TRUE(WaitFor([] { return SawStatus(8, 0); }, 2000));
  const Verdict v = Verify(*station, kGroup0, path, 100, 22050);
  EXPECT_EQ(v.expected, frames);
  EXPECT_EQ(v.received, frames);
  EXPECT_EQ(v.matched, frames) << "first differing packet " << v.firstBad;
  ASSERT_TRUE(WaitFor([&] { return station->Count(0x0101) == 1; }, 2000));
  EXPECT_EQ(ExitCount(*station, kGroup0), 0) << "recovery 1 sends no exit packet";
  const std::vector<unsigned char> p = Unhex(RequestHex(*station).at(0));
  EXPECT_EQ(p[25], 1);
  EXPECT_EQ(p[6], 0);
  EXPECT_EQ(p[8], 0) << "no dry contact, no mask byte";
}

TEST(Broadcast, RefusingAndSilentStationsFailTheTask) {
  RegisterCallbacks();
  auto refusing = StartStation(1, 33, "refuse");
  auto silent = StartStation(2, 34, "silent");
  const char refused[] = "0021FF";
  const char unanswered[] = "0022FF";
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(Orva_StartAudioStreamTask(21, 100, 100, 0, refused, 0), 0);
  ASSERT_EQ(Orva_StartAudioStreamTask(22, 100, 100, 0, unanswered, 0), 0);
  ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(21) == -3; }, 5000));
  const double refusedAfter = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(22) == -3; }, 6000));
  const double silentAfter = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(refusedAfter, 2.0);
  EXPECT_GE(silentAfter, 4.0);
  EXPECT_LT(silentAfter, 5.0);
  EXPECT_EQ(StatusesOf(21), (std::vector<int>{1, -3}));
  EXPECT_EQ(StatusesOf(22), (std::vector<int>{1, -3}));
  EXPECT_EQ(PlayRequests(*refusing), 1);
  EXPECT_EQ(PlayRequests(*silent), 1);
  // A failed task holds no channel: pushes find none.
  unsigned char block[64] = {};
  EXPECT_EQ(Orva_SendAudioStreamProc(21, block, 64), -2);
  // The failed entry counts in the table but not as running; a stop clears
  // it and tells the host 0 itself.
  int ids[4] = {};
  EXPECT_EQ(Orva_GetRunningTasks(ids, 4), 2);
  ASSERT_EQ(Orva_StopTask(21), 0);
  EXPECT_EQ(StatusesOf(21), (std::vector<int>{1, -3, 0}));
  EXPECT_EQ(Orva_GetTaskStatus(21), 0);
  // No close request for a task that never started.
  EXPECT_EQ(refusing->Count(0x0101), 0);
}

TEST(Broadcast, InvalidArgumentsAreRefusedInOrder) {
  RegisterCallbacks();
  ASSERT_EQ(Orva_AddDevice(33, 1, orva::lab::HostIp(1).c_str()), 0);
  struct Case {
    int taskId, volume, priority, recovery;
    const char* zones;
    int dry, result;
    const char* why;
  } cases[] = {
      {0, 100, 100, 0, "0021FF", 0, -1, "task id 0"},
      {50001, 100, 100, 0, "0021FF", 0, -1, "task id above 50000"},
      {1, 100, 55, 0, "bad", 0, -1, "priority checked before zones"},
      {1, 100, 256, 0, "0021FF", 0, -1, "priority 256"},
      {1, 100, 100, 0, "002100", 0, -1, "zone mask 0"},
      {1, 100, 100, 0, "0022FF", 0, -1, "no registered station named"},
      {1, 100, 100, 0, nullptr, 0, -1, "null zones"},
      {1, 101, 100, 0, "0021FF", 0, -1, "volume 101"},
      {1, -1, 100, 0, "0021FF", 0, -1, "volume -1"},
      {1, 100, 100, 2, "0021FF", 0, -1, "recovery 2"},
      {1, 100, 100, 0, "0021FF", 2, -1, "dry contact 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Orva_StartAudioStreamTask(c.taskId, c.volume, c.priority, c.recovery, c.zones,
                                        c.dry),
              c.result)
        << c.why;
  }
  EXPECT_TRUE(StatusesOf(1).empty()) << "a refused task changes no status";
  EXPECT_EQ(Orva_GetTaskStatus(0), -1);
  EXPECT_EQ(Orva_GetTaskStatus(50001), -1);
  EXPECT_EQ(Orva_GetTaskStatus(123), 0);
  EXPECT_EQ(Orva_StopTask(0), -1);
  int ids[2];
  EXPECT_EQ(Orva_GetRunningTasks(nullptr, 2), -1);
  EXPECT_EQ(Orva_GetRunningTasks(ids, 0), -1);
  unsigned char block[8] = {};
  EXPECT_EQ(Orva_SendAudioStreamProc(1, nullptr, 8), -1);
  EXPECT_EQ(Orva_SendAudioStreamProc(1, block, 0), -1);
  EXPECT_EQ(Orva_SendAudioStreamProc(1, block, 8), -2) << "no such task";
  // Stopping an id never used tells the host 0 at once.
  EXPECT_EQ(Orva_StopTask(999), 0);
  EXPECT_EQ(StatusesOf(999), (std::vector<int>{0}));
}

// The io_uring instances this process holds open.
int IoUringFds() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    char target[64] = {0};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
        strcmp(target, "anon_inode:[io_uring]") == 0)
      ++n;
  }
  closedir(dir);
  return n;
}

// Whether this kernel lets the process make an io_uring.
bool KernelHasIoUring() {
  io_uring_params params;
  memset(&params, 0, sizeof(params));
  const int fd = static_cast<int>(syscall(__NR_io_uring_setup, 1, &params));
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Enough tasks that the senders code many frames side by side, each with
// its own audio and volume, pushed in rounds so that frames of many tasks
// complete at once: every task's packets arrive bit-exact and in order.
// The senders hand a batch to the kernel in one call through an io_uring
// where they can; the suite runs this test a second time with
// ORVA_IO_URING=0, where they send one call a datagram.
TEST(Broadcast, ManyTasksCodedSideBySideEachArriveBitExact) {
  RegisterCallbacks();
  auto station = StartStation(1, 33, "accept");
  const int tasks = 24;
  const int frames = 8;
  const char zones[] = "002101";
  std::vector<std::vector<short>> pcm;
  std::vector<std::string> paths;
  for (int t = 0; t < tasks; ++t) {
    pcm.push_back(TestPcm(2048 * frames, 100 + t));
    paths.push_back(WriteFile("many" + std::to_string(t) + ".pcm", pcm[t].data(),
                              pcm[t].size() * 2));
    // One after the other, so that task t holds channel t and its group.
    ASSERT_EQ(Orva_StartAudioStreamTask(100 + t, 100 - 2 * t, 100, 0, zones, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return Orva_GetTaskStatus(100 + t) == 2; }, 8000)) << t;
  }
  const size_t bytes = 2048 * 2 * frames;
  for (size_t at = 0; at < bytes; at += 1764) {
    const size_t n = bytes - at < 1764 ? bytes - at : 1764;
    for (int t = 0; t < tasks; ++t)
      ASSERT_EQ(Orva_SendAudioStreamProc(
                    100 + t, reinterpret_cast<unsigned char*>(pcm[t].data()) + at,
                    static_cast<int>(n)),
                0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int t = 0; t < tasks; ++t) {
    const std::string group = "225.0.0." + std::to_string(t + 1);
    EXPECT_TRUE(WaitFor([&] { return AudioCount(*station, group) >= frames; }, 5000)) << group;
  }
  const char* setting = getenv("ORVA_IO_URING");
  const bool ringsOff = setting != nullptr && strcmp(setting, "0") == 0;
  if (ringsOff || !KernelHasIoUring())
    EXPECT_EQ(IoUringFds(), 0) << "the senders sent one call a datagram";
  else
    EXPECT_GE(IoUringFds(), 1) << "the senders sent through a ring";
  for (int t = 0; t < tasks; ++t) Orva_StopTask(100 + t);
  for (int t = 0; t < tasks; ++t) {
    const std::string group = "225.0.0." + std::to_string(t + 1);
    const Verdict v = Verify(*station, group, paths[t], 100 - 2 * t);
    EXPECT_EQ(v.received, frames) << group << ": none lost, none duplicated";
    EXPECT_EQ(v.matched, frames) << group << ": first differing packet " << v.firstBad;
  }
  EXPECT_TRUE(WaitFor([] { return Orva_GetRunningTasks(nullptr, 0) == -1; }, 3000));
}

// Frames that wait for a busy sender leave in the order of their channels,
// whatever order their pushes completed them in, so that a task's frame
// takes about the same place in every burst and its packets keep their
// spacing. Each round brings every task to two bytes short of a frame, then,
// in a new shuffled order, completes that frame and pushes seven more, far
// faster than the senders send; the station's kernel time stamps give the
// order of departure.
TEST(Broadcast, WaitingFramesLeaveInTheOrderOfTheirChannels) {
  RegisterCallbacks();
  auto station = StartStation(1, 33, "accept");
  const int tasks = 64;
  const int rounds = 4;
  const int framesPerRound = 8;
  const char zones[] = "002101";
  for (int t = 0; t < tasks; ++t) {
    // One after the other, so that task t holds channel t.
    ASSERT_EQ(Orva_StartAudioStreamTask(100 + t, 90, 100, 0, zones, 0), 0);
    ASSERT_TRUE(WaitFor([&] { return Orva_GetTaskStatus(100 + t) == 2; }, 8000)) << t;
  }
  std::vector<short> pcm = TestPcm(2048, 7);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(pcm.data());
  std::mt19937 shuffle(20270102);
  std::vector<int> order(tasks);
  std::iota(order.begin(), order.end(), 0);
  // When each round's last push returned, on the clock of the kernel's
  // time stamps.
  std::vector<double> pushed(rounds);
  for (int r = 0; r < rounds; ++r) {
    for (int t = 0; t < tasks; ++t) ASSERT_EQ(Orva_SendAudioStreamProc(100 + t, bytes, 4094), 0);
    std::shuffle(order.begin(), order.end(), shuffle);
    for (int t : order) {
      ASSERT_EQ(Orva_SendAudioStreamProc(100 + t, bytes + 4094, 2), 0);
      for (int f = 1; f < framesPerRound; ++f)
        ASSERT_EQ(Orva_SendAudioStreamProc(100 + t, bytes, 4096), 0);
    }
    pushed[r] = std::chrono::duration<double>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  const int frames = rounds * framesPerRound;
  std::vector<std::vector<double>> arrived(tasks);
  for (int t = 0; t < tasks; ++t) {
    const std::string group = "225.0.0." + std::to_string(t + 1);
    ASSERT_TRUE(WaitFor([&] { return AudioCount(*station, group) >= frames; }, 5000)) << group;
    arrived[t] = ParseTimes(station->Request("{\"op\": \"times\", \"group\": \"" + group +
                                             "\", \"kernel\": true}"));
    ASSERT_EQ(arrived[t].size(), static_cast<size_t>(frames)) << group;
  }
  for (int t = 0; t < tasks; ++t) Orva_StopTask(100 + t);
  // Channels are shared out between two senders by parity. Once a round's
  // pushes are all in (and the batch a sender had in hand is gone), each
  // sender goes over its channels again and again, one frame each, lowest
  // first: in its frames by time of departure the channel falls only where
  // a new pass begins, about once per 32 frames. A sender that followed the
  // order of the pushes would repeat that shuffled order, the channel
  // falling at every other frame. The station stamps datagrams on the way
  // in, so a sending thread moved to another processor in mid-burst may
  // see two of its datagrams stamped the other way round: falls are
  // counted, and allowed up to one frame in eight.
  int counted = 0, falls = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int parity = 0; parity < 2; ++parity) {
      std::vector<std::pair<double, int>> departures;
      for (int t = parity; t < tasks; t += 2)
        for (int f = r * framesPerRound; f < (r + 1) * framesPerRound; ++f)
          if (arrived[t][f] > pushed[r] + 0.0005) departures.push_back({arrived[t][f], t});
      std::sort(departures.begin(), departures.end());
      for (size_t i = 1; i < departures.size(); ++i)
        if (departures[i].second < departures[i - 1].second) ++falls;
      counted += static_cast<int>(departures.size());
    }
  }
  ASSERT_GE(counted, 400) << "too few frames left after their round's pushes to judge";
  EXPECT_LE(falls * 8, counted) << "the channel fell " << falls << " times in " << counted
                                << " frames by time of departure";
  EXPECT_TRUE(WaitFor([] { return Orva_GetRunningTasks(nullptr, 0) == -1; }, 3000));
}

}  // namespace

namespace {

using namespace broadcast;

TEST(BroadcastShutdown, DeinitializeEndsARunningTaskWhichStillClosesItsStations) {
  RegisterCallbacks();
  auto station = StartStation(1, 33, "accept");
  const char zones[] = "0021FF";
  ASSERT_EQ(Orva_StartAudioStreamTask(17, 100, 100, 0, zones, 0), 0);
  ASSERT_TRUE(WaitFor([] { return Orva_GetTaskStatus(17) == 2; }, 8000));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Orva_Deinitialize(), 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0)
      << "the task thread leaves within its status poll";
  EXPECT_TRUE(SawStatus(17, 0));
  ASSERT_TRUE(WaitFor([&] { return station->Count(0x0101) == 1; }, 2000));
  EXPECT_EQ(ExitCount(*station, "225.0.0.1"), 2);
  unsigned char block[64] = {};
  EXPECT_EQ(Orva_SendAudioStreamProc(17, block, 64), -1) << "a stopping library takes no audio";
}

}  // namespace
