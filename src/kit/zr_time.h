#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "orvasdk.h"

// Millisecond stopwatch on the wall clock. An unstarted one reads 4294967295.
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

// Absolute realtime deadline now + us microseconds, carried into seconds.
ORVA_EXPORT struct timespec MakeDeadline_us(const struct timeval& now, unsigned int us);
// Milliseconds since start with the stopwatch's 32-bit formula.
ORVA_EXPORT int GetTimePeriod(struct timeval start);
// Sleeps ms milliseconds with select(); a negative value sleeps nothing.
ORVA_EXPORT int usTimer(long ms);
// Sleeps ms milliseconds on the global condition variable.
ORVA_EXPORT void timer_wait(unsigned int ms);
ORVA_EXPORT int initialize_out_timer();
