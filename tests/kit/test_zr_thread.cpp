/*
 * Runs the thread counter, thread creation and the file limit call against the real pthread
 * library and kernel. Each started thread holds a CZRThreadScope and polls an atomic flag owned by
 * the test, so the count stands still while the test looks at it. The tests that start threads
 * reset the process-wide counter first and wait for it to reach 0 before that flag goes out of
 * scope.
 */
#include "kit/zr_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> g_ran{0};

void* Body(void* arg) {
  CZRThreadScope counted;
  auto* release = static_cast<std::atomic<bool>*>(arg);
  while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Done before counted is destroyed, so a count of 0 means that both increments are in, although
  // nobody joins these threads.
  ++g_ran;
  return nullptr;
}

bool WaitCount(int want) {
  for (int i = 0; i < 2000; ++i) {
    if (GetRunningThreadCount() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int DetachState(unsigned long id) {
  pthread_attr_t attr;
  // The id must belong to a live thread, so the tests ask before they set release.
  if (pthread_getattr_np(static_cast<pthread_t>(id), &attr) != 0) return -1;
  int state = -1;
  pthread_attr_getdetachstate(&attr, &state);
  pthread_attr_destroy(&attr);
  return state;
}

TEST(Threads, DetachedThreadsCountThemselvesInAndOut) {
  ResetRunningThreadCount();
  g_ran = 0;
  std::atomic<bool> release{false};
  unsigned long a = 0, b = 0;
  ASSERT_EQ(createThread(a, &Body, &release, 1), 0);
  ASSERT_EQ(createThread(b, &Body, &release, 1), 0);
  EXPECT_TRUE(WaitCount(2));
  EXPECT_EQ(DetachState(a), PTHREAD_CREATE_DETACHED);
  release = true;
  EXPECT_TRUE(WaitCount(0));
  EXPECT_EQ(g_ran.load(), 2);
}

TEST(Threads, JoinableThreadIsDetachedByCloseThreadHandle) {
  ResetRunningThreadCount();
  std::atomic<bool> release{false};
  unsigned long a = 0, b = 0;
  ASSERT_EQ(createThread(a, &Body, &release, 0), 0);
  ASSERT_EQ(createThread(b, &Body, &release, 0), 0);
  EXPECT_EQ(DetachState(a), PTHREAD_CREATE_JOINABLE);
  EXPECT_EQ(CloseThreadHandle(a), 0);
  CloseThreadHandle(std::list<unsigned long>{b});
  EXPECT_EQ(DetachState(a), PTHREAD_CREATE_DETACHED);
  EXPECT_EQ(DetachState(b), PTHREAD_CREATE_DETACHED);
  release = true;
  EXPECT_TRUE(WaitCount(0));
}

TEST(Threads, CounterCanBeForcedToZero) {
  INTHREAD();
  INTHREAD();
  EXPECT_EQ(GetRunningThreadCount(), 2);
  // Leaves 1, so the reset has something to clear.
  DETHREAD();
  ResetRunningThreadCount();
  EXPECT_EQ(GetRunningThreadCount(), 0);
}

TEST(SetSystemLimit, RaisesButNeverLowers) {
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  SetSystemLimit();
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  EXPECT_GE(after.rlim_max, before.rlim_max);
  // Without privilege the soft limit can rise no further than the hard one.
  if (before.rlim_max >= 50000) {
    EXPECT_GE(after.rlim_cur, 50000u);
  }
}

}  // namespace
