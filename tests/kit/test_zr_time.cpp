/*
 * Checks the stopwatch, the sleeps and the deadline arithmetic. Measured times get a lower bound
 * at or just under the expected value and a looser upper one, to allow for rounding and scheduling
 * delays, while the deadline cases use fixed inputs and need no clock.
 */
#include "kit/zr_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(CZRTime, UnstartedReadsAllOnes) {
  CZRTime watch;
  // 4294967295 is 32 one bits; the wider microsecond reading must give that same positive number,
  // not -1.
  EXPECT_EQ(watch.TimeEnd(), 4294967295u);
  EXPECT_EQ(watch.TimeEnd_us(), 4294967295LL);
}

TEST(CZRTime, MeasuresFromStart) {
  CZRTime watch;
  watch.TimeStart();
  EXPECT_LE(watch.TimeEnd(), 1u);
  usTimer(60);
  unsigned int ms = watch.TimeEnd();
  EXPECT_GE(ms, 58u);
  EXPECT_LT(ms, 200u);
  EXPECT_GE(watch.TimeEnd_us(), 58000);
  watch.TimeStart();
  EXPECT_LE(watch.TimeEnd(), 1u);
}

TEST(Deadline, CarriesMicrosecondsIntoSeconds) {
  struct {
    long sec, usec;
    unsigned int addUs;
    long wantSec, wantNsec;
  } cases[] = {
      {10, 999999, 1000, 11, 999000},     // 999999 us + 1 ms ends at 999 us
      {10, 0, 0, 10, 0},                  // nothing added
      {10, 500000, 499999, 10, 999999000},  // just below the carry
      {10, 500000, 2500000, 13, 0},       // several seconds at once
  };
  // In the last row 500000 + 2500000 is 3000000 us, so three whole seconds must move into tv_sec;
  // carrying just one would leave tv_nsec out of range.
  for (const auto& c : cases) {
    struct timeval now;
    now.tv_sec = c.sec;
    now.tv_usec = c.usec;
    struct timespec d = MakeDeadline_us(now, c.addUs);
    EXPECT_EQ(d.tv_sec, c.wantSec) << c.usec << " + " << c.addUs;
    EXPECT_EQ(d.tv_nsec, c.wantNsec) << c.usec << " + " << c.addUs;
  }
}

TEST(usTimer, SleepsMillisecondsAndIgnoresNegative) {
  auto start = Clock::now();
  usTimer(1500);
  long slept = ElapsedMs(start);
  EXPECT_GE(slept, 1490);
  EXPECT_LT(slept, 1800);
  start = Clock::now();
  usTimer(0);
  // Taken as unsigned milliseconds, -3 would sleep for weeks.
  usTimer(-3);
  EXPECT_LT(ElapsedMs(start), 20);
}

TEST(timer_wait, IsAPlainSleep) {
  auto start = Clock::now();
  timer_wait(50);
  EXPECT_GE(ElapsedMs(start), 48);
  EXPECT_EQ(initialize_out_timer(), 0);
}

TEST(GetTimePeriod, UsesTheStopwatchFormula) {
  struct timeval start;
  gettimeofday(&start, nullptr);
  // Backdating the start gives a 2000 ms period without sleeping.
  start.tv_sec -= 2;
  int ms = GetTimePeriod(start);
  EXPECT_GE(ms, 2000);
  EXPECT_LT(ms, 2100);
}

}  // namespace
