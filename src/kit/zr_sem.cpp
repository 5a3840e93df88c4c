#include "kit/zr_sem.h"

#include <errno.h>
#include <sys/time.h>

#include "kit/zr_time.h"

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

int CZRSem::TryLock_us(unsigned int us) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timespec deadline = MakeDeadline_us(now, us);
  while (sem_timedwait(&sem_, &deadline) != 0 && errno == EINTR) {
  }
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
