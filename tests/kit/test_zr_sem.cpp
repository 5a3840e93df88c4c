/*
 * Checks CZRSem as a counting semaphore that starts with one unit, and CZRSemLocker as the guard
 * that holds a unit for a scope. Most timed cases judge the outcome by elapsed steady-clock time:
 * a quick return means a unit was taken, a full wait means none came.
 */
#include "kit/zr_sem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TEST(CZRSem, StartsFreeAndLockTakesTheUnit) {
  CZRSem sem;
  EXPECT_EQ(sem.value(), 1);
  sem.Lock();
  EXPECT_EQ(sem.value(), 0);
  sem.UnLock();
  EXPECT_EQ(sem.value(), 1);
}

TEST(CZRSem, TryLockOnHeldSemaphoreSleepsItsTime) {
  CZRSem sem;
  sem.Lock();
  auto start = Clock::now();
  // The result is 0 although no unit was free, so it cannot tell a timeout from success; the
  // elapsed time has to.
  EXPECT_EQ(sem.TryLock_ms(0), 0);
  EXPECT_LT(ElapsedMs(start), 20);
  start = Clock::now();
  EXPECT_EQ(sem.TryLock_ms(100), 0);
  long slept = ElapsedMs(start);
  EXPECT_GE(slept, 95);
  EXPECT_LT(slept, 300);
  start = Clock::now();
  sem.TryLock_us(30000);
  EXPECT_GE(ElapsedMs(start), 28);
}

TEST(CZRSem, TryLockOnFreeSemaphoreTakesAUnitAtOnce) {
  CZRSem sem;
  auto start = Clock::now();
  sem.TryLock_ms(1000);
  EXPECT_LT(ElapsedMs(start), 50);
  EXPECT_EQ(sem.value(), 0);
}

TEST(CZRSem, UnlockIsNotCappedAtOne) {
  CZRSem sem;
  sem.UnLock();
  sem.UnLock();
  // One initial unit plus two unlocks makes three, so three waits return at once and the fourth
  // sleeps.
  EXPECT_EQ(sem.value(), 3);
  auto start = Clock::now();
  for (int i = 0; i < 3; ++i) sem.TryLock_ms(500);
  EXPECT_LT(ElapsedMs(start), 100);
  start = Clock::now();
  sem.TryLock_ms(80);
  EXPECT_GE(ElapsedMs(start), 75);
}

TEST(CZRSem, DrainTakesEveryUnitWithoutWaiting) {
  CZRSem sem;
  for (int i = 0; i < 4; ++i) sem.UnLock();
  auto start = Clock::now();
  sem.Drain();
  EXPECT_EQ(sem.value(), 0);
  sem.Drain();  // nothing left: returns at once
  EXPECT_LT(ElapsedMs(start), 50);
  sem.UnLock();
  EXPECT_EQ(sem.value(), 1);
}

TEST(CZRSem, UnlockWakesExactlyOneSleeper) {
  CZRSem sem;
  sem.Lock();
  std::atomic<int> woke{0};
  auto sleeper = [&] {
    auto start = Clock::now();
    sem.TryLock_ms(1500);
    // A woken thread returns after about 100 ms and the other times out at 1500 ms, so 1000 ms
    // separates them.
    if (ElapsedMs(start) < 1000) ++woke;
  };
  std::thread a(sleeper), b(sleeper);
  // Gives both threads time to block before the single unit is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sem.UnLock();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 1);
}

TEST(CZRSemLocker, HoldsForTheScope) {
  CZRSem sem;
  {
    CZRSemLocker lock(&sem);
    EXPECT_EQ(sem.value(), 0);
  }
  EXPECT_EQ(sem.value(), 1);
}

TEST(CZRSemLocker, ExcludesOtherThreads) {
  CZRSem sem;
  // A plain long on purpose: without mutual exclusion, increments could be lost and the total fall
  // short of 3 * 20000.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      CZRSemLocker lock(&sem);
      ++counter;
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 60000);
}

}  // namespace
