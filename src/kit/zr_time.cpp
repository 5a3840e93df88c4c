#include "kit/zr_time.h"

#include <pthread.h>
#include <sys/select.h>

// Used only by timer_wait; nothing signals it, so a wait is a plain sleep.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

namespace {

uint32_t StampMs(const struct timeval& tv) {
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u) +
         static_cast<uint32_t>(tv.tv_usec / 1000);
}

}  // namespace

CZRTime::CZRTime() : start_(), zone_(), started_(0) {}

CZRTime::~CZRTime() {}

void CZRTime::TimeStart() {
  struct timezone tz;
  gettimeofday(&start_, &tz);
  zone_.minutesWest = tz.tz_minuteswest;
  zone_.dstTime = tz.tz_dsttime;
  started_ = 1;
}

unsigned int CZRTime::TimeEnd() {
  if (!started_) return 4294967295u;
  struct timeval now;
  gettimeofday(&now, nullptr);
  return StampMs(now) - StampMs(start_);
}

int64_t CZRTime::TimeEnd_us() {
  if (!started_) return 4294967295LL;
  struct timeval now;
  gettimeofday(&now, nullptr);
  return (static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec) -
         (static_cast<int64_t>(start_.tv_sec) * 1000000 + start_.tv_usec);
}

struct timespec MakeDeadline_us(const struct timeval& now, unsigned int us) {
  int64_t sec = now.tv_sec;
  uint64_t usec = static_cast<uint64_t>(now.tv_usec) + us;
  if (usec > 999999) {
    sec += static_cast<int64_t>(usec / 1000000);
    usec %= 1000000;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(usec * 1000);
  return ts;
}

int GetTimePeriod(struct timeval start) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int>(StampMs(now) - StampMs(start));
}

int usTimer(long ms) {
  if (ms < 0) return -1;
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return select(0, nullptr, nullptr, nullptr, &tv);
}

void timer_wait(unsigned int ms) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timespec deadline = MakeDeadline_us(now, ms * 1000u);
  pthread_mutex_lock(&mutex);
  while (pthread_cond_timedwait(&cond, &mutex, &deadline) == 0) {
    // Spurious wake-ups: keep waiting for the deadline.
  }
  pthread_mutex_unlock(&mutex);
}

int initialize_out_timer() { return 0; }
