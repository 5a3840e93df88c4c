#include "kit/zr_sem.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include "kit/zr_time.h"

#if defined(__SANITIZE_THREAD__)
#define ORVA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVA_THREAD_SANITIZER 1
#endif
#endif
#if defined(ORVA_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

CZRSem::CZRSem() { sem_init(&sem_, 0, 1); }

CZRSem::~CZRSem() { sem_destroy(&sem_); }

int CZRSem::Lock() {
  int r;
  do {
    r = sem_wait(&sem_);
  } while (r != 0 && errno == EINTR);
  return r;
}

int CZRSem::UnLock() { return sem_post(&sem_); }

int CZRSem::TryLock_ms(unsigned int ms) { return TryLock_us(ms * 1000u); }

// The deadline is on the monotonic clock: a step of the system clock
// neither ends the wait early nor stretches it.
int CZRSem::TryLock_us(unsigned int us) {
  const struct timespec deadline = MonotonicDeadline_us(us);
  int r;
  while ((r = sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
  }
#if defined(ORVA_THREAD_SANITIZER)
  // The thread sanitizer follows sem_post into sem_wait and sem_timedwait
  // but not into sem_clockwait: tell it that taking the unit synchronises.
  if (r == 0) __tsan_acquire(&sem_);
#endif
  (void)r;
  return 0;
}

void CZRSem::Drain() {
  while (sem_trywait(&sem_) == 0) {
  }
}

int CZRSem::value() {
  int v = 0;
  sem_getvalue(&sem_, &v);
  return v;
}

CZRSemLocker::CZRSemLocker(CZRSem* sem) : sem_(sem) {
  if (sem_) sem_->Lock();
}

CZRSemLocker::~CZRSemLocker() {
  if (sem_) sem_->UnLock();
}

CZRSharedLock::CZRSharedLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Readers come again and again; a writer (a task starting or ending)
  // must not wait for a gap between them.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

CZRSharedLock::~CZRSharedLock() { pthread_rwlock_destroy(&lock_); }

void CZRSharedLock::LockShared() { pthread_rwlock_rdlock(&lock_); }

void CZRSharedLock::Lock() { pthread_rwlock_wrlock(&lock_); }

void CZRSharedLock::UnLock() { pthread_rwlock_unlock(&lock_); }
