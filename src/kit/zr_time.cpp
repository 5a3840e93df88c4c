/*
 * Provides a clock that reads like wall time but advances with CLOCK_MONOTONIC, plus the
 * stopwatch, deadlines and sleeps. Steady time is the monotonic reading plus an offset sampled
 * once per process, and the stopwatch and GetSteadyPeriod measure against it. Deadlines for
 * condition waits use the raw monotonic clock without that offset, so the two kinds of time must
 * not be mixed.
 */
#include "kit/zr_time.h"

#include <pthread.h>
#include <sys/select.h>
#include <time.h>

// Used only by timer_wait; nothing signals it, so a wait is a plain sleep.
// The wait names its clock (pthread_cond_clockwait), so the initializer's
// realtime default does not matter.
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

namespace {

// Keeps the low 32 bits of the millisecond count, which wraps about every 49.7 days. Unsigned
// subtraction still gives the right span across a wrap: 5 - 4294967290 is 11.
uint32_t StampMs(const struct timeval& tv) {
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u) +
         static_cast<uint32_t>(tv.tv_usec / 1000);
}

int64_t MonotonicUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Wall time minus monotonic time, taken once.
int64_t SteadyOffsetUs() {
  // The static is initialised once, even with several threads calling, so later changes to the
  // system clock never enter the offset.
  static const int64_t offset = [] {
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    return static_cast<int64_t>(wall.tv_sec) * 1000000 + wall.tv_usec - MonotonicUs();
  }();
  return offset;
}

}  // namespace

void SteadyTimeOfDay(struct timeval* now) {
  const int64_t us = MonotonicUs() + SteadyOffsetUs();
  now->tv_sec = static_cast<time_t>(us / 1000000);
  now->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

int64_t SteadySeconds() { return (MonotonicUs() + SteadyOffsetUs()) / 1000000; }

CZRTime::CZRTime() : start_(), zone_(), started_(0) {}

CZRTime::~CZRTime() {}

void CZRTime::TimeStart() {
  struct timeval wall;
  struct timezone tz;
  gettimeofday(&wall, &tz);
  SteadyTimeOfDay(&start_);
  zone_.minutesWest = tz.tz_minuteswest;
  zone_.dstTime = tz.tz_dsttime;
  started_ = 1;
}

unsigned int CZRTime::TimeEnd() {
  // The largest value makes an unstarted watch look long expired, so a test such as TimeEnd() >=
  // 3000 passes at once.
  if (!started_) return 4294967295u;
  struct timeval now;
  SteadyTimeOfDay(&now);
  return StampMs(now) - StampMs(start_);
}

int64_t CZRTime::TimeEnd_us() {
  if (!started_) return 4294967295LL;
  struct timeval now;
  SteadyTimeOfDay(&now);
  return (static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec) -
         (static_cast<int64_t>(start_.tv_sec) * 1000000 + start_.tv_usec);
}

struct timespec MakeDeadline_us(const struct timeval& now, unsigned int us) {
  int64_t sec = now.tv_sec;
  // The sum is 64 bits wide because us alone can fill 32 bits. For example, 900000 + 250000 gives
  // 1150000, which carries one second and leaves 150000 us; a timespec needs tv_nsec below one
  // billion.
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

int GetSteadyPeriod(struct timeval start) {
  struct timeval now;
  SteadyTimeOfDay(&now);
  return static_cast<int>(StampMs(now) - StampMs(start));
}

int usTimer(long ms) {
  if (ms < 0) return -1;
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  // The remainder goes in microseconds and stays below a million: 1500 ms is 1 s and 500000 us.
  tv.tv_usec = (ms % 1000) * 1000;
  return select(0, nullptr, nullptr, nullptr, &tv);
}

struct timespec MonotonicDeadline_us(unsigned int us) {
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  struct timeval now;
  now.tv_sec = mono.tv_sec;
  now.tv_usec = static_cast<suseconds_t>(mono.tv_nsec / 1000);
  return MakeDeadline_us(now, us);
}

void timer_wait(unsigned int ms) {
  struct timespec deadline = MonotonicDeadline_us(ms * 1000u);
  pthread_mutex_lock(&mutex);
  // A zero return means a wake-up before the deadline; the time-out returns non-zero and ends the
  // loop. The mutex is released while waiting, so several threads can sleep here at once.
  while (pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &deadline) == 0) {
    // Spurious wake-ups: keep waiting for the deadline.
  }
  pthread_mutex_unlock(&mutex);
}

int initialize_out_timer() { return 0; }
