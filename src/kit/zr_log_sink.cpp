/*
 * Formats kit messages for the installed sink and drops them while none is set.
 */
#include "kit/zr_log_sink.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

namespace {
std::atomic<ORVA_KIT_LOG_SINK> g_sink{nullptr};
}

void SetKitLogSink(ORVA_KIT_LOG_SINK sink) { g_sink.store(sink); }

void KitLog(unsigned char level, const char* format, ...) {
  // Loaded once, so the pointer tested is the pointer called.
  ORVA_KIT_LOG_SINK sink = g_sink.load();
  if (!sink) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  sink(level, text);
}
