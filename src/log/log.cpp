/*
 * Buffers log lines and callback records in memory and appends them to files from a background
 * thread. PushLog and PushLog2 stamp the text and queue it under a short lock; the saving thread
 * swaps each queue out and writes it as one batch through WriteLog. The two queues have separate
 * locks, and a third lock covers file access, so pushing never waits for the disk. Initialization
 * must run before anything is saved in the background.
 */
#include "log/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include "core/orva_control_app.h"
#include "kit/zr_string.h"
#include "kit/zr_thread.h"

namespace {

// Serialises every append to every log file of the process. Immortal, like
// the application object, so a late writer never finds it destroyed.
CZRSem& LogFileLock() {
  static CZRSem* lock = new CZRSem();
  return *lock;
}

// Each name gets its own log file. Records queued under a name not listed here are dropped when
// the queue is drained, so a new callback needs an entry in this table.
const char* const kCallbackNames[] = {
    "PZODSTATUS",    "PZONESTATUS",  "PZODVOLUME",       "PTASKSTATUS",
    "PMONITORZONE",  "PVUMASTATUS",  "PVUMAPTTAUDIO",    "PTRAINMESSAGE",
    "PTRAINAUDIO",   "PINTERCOMMESSAGE", "PINTERCOMAUDIO",
};

const char kRemoveMarker[] = "------------remove log------------\n";

// Cuts the four-digit year to its last two digits.
std::string ShortStamp() { return GetNowString(0).substr(2); }

}  // namespace

std::string GetNowString(int mode) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  struct tm local;
  // The reentrant form is needed because several threads stamp lines at the same time.
  localtime_r(&seconds, &local);
  char text[64];
  if (mode == 0) {
    char stamp[48];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    snprintf(text, sizeof(text), "%s.%03d", stamp, static_cast<int>(tv.tv_usec / 1000));
    return text;
  }
  if (mode == 3) {
    strftime(text, sizeof(text), "%Y-%m-%d", &local);
    return text;
  }
  return std::string();
}

int WriteLog(const std::string& path, const std::string& text) {
  // Held over the append, the size check and the removal, so no other writer can add text to a
  // file that is about to be deleted.
  CZRSemLocker lock(&LogFileLock());
  FILE* file = fopen(path.c_str(), "a+");
  if (file == nullptr) return 0;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
  struct stat info;
  // The size is checked after appending, so a file can pass the limit by one batch before it is
  // deleted along with that batch. A file that cannot be opened gives 0, the same as a normal
  // append.
  if (stat(path.c_str(), &info) == 0 && info.st_size > CLog::kMaxFileSize) {
    remove(path.c_str());
    return 1;
  }
  return 0;
}

CLog::CLog() : app_(nullptr) {}

CLog::~CLog() {}

void CLog::Initialization(COrvaControlApp* app) {
  app_ = app;
  unsigned long id = 0;
  // The thread is started detached and is never joined. It works on app directly, so app must
  // outlive it.
  createThread(id, &CLog::ThreadSaveLog, app, 1);
}

void CLog::PushLog(const std::string& /*category*/, unsigned char level,
                   const std::string& message) {
  // The line is built before the lock is taken, which keeps the time other threads wait short.
  // Level 4 lines get a row of stars to stand out.
  std::string line = ShortStamp();
  line += level == 4 ? "\t*****" : "\t";
  line += message;
  CZRSemLocker lock(&sdkLock_);
  // Makes room before adding, so the queue never holds more than kMaxLines and the oldest line is
  // the one lost.
  if (sdkQueue_.size() > kMaxLines - 1) sdkQueue_.pop_front();
  sdkQueue_.push_back(std::move(line));
}

void CLog::PushLogF(const char* category, unsigned char level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // A std::string must not be built from a null pointer, so a null category becomes an empty one.
  PushLog(category ? category : "", level, text);
}

void CLog::PushLog2(const std::string& callbackName, unsigned char /*level*/,
                    const std::string& text) {
  tagLOG_CALLBACK entry;
  // Xstrcpy zeroes n + 1 bytes, so 49 and 2047 exactly fill the arrays of 50 and 2048. Longer text
  // is cut.
  Xstrcpy(entry.callbackName, callbackName, 49);
  Xstrcpy(entry.text, ShortStamp() + "\t" + text, 2047);
  CZRSemLocker lock(&callbackLock_);
  if (callbackQueue_.size() > kMaxLines - 1) callbackQueue_.pop_front();
  callbackQueue_.push_back(entry);
}

void CLog::PushLog2F(const char* callbackName, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  PushLog2(callbackName, 0, text);
}

std::string CLog::LogDirectory() const {
  // Before Initialization there is no app_, and the global application supplies the directory.
  return (app_ ? app_->GetWorkDir() : g_app.GetWorkDir()) + "/orvalog";
}

void CLog::SaveSDKLog() {
  std::deque<std::string> lines;
  {
    CZRSemLocker lock(&sdkLock_);
    // Swapping takes the whole batch in one short step, so pushers are not held up while the text
    // is joined and written.
    lines.swap(sdkQueue_);
  }
  if (lines.empty()) return;
  size_t total = 0;
  for (const std::string& line : lines) total += line.size() + 1;
  std::string text;
  text.reserve(total);
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  std::string path = LogDirectory() + "/orvasdk.log";
  // A result of 1 means the file was deleted, so the marker becomes the first line of its
  // replacement.
  if (WriteLog(path, text) == 1) {
    WriteLog(path, ShortStamp() + "\t" + kRemoveMarker);
  }
}

void CLog::SaveCallbackLog() {
  std::deque<tagLOG_CALLBACK> entries;
  {
    CZRSemLocker lock(&callbackLock_);
    entries.swap(callbackQueue_);
  }
  if (entries.empty()) return;
  for (const char* name : kCallbackNames) SaveTypeCallback(name, entries);
}

void CLog::SaveTypeCallback(const std::string& callbackName,
                            const std::deque<tagLOG_CALLBACK>& entries) {
  if (entries.empty()) return;
  std::string text;
  for (const tagLOG_CALLBACK& entry : entries) {
    if (callbackName == entry.callbackName) {
      text += entry.text;
      text += '\n';
    }
  }
  // Leaves the file untouched, and does not create it, when the batch has no record for this
  // callback.
  if (text.empty()) return;
  std::string path = LogDirectory() + "/" + callbackName + ".log";
  if (WriteLog(path, text) == 1) {
    WriteLog(path, ShortStamp() + "\t" + kRemoveMarker);
  }
}

size_t CLog::QueuedLines() {
  CZRSemLocker lock(&sdkLock_);
  return sdkQueue_.size();
}

size_t CLog::QueuedCallbackEntries() {
  CZRSemLocker lock(&callbackLock_);
  return callbackQueue_.size();
}

void* CLog::ThreadSaveLog(void* arg) {
  COrvaControlApp* app = static_cast<COrvaControlApp*>(arg);
  CZRThreadScope counted;
  // The stop flag is read before the wait, so a stop raised during the wait still gets one more
  // save of both queues.
  while (!app->Stopping()) {
    app->sleepSem.TryLock_ms(200);
    app->log.SaveSDKLog();
    app->log.SaveCallbackLog();
  }
  return nullptr;
}
