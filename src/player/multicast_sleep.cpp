/*
 * Keeps frame loops on time by sleeping one period less the carried error, which is limited first.
 */
#include "player/multicast_sleep.h"

namespace {

int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

void SleepPeriod(int& drift, int period, CZRTime& timer) {
  usTimer(period - drift);
  // With drift 2 and period 20, a stopwatch reading of 21 leaves 3, so the next call asks for 17.
  drift = drift - period + static_cast<int>(timer.TimeEnd());
}

}  // namespace

void MultiCastSleep464(int& drift, int& count, CZRTime& timer) {
  drift = Clamp(drift, -10, 10);
  ++count;
  int period = 46;
  if (count % 20 == 0) {
    count = 0;
    period = 54;
  }
  SleepPeriod(drift, period, timer);
}

void MultiCastSleep20(int& drift, CZRTime& timer) {
  drift = Clamp(drift, -5, 5);
  SleepPeriod(drift, 20, timer);
}

void MultiCastSleep10(int& drift, CZRTime& timer) {
  drift = Clamp(drift, -5, 5);
  SleepPeriod(drift, 10, timer);
}
