#include "kit/zr_thread.h"

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>

#include "kit/zr_sem.h"

namespace {

// Immortal, so that a thread leaving while the process exits finds it intact.
CZRSem& CounterLock() {
  static CZRSem* lock = new CZRSem();
  return *lock;
}

std::atomic<int> g_runningThreads{0};

}  // namespace

int createThread(unsigned long& id, ORVA_THREAD_FN fn, void* arg, int detach) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, fn, arg) != 0) return -1;
  id = static_cast<unsigned long>(thread);
  if (detach == 1) pthread_detach(thread);
  return 0;
}

int CloseThreadHandle(unsigned long id) { return pthread_detach(static_cast<pthread_t>(id)); }

void CloseThreadHandle(std::list<unsigned long> ids) {
  for (unsigned long id : ids) CloseThreadHandle(id);
}

void INTHREAD() {
  CZRSemLocker lock(&CounterLock());
  g_runningThreads.fetch_add(1, std::memory_order_relaxed);
}

void DETHREAD() {
  CZRSemLocker lock(&CounterLock());
  g_runningThreads.fetch_sub(1, std::memory_order_relaxed);
}

int GetRunningThreadCount() { return g_runningThreads.load(std::memory_order_relaxed); }

void ResetRunningThreadCount() {
  CZRSemLocker lock(&CounterLock());
  g_runningThreads.store(0, std::memory_order_relaxed);
}

void SetSystemLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Raise to 50000, but never lower a limit the host already had higher.
  const rlim_t wanted = 50000;
  struct rlimit raised = limit;
  if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < wanted) raised.rlim_max = wanted;
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < wanted) raised.rlim_cur = wanted;
  if (raised.rlim_cur == limit.rlim_cur && raised.rlim_max == limit.rlim_max) return;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max != RLIM_INFINITY &&
      limit.rlim_cur < limit.rlim_max) {
    // Not allowed to raise the hard limit: take the soft one up to it.
    raised = limit;
    raised.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
}
