#pragma once

#include "kit/zr_time.h"
#include "orvasdk.h"

// Frame pacing: each sleeps the rest of one frame period, measured on a
// stopwatch the caller restarts at the start of each frame, and carries the
// error into the next frame in `drift` (milliseconds).

// 2048 samples at 44.1 kHz: nineteen periods of 46 ms and one of 54 ms.
ORVA_EXPORT void MultiCastSleep464(int& drift, int& count, CZRTime& timer);
ORVA_EXPORT void MultiCastSleep20(int& drift, CZRTime& timer);
ORVA_EXPORT void MultiCastSleep10(int& drift, CZRTime& timer);
