#pragma once

#include <string>

// The kit reports through the library's log without depending on it: the log
// installs itself as the sink when it is built.
typedef void (*ORVA_KIT_LOG_SINK)(unsigned char level, const std::string& message);

void SetKitLogSink(ORVA_KIT_LOG_SINK sink);
void KitLog(unsigned char level, const char* format, ...) __attribute__((format(printf, 2, 3)));
