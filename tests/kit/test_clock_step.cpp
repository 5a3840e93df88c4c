// A step of the system clock (an operator setting it, a time daemon
// stepping it, a virtual machine resuming) must move none of the library's
// waits, stopwatches or ages. This binary stands in its own wall clock for
// the C library's: gettimeofday and time below read the real one plus an
// offset that a test sets, so the library sees the clock jump while the
// kernel's timers and the test's steady clock do not.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/orva_control_app.h"
#include "kit/le.h"
#include "kit/zr_sem.h"
#include "kit/zr_time.h"
#include "zod/zod.h"

namespace {
std::atomic<long long> g_wallOffsetSeconds{0};
}

extern "C" int gettimeofday(struct timeval* tv, void* /*tz*/) {
  struct timespec real;
  clock_gettime(CLOCK_REALTIME, &real);
  tv->tv_sec = static_cast<time_t>(real.tv_sec + g_wallOffsetSeconds.load());
  tv->tv_usec = static_cast<suseconds_t>(real.tv_nsec / 1000);
  return 0;
}

extern "C" time_t time(time_t* out) {
  struct timespec real;
  clock_gettime(CLOCK_REALTIME, &real);
  const time_t now = static_cast<time_t>(real.tv_sec + g_wallOffsetSeconds.load());
  if (out != nullptr) *out = now;
  return now;
}

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class ClockStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steady clock takes its reading of the wall clock on first use.
    g_wallOffsetSeconds = 0;
    (void)SteadySeconds();
  }
  void TearDown() override { g_wallOffsetSeconds = 0; }
};

TEST_F(ClockStep, TheStandInClockIsTheOneTheLibrarySees) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  g_wallOffsetSeconds = 3600;
  struct timeval later;
  gettimeofday(&later, nullptr);
  EXPECT_GE(later.tv_sec - tv.tv_sec, 3600);
  EXPECT_GE(GetTimePeriod(tv), 3600 * 1000 - 10) << "wall-clock periods do follow it";
}

// A held semaphore's TryLock_ms is a sleep of its time, whichever way the
// wall clock stands while the deadline is taken.
TEST_F(ClockStep, HeldSemaphoreSleepsItsTimeAcrossAStep) {
  for (long long offset : {-3600LL, 3600LL}) {
    CZRSem sem;
    sem.Lock();
    g_wallOffsetSeconds = offset;
    const Clock::time_point start = Clock::now();
    std::future<void> wait =
        std::async(std::launch::async, [&] { sem.TryLock_ms(200); });
    const bool ended = wait.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!ended) sem.UnLock();  // let a wait that took the wall clock's deadline go
    wait.get();
    const long slept = ElapsedMs(start);
    EXPECT_TRUE(ended) << "wall clock " << offset << " s: the wait ran past 3 s";
    EXPECT_GE(slept, 195) << "wall clock " << offset << " s";
    EXPECT_LT(slept, 2000) << "wall clock " << offset << " s";
  }
}

TEST_F(ClockStep, TimerWaitSleepsItsTimeWithTheWallClockBehind) {
  g_wallOffsetSeconds = -3600;
  const Clock::time_point start = Clock::now();
  timer_wait(150);
  EXPECT_GE(ElapsedMs(start), 145);
}

// The stopwatches and the seconds the tables age by keep counting real
// time while the wall clock jumps an hour either way.
TEST_F(ClockStep, StopwatchesAndSecondsIgnoreTheStep) {
  for (long long offset : {-3600LL, 3600LL}) {
    g_wallOffsetSeconds = 0;
    CZRTime watch;
    watch.TimeStart();
    struct timeval stamp;
    SteadyTimeOfDay(&stamp);
    const int64_t seconds = SteadySeconds();
    g_wallOffsetSeconds = offset;
    usTimer(60);
    EXPECT_GE(watch.TimeEnd(), 58u) << offset;
    EXPECT_LT(watch.TimeEnd(), 1000u) << offset;
    EXPECT_GE(watch.TimeEnd_us(), 58000) << offset;
    EXPECT_LT(watch.TimeEnd_us(), 1000000) << offset;
    EXPECT_GE(GetSteadyPeriod(stamp), 58) << offset;
    EXPECT_LT(GetSteadyPeriod(stamp), 1000) << offset;
    EXPECT_LE(SteadySeconds() - seconds, 1) << offset;
    EXPECT_GE(SteadySeconds() - seconds, 0) << offset;
  }
}

// A station that has just reported stays online when the wall clock jumps
// two minutes ahead: being offline takes 60 s without a report.
TEST_F(ClockStep, AFreshStationStaysOnlineWhenTheClockJumpsAhead) {
  g_app.device.Initialization(&g_app);
  CZOD zod;
  zod.Attach(&g_app);
  ASSERT_EQ(g_app.device.AddDevice(33, 1, "10.100.0.34"), 0);
  _vox_cmd_packet_t report;
  FillOrvaPackageHeader(report, 33, 9500, 0x8126, 85);
  memset(report.payload, 0x01, 85);
  zod.ZOD_Response_ZODStatusReq(&report);
  zod.UpdateZODStatus();

  g_wallOffsetSeconds = 120;
  zod.SetDeviceOffLine();
  zod.UpdateZODStatus();
  tagZOD_QUERYSTATUS2 r;
  ASSERT_EQ(zod.GetZODStatus(33, r), 0);
  EXPECT_EQ(r.status[0], 0x01) << "marked offline by the wall clock's jump";
  g_app.device.RemoveDevice(33);
}

}  // namespace
