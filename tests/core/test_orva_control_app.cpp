#include "core/orva_control_app.h"

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
