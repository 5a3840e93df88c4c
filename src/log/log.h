#pragma once

#include <deque>
#include <string>

#include "kit/zr_sem.h"
#include "orvasdk.h"

class COrvaControlApp;

// One recorded callback call.
struct tagLOG_CALLBACK {
  char callbackName[50];
  char text[2048];
};

// The SDK log and the callback log: queues that any thread may push to
// without touching the disk, written by one thread every 200 ms.
class ORVA_EXPORT CLog {
 public:
  static constexpr size_t kMaxLines = 10240;
  static constexpr long kMaxFileSize = 52428800;

  CLog();
  virtual ~CLog();

  void Initialization(COrvaControlApp* app);

  void PushLog(const std::string& category, unsigned char level, const std::string& message);
  // printf-style convenience: formats into 1024 bytes, then PushLog.
  void PushLogF(const char* category, unsigned char level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  void PushLog2(const std::string& callbackName, unsigned char level, const std::string& text);
  void PushLog2F(const char* callbackName, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  void SaveSDKLog();
  void SaveCallbackLog();
  void SaveTypeCallback(const std::string& callbackName,
                        const std::deque<tagLOG_CALLBACK>& entries);

  static void* ThreadSaveLog(void* arg);

  // Directory of the log files: workDir + "/orvalog".
  std::string LogDirectory() const;
  size_t QueuedLines();
  size_t QueuedCallbackEntries();

 private:
  COrvaControlApp* app_;
  CZRSem sdkLock_;
  std::deque<std::string> sdkQueue_;
  CZRSem callbackLock_;
  std::deque<tagLOG_CALLBACK> callbackQueue_;
};

// "%Y-%m-%d %H:%M:%S.mmm" for mode 0, "%Y-%m-%d" for mode 3, else "".
ORVA_EXPORT std::string GetNowString(int mode);
// Appends text to path under the process-wide log-file lock. Returns 1 when
// the file grew past 50 MiB and was deleted, else 0.
ORVA_EXPORT int WriteLog(const std::string& path, const std::string& text);
