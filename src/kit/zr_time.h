#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "orvasdk.h"

// The library's clock for time-outs and ages: it runs with CLOCK_MONOTONIC,
// so setting the system clock or a time daemon's step moves none of them,
// and it reads like the wall clock did when the process first asked.
ORVA_EXPORT void SteadyTimeOfDay(struct timeval* now);
// Whole seconds of the same clock.
ORVA_EXPORT int64_t SteadySeconds();

// Millisecond stopwatch on the steady clock. An unstarted one reads 4294967295.
class ORVA_EXPORT CZRTime {
 public:
  CZRTime();
  virtual ~CZRTime();

  void TimeStart();
  unsigned int TimeEnd();
  int64_t TimeEnd_us();

 private:
  struct timeval start_;
  // Filled by the clock call and never read.
  struct {
    int32_t minutesWest;
    int32_t dstTime;
  } zone_;
  unsigned char started_;
};

// Absolute deadline now + us microseconds, carried into seconds.
ORVA_EXPORT struct timespec MakeDeadline_us(const struct timeval& now, unsigned int us);
// now + us on CLOCK_MONOTONIC, for the waits that name that clock.
ORVA_EXPORT struct timespec MonotonicDeadline_us(unsigned int us);
// Milliseconds since start with the stopwatch's 32-bit formula: against the
// wall clock for a start from gettimeofday, against the steady clock for a
// start from SteadyTimeOfDay.
ORVA_EXPORT int GetTimePeriod(struct timeval start);
ORVA_EXPORT int GetSteadyPeriod(struct timeval start);
// Sleeps ms milliseconds with select(); a negative value sleeps nothing.
ORVA_EXPORT int usTimer(long ms);
// Sleeps ms milliseconds on the global condition variable, timed by the
// monotonic clock.
ORVA_EXPORT void timer_wait(unsigned int ms);
ORVA_EXPORT int initialize_out_timer();
