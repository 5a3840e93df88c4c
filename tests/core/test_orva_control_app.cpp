#include "core/orva_control_app.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "kit/zr_thread.h"

namespace {

TEST(COrvaControlApp, SettingsAreEmptyBeforeStart) {
  EXPECT_EQ(g_app.initialized.load(), 0);
  EXPECT_EQ(g_app.nodeId.load(), 0u);
  EXPECT_EQ(g_app.multicastPort.load(), 0);
  EXPECT_EQ(g_app.GetFirstMulticastIp(), "");
}

TEST(COrvaControlApp, DeinitializeGivesUpOnAStuckThreadAfterFiveSeconds) {
  static int cases = 0;
  if (cases++ > 0) GTEST_SKIP() << "needs a fresh process";
  ASSERT_EQ(g_app.Initialize(), 0);
  EXPECT_EQ(g_app.nodeId.load(), 9500u);
  EXPECT_EQ(g_app.maxRunningTasks.load(), 200);
  EXPECT_EQ(g_app.multicastPort.load(), 28100);
  EXPECT_EQ(g_app.GetFirstMulticastIp(), "225.0.0.1");
  EXPECT_EQ(g_app.sleepSem.value(), 0);
  INTHREAD();  // a worker that never leaves
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(g_app.Deinitialize(), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(5600));
  EXPECT_EQ(GetRunningThreadCount(), 0);
  EXPECT_EQ(g_app.stopFlag.load(), 1);
  EXPECT_EQ(g_app.initialized.load(), 1);
}

// Voluntary context switches of every thread of this process but the
// calling one: each is a wake-up of a sleeping thread.
long long OtherThreadsWakeUps() {
  long long total = 0;
  const std::string self = std::to_string(static_cast<long>(gettid()));
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) total += std::stoll(line.substr(24));
  }
  closedir(dir);
  return total;
}

// The library's threads poll at their own periods (10 ms at the shortest);
// the send queue and the intercom audio delivery wait for work instead of
// looking every 5 ms, which would add 400 wake-ups a second to every host
// process. Waiting for work must not slow the stop down.
TEST(COrvaControlApp, IdleLibraryWakesSeldomAndStopsPromptly) {
  static int cases = 0;
  if (cases++ > 0) GTEST_SKIP() << "needs a fresh process";
  ASSERT_EQ(g_app.Initialize(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const long long before = OtherThreadsWakeUps();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long long after = OtherThreadsWakeUps();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(before, 0);
  const double perSecond = static_cast<double>(after - before) / seconds;
  std::printf("idle library: %.0f wake-ups per second\n", perSecond);
  EXPECT_LT(perSecond, 400.0) << "wake-ups per second of the idle library";

  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(g_app.Deinitialize(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(600));
  EXPECT_EQ(GetRunningThreadCount(), 0);
}

}  // namespace
