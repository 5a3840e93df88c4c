// Every export misused the way a host can misuse it: null pointers,
// out-of-range values, calls before the start and after Orva_Deinitialize,
// and many host threads at once. Each call must come back, soon, with one of
// the codes its header documents.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvasdk.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, from the steady clock, so a change of the system time cannot
// disturb the limits.
long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Runs fn on its own thread and waits at most timeoutMs. A call that does
// not come back is a deadlock: the process ends at once with the name of the
// work, since nothing can unblock the stuck thread.
void RunBounded(const char* what, int timeoutMs, const std::function<void()>& fn) {
  // The worker uses these locals by reference, so this function may return only after the join.
  // The time-out path never returns, which keeps that rule.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread worker([&] {
    // Runs without the mutex; otherwise the waiter could not wake to report a time-out while fn is
    // stuck. An exception leaving fn would end the process through std::terminate.
    fn();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  // The predicate covers work that finished before the wait began, as well as spurious wake-ups.
  if (!cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done; })) {
    fprintf(stderr, "%s did not return within %d ms\n", what, timeoutMs);
    fflush(stderr);
    // _exit skips static destructors and exit handlers, which could themselves block on whatever
    // the stuck thread holds. It flushes no streams either, hence the fflush before it.
    _exit(3);
  }
  lock.unlock();
  // done is set, so fn has returned and only the end of the thread is awaited. Results that fn
  // wrote through references can be read once this returns.
  worker.join();
}

// One misuse of one export, with the codes its header allows for it.
struct Misuse {
  // Names the row in failure messages and in RunBounded's time-out report.
  const char* what;
  // Takes no arguments, so exports with different signatures fit in one table; each lambda
  // supplies its own bad values.
  std::function<int()> call;
  // More than one code is listed where the export may refuse on different grounds, such as a bad
  // array and an unknown device in the same call.
  std::vector<int> allowed;
};

bool Allowed(const Misuse& m, int result) {
  return std::find(m.allowed.begin(), m.allowed.end(), result) != m.allowed.end();
}

// Arguments that the header documents as bad, for every export that takes
// any. Nothing here names a registered device, so no call waits for an
// answer.
std::vector<Misuse> BadArguments() {
  // These are static for two reasons: lambdas without captures can name them, and they outlive
  // this function, which returns before any row is called.
  static const char emptyZones[] = "";
  // Four characters and no semicolon, where a full entry such as "0021FF;" has six and a
  // semicolon.
  static const char badZones[] = "0021";
  static const char zeroMask[] = "002100;";
  static const char unknownStation[] = "0021FF;";
  static int volumes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Differs from volumes only at index 3, where 20 replaces 4, so that one element makes the array
  // bad.
  static int badVolumes[8] = {1, 2, 3, 20, 5, 6, 7, 8};
  static unsigned char pcm[64];
  static int ids[4];
  static int state, peer;
  static char text[16];
  // Range rows sit just past an edge: node ids 9499 and 10000, priorities 0 and 256, task ids 0
  // and 50001. The "unknown" rows hold only while the named device is not registered, so a test
  // must run the table before it adds device 33. A new row must keep to this or it may wait for a
  // device's answer.
  return {
      {"SetNodeID below range", [] { return Orva_SetNodeID(9499); }, {-1}},
      {"SetNodeID above range", [] { return Orva_SetNodeID(10000); }, {-1}},
      {"SetNodeID negative", [] { return Orva_SetNodeID(-9500); }, {-1}},
      {"SetAudioStreamFormat 2", [] { return Orva_SetAudioStreamFormat(2); }, {-1}},
      {"SetAudioStreamFormat -1", [] { return Orva_SetAudioStreamFormat(-1); }, {-1}},
      {"SetFirstMulticastIP null", [] { return Orva_SetFirstMulticastIP(nullptr); }, {-1}},
      {"SetFirstMulticastIP empty", [] { return Orva_SetFirstMulticastIP(""); }, {-1}},
      {"SetFirstMulticastIP unicast", [] { return Orva_SetFirstMulticastIP("10.213.0.1"); }, {-1}},
      {"SetNIC null", [] { return Orva_SetNIC(nullptr); }, {-1}},
      {"SetNIC loopback", [] { return Orva_SetNIC("127.0.0.1"); }, {-1}},
      {"SetNIC multicast", [] { return Orva_SetNIC("225.1.1.1"); }, {-1}},
      {"SleepEnd null record", [] { return Orva_SleepEnd(20, nullptr); }, {-1}},
      {"EnableCallbackLog 2", [] { return Orva_EnableCallbackLog(2); }, {-1}},
      {"EnableCallbackLog -1", [] { return Orva_EnableCallbackLog(-1); }, {-1}},
      {"AddDevice type -1", [] { return Orva_AddDevice(33, -1, "10.213.0.50"); }, {-1}},
      {"AddDevice type 11", [] { return Orva_AddDevice(33, 11, "10.213.0.50"); }, {-1}},
      {"AddDevice station id 0", [] { return Orva_AddDevice(0, 1, "10.213.0.50"); }, {-1}},
      {"AddDevice station id 1000", [] { return Orva_AddDevice(1000, 0, "10.213.0.50"); }, {-1}},
      {"AddDevice paging id 4999", [] { return Orva_AddDevice(4999, 2, "10.213.0.50"); }, {-1}},
      {"AddDevice terminal id 6000", [] { return Orva_AddDevice(6000, 10, ""); }, {-1}},
      {"AddDevice AUX id 8000", [] { return Orva_AddDevice(8000, 3, "10.213.0.50"); }, {-1}},
      {"AddDevice null address", [] { return Orva_AddDevice(33, 1, nullptr); }, {-1}},
      {"AddDevice empty address", [] { return Orva_AddDevice(33, 1, ""); }, {-1}},
      {"AddDevice loopback", [] { return Orva_AddDevice(33, 1, "127.0.0.1"); }, {-1}},
      {"AddDevice multicast", [] { return Orva_AddDevice(33, 1, "239.1.1.1"); }, {-1}},
      {"RemoveDevice unknown", [] { return Orva_RemoveDevice(33); }, {-1}},
      {"RemoveDevice negative", [] { return Orva_RemoveDevice(-1); }, {-1}},
      {"SetVolume null", [] { return Orva_SetVolume(33, nullptr); }, {-1, -2}},
      {"SetVolume out of range", [] { return Orva_SetVolume(33, badVolumes); }, {-1, -2}},
      {"SetVolume unknown", [] { return Orva_SetVolume(33, volumes); }, {-1}},
      {"GetVolume unknown", [] { return Orva_GetVolume(33); }, {-1}},
      {"CloseZones null", [] { return Orva_CloseZones(nullptr); }, {-1}},
      {"CloseZones empty", [] { return Orva_CloseZones(""); }, {-1}},
      {"CloseZones short entry", [] { return Orva_CloseZones("21FF"); }, {-1}},
      {"CloseZones zero mask", [] { return Orva_CloseZones("002100;"); }, {-1}},
      {"EnterVAMode id 0", [] { return Orva_EnterVAMode(0, 10); }, {-1}},
      {"EnterVAMode id 1000", [] { return Orva_EnterVAMode(1000, 10); }, {-1}},
      {"EnterVAMode priority 0", [] { return Orva_EnterVAMode(33, 0); }, {-1}},
      {"EnterVAMode priority 256", [] { return Orva_EnterVAMode(33, 256); }, {-1}},
      {"EnterVAMode unknown", [] { return Orva_EnterVAMode(33, 10); }, {-1}},
      {"ExitVAMode id -5", [] { return Orva_ExitVAMode(-5, 10); }, {-1}},
      {"ExitVAMode priority -1", [] { return Orva_ExitVAMode(33, -1); }, {-1}},
      {"GetDeviceVersion unknown", [] { return Orva_GetDeviceVersion(33, text, sizeof(text)); }, {-1}},
      {"GetDeviceVersion null", [] { return Orva_GetDeviceVersion(33, nullptr, 16); }, {-1}},
      {"GetDeviceVersion size -1", [] { return Orva_GetDeviceVersion(33, text, -1); }, {-1}},
      {"StopTask 0", [] { return Orva_StopTask(0); }, {-1}},
      {"StopTask 50001", [] { return Orva_StopTask(50001); }, {-1}},
      {"GetTaskStatus 0", [] { return Orva_GetTaskStatus(0); }, {-1}},
      {"GetTaskStatus 50001", [] { return Orva_GetTaskStatus(50001); }, {-1}},
      {"GetRunningTasks null", [] { return Orva_GetRunningTasks(nullptr, 4); }, {-1}},
      {"GetRunningTasks count 0", [] { return Orva_GetRunningTasks(ids, 0); }, {-1}},
      {"GetRunningTasks count -1", [] { return Orva_GetRunningTasks(ids, -1); }, {-1}},
      // -2: no channel, -3: not broadcasting.
      {"SendAudioStreamProc no task", [] { return Orva_SendAudioStreamProc(7, pcm, sizeof(pcm)); }, {-1, -2, -3}},
      {"SendAudioStreamProc null", [] { return Orva_SendAudioStreamProc(7, nullptr, 64); }, {-1}},
      {"SendAudioStreamProc length -1", [] { return Orva_SendAudioStreamProc(7, pcm, -1); }, {-1}},
      {"SendAudioStreamProc task 0", [] { return Orva_SendAudioStreamProc(0, pcm, 64); }, {-1, -2, -3}},
      {"StartAudioStreamTask task 0", [] { return Orva_StartAudioStreamTask(0, 50, 100, 0, unknownStation, 0); }, {-1}},
      {"StartAudioStreamTask task 50001", [] { return Orva_StartAudioStreamTask(50001, 50, 100, 0, unknownStation, 0); }, {-1}},
      {"StartAudioStreamTask null zones", [] { return Orva_StartAudioStreamTask(7, 50, 100, 0, nullptr, 0); }, {-1}},
      {"StartAudioStreamTask empty zones", [] { return Orva_StartAudioStreamTask(7, 50, 100, 0, emptyZones, 0); }, {-1}},
      {"StartAudioStreamTask short zones", [] { return Orva_StartAudioStreamTask(7, 50, 100, 0, badZones, 0); }, {-1}},
      {"StartAudioStreamTask zero mask", [] { return Orva_StartAudioStreamTask(7, 50, 100, 0, zeroMask, 0); }, {-1}},
      {"StartAudioStreamTask no station", [] { return Orva_StartAudioStreamTask(7, 50, 100, 0, unknownStation, 0); }, {-1}},
      {"StartNetAUXTask null address", [] { return Orva_StartNetAUXTask(7, 7000, 1, nullptr, 100, 0, unknownStation, 0); }, {-1}},
      {"StartNetAUXTask null zones", [] { return Orva_StartNetAUXTask(7, 7000, 1, "225.0.0.9", 100, 0, nullptr, 0); }, {-1}},
      {"StartNetAUXTask task -1", [] { return Orva_StartNetAUXTask(-1, 7000, 1, "225.0.0.9", 100, 0, unknownStation, 0); }, {-1}},
      {"StartAudioFileTask null files", [] { return Orva_StartAudioFileTask(7, 50, 100, 0, unknownStation, 0, nullptr, 1); }, {-1}},
      {"StartAudioFileTask null zones", [] { return Orva_StartAudioFileTask(7, 50, 100, 0, nullptr, 0, "a.wav", 1); }, {-1}},
      {"StartAudioFileTask task 0", [] { return Orva_StartAudioFileTask(0, 50, 100, 0, unknownStation, 0, "a.wav", 1); }, {-1}},
      {"AddZones null", [] { return Orva_AddZones(7, nullptr); }, {-1}},
      {"AddZones unknown task", [] { return Orva_AddZones(7, "0021FF;"); }, {-1}},
      {"StartVUMATask null zones", [] { return Orva_StartVUMATask(5000, 1, 100, nullptr); }, {-1}},
      {"StartVUMATask unknown station", [] { return Orva_StartVUMATask(5000, 1, 100, "0021FF;"); }, {-1}},
      {"StartVUMATask station id 33", [] { return Orva_StartVUMATask(33, 1, 100, "0021FF;"); }, {-1}},
      {"StopVUMATask unknown station", [] { return Orva_StopVUMATask(5000, 1); }, {-1}},
      {"StartVUMAMonitor unknown station", [] { return Orva_StartVUMAMonitor(5000, 33, 1); }, {-1}},
      {"StartVUMAMonitor zone 9", [] { return Orva_StartVUMAMonitor(5000, 33, 9); }, {-1}},
      {"StopVUMAMonitor unknown station", [] { return Orva_StopVUMAMonitor(5000); }, {-1}},
      {"SetVUMAPTTMulticastIP null", [] { return Orva_SetVUMAPTTMulticastIP(5000, nullptr); }, {-1, -2}},
      {"SetVUMAPTTMulticastIP unknown", [] { return Orva_SetVUMAPTTMulticastIP(5000, "225.3.3.3"); }, {-1}},
      {"MonitorZone unknown", [] { return Orva_MonitorZone(33, 1, 1); }, {-1}},
      {"MonitorZone zone 0", [] { return Orva_MonitorZone(33, 0, 1); }, {-1}},
      {"MonitorZone zone 9", [] { return Orva_MonitorZone(33, 9, 1); }, {-1}},
      {"Invite unknown", [] { return Orva_Invite(5500, 5000); }, {-1, -2}},
      {"Accept unknown", [] { return Orva_Accept(5500, 5000); }, {-1, -2}},
      {"HangUp unknown", [] { return Orva_HangUp(5500); }, {-1, -2}},
      {"GetIntercomStatus unknown", [] { return Orva_GetIntercomStatus(5500, &state, &peer); }, {-1}},
      {"GetIntercomStatus null state", [] { return Orva_GetIntercomStatus(5500, nullptr, &peer); }, {-1}},
      {"GetIntercomStatus null peer", [] { return Orva_GetIntercomStatus(5500, &state, nullptr); }, {-1}},
      {"SendIntercomAudio null", [] { return Orva_SendIntercomAudio(5500, nullptr, 64); }, {-1}},
      {"SendIntercomAudio length 0", [] { return Orva_SendIntercomAudio(5500, pcm, 0); }, {-1}},
      {"SendIntercomAudio no call", [] { return Orva_SendIntercomAudio(5500, pcm, sizeof(pcm)); }, {-1, -2}},
      {"SetTrainStatus unknown", [] { return Orva_SetTrainStatus(900, 1); }, {-1}},
      {"SetTrainStatus id 0", [] { return Orva_SetTrainStatus(0, 1); }, {-1}},
  };
}

// Every bad argument in the table, each answered within a second.
void ExpectEveryMisuseRefused(const char* phase) {
  // The checks inside are EXPECTs, so one wrong row does not hide the rows after it.
  for (const Misuse& m : BadArguments()) {
    int result = 0;
    const Clock::time_point start = Clock::now();
    // Two limits apply. A call that takes 2 s fails the 1000 ms check below and the table goes on;
    // one still stuck after 5 s ends the process with its name. result is written on the worker
    // thread and read only after RunBounded has joined it.
    RunBounded(m.what, 5000, [&] { result = m.call(); });
    EXPECT_TRUE(Allowed(m, result)) << phase << ": " << m.what << " returned " << result;
    EXPECT_LT(ElapsedMs(start), 1000) << phase << ": " << m.what;
  }
}

// The library starts once per process; ctest runs every case in a process of
// its own. Run by hand in one process, later cases are skipped.
class ApiMisuse : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static because gtest builds a new fixture object for each test. The first case reads 0 and
    // runs; a second in the same process reads 1 and is skipped before its body.
    static int cases = 0;
    if (cases++ > 0) GTEST_SKIP() << "needs a fresh process (run it through ctest)";
  }
};

TEST_F(ApiMisuse, ExportsWithoutTheFrameDoNotStartTheLibrary) {
  int ids[4] = {0};
  // These calls must come before any other export. Had one of them started the library, the
  // explicit start further down would return -1, as it does in the next case.
  EXPECT_EQ(Orva_GetRunningTasks(nullptr, 4), -1);
  EXPECT_EQ(Orva_GetRunningTasks(ids, 0), -1);
  EXPECT_EQ(Orva_SetTrainStatus(900, 1), -1);
  // A null record must be tolerated here: the call has no result to check, so coming back at all
  // is the test.
  Orva_SleepStart(nullptr);
  EXPECT_EQ(Orva_SleepEnd(1, nullptr), -1);
  ORVA_SLEEP_RECORD record;
  // The whole record is zeroed first, so that carriedError is the only field with a value of the
  // test's choosing.
  memset(&record, 0, sizeof(record));
  record.carriedError = 1000000;
  Orva_SleepStart(&record);
  EXPECT_GE(Orva_SleepEnd(0, &record), 0);
  // None of them started it: the explicit start is still the first.
  EXPECT_EQ(Orva_Initialize(), 0);
  // Only the first start returns 0; a repeated one is refused without undoing it, as the stop
  // below still succeeds.
  EXPECT_EQ(Orva_Initialize(), -1);
  EXPECT_EQ(Orva_Deinitialize(), 0);
}

TEST_F(ApiMisuse, BadArgumentStillStartsTheLibrary) {
  // The value is refused, yet the call starts the library. The -1 from Orva_Initialize is the
  // evidence, and a stop is still due.
  EXPECT_EQ(Orva_SetNodeID(1), -1);
  EXPECT_EQ(Orva_Initialize(), -1);
  EXPECT_EQ(Orva_Deinitialize(), 0);
}

TEST_F(ApiMisuse, EveryExportRefusesBadArguments) {
  ASSERT_EQ(Orva_Initialize(), 0);
  // Has to run before device 33 is added below, because many rows expect that id to be unknown.
  ExpectEveryMisuseRefused("running");

  // The list copy honours any size, including none at all.
  ASSERT_EQ(Orva_AddDevice(33, 1, orva::lab::HostIp(1).c_str()), 0);
  // With no buffer the call still reports the full length of the list, the reference for the sizes
  // tried below.
  const int length = Orva_GetDeviceList(nullptr, 0);
  ASSERT_GT(length, 0);
  char buffer[8];
  for (int size : {-100, -1, 0}) {
    // The 'x' fill shows whether a size of zero or less writes even a terminator.
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(Orva_GetDeviceList(buffer, size), length) << size;
    EXPECT_EQ(buffer[0], 'x') << size;
  }
  // One byte has room for the terminator alone, yet the result is still the full length and not
  // the number of characters copied.
  EXPECT_EQ(Orva_GetDeviceList(buffer, 1), length);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(Orva_GetDeviceList(buffer, sizeof(buffer)), length);
  // The copy is cut to fit: 8 bytes hold 7 characters and the terminator. This needs a list of at
  // least 7 characters, which the one registered device supplies.
  EXPECT_EQ(strlen(buffer), sizeof(buffer) - 1);

  // Null callbacks unregister; they are never called.
  EXPECT_EQ(Orva_SetDeviceCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Orva_SetTrainCallback(nullptr, nullptr), 0);
  EXPECT_EQ(Orva_SetIntercomCallback(nullptr, nullptr), 0);
  EXPECT_EQ(Orva_RemoveDevice(33), 0);

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Orva_Deinitialize(), 0);
  // Stopping a running library gets 5500 ms, far more than the 1000 ms allowed for a repeated stop
  // in the next case.
  EXPECT_LT(ElapsedMs(start), 5500);
}

TEST_F(ApiMisuse, AfterDeinitializeEveryExportReturnsADefinedResult) {
  ASSERT_EQ(Orva_Initialize(), 0);
  ASSERT_EQ(Orva_Deinitialize(), 0);
  // The stop is final for the process: a new start is refused, which is why each case needs a
  // process of its own.
  EXPECT_EQ(Orva_Initialize(), -1);
  // A second stop finds nothing left to wait for.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Orva_Deinitialize(), 0);
  EXPECT_LT(ElapsedMs(start), 1000);

  // The same table and the same codes as while running, so a stop must not change how bad
  // arguments are answered. It again has to precede the adding of device 33.
  ExpectEveryMisuseRefused("stopped");

  // Good arguments too: the registry and settings still answer, and
  // nothing that would start a thread or wait for a device hangs.
  EXPECT_EQ(Orva_SetNodeID(9600), 0);
  ASSERT_EQ(Orva_AddDevice(33, 1, orva::lab::HostIp(1).c_str()), 0);
  EXPECT_GT(Orva_GetDeviceList(nullptr, 0), 0);
  // Shows that the registry still takes and drops devices after the stop. 34 is removed at once,
  // while 33 stays for the calls below.
  EXPECT_EQ(Orva_AddDevice(34, 1, "10.213.0.60"), 0);
  EXPECT_EQ(Orva_RemoveDevice(34), 0);
  int volumes[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  const char zones[] = "0021FF;";
  char text[64];
  start = Clock::now();
  // One limit of 15 s covers the whole group of calls, so a call that hangs is reported under this
  // name and not its own.
  RunBounded("exports after the stop", 15000, [&] {
    // At most 0 accepts success and refusal alike. What matters in this block is that the calls
    // return and that the codes stay within their defined set.
    EXPECT_LE(Orva_SetVolume(33, volumes), 0);
    EXPECT_LE(Orva_GetVolume(33), 0);
    EXPECT_LE(Orva_CloseZones("0021FF"), 0);
    EXPECT_LE(Orva_EnterVAMode(33, 10), 0);
    EXPECT_LE(Orva_ExitVAMode(33, 10), 0);
    const int version = Orva_GetDeviceVersion(33, text, sizeof(text));
    // Either a refusal (-1 or -2) or a non-negative result; -3, for example, would fail.
    EXPECT_TRUE(version == -1 || version == -2 || version >= 0) << version;
    const int started = Orva_StartAudioStreamTask(7, 50, 100, 0, zones, 0);
    EXPECT_TRUE(started == 0 || started == -1) << started;
    // Called whether or not the start succeeded, so 0 and a negative code are both accepted.
    EXPECT_LE(Orva_StopTask(7), 0);
    EXPECT_GE(Orva_GetTaskStatus(7), -3);
    // Switched on and then off again, so the test does not leave a monitor request standing.
    EXPECT_LE(Orva_MonitorZone(33, 1, 1), 0);
    EXPECT_LE(Orva_MonitorZone(33, 1, 0), 0);
  });
  // The thread of a task started after the stop ends at once.
  int ids[4];
  // The thread ends on its own time, so the list is polled every 20 ms for up to 3 s. An error
  // code counts as nothing running, as does 0.
  EXPECT_TRUE(orva::lab::WaitFor([&] { return Orva_GetRunningTasks(ids, 4) <= 0; }, 3000, 20));
}

// 16 host threads at once, each on its own devices and on shared ones, while
// the main thread keeps reading: every call returns, with a documented code.
TEST_F(ApiMisuse, SixteenHostThreadsAtOnce) {
  ASSERT_EQ(Orva_Initialize(), 0);
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  // Collects undocumented results from all the threads, so one check after the join covers them.
  // It is atomic because the threads may add to it at the same moment.
  std::atomic<int> bad{0};
  std::atomic<int> added{0};
  // Holds the threads back until all of them exist; without it the early ones could finish many
  // rounds before the last had started.
  std::atomic<bool> go{false};
  auto host = [&](int t) {
    while (!go.load()) std::this_thread::yield();
    char list[256];
    int ids[8];
    for (int round = 0; round < kRounds; ++round) {
      // Each thread has a block of 50 ids and uses 40 of them: thread 0 takes 1 to 40, thread 1
      // takes 51 to 90 and thread 15 ends at 790. Raising kRounds above 50 would make the blocks
      // overlap.
      const int id = 1 + t * 50 + round;  // 1 to 800: stations, no overlap
      // Addresses off the lab's subnet: no route, so nothing leaves this host.
      const std::string ip = "10.213." + std::to_string(1 + t) + "." + std::to_string(round + 1);
      // No other thread uses this id, so anything but 0 is an error. The type alternates between 0
      // and 1.
      if (Orva_AddDevice(id, round % 2, ip.c_str()) == 0) added++;
      else bad++;
      // The same shared id from every thread: exactly one of them wins.
      const int shared = Orva_AddDevice(999, 1, ("10.213.100." + std::to_string(t + 1)).c_str());
      // -1 is the ordinary answer for a thread that finds the shared id taken, so it does not
      // count as bad.
      if (shared != 0 && shared != -1) bad++;
      if (Orva_GetDeviceList(list, sizeof(list)) < 0) bad++;
      // Gives node ids 9500 to 9515. The setting is shared, so threads overwrite one another's
      // value, but each call must succeed.
      if (Orva_SetNodeID(9500 + t) != 0) bad++;
      if (Orva_EnableCallbackLog(round % 2) != 0) bad++;
      if (Orva_SetDeviceCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
        bad++;
      if (Orva_GetTaskStatus(1 + round) < -3) bad++;
      if (Orva_GetRunningTasks(ids, 8) < -1) bad++;
      if (Orva_StopTask(1 + round) > 0) bad++;
      // Rounds 0, 3, 6 and so on go for the shared id, which another thread may already have
      // removed, so -1 is allowed there. In the other rounds the thread removes its own id, and
      // the check two lines on demands 0.
      const int removed = Orva_RemoveDevice(round % 3 == 0 ? 999 : id);
      if (removed != 0 && removed != -1) bad++;
      if (round % 3 != 0 && removed != 0) bad++;
      // Makes up for the rounds spent on the shared id. Without it those ids would stay registered
      // and the final list would not be empty.
      if (round % 3 == 0) Orva_RemoveDevice(id);
      ORVA_SLEEP_RECORD record;
      // Each thread has its own record, zeroed before use, so the sleep calls share no caller
      // memory.
      memset(&record, 0, sizeof(record));
      Orva_SleepStart(&record);
      if (Orva_SleepEnd(1, &record) < 0) bad++;
    }
  };
  RunBounded("16 host threads", 120000, [&] {
    std::vector<std::thread> threads;
    // Each thread gets a copy of the lambda, but the copy refers to this test's locals. That holds
    // because every thread is joined before the test goes on.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(host, t);
    go = true;
    for (std::thread& th : threads) th.join();
  });
  EXPECT_EQ(bad.load(), 0);
  // 16 threads with 40 rounds each make 640 successful adds. Adds of the shared id are not counted
  // here.
  EXPECT_EQ(added.load(), kThreads * kRounds);
  // Every device each thread added has been removed again.
  Orva_RemoveDevice(999);
  // 0 is the length of an empty list. It needs both the shared id and each thread's own ids to be
  // gone, so one missed removal fails it.
  EXPECT_EQ(Orva_GetDeviceList(nullptr, 0), 0);

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Orva_Deinitialize(), 0);
  EXPECT_LT(ElapsedMs(start), 5500);
}

// The stop while host threads are still calling: the calls and the stop all
// return, and the process exits cleanly afterwards.
TEST_F(ApiMisuse, DeinitializeWhileHostThreadsCall) {
  ASSERT_EQ(Orva_Initialize(), 0);
  constexpr int kThreads = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  // Written on RunBounded's worker and read only after that worker has been joined, so it needs no
  // atomic.
  long stopMs = 0;
  RunBounded("the stop among host threads", 60000, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value, since the loop changes it while earlier threads already run. The
      // references stay valid because the threads are joined inside the same block.
      threads.emplace_back([&, t] {
        char list[128];
        // Bounded in count as well as by the stop.
        for (int round = 0; round < 2000 && !stop.load(); ++round) {
          // Each thread cycles through 50 ids in a block of 60: thread 15 uses 901 to 950. An id
          // is removed in the round that added it, so it is free when it comes up again.
          const int id = 1 + t * 60 + round % 50;
          const std::string ip = "10.213." + std::to_string(120 + t) + "." + std::to_string(round % 50 + 1);
          // The results of these four calls are ignored: the stop can fall between any two of
          // them, and this test asks only that they return.
          Orva_AddDevice(id, 1, ip.c_str());
          Orva_GetDeviceList(list, sizeof(list));
          Orva_GetTaskStatus(1 + round % 100);
          Orva_RemoveDevice(id);
          calls++;
        }
      });
    }
    // Waits until more than 200 rounds are done, so the stop lands among active callers and not
    // before they begin. The count checked at the end confirms that this point was reached.
    orva::lab::WaitFor([&] { return calls.load() > 200; }, 5000, 1);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Orva_Deinitialize(), 0);
    stopMs = ElapsedMs(start);
    // Set only after the stop has returned, so threads with rounds left keep calling all the way
    // through it.
    stop = true;
    for (std::thread& th : threads) th.join();
  });
  // The same limit as for a stop with no other callers: busy host threads must not hold it up.
  EXPECT_LT(stopMs, 5500);
  EXPECT_GT(calls.load(), 200);
}

}  // namespace
