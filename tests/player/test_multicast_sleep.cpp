#include "player/multicast_sleep.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

TEST(MultiCastSleep464, KeepsTheFramePeriodOverTwentyFrames) {
  int drift = 0, count = 0;
  CZRTime timer;
  auto start = Clock::now();
  for (int i = 0; i < 40; ++i) {
    timer.TimeStart();
    MultiCastSleep464(drift, count, timer);
  }
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  // 40 frames of 46.4 ms = 1856 ms; the drift keeps the total close (the
  // upper bound leaves room for a loaded machine).
  EXPECT_GE(ms, 1846);
  EXPECT_LE(ms, 1930);
  EXPECT_EQ(count, 0);  // reset on every twentieth frame
}

TEST(MultiCastSleep464, ClampsTheCarriedDrift) {
  int drift = 500, count = 0;
  CZRTime timer;
  timer.TimeStart();
  auto start = Clock::now();
  MultiCastSleep464(drift, count, timer);  // clamped to 10: sleeps 36 ms
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(ms, 35);
  EXPECT_LE(ms, 60);
  EXPECT_EQ(count, 1);
}

TEST(MultiCastSleep, TwentyAndTenMillisecondBeats) {
  struct {
    void (*sleep)(int&, CZRTime&);
    int period;
  } cases[] = {{MultiCastSleep20, 20}, {MultiCastSleep10, 10}};
  for (const auto& c : cases) {
    int drift = -30;  // clamped to -5
    CZRTime timer;
    timer.TimeStart();
    auto start = Clock::now();
    c.sleep(drift, timer);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, c.period + 4) << c.period;
    EXPECT_LE(ms, c.period + 25) << c.period;
    // The new drift is the oversleep beyond the period, minus the 5 ms asked.
    EXPECT_GE(drift, -1) << c.period;
    EXPECT_LE(drift, 20) << c.period;
  }
}

}  // namespace
